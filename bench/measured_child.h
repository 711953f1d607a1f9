#pragma once

// A child process whose wall time and resource use the benchmarks measure:
// pipes on its standard input and output (standard error goes to
// /dev/null), lines read with a bound and a time stamp, and its resource
// use from wait4(), which the test helper's waitpid() does not give.
// Not thread-safe: one thread drives one child. Any wait has a bound.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::bench {

using Clock = std::chrono::steady_clock;

struct ChildEnd {
  bool success = false;  // exited with status 0
  std::string description;
  rusage usage{};
  Clock::time_point at;  // when wait4() returned

  double cpuSeconds() const;
  long maxRssKb() const { return usage.ru_maxrss; }
};

struct TimedLine {
  std::string text;
  Clock::time_point at;  // when the whole line had been read
};

class MeasuredChild {
 public:
  // Runs path with the arguments (argv[0] is path) in this process's
  // environment with `set` variables replaced, at this nice value (see
  // test::spawn()). Null when it cannot start.
  static std::unique_ptr<MeasuredChild> start(
      const std::string& path, const std::vector<std::string>& arguments,
      const std::vector<std::pair<std::string, std::string>>& set = {}, int niceness = 0);

  // Kills (SIGKILL) and reaps a child still running.
  ~MeasuredChild();
  MeasuredChild(const MeasuredChild&) = delete;
  MeasuredChild& operator=(const MeasuredChild&) = delete;

  pid_t pid() const { return pid_; }
  // When fork() was called.
  Clock::time_point startedAt() const { return startedAt_; }

  // False when the child no longer reads or the timeout passes first.
  bool write(std::string_view bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  void closeStdin();

  // The next line of standard output, or nothing when none comes in time or
  // the output ends first.
  std::optional<TimedLine> readLine(std::chrono::milliseconds timeout);
  bool outputEnded() const { return outputEnded_; }
  // What standard output still holds after the child exited.
  const std::string& unreadOutput() const { return buffer_; }

  // CPU seconds (user and system, all threads) used so far by the running
  // child, from /proc; nothing once it has gone.
  std::optional<double> cpuSecondsSoFar() const;

  struct ThreadTimes {
    pid_t tid = 0;
    double running = 0;  // seconds on a CPU
    double waiting = 0;  // seconds runnable but waiting for a CPU
  };
  // What each thread of the running child has had so far, from /proc
  // (nanosecond counts); threads already gone are not listed.
  std::vector<ThreadTimes> threadTimes() const;

  // Waits for the child to exit, reading its output meanwhile so it never
  // blocks on a full pipe; nothing when it has not exited in time.
  std::optional<ChildEnd> wait(std::chrono::milliseconds timeout);

 private:
  MeasuredChild() = default;
  // Reads what is there until the deadline, a whole line, or the end.
  bool pump(Clock::time_point deadline, bool untilExit);
  bool tryReap();

  pid_t pid_ = -1;
  int pidFd_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  bool outputEnded_ = false;
  std::string buffer_;
  std::deque<Clock::time_point> lineTimes_;  // when each newline in buffer_ arrived
  Clock::time_point startedAt_;
  std::optional<ChildEnd> end_;
};

}  // namespace halvora::bench
