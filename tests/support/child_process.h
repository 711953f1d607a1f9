#pragma once

// A child process with pipes on its standard input, output and error, as the
// host runs halvora-speech, measured for the benchmarks: each line of output
// carries the time it arrived, the exit brings the resource use wait4()
// reports, and a running child's CPU and thread times come from /proc.
// Every wait is bounded by the caller's timeout. Not thread-safe: one thread
// drives one child.
//
// No GoogleTest here, except start() and expectCleanExit(), which report to
// it and live in child_checks.cc of the test support library; the
// benchmarks start their children with launch().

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

#include "tests/support/spawn.h"
#include "tests/support/temporary_folder.h"

namespace halvora::test {

struct ExitStatus {
  bool exited = false;                       // ended through exit(); otherwise killed by a signal
  int code = 0;                              // the exit status when exited
  int signal = 0;                            // the signal when killed
  rusage usage{};                            // the child's own, all threads, from wait4()
  std::chrono::steady_clock::time_point at;  // when it was reaped

  bool success() const { return exited && code == 0; }
  double cpuSeconds() const;
  long maxRssKb() const { return usage.ru_maxrss; }
};

std::string describe(const ExitStatus& status);

class ChildProcess;

// The executable under test: the one HALVORA_SPEECH_EXECUTABLE names when it
// is set (the package test points it at the installed one), else `built`.
std::string executableUnderTest(const std::string& built);

// Whether the executable was built with AddressSanitizer or ThreadSanitizer,
// whose shadow memory does not fit under an address-space limit.
bool builtWithSanitizer(const std::string& executable);

// Waits for the child to exit and expects the orderly end the process owes
// its host in every mode: status 0, nothing on standard error, no sanitizer
// report. `context` follows the failure messages.
void expectCleanExit(ChildProcess& child, std::chrono::milliseconds bound,
                     const std::string& context = "");

class ChildProcess {
 public:
  struct Options {
    // After the program path, which is always argv[0].
    std::vector<std::string> arguments;
    // Set or replaced in the inherited environment. Unless it sets
    // XDG_STATE_HOME, the child gets a fresh, empty state folder of its own.
    EnvironmentSettings environment;
    // Removed from the inherited environment.
    std::vector<std::string> unsetEnvironment;
    // Standard output as some hosts hand it over: a pipe (the default), or a
    // pipe or a stream socket that is non-blocking on the child's side, has
    // as little room as the kernel allows and is already full when the child
    // starts, so that the child's first write meets EAGAIN. The filler is
    // kFillerLine over and over; it is read back before the child's lines.
    enum class Output { pipe, fullNonBlockingPipe, fullNonBlockingSocket };
    Output output = Output::pipe;
    // The child's nice value (see SpawnOptions).
    int niceness = 0;
    // Signals blocked in the child when it starts (see SpawnOptions).
    std::vector<int> blockedSignals;
  };

  struct TimedLine {
    std::string text;                          // without its LF
    std::chrono::steady_clock::time_point at;  // when the whole line had been read
  };

  // One line of the filler of a full output, without its LF.
  static constexpr std::string_view kFillerLine = "{\"filler\":true}";

  // Set in every child's environment to the starting process's pid, so that
  // a test can tell its own children's processes from those of tests that
  // run the same executable beside it.
  static constexpr std::string_view kOwnerVariable = "HALVORA_TEST_OWNER";

  // Starts the program. The child starts with every signal at its default
  // action and none blocked, whatever the calling process does. Sanitizer
  // reports go to files of the child's own (see sanitizerReports()), since a
  // program may well silence its standard error. Null, with the reason in
  // error, when it cannot be started.
  static std::unique_ptr<ChildProcess> launch(const std::string& path, Options options,
                                              std::string& error);
  // launch(), with a GoogleTest failure added when it cannot be started.
  static std::unique_ptr<ChildProcess> start(const std::string& path, Options options);
  static std::unique_ptr<ChildProcess> start(const std::string& path) {
    return start(path, Options{});
  }
  static std::unique_ptr<ChildProcess> start(const std::string& path,
                                             std::vector<std::string> arguments) {
    Options options;
    options.arguments = std::move(arguments);
    return start(path, std::move(options));
  }

  // Kills (SIGKILL) and reaps a child that is still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // When the child was started.
  std::chrono::steady_clock::time_point startedAt() const { return startedAt_; }

  // Waits until the child's main thread blocks signal (as it shows in
  // /proc), or the child has exited, or the timeout passes; false then.
  bool waitUntilBlocked(int signal, std::chrono::milliseconds timeout);

  // Writes all bytes to the child's standard input. False when the child no
  // longer reads it or the timeout passes first; never raises SIGPIPE in the
  // test process.
  bool write(std::string_view bytes,
             std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  // The end of input for the child.
  void closeStdin();
  // The host stops reading: further writes of the child fail.
  void closeStdout();

  // The next line of standard output without its LF, or nothing when no whole
  // line arrives within the timeout or the output ends first.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout);
  // The same, with the time the line arrived.
  std::optional<TimedLine> readTimedLine(std::chrono::milliseconds timeout);
  // Everything on standard output not yet taken by readLine(), up to its end.
  // Nothing when the output has not ended within the timeout.
  std::optional<std::string> readToEnd(std::chrono::milliseconds timeout);
  // The bytes the child has written to standard output that wait in the
  // pipe or socket unread, and the most it holds (a pipe's size; -1 for a
  // socket): a host that has stopped reading sees the one reach the other.
  int unreadOutputBytes() const;
  int outputCapacity() const;
  // Whether the child's standard output has ended.
  bool outputEnded() const { return stdoutEnded_; }
  // What standard output holds that readLine() has not taken.
  const std::string& unreadOutput() const { return stdoutBuffer_; }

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

  // Waits for the child to exit, then for its standard error to end, reading
  // its output meanwhile so that it never blocks on a full pipe. Nothing when
  // it has not exited within the timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout);

  // Everything the child wrote to standard error so far; complete after
  // wait() returned a status.
  const std::string& standardError() const { return stderrText_; }

  // The reports of AddressSanitizer, UndefinedBehaviorSanitizer,
  // LeakSanitizer and ThreadSanitizer in a sanitizer build; empty when there
  // are none. Complete after wait() returned a status.
  std::string sanitizerReports() const;

 private:
  using Clock = std::chrono::steady_clock;

  ChildProcess() = default;

  // Reads what is available from standard output and error, waiting until
  // something arrives, the child exits, or the deadline passes. False at the
  // deadline.
  bool pump(Clock::time_point deadline);
  void reap(bool block);

  std::string reportDirectory_;
  // The child's own XDG_STATE_HOME; null when the test gave one.
  std::unique_ptr<TemporaryFolder> stateFolder_;
  pid_t pid_ = -1;
  int pidFd_ = -1;  // readable once the child exits; -1 where unsupported
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int stderrFd_ = -1;
  Clock::time_point startedAt_;
  std::string stdoutBuffer_;
  std::deque<Clock::time_point> lineTimes_;  // when each LF in stdoutBuffer_ arrived
  std::string stderrText_;
  bool stdoutEnded_ = false;
  bool stderrEnded_ = false;
  std::optional<ExitStatus> status_;
};

}  // namespace halvora::test
