/*
 * Brings up a private sound server step by step; a step that fails leaves its reason in error_ and
 * ends the start, and whatever exists by then is cleared away by the destructor. For PulseAudio a
 * folder is made, a start-up script is built and written into it, and a daemon is launched on that
 * script and awaited on its socket. Building the script also settles the socket path and, with a
 * microphone, the FIFO path, so it comes before everything that uses them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "tests/support/server_processes.h"
#include "tests/support/sound_server.h"

// The PulseAudio server: one daemon, set up by a script of its own.

namespace halvora::test {

using namespace server;

void SoundServer::start(const Options& options) {
  kind_ = options.kind;
  // Options the chosen kind cannot honour are refused before any process starts. daemon_ is then
  // still -1, so ok() is false.
  if (kind_ == Kind::pulseAudio && options.owner) {
    error_ = "a server of a user of its own is made with PipeWire only";
    return;
  }
  if (kind_ == Kind::pipeWire) {
    owner_ = options.owner;
    if (options.refuseClients) {
      error_ = "a refusing server is made with PulseAudio only";
      return;
    }
    startPipeWire();
    return;
  }
  startPulseAudio(options.refuseClients);
}

void SoundServer::startPulseAudio(bool refuseClients) {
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
  std::optional<User> user;
  std::optional<std::string> script;
  if (refuseClients) {
    user = canRefuseClients() ? nobody() : std::nullopt;
    if (!user) {
      error_ = "a refusing server needs root and the user nobody";
      return;
    }
    script = refusingScript(*user);
  } else {
    script = microphoneScript();
  }
  // socket_ is filled in by whichever script function ran above; set any earlier, this would be
  // just "unix:".
  pulseServer_ = "unix:" + socket_;
  const std::string scriptPath = folder_ + "/server.pa";
  if (!script || !writeFile(scriptPath, *script, 0644)) {
    // refusingScript() may have left a more exact reason already, which is kept.
    if (error_.empty()) error_ = "cannot write the server script";
    return;
  }
  if (!launchPulseAudio(program, scriptPath, user)) return;
  // Only the microphone script sets fifo_, so a refusing server gets no feeder. The thread starts
  // once the daemon is up, when the pipe source has made the FIFO.
  if (!fifo_.empty()) feeder_ = std::thread([this] { feed(); });
}

// The format, rate and channel count must match what feed() writes: 320 samples, or 640 bytes, for
// each 20 ms.
std::string SoundServer::microphoneScript() {
  socket_ = folder_ + "/native";
  fifo_ = folder_ + "/mic.fifo";
  // The socket comes last: once it takes connections the whole script has
  // run. The pipe source makes its FIFO itself and fails if one exists.
  return "load-module module-null-sink sink_name=null_out\n"
         "load-module module-pipe-source source_name=virtual_mic file=" +
         fifo_ + " format=s16le rate=16000 channels=1 " +
         server::microphoneProperties("Virtual_Microphone", server::kMainPriority) +
         "\n"
         "set-default-source virtual_mic\n"
         "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
         socket_ + "\n";
}

std::optional<std::string> SoundServer::refusingScript(const User& user) {
  const std::string home = folder_ + "/home";
  const std::string run = folder_ + "/run";
  // Clients of another user get in only with the daemon's cookie, which no
  // one else has.
  std::string cookie(256, '\0');
  std::random_device random;
  for (char& byte : cookie) byte = static_cast<char>(random());
  const std::string cookiePath = folder_ + "/cookie";
  socket_ = run + "/native";
  // The daemon runs as this user, so it must own its cookie (mode 0600), its home and its runtime
  // folder. Mode 0711 lets it pass through the server folder to these paths without being able to
  // list it.
  if (!writeFile(cookiePath, cookie, 0600) || chown(cookiePath.c_str(), user.uid, user.gid) != 0 ||
      chown(home.c_str(), user.uid, user.gid) != 0 || chown(run.c_str(), user.uid, user.gid) != 0 ||
      chmod(folder_.c_str(), 0711) != 0) {
    error_ = "cannot prepare the folder for user nobody";
    return std::nullopt;
  }
  return "load-module module-native-protocol-unix auth-anonymous=0 auth-cookie-enabled=1 "
         "auth-cookie=" +
         cookiePath + " socket=" + socket_ + "\n";
}

bool SoundServer::launchPulseAudio(const std::string& program, const std::string& scriptPath,
                                   const std::optional<User>& user) {
  const std::string home = folder_ + "/home";
  // Opened by the test process and handed over as a descriptor, so the daemon's user needs no
  // right to create files in the folder.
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
                                        {"XDG_RUNTIME_DIR", folder_ + "/run"},
                                        {"XDG_CONFIG_HOME", home + "/.config"},
                                        {"XDG_STATE_HOME", home + "/.state"}},
                                       {"PULSE_SERVER", "PULSE_COOKIE", "PULSE_RUNTIME_PATH",
                                        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"});
  daemon.output = log;
  daemon.error = log;
  daemon.user = user;
  daemon.dieWithParent = true;
  daemon_ = spawn(daemon);
  // The daemon writes through its own copy; this one would only stay open in the test process.
  if (log >= 0) close(log);
  if (daemon_ < 0) {
    error_ = "cannot start pulseaudio";
    return false;
  }
  // The wait is given the pid too, so a daemon that exits early ends it before the timeout. On
  // failure daemon_ stays set for the destructor to stop, and the text in error_ keeps ok() false.
  if (!waitForSocket(socket_, daemon_, kStartTimeout)) {
    error_ = "the sound server did not come up:\n" + logTail();
    return false;
  }
  return true;
}

}  // namespace halvora::test
