/*
 * Feeds synthetic float audio to Resampler and checks the 16-bit samples it produces. Sine waves
 * are judged by output length, pitch and peak, 16 kHz input by exact values, and implausible rates
 * by empty output. process() and flush() append to one vector, so it is inspected only after the
 * flush.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "platform/linux/resampler.h"

namespace halvora {

// Kept outside the unnamed namespace, so that other code can name this same class.
class ResamplerTestPeer {
 public:
  static bool valid(const Resampler& resampler) { return resampler.valid(); }
};

namespace {

// The phase is computed from the index each time, so rounding does not accumulate.
std::vector<float> sine(double frequency, double rate, size_t count, float amplitude) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * i / rate));
  }
  return out;
}

// Counts a negative sample followed by one at zero or above, so a crossing that touches zero still
// counts once.
size_t upwardZeroCrossings(const std::vector<int16_t>& s, size_t from, size_t to) {
  size_t n = 0;
  for (size_t i = from + 1; i < to; ++i) n += (s[i - 1] < 0 && s[i] >= 0);
  return n;
}

TEST(ResamplerTest, ConvertsCommonRatesTo16kHzKeepingThePitch) {
  for (double rate : {48000.0, 44100.0, 8000.0, 96000.0}) {
    Resampler resampler(rate);
    ASSERT_TRUE(ResamplerTestPeer::valid(resampler)) << rate;
    std::vector<float> input = sine(440, rate, static_cast<size_t>(rate), 0.5f);  // 1 s
    std::vector<int16_t> out;
    // Streamed in tap-sized pieces, then flushed.
    for (size_t at = 0; at < input.size(); at += 1024) {
      resampler.process(input.data() + at, std::min<size_t>(1024, input.size() - at), out);
    }
    resampler.flush(out);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000, 16) << rate;
    // 440 Hz over the middle half second: 220 cycles.
    EXPECT_NEAR(static_cast<double>(upwardZeroCrossings(out, 4000, 12000)), 220, 2) << rate;
    int peak = 0;
    for (size_t i = 4000; i < 12000; ++i) peak = std::max(peak, std::abs(int{out[i]}));
    EXPECT_NEAR(peak, 0.5 * 32767, 400) << rate;
  }
}

TEST(ResamplerTest, At16kHzOnlyConvertsAndClips) {
  Resampler resampler(16000);
  ASSERT_TRUE(ResamplerTestPeer::valid(resampler));
  const float in[] = {0.0f,  0.5f, -0.5f, 1.0f,
                      -1.0f, 2.0f, -7.0f, std::numeric_limits<float>::quiet_NaN()};
  std::vector<int16_t> out;
  resampler.process(in, std::size(in), out);
  resampler.flush(out);
  // 0.5 * 32767 is 16383.5, which rounds to 16384; the scale is symmetric, so full negative is
  // -32767, and NaN becomes 0.
  EXPECT_EQ(out, (std::vector<int16_t>{0, 16384, -16384, 32767, -32767, 32767, -32767, 0}));
}

TEST(ResamplerTest, ImplausibleRatesProduceNothing) {
  // NaN fails every ordered comparison, so a test such as rate < minimum alone would let it pass.
  for (double rate : {0.0, -48000.0, 10.0, std::numeric_limits<double>::quiet_NaN()}) {
    Resampler resampler(rate);
    EXPECT_FALSE(ResamplerTestPeer::valid(resampler)) << rate;
    const float in[] = {0.1f, 0.2f};
    std::vector<int16_t> out;
    resampler.process(in, 2, out);
    resampler.flush(out);
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace halvora
