#include "platform/linux/drop_watch.h"

#include <algorithm>

namespace halvora {
namespace {

// A gap between two wakes of the reading thread that long is a stall worth
// a look. It wakes every quarter second for its own timer.
constexpr double kStallSeconds = 1.0;
// The queue must have held this share of the buffer at the end of the stall:
// PulseAudio sent the buffer's 4 MB and up to a second more after a stall
// that overflowed it.
constexpr double kFullShare = 0.9;
// After a stall the backlog comes in a burst; the lag is read once it has
// stopped falling by more than kSettleStep for kSettleSeconds, and at the
// latest kSettleLimit after the stall.
constexpr double kSettleSeconds = 0.5;
constexpr double kSettleStep = 0.01;
constexpr double kSettleLimit = 10.0;
// Less than this missing is within the jitter of the fragments and of the
// sources' own delivery (a pipe source reads in 128 ms blocks).
constexpr double kMinLossSeconds = 0.2;

}  // namespace

DropWatch::DropWatch(double rate, size_t frameBytes, double bufferSeconds)
    : rate_(rate), frameBytes_(frameBytes), bufferSeconds_(bufferSeconds) {}

void DropWatch::restart(double now) {
  haveIndexBase_ = false;
  since_ = now;
  framesSince_ = 0;
  lastWake_ = now;
  lagAtLastRead_ = 0;
  stalled_ = false;
}

double DropWatch::lag(double now) const {
  return (now - since_) - static_cast<double>(framesSince_) / rate_;
}

void DropWatch::woke(double now) {
  const double gap = now - lastWake_;
  lastWake_ = now;
  if (stalled_ || gap < kStallSeconds) return;
  stalled_ = true;
  lagBefore_ = lagAtLastRead_;
  minLag_ = lag(now);
  settleMark_ = minLag_;
  burstFrames_ = 0;
  settleBy_ = now + kSettleSeconds;
  settleLimit_ = now + kSettleLimit;
}

void DropWatch::settle(double now) {
  if (!stalled_ || now < std::min(settleBy_, settleLimit_)) return;
  stalled_ = false;
  const bool queueWasFull =
      static_cast<double>(burstFrames_) / rate_ >= kFullShare * bufferSeconds_;
  if (queueWasFull && minLag_ - lagBefore_ >= kMinLossSeconds) lost_ = true;
}

bool DropWatch::read(double now, uint64_t frames) {
  woke(now);
  bytesRead_ += frames * frameBytes_;
  framesSince_ += frames;
  const double current = lag(now);
  lagAtLastRead_ = current;
  if (stalled_) {
    burstFrames_ += frames;
    // Against the lag when the wait last began, not the last read's: a loop
    // that reads the backlog in small pieces lowers it a little each time.
    if (current < settleMark_ - kSettleStep) {
      settleMark_ = current;
      settleBy_ = now + kSettleSeconds;
    }
    minLag_ = std::min(minLag_, current);
  }
  settle(now);
  return lost_;
}

bool DropWatch::tick(double now) {
  woke(now);
  settle(now);
  return lost_;
}

bool DropWatch::serverReadIndex(int64_t readIndex) {
  const int64_t ahead = readIndex - static_cast<int64_t>(bytesRead_);
  if (!haveIndexBase_) {
    // Normally 0; a move to another source may shift the server's count.
    haveIndexBase_ = true;
    indexBase_ = ahead;
    return lost_;
  }
  const double skipped =
      static_cast<double>(ahead - indexBase_) / (static_cast<double>(frameBytes_) * rate_);
  if (skipped >= kMinLossSeconds) lost_ = true;
  return lost_;
}

}  // namespace halvora
