#pragma once

// How tests and benchmarks start other processes, hand them an environment
// and write to their pipes: one way each, so that a child never inherits a
// signal mask or disposition of the test by accident and a reader that has
// gone never takes the test process down with SIGPIPE. No GoogleTest here:
// the benchmarks use it too.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvora::test {

// Milliseconds left until the deadline, rounded up, as poll() takes them: 0
// once it has passed.
int remainingMilliseconds(std::chrono::steady_clock::time_point deadline);

using EnvironmentSettings = std::vector<std::pair<std::string, std::string>>;

// This process's environment as NAME=value entries, with the variables in
// `set` set or replaced and those in `unset` removed.
std::vector<std::string> environmentWith(const EnvironmentSettings& set,
                                         const std::vector<std::string>& unset = {});

struct User {
  uid_t uid;
  gid_t gid;
};

struct SpawnOptions {
  // argv[0] is the program's path; no search of PATH.
  std::vector<std::string> argv;
  // NAME=value entries; see environmentWith().
  std::vector<std::string> environment;
  // Descriptors for the child's standard input, output and error; /dev/null
  // where -1. One descriptor may serve more than one of them.
  int input = -1;
  int output = -1;
  int error = -1;
  // Run as this user and group (needs root).
  std::optional<User> user;
  // SIGTERM when the starting thread's process ends, so that a test killed
  // half way leaves no daemon behind.
  bool dieWithParent = false;
  int niceness = 0;
  // Blocked in the child when it starts, as a host may hand them over.
  std::vector<int> blockedSignals;
};

// Starts a program: every signal at its default action and none blocked but
// blockedSignals, whatever the calling process does, and no descriptor but the three
// standard ones. Returns the child's pid, or -1 with errno set when it could
// not be started (the program's exec() failure included).
pid_t spawn(const SpawnOptions& options);

// Writes all of bytes to fd, waiting while a pipe or socket is full, until
// the deadline. False when the reader has gone (EPIPE) or the deadline
// passes first. A reader that has gone never raises SIGPIPE in this process.
bool writeAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// How a forked child ended and what it wrote to its pipe.
struct ForkedRun {
  int status = -1;  // the raw wait status
  std::string output;
};

// Runs body in a forked copy of this process, handing it the write end of a
// pipe, and returns its output and how it ended. For code that ends the
// process itself; if body returns, the child exits with status 42. Use it
// before the test starts threads of its own: only the calling thread goes
// with the fork.
ForkedRun runForked(const std::function<void(int outputFd)>& body);

}  // namespace halvora::test
