// A small host for trying the speech process by hand: starts it, shows a live
// level meter and the transcript as it grows (the recogniser's tentative
// words after it, dimmed), stops on Enter and prints the final text. Written
// to a file or a pipe it prints plain lines only: no live line, no meter.
//
//   halvora-dictate [--speech PATH] [--language ID] [--device UID] [--seconds N]
//
// Without a keyboard (standard input at its end) it runs until --seconds have
// passed, or until the process ends by itself.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program; it is passed on so that the child runs in the same
// environment.
extern char** environ;

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string speech = "halvora-speech";
  std::string language;
  std::string device;
  double seconds = 0;  // 0: until Enter
};

bool parseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    // Each flag needs a value, so a flag at the very end is refused before its name is looked at.
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    if (flag == "--speech") {
      options->speech = value;
    } else if (flag == "--language") {
      options->language = value;
    } else if (flag == "--device") {
      options->device = value;
    } else if (flag == "--seconds") {
      // Text that is not a number gives 0, which means no time limit.
      options->seconds = std::atof(value.c_str());
    } else {
      return false;
    }
  }
  return true;
}

// Goes on after a short write, and gives up silently on an error: a child that has gone is noticed
// in main() by the end of its output.
void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The screen: finished utterances above, the live line (meter, the current
// utterance's text and its tentative words) redrawn in place. Without a
// terminal there is no place to redraw: only the lines above are written.
class Screen {
 public:
  explicit Screen(bool terminal) : terminal_(terminal) {}

  void level(double value) {
    level_ = value;
    redraw();
  }
  void utterance(const std::string& phase, const std::string& text, const std::string& tentative) {
    current_ = text;
    tentative_ = tentative;
    if (phase == "final") {
      if (!text.empty()) finals_.push_back(text);
      line(text.empty() ? "  (nothing heard)" : "  " + text);
      current_.clear();
      tentative_.clear();
    }
    redraw();
  }
  void status(const std::string& phase) {
    line("[" + phase + "]");
    redraw();
  }
  void done(const std::string& how) {
    line("[" + how + "]");
    std::printf("\nFinal text: %s\n", joined().c_str());
    std::fflush(stdout);
  }

 private:
  // A line that stays, written over the live line where there is one.
  void line(const std::string& text) {
    std::printf("%s%s\n", terminal_ ? "\r\033[K" : "", text.c_str());
    std::fflush(stdout);
  }
  void redraw() {
    if (!terminal_) return;
    int bars = static_cast<int>(level_ * 30 + 0.5);
    std::string meter(static_cast<size_t>(bars), '#');
    meter.resize(30, ' ');
    // The tentative words may change with every partial: faint, so that the
    // reader sees which words have settled.
    std::string guess;
    if (!tentative_.empty()) {
      if (!current_.empty()) guess += ' ';
      guess += "\033[2m";
      guess += tentative_;
      guess += "\033[22m";
    }
    std::printf("\r\033[K|%s| %s%s", meter.c_str(), current_.c_str(), guess.c_str());
    std::fflush(stdout);
  }
  std::string joined() const {
    std::string all;
    for (const std::string& text : finals_) all += (all.empty() ? "" : " ") + text;
    return all;
  }

  const bool terminal_;
  double level_ = 0;
  std::string current_;
  std::string tentative_;
  std::vector<std::string> finals_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s [--speech PATH] [--language ID] [--device UID] [--seconds N]\n",
                 argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  char* childArgv[] = {options.speech.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, options.speech.c_str(), &actions, nullptr, childArgv, environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", options.speech.c_str());
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);

  Json start = {{"type", "start"}, {"tentative", true}};
  if (!options.language.empty()) start["language"] = options.language;
  if (!options.device.empty()) start["deviceId"] = options.device;
  writeAll(toChild[1], start.dump() + "\n");

  Screen screen(isatty(STDOUT_FILENO) == 1);
  std::printf("Speak now. Press Enter to stop.\n");
  Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(options.seconds * 1000));
  bool keyboard = true, stopped = false;
  std::string pending;
  std::string ending = "ended";
  for (;;) {
    if (!stopped && options.seconds > 0 && Clock::now() >= deadline) {
      writeAll(toChild[1], "{\"type\":\"stop\"}\n");
      stopped = true;
    }
    pollfd fds[2] = {{fromChild[0], POLLIN, 0}, {0, static_cast<short>(keyboard ? POLLIN : 0), 0}};
    if (poll(fds, 2, 100) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char key[256];
      ssize_t n = read(0, key, sizeof(key));
      if (n <= 0) {
        keyboard = false;
      } else if (!stopped) {
        writeAll(toChild[1], "{\"type\":\"stop\"}\n");
        stopped = true;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buffer[4096];
      ssize_t n = read(fromChild[0], buffer, sizeof(buffer));
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        Json event = Json::parse(pending.substr(0, newline), nullptr, false);
        pending.erase(0, newline + 1);
        if (!event.is_object()) continue;
        std::string type = event.value("type", "");
        if (type == "level") {
          screen.level(event.value("level", 0.0));
        } else if (type == "utterance") {
          screen.utterance(event.value("phase", ""), event.value("text", ""),
                           event.value("tentative", ""));
        } else if (type == "status") {
          screen.status(event.value("phase", ""));
        } else if (type == "error") {
          ending = "error: " + event.value("code", "") + ": " + event.value("message", "");
        }
      }
    }
  }
  close(toChild[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  screen.done(ending);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
