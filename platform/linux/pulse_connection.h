#pragma once

// One place that talks to the PulseAudio server: a connected context on a
// threaded main loop, and the source queries the device list and the audio
// engine share. Every wait on the server is bounded by a deadline of our own:
// libpulse alone waits 30 s on a server that accepts and never answers.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace halvora::pulse {

using Clock = std::chrono::steady_clock;

// Bound on one exchange with the server (connect plus a query). A healthy
// local server answers in a few milliseconds, a busy one far slower: with
// twenty processes starting at once on a server with a hundred sources, the
// slowest exchange took up to 1.8 s, and with a 1 s bound 3 of 8 runs had
// starts fail (commit 33a09d7 has the runs).
inline constexpr std::chrono::milliseconds kQueryTimeout{2500};

// Bound on all exchanges of one start together, from its first (the device
// listing or the access check) until its stream runs: each exchange has its
// own bound, and their sum would have none (through a server whose every
// answer came 0.8 s late, a start with a device reached "listening" after
// 10.5 s). Twenty starts at once on a server with a hundred sources, whose
// slowest exchange took up to 1.8 s, fit well within it; what remains of the
// 5 s the host is promised is for the process's own work.
inline constexpr std::chrono::milliseconds kStartBound{4500};

// The one deadline of the start in progress, which the platform's device
// list, its audio system and their engines share: one process serves one
// capture. The first exchange of a start begins it; the engine ends it once
// its stream runs, or fails, or stops, and the next exchange begins another.
class StartWindow {
 public:
  // The window of the platform's objects alive now, made afresh when none is.
  static std::shared_ptr<StartWindow> shared();

  // For an exchange that begins now: the start's deadline, beginning it if
  // none is open, and no later than kQueryTimeout from now.
  Clock::time_point exchangeDeadline();
  void end();

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> deadline_;  // guarded by mutex_
};

// Whether this process lacks the address space a connection maps beside
// what it allocates: four shared pools of libpulse's default 64 MiB (its
// own and the server's, as a running connection shows them) and a thread's
// stack, 264 MiB. Asked after a failure only: libpulse fails a connection
// whose mmap() of the server's pool met ENOMEM (a limit on the address
// space) as a protocol error, as though the server were at fault.
bool lacksAddressSpace();

// The local socket paths a PULSE_SERVER value names, in order, that libpulse
// would try on the machine with this id: TCP entries and entries kept to
// another machine ("{id}...") are left out.
std::vector<std::string> localServerSockets(std::string_view pulseServer,
                                            std::string_view machineId);

// Holds the loop lock for a scope. Never taken on the loop's own thread.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// A context connected to the server the environment names (PULSE_SERVER,
// else the user's default), with the loop thread that runs its callbacks.
// Callbacks run on that thread with the loop lock held; every other use of
// the context and its objects needs a LoopLock.
class Connection {
 public:
  // Never autospawns a server; a busy one that refuses the connection is
  // asked again until the deadline. Fails when no connection is ready by the
  // deadline: accessRefused when the server refused this client,
  // lackedResources when the client library could not even set up (no
  // memory, no thread), else serverFailed.
  static PlatformResult<std::unique_ptr<Connection>> open(Clock::time_point deadline);

  // Disconnects and joins the loop thread: afterwards no callback of any
  // object made on this connection runs. REQUIRES: lock not held, not on the
  // loop thread.
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // REQUIRES: lock held. False once the connection has failed or ended.
  bool alive() const;

  // REQUIRES: lock held. Sleeps, with the lock released, until settled()
  // holds, the connection fails or the deadline passes; returns settled().
  // Callbacks that change what settled() reads call wake().
  bool waitUntil(Clock::time_point deadline, const std::function<bool()>& settled);
  void wake() { pa_threaded_mainloop_signal(loop_, 0); }

 private:
  Connection() = default;
  // One attempt on the current context: PA_OK or the PA_ERR_* code.
  int connect(Clock::time_point deadline);
  // REQUIRES: lock held.
  void dropContext();

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct Source {
  uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string description;
  pa_sample_spec sampleSpec{};
  pa_channel_map channelMap{};
  bool monitor = false;  // the monitor of a sink: output only
};

// The answer to a query: answered is false when the server did not answer in
// time or the connection failed; an answered query may have found nothing.
template <typename T>
struct Answer {
  bool answered = false;
  T value{};
};

// REQUIRES: lock held, for all of these.
Answer<std::vector<Source>> listSources(Connection& connection, Clock::time_point deadline);
Answer<std::optional<Source>> findSource(Connection& connection, uint32_t index,
                                         Clock::time_point deadline);
Answer<std::optional<Source>> findSource(Connection& connection, const std::string& name,
                                         Clock::time_point deadline);
// The server's default source; none when the server has no source at all.
Answer<std::optional<Source>> findDefaultSource(Connection& connection, Clock::time_point deadline);

}  // namespace halvora::pulse
