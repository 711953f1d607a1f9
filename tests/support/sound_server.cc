/*
 * Holds the parts of a sound server's life that do not depend on its kind. Construction hands over
 * to start(), which reports failure through error_ rather than by throwing, and destruction undoes
 * whatever was reached, in an order that matters: feeder, processes, folders. Module handling goes
 * through pactl run as a child process with a time limit, so a server that hangs cannot hang the
 * test. Two small helpers redirect PULSE_SERVER for a scope and imitate a server that never
 * answers.
 */
#include "tests/support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/server_processes.h"

// What either server has: its lifetime, pactl and its modules. Each start
// has a file of its own (pulse_audio_server.cc, pipewire_server.cc), as do
// the feeder (recordings_feeder.cc) and the further microphones
// (virtual_microphones.cc).

namespace halvora::test {

namespace fs = std::filesystem;
using namespace server;

SoundServer::SoundServer() : SoundServer(Options{}) {}

SoundServer::SoundServer(Options options) { start(options); }

SoundServer::~SoundServer() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Set under the mutex so that the feeder cannot check the flag, miss the notification and then
    // sleep on. It is joined before stopDaemon(), which touches feedPipe_ without a lock.
    stopping_ = true;
  }
  changed_.notify_all();
  if (feeder_.joinable()) feeder_.join();
  stopDaemon();
  // The owner's runtime folder lies outside folder_, so it needs a removal of its own. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  if (owner_ && !runtime_.empty()) {
    std::error_code ignored;
    fs::remove_all(runtime_, ignored);
  }
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

SoundServer& SoundServer::shared() {
  static SoundServer server;
  // Initialised once, after the server above, so PULSE_SERVER is set a single time. If the start
  // failed, the variable keeps its earlier value.
  static const bool exported = [] {
    if (server.ok()) setenv("PULSE_SERVER", server.pulseServer().c_str(), 1);
    return true;
  }();
  (void)exported;
  return server;
}

bool SoundServer::canRefuseClients() { return getuid() == 0 && nobody().has_value(); }

void SoundServer::stopDaemon() {
  // Still open only if the feeder never took it; feed() swaps in -1 when it does and closes the
  // pipe itself.
  if (feedPipe_ >= 0) close(feedPipe_);
  feedPipe_ = -1;
  // The server first, then the player, the session manager, the core and
  // the session bus.
  if (daemon_ > 0) stop(daemon_);
  daemon_ = -1;
  for (auto pid = helpers_.rbegin(); pid != helpers_.rend(); ++pid) stop(*pid);
  helpers_.clear();
}

void SoundServer::killDaemon() {
  if (daemon_ <= 0) return;
  killAndReap(daemon_);
  // With -1 here stopDaemon() will not signal a pid that has been reaped, and ok() turns false.
  daemon_ = -1;
}

std::string SoundServer::logTail() const {
  std::ifstream in(folder_ + "/daemon.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the end, where the reason for a failure is likeliest: of 5000 bytes the first 1000 are
  // dropped.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

SoundServer::CommandResult SoundServer::pactl(const std::vector<std::string>& arguments) {
  CommandResult result;
  const std::string program = findProgram("pactl");
  if (program.empty()) return result;
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return result;
  SpawnOptions command;
  command.argv = {program};
  command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
  command.environment = environmentWith({{"PULSE_SERVER", pulseServer_},
                                         {"HOME", folder_ + "/home"},
                                         {"XDG_RUNTIME_DIR", folder_ + "/run"},
                                         {"XDG_CONFIG_HOME", folder_ + "/home/.config"},
                                         {"LC_ALL", "C"}});
  command.output = pipe[1];
  command.error = pipe[1];
  pid_t pid = spawn(command);
  // The parent's write end must go, or read() below would never see the end of the output.
  close(pipe[1]);
  if (pid < 0) {
    close(pipe[0]);
    return result;
  }
  // One deadline covers both reading and reaping: if the output takes 4 of the 5 seconds, the exit
  // may take 1 more.
  const auto deadline = Clock::now() + kCommandTimeout;
  char buffer[4096];
  while (true) {
    const int left = remainingMilliseconds(deadline);
    if (left == 0) break;
    pollfd poll{pipe[0], POLLIN, 0};
    int ready = ::poll(&poll, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = read(pipe[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<size_t>(got));
  }
  close(pipe[0]);
  auto status = reap(pid, deadline);
  if (!status) {
    // A command that outlives the deadline is killed, so no child is left over; its status is -1,
    // with the output read so far kept.
    killAndReap(pid);
    status = -1;
  }
  result.status = *status;
  return result;
}

std::optional<uint32_t> SoundServer::loadModule(const std::string& module,
                                                const std::string& arguments) {
  CommandResult result = pactl({"load-module", module, arguments});
  if (result.status != 0) return std::nullopt;
  // On success pactl prints the new module's index, so "17" gives 17; output that starts with no
  // number gives none.
  return leadingNumber(result.output);
}

bool SoundServer::unloadModule(uint32_t index) {
  return pactl({"unload-module", std::to_string(index)}).status == 0;
}

ScopedPulseServer::ScopedPulseServer(const std::string& value) {
  // An unset variable leaves previous_ empty, while one set to an empty string is remembered, so
  // the destructor can restore either state exactly.
  if (const char* previous = std::getenv("PULSE_SERVER")) previous_ = previous;
  setenv("PULSE_SERVER", value.c_str(), 1);
}

ScopedPulseServer::~ScopedPulseServer() {
  if (previous_) {
    setenv("PULSE_SERVER", previous_->c_str(), 1);
  } else {
    unsetenv("PULSE_SERVER");
  }
}

SilentServer::SilentServer() {
  folder_ = makeFolder("halvora-silent");
  if (folder_.empty()) return;
  const std::string path = folder_ + "/native";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminating zero must both fit: with the 108 bytes of Linux, at most 107
  // characters.
  if (path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The kernel completes connections up to the backlog without accept(), so clients connect and
  // then wait for a reply.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return;
  }
  // Set only once the socket listens, so ok() is false after any earlier return; the destructor
  // still removes the folder.
  fd_ = fd;
  pulseServer_ = "unix:" + path;
}

SilentServer::~SilentServer() {
  if (fd_ >= 0) close(fd_);
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

}  // namespace halvora::test
