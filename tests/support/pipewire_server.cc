#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tests/support/server_processes.h"
#include "tests/support/sound_server.h"

// The PipeWire server, run as on a desktop with no desktop: a session bus of
// its own, then pipewire, wireplumber and pipewire-pulse; virtual_mic is a
// remap of a null sink's monitor that pacat plays the feeder's audio into.

namespace halvora::test {

namespace fs = std::filesystem;
using namespace server;

void SoundServer::startPipeWire() {
  folder_ = makeServerFolder("halvora-pipewire");
  if (folder_.empty()) {
    error_ = "cannot make a temporary folder";
    return;
  }
  runtime_ = folder_ + "/run";
  if (owner_ && !prepareOwnersFolders()) return;
  socket_ = runtime_ + "/pulse/native";
  pulseServer_ = "unix:" + socket_;
  if (!launchPipeWire() || !makePipeWireMicrophone() || !startFeed()) return;
  feeder_ = std::thread([this] { feed(); });
}

// As logind makes it at a user's login: theirs alone. Their HOME is in the
// server's folder, which they may pass through.
bool SoundServer::prepareOwnersFolders() {
  runtime_ = "/run/user/" + std::to_string(owner_->uid);
  std::error_code ignored;
  fs::remove_all(runtime_, ignored);
  fs::create_directories("/run/user", ignored);
  if (mkdir(runtime_.c_str(), 0700) != 0 ||
      chown(runtime_.c_str(), owner_->uid, owner_->gid) != 0 ||
      chown((folder_ + "/home").c_str(), owner_->uid, owner_->gid) != 0 ||
      chmod(folder_.c_str(), 0711) != 0) {
    error_ = "cannot make the folders of uid " + std::to_string(owner_->uid);
    return false;
  }
  return true;
}

pid_t SoundServer::launchLogged(const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment,
                                const std::string& log) {
  const std::string program = findProgram(argv.front());
  if (program.empty()) {
    error_ = argv.front() + " is not installed";
    return -1;
  }
  int fd = open((folder_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SpawnOptions process;
  process.argv = argv;
  process.argv.front() = program;
  process.environment = environment;
  process.output = fd;
  process.error = fd;
  process.dieWithParent = true;
  process.user = owner_;
  pid_t pid = spawn(process);
  if (fd >= 0) close(fd);
  if (pid < 0) error_ = "cannot start " + argv.front();
  return pid;
}

bool SoundServer::launchPipeWire() {
  const std::string home = folder_ + "/home";
  const std::string run = runtime_;
  const std::string bus = run + "/bus";
  const std::vector<std::string> env =
      environmentWith({{"HOME", home},
                       {"XDG_RUNTIME_DIR", run},
                       {"XDG_CONFIG_HOME", home + "/.config"},
                       {"XDG_STATE_HOME", home + "/.state"},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}},
                      {"PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PULSE_SERVER", "PULSE_COOKIE",
                       "PULSE_RUNTIME_PATH", "DISPLAY", "WAYLAND_DISPLAY"});
  // Each program logs to a file of its own; pipewire-pulse's is the daemon's.
  pid_t dbus = launchLogged(
      {"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork", "--nopidfile"}, env,
      "dbus.log");
  if (dbus < 0) return false;
  helpers_.push_back(dbus);
  if (!waitForSocket(bus, dbus, kStartTimeout)) {
    error_ = "the session bus did not come up";
    return false;
  }
  pid_t core = launchLogged({"pipewire"}, env, "pipewire.log");
  if (core < 0) return false;
  helpers_.push_back(core);
  if (!waitForSocket(run + "/pipewire-0", core, kStartTimeout)) {
    error_ = "pipewire did not come up";
    return false;
  }
  pid_t manager = launchLogged({"wireplumber"}, env, "wireplumber.log");
  if (manager < 0) return false;
  helpers_.push_back(manager);
  daemon_ = launchLogged({"pipewire-pulse"}, env, "daemon.log");
  if (daemon_ < 0) return false;
  if (!waitForSocket(socket_, daemon_, kStartTimeout)) {
    error_ = "pipewire-pulse did not come up:\n" + logTail();
    return false;
  }
  return true;
}

bool SoundServer::makePipeWireMicrophone() {
  if (!loadModule("module-null-sink", "sink_name=null_out") ||
      !loadModule("module-null-sink", "sink_name=virtual_mic_feed") ||
      !loadModule("module-remap-source",
                  "master=virtual_mic_feed.monitor source_name=virtual_mic " +
                      microphoneProperties("Virtual_Microphone", kMainPriority))) {
    error_ = "cannot make the virtual microphone:\n" + logTail();
    return false;
  }
  // The session manager makes the nodes and the default: wait for both.
  const auto deadline = Clock::now() + kStartTimeout;
  bool ready = false;
  while (!ready && Clock::now() < deadline) {
    ready = sourceIndex("virtual_mic").has_value() &&
            pactl({"set-default-source", "virtual_mic"}).status == 0 &&
            pactl({"get-default-source"}).output == "virtual_mic\n";
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ready) error_ = "the virtual microphone did not become the default source";
  return ready;
}

// PipeWire: pacat plays what the feeder writes to its standard input into
// the feed sink, whose monitor virtual_mic remaps.
bool SoundServer::startFeed() {
  const std::string program = findProgram("pacat");
  int pipe[2];
  if (program.empty() || pipe2(pipe, O_CLOEXEC) != 0) {
    error_ = "cannot start pacat";
    return false;
  }
  // The feeder never blocks on a player that stalls or died.
  fcntl(pipe[1], F_SETFL, O_NONBLOCK);
  // PipeWire plays silence where a player's buffer runs dry: with 60 ms, a
  // player kept from the CPU under the sanitizer suites cut "forward" in
  // two (a level of 0.0 mid-word, "go for our word"). The feeder's pipe
  // holds seconds, so a longer buffer only delays the audio a little.
  SpawnOptions player;
  player.argv = {program,        "--playback",        "--device=virtual_mic_feed",
                 "--raw",        "--format=s16le",    "--rate=16000",
                 "--channels=1", "--latency-msec=200"};
  player.environment = environmentWith({{"PULSE_SERVER", pulseServer_},
                                        {"HOME", folder_ + "/home"},
                                        {"XDG_RUNTIME_DIR", folder_ + "/run"}});
  player.input = pipe[0];
  player.dieWithParent = true;
  pid_t pid = spawn(player);
  close(pipe[0]);
  if (pid < 0) {
    close(pipe[1]);
    error_ = "cannot start pacat";
    return false;
  }
  helpers_.push_back(pid);
  feedPipe_ = pipe[1];
  return true;
}

}  // namespace halvora::test
