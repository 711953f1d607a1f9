#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/linux/sphinx_settings.h"

struct soxr;

namespace halvora {

// Streams mono float samples at any rate into 16-bit samples at 16 kHz, the
// recogniser's rate. Audio already at 16 kHz is only converted. Not
// thread-safe: one thread feeds it.
class Resampler {
 public:
  static constexpr double kOutputRate = kDecoderRate;

  // The device rates taken at all: below 1 kHz nothing is speech, and no
  // sound card records faster than 768 kHz.
  static constexpr double kMinInputRate = 1000;
  static constexpr double kMaxInputRate = 768000;
  static bool acceptsRate(double rate) { return rate >= kMinInputRate && rate <= kMaxInputRate; }

  explicit Resampler(double inputRate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  double inputRate() const { return inputRate_; }

  // Appends the converted samples to out.
  void process(const float* samples, size_t count, std::vector<int16_t>& out);
  // Appends what the filter still holds; call once the input has ended.
  void flush(std::vector<int16_t>& out);

 private:
  friend class ResamplerTestPeer;  // the tests ask whether the rate was accepted

  // False when the rate cannot be converted; process() then produces nothing.
  bool valid() const { return passThrough_ || soxr_ != nullptr; }
  void drain(const float* samples, size_t count, std::vector<int16_t>& out);

  double inputRate_;
  bool passThrough_;
  soxr* soxr_ = nullptr;
};

}  // namespace halvora
