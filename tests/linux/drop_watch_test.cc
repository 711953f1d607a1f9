#include "platform/linux/drop_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace halvora {
namespace {

constexpr double kRate = 1000;
constexpr size_t kFrameBytes = 2;
constexpr double kBuffer = 10;  // seconds the server's buffer holds

// A record stream as the loop thread sees it: the source produces in real
// time into the server's queue, which keeps up to `held` seconds and drops
// the rest; the loop reads all of it every 20 ms and wakes for its own timer
// every 250 ms, unless the process is stopped.
class Stream {
 public:
  // A backlog is read in pieces of `piece` seconds, `pieceGap` apart (at
  // least the millisecond the simulation steps by).
  explicit Stream(double held, double piece = 0.1, double pieceGap = 0)
      : held_(held), piece_(piece), pieceGap_(pieceGap) {
    watch_.restart(0);
  }

  // Runs for `seconds`; the source produces unless silent, the loop runs
  // unless stopped.
  void run(double seconds, bool stopped = false, bool silent = false) {
    const double until = now_ + seconds;
    while (now_ < until - 1e-9) {
      const double step = std::min(0.001, until - now_);
      now_ += step;
      if (!silent) queued_ += step * kRate;
      const double cap = held_ * kRate;
      if (queued_ > cap) queued_ = cap;  // the server refuses the rest
      if (stopped) continue;
      if (now_ >= nextRead_ && queued_ >= 1) {
        const double piece = std::min(queued_, piece_ * kRate);
        const auto frames = static_cast<uint64_t>(piece);
        queued_ -= static_cast<double>(frames);
        watch_.read(now_, frames);
        read_ += frames;
        nextRead_ = queued_ >= 1 ? now_ + pieceGap_ : now_ + 0.02;
      }
      if (now_ >= nextTick_) {
        watch_.tick(now_);
        nextTick_ = now_ + 0.25;
      }
    }
    if (stopped) nextRead_ = nextTick_ = now_;
  }

  DropWatch& watch() { return watch_; }
  int64_t bytesRead() const { return static_cast<int64_t>(read_ * kFrameBytes); }

 private:
  const double held_;
  const double piece_;
  const double pieceGap_;
  DropWatch watch_{kRate, kFrameBytes, kBuffer};
  double now_ = 0;
  double queued_ = 0;
  double nextRead_ = 0;
  double nextTick_ = 0;
  uint64_t read_ = 0;
};

// PulseAudio: what a stall costs shows only against the clock.
TEST(DropWatchTest, AudioIsLostOnlyWhenTheServerHadToRefuseSome) {
  struct Case {
    const char* name;
    double stall;  // seconds the process is stopped
    bool silent;   // the source produces nothing meanwhile (suspended, say)
    double held;   // what the server kept: its buffer and what was in flight
    bool lost;
    // How the backlog is read: in 0.1 s pieces as fast as they come, or,
    // on a busy machine, in 5 ms pieces at two and a half times real time,
    // each lowering the lag by less than the wait for the burst's end looks at.
    bool slowBacklog = false;
  };
  const std::vector<Case> cases = {
      {"NoStall", 0, false, kBuffer + 1, false},
      {"StallShorterThanTheBuffer", kBuffer - 1, false, kBuffer + 1, false},
      {"StallThatTheDataInFlightStillCovers", kBuffer + 0.9, false, kBuffer + 1, false},
      {"StallPastWhatTheServerHolds", kBuffer + 3, false, kBuffer + 1, true},
      {"JustPastWhatTheServerHolds", kBuffer + 1.5, false, kBuffer + 1, true},
      {"StallWhileTheSourceWasSilent", kBuffer + 5, true, kBuffer + 1, false},
      {"StallPastTheBufferBacklogReadSlowly", kBuffer + 3, false, kBuffer + 1, true, true},
      {"StallShorterThanTheBufferBacklogReadSlowly", kBuffer - 1, false, kBuffer + 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream = c.slowBacklog ? Stream(c.held, 0.005, 0.002) : Stream(c.held);
    stream.run(2);
    if (c.stall > 0) stream.run(c.stall, /*stopped=*/true, c.silent);
    stream.run(10);
    EXPECT_EQ(stream.watch().lost(), c.lost);
  }
}

// A source that delivers nothing for longer than the buffer while the
// process runs (a suspended or stalled device) has lost nothing of ours.
TEST(DropWatchTest, ASilentSourceIsNoLoss) {
  Stream stream(kBuffer + 1);
  stream.run(2);
  stream.run(3 * kBuffer, /*stopped=*/false, /*silent=*/true);
  stream.run(3);
  EXPECT_FALSE(stream.watch().lost());
}

// PipeWire: the server skips what it could not keep and its read index runs
// ahead of what was read.
TEST(DropWatchTest, AServerReadIndexAheadOfWhatWasReadIsLoss) {
  struct Case {
    const char* name;
    int64_t firstAhead;  // at the first timing reply
    int64_t laterAhead;  // at a later one
    bool lost;
  };
  const int64_t second = static_cast<int64_t>(kRate * kFrameBytes);
  const std::vector<Case> cases = {
      {"InStep", 0, 0, false},
      {"AnOffsetFromTheStartIsNoLoss", 3 * second, 3 * second, false},
      {"LessThanTheJitter", 0, second / 10, false},
      {"SkippedAhead", 0, 8 * second, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream stream(kBuffer + 1);
    stream.run(1);
    EXPECT_FALSE(stream.watch().serverReadIndex(stream.bytesRead() + c.firstAhead));
    stream.run(1);
    EXPECT_EQ(stream.watch().serverReadIndex(stream.bytesRead() + c.laterAhead), c.lost);
  }
}

// A move to another source begins the comparison anew, for the index too.
TEST(DropWatchTest, ARestartTakesTheIndexAsItIsThen) {
  Stream stream(kBuffer + 1);
  stream.run(1);
  const int64_t second = static_cast<int64_t>(kRate * kFrameBytes);
  EXPECT_FALSE(stream.watch().serverReadIndex(stream.bytesRead()));
  stream.watch().restart(1);
  EXPECT_FALSE(stream.watch().serverReadIndex(stream.bytesRead() + 5 * second));
  stream.run(1);
  EXPECT_FALSE(stream.watch().serverReadIndex(stream.bytesRead() + 5 * second));
}

}  // namespace
}  // namespace halvora
