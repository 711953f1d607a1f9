// How long after it is started the speech process still dies of SIGTERM:
// the time from posix_spawn's return (the new program is being loaded) until
// the process has blocked its ending signals, read from /proc/<pid>/status
// in a busy loop. Before that moment a SIGTERM takes its default action
// (status 143, no line); after it, the capture ends with "end".
//
// Usage: halvora-bench-signal-window [--runs N] [executable ...]
// With several executables the runs alternate between them, so that a busy
// machine weighs on each alike.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The blocked-signal mask of the process, or none once it is gone.
bool blockedMask(pid_t pid, uint64_t& mask) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      mask = std::strtoull(line.c_str() + 7, nullptr, 16);
      return true;
    }
  }
  return false;
}

// Microseconds from spawn to SIGTERM blocked; negative when it never was.
double windowOnce(const std::string& executable) {
  int input[2];
  if (::pipe(input) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, input[1]);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ);
  const auto spawned = Clock::now();
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  if (failed != 0) {
    ::close(input[1]);
    return -1;
  }
  const uint64_t term = uint64_t{1} << (SIGTERM - 1);
  double micros = -1;
  for (uint64_t mask = 0; blockedMask(pid, mask);) {
    if (mask & term) {
      micros = std::chrono::duration<double, std::micro>(Clock::now() - spawned).count();
      break;
    }
  }
  ::close(input[1]);  // the end of input ends the capture
  int status = 0;
  ::waitpid(pid, &status, 0);
  return micros;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::vector<std::string> executables;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else {
      executables.push_back(argument);
    }
  }
#ifdef HALVORA_SPEECH_PATH
  if (executables.empty()) executables.push_back(HALVORA_SPEECH_PATH);
#endif
  if (executables.empty() || runs < 1) {
    std::fprintf(stderr, "usage: %s [--runs N] executable ...\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<double>> windows(executables.size());
  for (int run = 0; run < runs; ++run) {
    for (size_t e = 0; e < executables.size(); ++e) {
      const double micros = windowOnce(executables[e]);
      if (micros >= 0) windows[e].push_back(micros);
    }
  }
  std::printf("spawn -> SIGTERM blocked, microseconds (%d runs each, alternating)\n", runs);
  for (size_t e = 0; e < executables.size(); ++e) {
    const std::vector<double>& w = windows[e];
    if (w.empty()) {
      std::printf("%s: never seen blocked\n", executables[e].c_str());
      continue;
    }
    std::printf("%s: median %.0f, 90th %.0f, max %.0f (%zu seen)\n", executables[e].c_str(),
                percentile(w, 0.5), percentile(w, 0.9), *std::max_element(w.begin(), w.end()),
                w.size());
  }
  return 0;
}
