/*
 * Makes folders, finds programs, ends child processes and waits for a server's socket to answer.
 * Waiting is done by polling without blocking, so that a deadline can cut it short; only a child
 * already sent SIGKILL is waited for without limit. The functions that take a pid expect a child
 * of this process, as waitpid() knows no others.
 */
#include "tests/support/server_processes.h"

#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace halvora::test::server {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::string makeFolder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + ".XXXXXX";
  // mkdtemp() replaces the X's in place, so pattern holds the real name afterwards.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string makeServerFolder(const char* prefix) {
  std::string folder = makeFolder(prefix);
  if (folder.empty()) return folder;
  std::error_code error;
  fs::create_directories(folder + "/home", error);
  // Skipped after a failure, because a second call that succeeded would clear the first one's
  // error.
  if (!error) fs::create_directories(folder + "/run", error);
  if (error || chmod((folder + "/run").c_str(), 0700) != 0) {
    fs::remove_all(folder, error);
    return {};
  }
  return folder;
}

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry in PATH stands for the current folder.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// A child ended by a signal gives 128 plus its number, as in a shell: SIGKILL, 9, gives 137. The
// result is -1 when waitpid() fails, for instance because the pid is no child. The child is
// checked before the clock, so even a deadline already past gets one look.
std::optional<int> reap(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void killAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  // Can block without a deadline because SIGKILL cannot be caught or ignored; a signal to this
  // process merely restarts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  if (!reap(pid, Clock::now() + kStopTimeout)) killAndReap(pid);
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  // Set after the inner scope has closed the file, and by chmod() so that the umask takes nothing
  // away from mode.
  return chmod(path.c_str(), mode) == 0;
}

std::optional<User> nobody() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // A missing user is no error to getpwnam_r(): it returns 0 and leaves found null, so both are
  // checked.
  if (getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return User{entry.pw_uid, entry.pw_gid};
}

bool waitForSocket(const std::string& path, pid_t process, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit with its terminating zero; on Linux sun_path has 108 bytes, so 107
  // characters is the longest.
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(process, &status, WNOHANG) == process) return false;  // it exited
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The file may exist before anyone listens on it, so only a successful connection counts. Each
    // try uses a new socket and closes it at once.
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

std::optional<uint32_t> leadingNumber(const std::string& line) {
  char* end = nullptr;
  // strtoul() sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  unsigned long value = std::strtoul(line.c_str(), &end, 10);
  if (end == line.c_str() || errno != 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// The description goes in as it is and must hold no space or quote, hence names like
// Virtual_Microphone: a space would end the property's value.
std::string microphoneProperties(const std::string& description, int priority) {
  // Quoted: both servers' module arguments take a quoted list of properties.
  return "source_properties='device.description=" + description +
         " priority.session=" + std::to_string(priority) + "'";
}

}  // namespace halvora::test::server
