#pragma once

// A private sound server for a test run, on a socket of its own under a
// fresh temporary folder: PulseAudio, or PipeWire with its PulseAudio server
// (pipewire-pulse), which is what most desktops now run. Either has:
//   - "virtual_mic": the default source (description "Virtual_Microphone"),
//     fed in real time by a feeder thread with the audio a test queues
//     (16 kHz s16le mono) and silence otherwise;
//   - "null_out": a null sink, whose monitor is an output-only source.
// On PulseAudio virtual_mic is a pipe source of 16 kHz s16le mono. On
// PipeWire, whose pipe source delays audio by seconds and carries it over
// between streams, it is a remap of the monitor of a null sink
// ("virtual_mic_feed") that the feeder plays into through pacat; PipeWire
// converts formats itself and runs it at 48 kHz, so samples are not
// bit-exact there.
// PipeWire runs as on a desktop, with no desktop: a session bus of its own,
// then pipewire, wireplumber and pipewire-pulse, all with this folder as
// their HOME and runtime folder.
// Every process dies with the thread that started it (parent-death signal),
// so a crashing test leaves none behind; the folder is removed by the
// destructor.
// One file per part: sound_server.cc (what both servers share),
// pulse_audio_server.cc, pipewire_server.cc, recordings_feeder.cc (the
// feeder) and virtual_microphones.cc (further microphones, PipeSource).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/spawn.h"

namespace halvora::test {

class SoundServer {
 public:
  enum class Kind { pulseAudio, pipeWire };

  struct Options {
    Kind kind = Kind::pulseAudio;
    // A daemon that refuses every client of this process: it runs as user
    // "nobody" and accepts only its own cookie, so the server's access check
    // says no. Has no sources. Needs root (see canRefuseClients()).
    // PulseAudio only.
    bool refuseClients = false;
    // A person's own server on a desktop: its processes run as this user,
    // with the runtime folder a logged-in user has, /run/user/<uid> (made,
    // and removed afterwards), so that its socket is where the user's
    // clients look for it. The test process still reaches it through
    // pulseServer(). Needs root. PipeWire only.
    std::optional<User> owner;
  };

  struct CommandResult {
    int status = -1;     // exit status; -1 when it could not run or timed out
    std::string output;  // standard output and standard error together
  };

  // Starts the daemon and the feeder and waits (bounded) until the server
  // takes connections. Check ok() and error().
  SoundServer();
  explicit SoundServer(Options options);
  // Stops the feeder and the daemon and removes the folder.
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // One server for a whole test binary, started on first use, stopped at
  // exit. Also sets PULSE_SERVER for this process to reach it. Call it first
  // from the main thread (the daemon's parent-death signal follows the thread
  // that started it).
  static SoundServer& shared();

  // Whether a refusing server can be made here (the test process is root).
  static bool canRefuseClients();

  static const char* name(Kind kind) { return kind == Kind::pipeWire ? "PipeWire" : "PulseAudio"; }
  Kind kind() const { return kind_; }

  bool ok() const { return daemon_ > 0 && error_.empty(); }
  // What went wrong at start, with the tail of the daemon's log.
  const std::string& error() const { return error_; }

  // The value of PULSE_SERVER for clients of this server, "unix:<socket>".
  const std::string& pulseServer() const { return pulseServer_; }
  const std::string& folder() const { return folder_; }

  // Queues 16 kHz s16le mono samples for the virtual microphone, after any
  // audio queued before.
  void play(const std::vector<int16_t>& samples);
  // Waits until everything queued so far has been written to the virtual
  // microphone, or the timeout passes; returns whether it was.
  bool waitUntilPlayed(std::chrono::milliseconds timeout);

  // Runs pactl against this server (bounded); e.g. {"unload-module", "3"}.
  CommandResult pactl(const std::vector<std::string>& arguments);
  // Loads a module; returns its index, none on failure.
  std::optional<uint32_t> loadModule(const std::string& module, const std::string& arguments);
  bool unloadModule(uint32_t index);
  // The index of the first loaded module whose "pactl list short modules"
  // line contains needle (e.g. "source_name=virtual_mic").
  std::optional<uint32_t> findModule(const std::string& needle);
  // The index of the source with this name, none when it is not there.
  std::optional<uint32_t> sourceIndex(const std::string& name);

