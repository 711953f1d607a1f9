#include "capture/level_meter.h"

#include <cmath>
#include <limits>

namespace halvora {

namespace {

// Frames in 50 ms. A rate too large for the counter (infinity, say) would make
// the conversion undefined; such a rate measures never rather than at random.
uint64_t thresholdFor(double sampleRate) {
  double frames = sampleRate / 20.0;
  if (!(frames < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
  if (!(frames > 0)) return 0;
  return static_cast<uint64_t>(frames);
}

}  // namespace

LevelMeter::LevelMeter(double sampleRate) : threshold_(thresholdFor(sampleRate)) {}

std::optional<float> LevelMeter::add(const AudioBuffer& buffer) {
  accumulated_ += buffer.frameLength;
  if (accumulated_ < threshold_) return std::nullopt;
  if (buffer.floatChannelData == nullptr || buffer.frameLength == 0) return std::nullopt;
  accumulated_ = 0;
  return bufferLevel(buffer.floatChannelData[0], buffer.frameLength);
}

float bufferLevel(const float* samples, uint32_t frames) {
  float sum = 0.0f;
  for (uint32_t i = 0; i < frames; ++i) sum += samples[i] * samples[i];
  float x = std::sqrt(sum / static_cast<float>(frames)) * 8.0f;
  return x < 1.0f ? x : 1.0f;  // NaN fails the test and gives 1
}

}  // namespace halvora
