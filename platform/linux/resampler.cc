/*
 * Converts mono float audio to 16-bit samples appended to the caller's vector, by plain scaling
 * when the input is already at the output rate and through a soxr stream otherwise. The
 * constructor settles which, once. process() and flush() share drain(), which loops until soxr has
 * nothing more to give.
 */
#include "platform/linux/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>

namespace halvora {
namespace {

int16_t toInt16(float sample) {
  // NaN would pass through the clamp unchanged, and lround has no defined result for it.
  if (std::isnan(sample)) return 0;
  return static_cast<int16_t>(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767.0f));
}

}  // namespace

Resampler::Resampler(double inputRate)
    : inputRate_(inputRate), passThrough_(inputRate == kOutputRate) {
  if (passThrough_ || !acceptsRate(inputRate)) return;
  soxr_error_t error = nullptr;
  // No dither: the same audio always decodes the same way.
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_MQ, 0);
  soxr_t s = soxr_create(inputRate, kOutputRate, 1, &error, &io, &quality, nullptr);
  if (error != nullptr) {
    soxr_delete(s);
    return;
  }
  soxr_ = s;
}

Resampler::~Resampler() { soxr_delete(soxr_); }

void Resampler::process(const float* samples, size_t count, std::vector<int16_t>& out) {
  if (count == 0) return;
  if (passThrough_) {
    out.reserve(out.size() + count);
    for (size_t i = 0; i < count; ++i) out.push_back(toInt16(samples[i]));
    return;
  }
  if (soxr_ != nullptr) drain(samples, count, out);
}

void Resampler::flush(std::vector<int16_t>& out) {
  if (soxr_ != nullptr) drain(nullptr, 0, out);
}

// Input null means end of input: soxr then empties its filter.
void Resampler::drain(const float* samples, size_t count, std::vector<int16_t>& out) {
  constexpr size_t kBlock = 4096;
  for (;;) {
    size_t used = 0;
    size_t made = 0;
    size_t at = out.size();
    out.resize(at + kBlock);
    soxr_error_t error = soxr_process(soxr_, samples, count, &used, out.data() + at, kBlock, &made);
    out.resize(at + made);
    if (error != nullptr) return;
    if (samples != nullptr) {
      samples += used;
      count -= used;
      // A full block may mean more output is ready, so soxr is asked again even with count at 0;
      // samples is still non-null then, so this is not taken for the end of input.
      if (count == 0 && made < kBlock) return;
    } else if (made == 0) {
      return;
    }
  }
}

}  // namespace halvora