  // Adds a further, silent microphone: a remap source of null_out's monitor,
  // which is not a monitor itself. Returns its module's index.
  std::optional<uint32_t> addMicrophone(const std::string& name, const std::string& description);
  // Unloads the module that made the source with this name (virtual_mic too).
  bool removeSource(const std::string& name);

  // Kills the server clients talk to outright (SIGKILL) and reaps it, as a
  // crash would: pulseaudio, or pipewire-pulse.
  void killDaemon();

 private:
  using Clock = std::chrono::steady_clock;

  void start(const Options& options);
  // pulse_audio_server.cc
  void startPulseAudio(bool refuseClients);
  std::string microphoneScript();
  std::optional<std::string> refusingScript(const User& user);
  bool launchPulseAudio(const std::string& program, const std::string& scriptPath,
                        const std::optional<User>& user);
  // pipewire_server.cc
  void startPipeWire();
  pid_t launchLogged(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, const std::string& log);
  bool prepareOwnersFolders();
  bool launchPipeWire();
  bool makePipeWireMicrophone();
  bool startFeed();
  // recordings_feeder.cc: the next 20 ms of the queue, or silence, as bytes,
  // at `at`; the samples taken from the queue, none once stopping.
  std::optional<size_t> takeChunk(Clock::time_point at, std::vector<unsigned char>& bytes);
  void feed();

  void stopDaemon();
  std::string logTail() const;

  std::string folder_;
  std::string socket_;
  std::string pulseServer_;
  std::string fifo_;
  std::string error_;
  Kind kind_ = Kind::pulseAudio;
  pid_t daemon_ = -1;
  // PipeWire: the user its processes run as, and their runtime folder.
  std::optional<User> owner_;
  std::string runtime_;
  // PipeWire's other processes, stopped after the daemon in reverse order.
  std::vector<pid_t> helpers_;
  // PipeWire: the feeder's end of the pipe into pacat, taken by the feeder.
  int feedPipe_ = -1;

  std::thread feeder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;       // guarded by mutex_
  std::vector<int16_t> queue_;  // guarded by mutex_
  size_t queueRead_ = 0;        // guarded by mutex_
  uint64_t queued_ = 0;         // guarded by mutex_
  uint64_t written_ = 0;        // guarded by mutex_
};

// A further microphone on a server: a pipe source of s16le mono, 16 kHz
// unless another rate is given, whose FIFO (made by the module) the test
// writes to directly or through play(). Unloaded by remove() or at the end of
// its scope.
class PipeSource {
 public:
  PipeSource(SoundServer& server, const std::string& name, const std::string& description,
             uint32_t rate = 16000);
  ~PipeSource();
  PipeSource(const PipeSource&) = delete;
  PipeSource& operator=(const PipeSource&) = delete;

  // Loaded and not yet removed.
  bool ok() const { return module_.has_value(); }
  const std::string& fifo() const { return fifo_; }
  // Writes 16 kHz samples, brought to the source's rate (linear
  // interpolation), in real time from a thread of its own, and silence after
  // them until remove(). Call once.
  bool play(const std::vector<int16_t>& samples16k);
  // True when the source is gone.
  bool remove();

 private:
  void stopPlaying();

  SoundServer& server_;
  uint32_t rate_;
  std::string folder_;
  std::string fifo_;
  std::optional<uint32_t> module_;
  std::thread player_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;  // guarded by mutex_
};

// Points PULSE_SERVER at a value for a scope and restores it after. Only
// while no client of the sound server is running on another thread.
class ScopedPulseServer {
 public:
  explicit ScopedPulseServer(const std::string& value);
  ~ScopedPulseServer();
  ScopedPulseServer(const ScopedPulseServer&) = delete;
  ScopedPulseServer& operator=(const ScopedPulseServer&) = delete;

 private:
  std::optional<std::string> previous_;
};

// A unix socket that listens and never answers: a hung sound server.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& pulseServer() const { return pulseServer_; }

 private:
  std::string folder_;
  std::string pulseServer_;
  int fd_ = -1;
};

}  // namespace halvora::test
