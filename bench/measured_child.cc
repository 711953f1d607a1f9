/*
 * Runs one child process on two pipes and measures it until it has been reaped. After start(),
 * both readLine() and wait() go through pump(), which moves output into buffer_, records a time
 * for each newline and stops at a whole line or at the child's exit. tryReap() stores the exit in
 * end_, which wait() returns and which tells the destructor that nothing is left to kill. The
 * /proc readers go by pid, so they have to be called before the child is reaped.
 */
#include "bench/measured_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/spawn.h"

namespace halvora::bench {
namespace {

using std::chrono::milliseconds;

// Zero once the deadline has passed, because poll() takes a negative timeout as no limit.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

double ChildEnd::cpuSeconds() const { return seconds(usage.ru_utime) + seconds(usage.ru_stime); }

std::unique_ptr<MeasuredChild> MeasuredChild::start(
    const std::string& path, const std::vector<std::string>& arguments,
    const std::vector<std::pair<std::string, std::string>>& set, int niceness) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children; one holding in[1] would stop
  // closeStdin() from giving this child end of input.
  if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return nullptr;
  }
  test::SpawnOptions options;
  options.argv.push_back(path);
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.environment = test::environmentWith(set);
  options.input = in[0];
  options.output = out[1];
  options.niceness = niceness;
  std::unique_ptr<MeasuredChild> child(new MeasuredChild);
  child->startedAt_ = Clock::now();
  const pid_t pid = test::spawn(options);
  // While this process held out[1], reading out[0] would not reach end of file after the child
  // exits.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    return nullptr;
  }
  child->pid_ = pid;
  child->stdinFd_ = in[1];
  child->stdoutFd_ = out[0];
  // Readable once the child exits, so one poll() can watch output and exit together. It is -1 if
  // the call fails, and pump() then checks by time.
  child->pidFd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return child;
}

MeasuredChild::~MeasuredChild() {
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!end_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  for (int fd : {pidFd_, stdinFd_, stdoutFd_}) {
    if (fd >= 0) close(fd);
  }
}

bool MeasuredChild::write(std::string_view bytes, std::chrono::milliseconds timeout) {
  return test::writeAll(stdinFd_, bytes, Clock::now() + timeout);
}

void MeasuredChild::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  // Keeps a second call or the destructor from closing a number that has since been reused.
  stdinFd_ = -1;
}

// Safe to repeat: a child can be waited for once, so the first result is kept.
bool MeasuredChild::tryReap() {
  if (end_) return true;
  int status = 0;
  rusage usage{};
  pid_t done = wait4(pid_, &status, WNOHANG, &usage);
  if (done != pid_) return false;
  end_ = ChildEnd{WIFEXITED(status) && WEXITSTATUS(status) == 0, describeStatus(status), usage,
                  Clock::now()};
  return true;
}

bool MeasuredChild::pump(Clock::time_point deadline, bool untilExit) {
  char chunk[4096];
  for (;;) {
    if (untilExit ? tryReap() : buffer_.find('\n') != std::string::npos) return true;
    if (!untilExit && outputEnded_) return false;
    pollfd fds[2];
    nfds_t count = 0;
    // Output must come first, since fds[0] is tested below; once output has ended, that slot may
    // hold the pid descriptor.
    if (!outputEnded_) fds[count++] = {stdoutFd_, POLLIN, 0};
    if (untilExit && pidFd_ >= 0) fds[count++] = {pidFd_, POLLIN, 0};
    // Without a pid descriptor, look at the child every millisecond.
    int timeout = remainingMs(deadline);
    if (untilExit && pidFd_ < 0) timeout = std::min(timeout, 1);
    int ready = count == 0 ? (usleep(1000), 0) : poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) return false;
    // POLLHUP can come without data; the read then returns 0 and marks the end.
    if (!outputEnded_ && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t got = read(stdoutFd_, chunk, sizeof(chunk));
      if (got > 0) {
        buffer_.append(chunk, static_cast<size_t>(got));
        // Keeps one time per newline in buffer_, which readLine() relies on: a chunk "a\nb\nc"
        // adds two equal times.
        lineTimes_.insert(lineTimes_.end(), std::count(chunk, chunk + got, '\n'), Clock::now());
      } else if (got == 0 || errno != EINTR) {
        outputEnded_ = true;
      }
    }
    if (Clock::now() >= deadline) {
      return untilExit ? tryReap() : buffer_.find('\n') != std::string::npos;
    }
  }
}

std::optional<TimedLine> MeasuredChild::readLine(std::chrono::milliseconds timeout) {
  if (!pump(Clock::now() + timeout, /*untilExit=*/false)) return std::nullopt;
  size_t end = buffer_.find('\n');
  // With "ab\ncd" buffered, this returns "ab" and leaves "cd" for the next call.
  TimedLine line{buffer_.substr(0, end), lineTimes_.front()};
  lineTimes_.pop_front();
  buffer_.erase(0, end + 1);
  return line;
}

std::optional<double> MeasuredChild::cpuSecondsSoFar() const {
  std::ifstream file("/proc/" + std::to_string(pid_) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces or ')', so the last one ends it.
  size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the command name: field 3 (state) onwards; utime and stime are
  // fields 14 and 15, in clock ticks, for all threads.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  double ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index >= 14) ticks += std::stod(field);
  }
  if (!fields) return std::nullopt;
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<MeasuredChild::ThreadTimes> MeasuredChild::threadTimes() const {
  std::vector<ThreadTimes> threads;
  std::error_code error;
  const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
  // With the error argument, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(entry.path() / "schedstat");
    double running = 0, waiting = 0;
    if (file >> running >> waiting) {
      threads.push_back({static_cast<pid_t>(std::stol(entry.path().filename().string())),
                         running / 1e9, waiting / 1e9});
    }
  }
  return threads;
}

// A timeout leaves the child running, so the call can be repeated.
std::optional<ChildEnd> MeasuredChild::wait(std::chrono::milliseconds timeout) {
  if (!pump(Clock::now() + timeout, /*untilExit=*/true)) return std::nullopt;
  return end_;
}

}  // namespace halvora::bench
