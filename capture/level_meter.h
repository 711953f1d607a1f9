#pragma once

#include <cstdint>
#include <optional>

#include "platform/audio.h"

namespace halvora {

// Decides, buffer by buffer, when at least 50 ms of audio have arrived since
// the last measurement, and measures the buffer at hand. Audio thread only.
class LevelMeter {
 public:
  explicit LevelMeter(double sampleRate);

  // Counts the buffer's frames; returns its level when it is measured.
  std::optional<float> add(const AudioBuffer& buffer);

 private:
  friend class LevelMeterTestPeer;  // the tests read the threshold

  uint64_t threshold_;
  uint64_t accumulated_ = 0;
};

// Root mean square of the samples times 8, in single precision, capped at 1.
// Silence gives 0; an RMS of 0.125 or more gives 1.
float bufferLevel(const float* samples, uint32_t frames);

}  // namespace halvora
