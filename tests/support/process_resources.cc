#include "tests/support/process_resources.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/child_process.h"

namespace halvora::test {

namespace {

// The numeric names in a /proc folder.
std::vector<pid_t> numericEntries(const std::string& folder) {
  std::vector<pid_t> numbers;
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return numbers;
  while (const dirent* entry = ::readdir(listing)) {
    char* end = nullptr;
    const long value = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0') numbers.push_back(static_cast<pid_t>(value));
  }
  ::closedir(listing);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

// The parent of a process from /proc/<pid>/stat, whose second field (the
// command name, in parentheses) may itself hold spaces and parentheses.
std::optional<pid_t> parentOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

// Whether the process's environment, as it started, holds this NAME=value entry.
bool environmentHolds(pid_t pid, const std::string& entry) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/environ");
  std::string variable;
  while (std::getline(file, variable, '\0')) {
    if (variable == entry) return true;
  }
  return false;
}

}  // namespace

size_t openDescriptorCount() {
  // The listing's own descriptor is open while it is read.
  const size_t count = numericEntries("/proc/self/fd").size();
  return count > 0 ? count - 1 : 0;
}

size_t threadCount() { return numericEntries("/proc/self/task").size(); }

std::vector<pid_t> childProcesses() {
  const pid_t self = ::getpid();
  std::vector<pid_t> children;
  for (pid_t pid : numericEntries("/proc")) {
    if (parentOf(pid) == self) children.push_back(pid);
  }
  return children;
}

std::vector<pid_t> processesRunning(const std::string& executable) {
  const std::string mark =
      std::string(ChildProcess::kOwnerVariable) + "=" + std::to_string(::getpid());
  std::vector<pid_t> found;
  for (pid_t pid : numericEntries("/proc")) {
    std::string link(4096, '\0');
    const std::string path = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t size = ::readlink(path.c_str(), link.data(), link.size());
    if (size <= 0) continue;
    link.resize(static_cast<size_t>(size));
    if (link == executable && environmentHolds(pid, mark)) found.push_back(pid);
  }
  return found;
}

std::optional<rusage> usageAtExit(pid_t child, std::chrono::milliseconds timeout) {
  const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidFd < 0) return std::nullopt;
  // Readable once the process has exited.
  pollfd exited{pidFd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&exited, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  ::close(pidFd);
  if (ready <= 0) return std::nullopt;
  // The system call, unlike the C library's waitid(), also reports the
  // usage; WNOWAIT leaves the child a zombie for its owner to reap.
  siginfo_t info{};
  rusage usage{};
  long result;
  do {
    result = ::syscall(SYS_waitid, P_PID, child, &info, WEXITED | WNOWAIT, &usage);
  } while (result < 0 && errno == EINTR);
  if (result != 0 || info.si_pid != child) return std::nullopt;
  return usage;
}

}  // namespace halvora::test
