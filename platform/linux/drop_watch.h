#pragma once

// Tells whether the sound server dropped audio of a record stream.
//
// Neither server says so in the stream: the client library's overflow
// notification is for playback streams only, and no hole marks the gap.
// What each does when a client does not read for longer than the stream's
// buffer holds (4 MB at most, the server's bound), measured on this
// machine's servers with a process stopped by SIGSTOP:
//  - pipewire-pulse throws away all it holds but one fragment and moves its
//    read index on. The read index a timing reply carries (what the server
//    consumed, less what the client library still holds) then runs ahead of
//    what was read by exactly what was thrown away: certain.
//  - PulseAudio 16 refuses what no longer fits and later sends the rest as if
//    nothing were missing; its indices count only what it kept. Only the
//    clock shows it: across a stall of the reading thread, less audio came
//    than the stall lasted. Audio can have been refused only if as much as
//    the buffer holds waited at the end of the stall, so that is required too:
//    a source that fell silent or was suspended meanwhile is no loss.
//
// Times are seconds of a monotonic clock. Loop thread only.

#include <cstddef>
#include <cstdint>

namespace halvora {

class DropWatch {
 public:
  // rate: frames per second of the stream; frameBytes: bytes per frame;
  // bufferSeconds: what the server's buffer for the stream holds.
  DropWatch(double rate, size_t frameBytes, double bufferSeconds);

  // Audio and clock are compared from now on: at the start, and when the
  // stream moved to another source or its source resumed after a suspend.
  void restart(double now);

  // Each returns true from the call that finds audio lost on.
  // Frames read at now (holes included: they are in the server's index).
  bool read(double now, uint64_t frames);
  // The reading thread woke at now for its own timer.
  bool tick(double now);
  // A timing reply's read index, in bytes.
  bool serverReadIndex(int64_t readIndex);

  bool lost() const { return lost_; }

 private:
  void woke(double now);
  void settle(double now);
  double lag(double now) const;

  const double rate_;
  const size_t frameBytes_;
  const double bufferSeconds_;

  uint64_t bytesRead_ = 0;  // since the stream began: the server's index counts them all
  bool haveIndexBase_ = false;
  int64_t indexBase_ = 0;  // read index less bytes read, when that comparison began

  double since_ = 0;          // when the clock comparison began
  uint64_t framesSince_ = 0;  // read since then
  double lastWake_ = 0;
  double lagAtLastRead_ = 0;

  // A stall of the reading thread and what followed it.
  bool stalled_ = false;
  double lagBefore_ = 0;
  double minLag_ = 0;
  double settleMark_ = 0;  // the lag when settleBy_ was last put off
  uint64_t burstFrames_ = 0;
  double settleBy_ = 0;
  double settleLimit_ = 0;

  bool lost_ = false;
};

}  // namespace halvora
