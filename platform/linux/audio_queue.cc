/*
 * Mixes incoming buffers down to mono in one flat vector, beside a list of runs that tells how
 * many samples came at which rate. append extends both and takeAll hands both over together, so
 * the run counts add up to the number of samples.
 */
#include "platform/linux/audio_queue.h"

#include <algorithm>
#include <cmath>

#include "platform/linux/resampler.h"

namespace halvora {

AudioQueue::AudioQueue(double maxSeconds, size_t reserveSamples) : maxSeconds_(maxSeconds) {
  samples_.reserve(reserveSamples);
  runs_.reserve(4);
}

void AudioQueue::append(const AudioBuffer& buffer) {
  if (buffer.floatChannelData == nullptr || buffer.frameLength == 0 || buffer.channelCount == 0 ||
      !Resampler::acceptsRate(buffer.sampleRate)) {
    return;
  }
  for (uint32_t c = 0; c < buffer.channelCount; ++c) {
    if (buffer.floatChannelData[c] == nullptr) return;
  }
  const size_t count = buffer.frameLength;
  // A buffer is taken whole or not at all. Length is compared in seconds because runs may differ
  // in rate.
  if (static_cast<double>(count) / buffer.sampleRate + seconds() > maxSeconds_) {
    overflowed_ = true;
    return;
  }

  if (runs_.empty() || runs_.back().rate != buffer.sampleRate) {
    runs_.push_back(Run{buffer.sampleRate, 0});
  }
  runs_.back().count += count;
  const size_t at = samples_.size();
  samples_.resize(at + count);
  float* out = samples_.data() + at;
  const float* const* channels = buffer.floatChannelData;
  if (buffer.channelCount == 1) {
    std::copy(channels[0], channels[0] + count, out);
    return;
  }
  // Averaging, not summing, keeps the mix within the range of its channels.
  const float scale = 1.0f / static_cast<float>(buffer.channelCount);
  for (size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (uint32_t c = 0; c < buffer.channelCount; ++c) sum += channels[c][i];
    out[i] = sum * scale;
  }
}

double AudioQueue::seconds() const {
  double total = 0;
  for (const Run& run : runs_) total += static_cast<double>(run.count) / run.rate;
  return total;
}

void AudioQueue::takeAll(std::vector<float>& samples, std::vector<Run>& runs) {
  // Cleared before the swap, or the caller's old samples would enter the queue.
  samples.clear();
  runs.clear();
  samples.swap(samples_);
  runs.swap(runs_);
}

void AudioQueue::clear() {
  samples_.clear();
  runs_.clear();
}

}  // namespace halvora
