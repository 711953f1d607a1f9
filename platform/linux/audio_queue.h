#pragma once

#include <cstddef>
#include <vector>

#include "platform/audio.h"

namespace halvora {

// Mono audio waiting for the decoder, filled on the audio thread and emptied
// by the worker. Not thread-safe: the owner guards it with a lock.
//
// Appending never decodes or converts; it only mixes the channels down and
// copies. Storage is reserved up front and grows by doubling, so the audio
// thread rarely allocates. The queue holds at most maxSeconds of audio; it
// never drops what it holds. Audio that would not fit is refused and the
// queue says it overflowed, so that the owner reports the loss.
class AudioQueue {
 public:
  // A stretch of samples at one rate, in order of arrival.
  struct Run {
    double rate = 0;
    size_t count = 0;
  };

  explicit AudioQueue(double maxSeconds, size_t reserveSamples = 96000);

  // Buffers with no float data, no frames or an implausible rate are ignored.
  void append(const AudioBuffer& buffer);

  bool empty() const { return samples_.empty(); }
  size_t size() const { return samples_.size(); }
  // How long the queued audio lasts.
  double seconds() const;
  // Some audio was refused because the queue was full; stays set.
  bool overflowed() const { return overflowed_; }

  // Moves everything queued into the given vectors (which are cleared first),
  // leaving their storage to the queue for reuse.
  void takeAll(std::vector<float>& samples, std::vector<Run>& runs);
  void clear();

 private:
  double maxSeconds_;
  std::vector<float> samples_;
  std::vector<Run> runs_;
  bool overflowed_ = false;
};

}  // namespace halvora
