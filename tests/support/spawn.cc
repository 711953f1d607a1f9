#include "tests/support/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace halvora::test {

namespace {

using Clock = std::chrono::steady_clock;

// Tells the parent why exec() or the set-up before it failed, and ends the
// child. Only async-signal-safe calls from here on.
[[noreturn]] void failInChild(int reportFd) {
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(reportFd, &error, sizeof(error));
  ::_exit(127);
}

}  // namespace

int remainingMilliseconds(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

std::vector<std::string> environmentWith(const EnvironmentSettings& set,
                                         const std::vector<std::string>& unset) {
  auto replaced = [&](std::string_view name) {
    return std::any_of(set.begin(), set.end(), [name](const auto& s) { return s.first == name; }) ||
           std::find(unset.begin(), unset.end(), name) != unset.end();
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!replaced(text.substr(0, text.find('=')))) entries.emplace_back(text);
  }
  for (const auto& [name, value] : set) entries.push_back(name + "=" + value);
  return entries;
}

pid_t spawn(const SpawnOptions& options) {
  if (options.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the child needs is built before fork(): after it, a
  // multithreaded process may only make async-signal-safe calls.
  std::vector<char*> argv;
  for (const std::string& argument : options.argv) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& entry : options.environment) {
    envp.push_back(const_cast<char*>(entry.c_str()));
  }
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  // exec() closes the write end; anything read from it is the child's errno.
  // Both ends above the standard three, which the child overwrites (a test
  // run without standard input may have 0 free).
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return -1;
  for (int& end : report) {
    if (end > STDERR_FILENO) continue;
    const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(end);
    end = moved;
  }
  if (report[0] < 0 || report[1] < 0) {
    const int error = errno;
    for (int end : report) {
      if (end >= 0) ::close(end);
    }
    errno = error;
    return -1;
  }

  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
      if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &byDefault, nullptr);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : options.blockedSignals) sigaddset(&blocked, signal);
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) failInChild(report[1]);
    const int sources[3] = {options.input, options.output, options.error};
    // Copied above the standard three first, so that one standing at 0, 1 or
    // 2 is not overwritten before it is put in its place.
    int lifted[3];
    for (int i = 0; i < 3; ++i) {
      lifted[i] = ::fcntl(sources[i] >= 0 ? sources[i] : devnull, F_DUPFD_CLOEXEC, 3);
      if (lifted[i] < 0) failInChild(report[1]);
    }
    for (int i = 0; i < 3; ++i) {
      if (::dup2(lifted[i], i) < 0) failInChild(report[1]);
    }
    if (options.niceness != 0 && ::setpriority(PRIO_PROCESS, 0, options.niceness) != 0) {
      failInChild(report[1]);
    }
    if (options.user) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(options.user->gid) != 0 ||
          ::setuid(options.user->uid) != 0) {
        failInChild(report[1]);
      }
    }
    // After any change of user, which clears the parent-death signal.
    if (options.dieWithParent &&
        (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent)) {
      failInChild(report[1]);
    }
    // The report pipe's write end goes with exec(); the rest must not leak.
    ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    failInChild(report[1]);
  }
  const int forkError = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    errno = forkError;
    return -1;
  }
  int childError = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &childError, sizeof(childError));
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  errno = childError;
  return -1;
}

bool writeAll(int fd, std::string_view bytes, Clock::time_point deadline) {
  // A write to a pipe nobody reads raises SIGPIPE in the writing thread: keep
  // it blocked here and take it back if it came.
  sigset_t pipeSignal, previousMask, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigpending(&pending);
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = fd >= 0;
  while (ok && !bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      const int ready = ::poll(&writable, 1, remainingMilliseconds(deadline));
      ok = ready > 0 || (ready < 0 && errno == EINTR);
    } else {
      ok = false;  // EPIPE or another failure
    }
  }

  if (!alreadyPending) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      const timespec noWait{};
      ::sigtimedwait(&pipeSignal, nullptr, &noWait);
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  return ok;
}

ForkedRun runForked(const std::function<void(int outputFd)>& body) {
  ForkedRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    body(ends[1]);
    ::_exit(42);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return run;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t count = ::read(ends[0], buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    run.output.append(buffer, static_cast<size_t>(count));
  }
  ::close(ends[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace halvora::test
