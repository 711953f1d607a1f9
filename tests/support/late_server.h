#pragma once

// A sound server that answers late, or stops answering: a proxy on a unix
// socket of its own in front of a private server's, run by a thread of the
// test process. What clients send goes on at once; what the server sends
// back is cut into the native protocol's frames (a 20-byte descriptor whose
// first big-endian word is the payload's length, then the payload), and
// each frame is passed on `delay` after it arrived. After `answers` frames
// (over all connections together) nothing more is passed on: the server
// seems to hang from there on, while the connections stay open.
//
// Shared memory would carry audio past the proxy (and memfd descriptors
// would be lost on it), so a client must be told to copy everything over the
// socket: environment() gives PULSE_SERVER with a client configuration
// (PULSE_CLIENTCONFIG) that says "enable-shm = no". The server sees the
// proxy's credentials in the client's place: the test process's own, the
// user the private servers run as; PulseAudio's lets anonymous clients in
// anyway, and PipeWire's takes them as its own user's.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/spawn.h"

namespace halvora::test {

class LateServer {
 public:
  struct Options {
    std::chrono::milliseconds delay{0};
    // Frames passed on before the server stops answering; none: no end.
    std::optional<int> answers;
  };

  // target: the real server's PULSE_SERVER value ("unix:<socket>").
  LateServer(const std::string& target, Options options);
  // Closes every connection and removes the folder.
  ~LateServer();
  LateServer(const LateServer&) = delete;
  LateServer& operator=(const LateServer&) = delete;

  bool ok() const { return listener_ >= 0 && wake_[1] >= 0; }
  const std::string& pulseServer() const { return pulseServer_; }
  // PULSE_SERVER and PULSE_CLIENTCONFIG for a client of this proxy.
  EnvironmentSettings environment() const;
  // The frames the server sent (passed on or not) before its first frame
  // of audio: the answers a start needs, whatever audio and timing updates
  // come after it.
  int answersBeforeAudio() const { return beforeAudio_.load(); }

 private:
  void run();

  std::string target_;
  Options options_;
  std::string folder_;
  std::string pulseServer_;
  std::string clientConfig_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to by the destructor to end run()
  std::atomic<int> beforeAudio_{0};
  std::atomic<bool> audioSeen_{false};
  std::thread thread_;
};

// Points PULSE_SERVER and PULSE_CLIENTCONFIG at a LateServer for a scope
// and restores them after. Only while no client runs on another thread.
class ScopedLateServer {
 public:
  explicit ScopedLateServer(const LateServer& server);
  ~ScopedLateServer();
  ScopedLateServer(const ScopedLateServer&) = delete;
  ScopedLateServer& operator=(const ScopedLateServer&) = delete;

 private:
  EnvironmentSettings previous_;
  std::vector<std::string> unset_;
};

}  // namespace halvora::test
