#include "tests/support/sound_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "tests/support/spawn.h"

namespace halvora::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kRate = 16000;
constexpr size_t kChunkSamples = kRate / 50;  // 20 ms
constexpr milliseconds kChunk{20};
constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{3000};
constexpr milliseconds kCommandTimeout{5000};

std::string makeFolder(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + ".XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

// A fresh folder for a server, with the HOME and the runtime folder (private,
// as the servers demand) it gets; empty when it cannot be made.
std::string makeServerFolder(const char* prefix) {
  std::string folder = makeFolder(prefix);
  if (folder.empty()) return folder;
  std::error_code error;
  fs::create_directories(folder + "/home", error);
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
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// Waits for the child until the deadline; returns its exit status, or
// nullopt when it is still running.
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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

std::optional<User> nobody() {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  return User{entry.pw_uid, entry.pw_gid};
}

// Waits until a unix socket at path takes connections, the process exits or
// the timeout passes.
bool waitForSocket(const std::string& path, pid_t process, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  while (Clock::now() < deadline) {
    int status = 0;
    if (waitpid(process, &status, WNOHANG) == process) return false;  // it exited
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

std::optional<uint32_t> leadingNumber(const std::string& line) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(line.c_str(), &end, 10);
  if (end == line.c_str() || errno != 0 || value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace

SoundServer::SoundServer() : SoundServer(Options{}) {}

SoundServer::SoundServer(Options options) { start(options); }

SoundServer::~SoundServer() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (feeder_.joinable()) feeder_.join();
  stopDaemon();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

SoundServer& SoundServer::shared() {
  static SoundServer server;
  static const bool exported = [] {
    if (server.ok()) setenv("PULSE_SERVER", server.pulseServer().c_str(), 1);
    return true;
  }();
  (void)exported;
  return server;
}

bool SoundServer::canRefuseClients() { return getuid() == 0 && nobody().has_value(); }

void SoundServer::start(const Options& options) {
  kind_ = options.kind;
  if (kind_ == Kind::pipeWire) {
    if (options.refuseClients) {
      error_ = "a refusing server is made with PulseAudio only";
      return;
    }
    startPipeWire();
    return;
  }
  folder_ = makeServerFolder("halvora-pulse");
  if (folder_.empty()) {
    error_ = "cannot make a temporary folder";
    return;
  }
  const std::string program = findProgram("pulseaudio");
  if (program.empty()) {
    error_ = "pulseaudio is not installed";
    return;
  }
  const std::string home = folder_ + "/home";
  const std::string run = folder_ + "/run";

  std::optional<User> user;
  std::string script;
  if (options.refuseClients) {
    user = canRefuseClients() ? nobody() : std::nullopt;
    if (!user) {
      error_ = "a refusing server needs root and the user nobody";
      return;
    }
    // Clients of another user get in only with the daemon's cookie, which
    // no one else has.
    std::string cookie(256, '\0');
    std::random_device random;
    for (char& byte : cookie) byte = static_cast<char>(random());
    const std::string cookiePath = folder_ + "/cookie";
    socket_ = run + "/native";
    if (!writeFile(cookiePath, cookie, 0600) ||
        chown(cookiePath.c_str(), user->uid, user->gid) != 0 ||
        chown(home.c_str(), user->uid, user->gid) != 0 ||
        chown(run.c_str(), user->uid, user->gid) != 0 || chmod(folder_.c_str(), 0711) != 0) {
      error_ = "cannot prepare the folder for user nobody";
      return;
    }
    script =
        "load-module module-native-protocol-unix auth-anonymous=0 auth-cookie-enabled=1 "
        "auth-cookie=" +
        cookiePath + " socket=" + socket_ + "\n";
  } else {
    socket_ = folder_ + "/native";
    fifo_ = folder_ + "/mic.fifo";
    // The socket comes last: once it takes connections the whole script has
    // run. The pipe source makes its FIFO itself and fails if one exists.
    script =
        "load-module module-null-sink sink_name=null_out\n"
        "load-module module-pipe-source source_name=virtual_mic file=" +
        fifo_ +
        " format=s16le rate=16000 channels=1"
        " source_properties=device.description=Virtual_Microphone\n"
        "set-default-source virtual_mic\n"
        "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
        socket_ + "\n";
  }
  pulseServer_ = "unix:" + socket_;
  const std::string scriptPath = folder_ + "/server.pa";
  if (!writeFile(scriptPath, script, 0644)) {
    error_ = "cannot write the server script";
    return;
  }

  int log = open((folder_ + "/daemon.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  SpawnOptions daemon;
  // As root it warns that it is not meant to run as root, and runs.
  // No rtkit or D-Bus here: no real-time or high priority either.
  daemon.argv = {program,
                 "-n",
                 "-F",
                 scriptPath,
                 "--daemonize=no",
                 "--system=no",
                 "--use-pid-file=no",
                 "--exit-idle-time=-1",
                 "--disallow-exit",
                 "--high-priority=no",
                 "--realtime=no",
                 "--log-target=stderr"};
  daemon.environment = environmentWith({{"HOME", home},
                                        {"XDG_RUNTIME_DIR", run},
                                        {"XDG_CONFIG_HOME", home + "/.config"},
                                        {"XDG_STATE_HOME", home + "/.state"}},
                                       {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH",
                                        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"});
  daemon.output = log;
  daemon.error = log;
  daemon.user = user;
  daemon.dieWithParent = true;
  daemon_ = spawn(daemon);
  if (log >= 0) close(log);
  if (daemon_ < 0) {
    error_ = "cannot start pulseaudio";
    return;
  }
  if (!waitForSocket(socket_, daemon_, kStartTimeout)) {
    error_ = "the sound server did not come up:\n" + logTail();
    return;
  }
  if (!fifo_.empty()) feeder_ = std::thread([this] { feed(); });
}

void SoundServer::startPipeWire() {
  folder_ = makeServerFolder("halvora-pipewire");
  if (folder_.empty()) {
    error_ = "cannot make a temporary folder";
    return;
  }
  const std::string home = folder_ + "/home";
  const std::string run = folder_ + "/run";
  const std::string bus = run + "/bus";
  socket_ = run + "/pulse/native";
  pulseServer_ = "unix:" + socket_;

  const std::vector<std::string> env =
      environmentWith({{"HOME", home},
                       {"XDG_RUNTIME_DIR", run},
                       {"XDG_CONFIG_HOME", home + "/.config"},
                       {"XDG_STATE_HOME", home + "/.state"},
                       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus}},
                      {"PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE", "PULSE_SERVER", "PULSE_COOKIE",
                       "PULSE_RUNTIME_PATH", "DISPLAY", "WAYLAND_DISPLAY"});
  // Each program logs to a file of its own; pipewire-pulse's is the daemon's.
  auto launch = [&](const std::vector<std::string>& argv, const std::string& log) -> pid_t {
    const std::string program = findProgram(argv.front());
    if (program.empty()) {
      error_ = argv.front() + " is not installed";
      return -1;
    }
    int fd = open((folder_ + "/" + log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    SpawnOptions process;
    process.argv = argv;
    process.argv.front() = program;
    process.environment = env;
    process.output = fd;
    process.error = fd;
    process.dieWithParent = true;
    pid_t pid = spawn(process);
    if (fd >= 0) close(fd);
    if (pid < 0) error_ = "cannot start " + argv.front();
    return pid;
  };

  pid_t dbus =
      launch({"dbus-daemon", "--session", "--address=unix:path=" + bus, "--nofork", "--nopidfile"},
             "dbus.log");
  if (dbus < 0) return;
  helpers_.push_back(dbus);
  if (!waitForSocket(bus, dbus, kStartTimeout)) {
    error_ = "the session bus did not come up";
    return;
  }
  pid_t core = launch({"pipewire"}, "pipewire.log");
  if (core < 0) return;
  helpers_.push_back(core);
  if (!waitForSocket(run + "/pipewire-0", core, kStartTimeout)) {
    error_ = "pipewire did not come up";
    return;
  }
  pid_t manager = launch({"wireplumber"}, "wireplumber.log");
  if (manager < 0) return;
  helpers_.push_back(manager);
  daemon_ = launch({"pipewire-pulse"}, "daemon.log");
  if (daemon_ < 0) return;
  if (!waitForSocket(socket_, daemon_, kStartTimeout)) {
    error_ = "pipewire-pulse did not come up:\n" + logTail();
    return;
  }

  if (!loadModule("module-null-sink", "sink_name=null_out") ||
      !loadModule("module-null-sink", "sink_name=virtual_mic_feed") ||
      !loadModule("module-remap-source",
                  "master=virtual_mic_feed.monitor source_name=virtual_mic "
                  "source_properties=device.description=Virtual_Microphone")) {
    error_ = "cannot make the virtual microphone:\n" + logTail();
    return;
  }
  // The session manager makes the nodes and the default: wait for both.
  const auto deadline = Clock::now() + kStartTimeout;
  bool ready = false;
  while (!ready && Clock::now() < deadline) {
    ready = sourceIndex("virtual_mic").has_value() &&
            pactl({"set-default-source", "virtual_mic"}).status == 0 &&
            pactl({"get-default-source"}).output == "virtual_mic\n";
    if (!ready) std::this_thread::sleep_for(milliseconds(20));
  }
  if (!ready) {
    error_ = "the virtual microphone did not become the default source";
    return;
  }
  if (!startFeed()) return;
  feeder_ = std::thread([this] { feed(); });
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
  SpawnOptions player;
  player.argv = {program,        "--playback",       "--device=virtual_mic_feed",
                 "--raw",        "--format=s16le",   "--rate=16000",
                 "--channels=1", "--latency-msec=60"};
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

void SoundServer::stopDaemon() {
  if (feedPipe_ >= 0) close(feedPipe_);
  feedPipe_ = -1;
  auto stop = [](pid_t pid) {
    kill(pid, SIGTERM);
    if (!reap(pid, Clock::now() + kStopTimeout)) killAndReap(pid);
  };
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
  daemon_ = -1;
}

std::string SoundServer::logTail() const {
  std::ifstream in(folder_ + "/daemon.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

void SoundServer::play(const std::vector<int16_t>& samples) {
  std::lock_guard<std::mutex> guard(mutex_);
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  queued_ += samples.size();
}

bool SoundServer::waitUntilPlayed(milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return written_ >= queued_ || stopping_; }) &&
         written_ >= queued_;
}

// Writes 20 ms to the FIFO every 20 ms of the clock: the pipe source takes
// whatever arrives as soon as it arrives and fills no gaps.
void SoundServer::feed() {
  // A reader that goes away (the source unloaded, the daemon killed) must
  // give EPIPE here, not a signal for the whole test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  int fd = -1;
  std::vector<unsigned char> bytes(kChunkSamples * 2);
  auto next = Clock::now();
  while (true) {
    size_t taken = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (changed_.wait_until(lock, next, [this] { return stopping_; })) break;
      taken = std::min(kChunkSamples, queue_.size() - queueRead_);
      for (size_t i = 0; i < kChunkSamples; ++i) {
        auto sample = static_cast<uint16_t>(i < taken ? queue_[queueRead_ + i] : 0);
        bytes[2 * i] = static_cast<unsigned char>(sample & 0xff);
        bytes[2 * i + 1] = static_cast<unsigned char>(sample >> 8);
      }
      queueRead_ += taken;
      if (queueRead_ == queue_.size()) {
        queue_.clear();
        queueRead_ = 0;
      }
    }
    if (fd < 0) {
      // PipeWire's player is started once: a lost one stays lost.
      fd = kind_ == Kind::pipeWire ? std::exchange(feedPipe_, -1)
                                   : open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0) {
      // At most PIPE_BUF bytes: written whole or not at all.
      ssize_t written = write(fd, bytes.data(), bytes.size());
      if (written < 0 && errno != EAGAIN) {
        close(fd);
        fd = -1;
      }
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      written_ += taken;
    }
    changed_.notify_all();
    next += kChunk;
    // After a stall, go on in real time rather than in a burst.
    if (Clock::now() - next > milliseconds(200)) next = Clock::now();
  }
  if (fd >= 0) close(fd);
  // Drop a SIGPIPE left pending on this thread.
  timespec zero{};
  while (sigtimedwait(&pipe, nullptr, &zero) == SIGPIPE) {
  }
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
  close(pipe[1]);
  if (pid < 0) {
    close(pipe[0]);
    return result;
  }
  const auto deadline = Clock::now() + kCommandTimeout;
  char buffer[4096];
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd poll{pipe[0], POLLIN, 0};
    int ready = ::poll(&poll, 1, static_cast<int>(left));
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
    killAndReap(pid);
    status = -1;
  }
  result.status = *status;
  return result;
}

PipeSource::PipeSource(SoundServer& server, const std::string& name, const std::string& description)
    : server_(server) {
  folder_ =
      (fs::temp_directory_path() / ("halvora-" + name + "-" + std::to_string(::getpid()))).string();
  std::error_code ignored;
  fs::create_directories(folder_, ignored);
  fifo_ = folder_ + "/mic.fifo";
  module_ = server_.loadModule("module-pipe-source", "source_name=" + name + " file=" + fifo_ +
                                                         " format=s16le rate=16000 channels=1"
                                                         " source_properties=device.description=" +
                                                         description);
}

PipeSource::~PipeSource() {
  remove();
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool PipeSource::remove() {
  if (!module_) return true;
  const bool removed = server_.unloadModule(*module_);
  module_.reset();
  return removed;
}

std::optional<uint32_t> SoundServer::loadModule(const std::string& module,
                                                const std::string& arguments) {
  CommandResult result = pactl({"load-module", module, arguments});
  if (result.status != 0) return std::nullopt;
  return leadingNumber(result.output);
}

bool SoundServer::unloadModule(uint32_t index) {
  return pactl({"unload-module", std::to_string(index)}).status == 0;
}

std::optional<uint32_t> SoundServer::addMicrophone(const std::string& name,
                                                   const std::string& description) {
  return loadModule("module-remap-source",
                    "master=null_out.monitor source_name=" + name +
                        " source_properties=device.description=" + description);
}

bool SoundServer::removeSource(const std::string& name) {
  std::optional<uint32_t> module = findModule("source_name=" + name + " ");
  if (!module) module = findModule("source_name=" + name + "\t");
  return module && unloadModule(*module);
}

std::optional<uint32_t> SoundServer::findModule(const std::string& needle) {
  CommandResult result = pactl({"list", "short", "modules"});
  if (result.status != 0) return std::nullopt;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find(needle) != std::string::npos) return leadingNumber(line);
  }
  return std::nullopt;
}

std::optional<uint32_t> SoundServer::sourceIndex(const std::string& name) {
  CommandResult result = pactl({"list", "short", "sources"});
  if (result.status != 0) return std::nullopt;
  std::stringstream lines(result.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream fields(line);
    std::string index, sourceName;
    if (std::getline(fields, index, '\t') && std::getline(fields, sourceName, '\t') &&
        sourceName == name) {
      return leadingNumber(index);
    }
  }
  return std::nullopt;
}

ScopedPulseServer::ScopedPulseServer(const std::string& value) {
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
  if (path.size() >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(fd, 16) != 0) {
    close(fd);
    return;
  }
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
