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
// thread rarely allocates. The queue holds at most maxSeconds of audio: when
// the worker falls that far behind, the oldest audio is dropped (a second more
// than needed, so the move that drops it happens once a second, not on every
// buffer). Losing old audio beats growing without bound.
class SphinxAudioQueue {
 public:
  // A stretch of samples at one rate, in order of arrival.
  struct Run {
    double rate = 0;
    size_t count = 0;
  };

  explicit SphinxAudioQueue(double maxSeconds = 30, size_t reserveSamples = 96000);

  // Buffers with no float data, no frames or an implausible rate are ignored.
  void append(const AudioBuffer& buffer);

  bool empty() const { return samples_.empty(); }
  size_t size() const { return samples_.size(); }
  // How long the queued audio lasts.
  double seconds() const;
  // Samples dropped because the queue was full, since creation.
  size_t dropped() const { return dropped_; }

  // Moves everything queued into the given vectors (which are cleared first),
  // leaving their storage to the queue for reuse.
  void takeAll(std::vector<float>& samples, std::vector<Run>& runs);
  void clear();

 private:
  void dropOldest(size_t count);

  double maxSeconds_;
  std::vector<float> samples_;
  std::vector<Run> runs_;
  size_t dropped_ = 0;
};

}  // namespace halvora
