/*
 * Mixes each incoming buffer down to mono at the end of one sample vector, while a parallel list
 * of runs records how many samples came at which rate. The run counts add up to the number of
 * samples, so append() and dropOldest() change both together. takeAll() hands both over by
 * swapping.
 */
#include "platform/linux/sphinx_audio_queue.h"

#include <algorithm>
#include <cmath>

namespace halvora {
namespace {

constexpr double kMinRate = 1000;
constexpr double kMaxRate = 768000;

}  // namespace

SphinxAudioQueue::SphinxAudioQueue(double maxSeconds, size_t reserveSamples)
    : maxSeconds_(maxSeconds) {
  samples_.reserve(reserveSamples);
  runs_.reserve(4);
}

void SphinxAudioQueue::append(const AudioBuffer& buffer) {
  // The range test is negated so that a NaN rate is refused too.
  if (buffer.floatChannelData == nullptr || buffer.frameLength == 0 || buffer.channelCount == 0 ||
      !(buffer.sampleRate >= kMinRate && buffer.sampleRate <= kMaxRate)) {
    return;
  }
  for (uint32_t c = 0; c < buffer.channelCount; ++c) {
    if (buffer.floatChannelData[c] == nullptr) return;
  }
  const size_t limit = static_cast<size_t>(maxSeconds_ * buffer.sampleRate);
  const size_t slack = static_cast<size_t>(buffer.sampleRate);
  size_t first = 0;
  size_t count = buffer.frameLength;
  if (count > limit) {
    first = count - limit;
    dropped_ += first;
    count = limit;
  }
  if (samples_.size() + count > limit) {
    // At 48000 Hz and 30 s the limit is 1440000: with 1439800 queued, 480 more are 280 too many,
    // so 48280 go and the next 100 such buffers fit without a move. The min covers a queue shorter
    // than that.
    dropOldest(std::min(samples_.size(), samples_.size() + count - limit + slack));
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
    std::copy(channels[0] + first, channels[0] + first + count, out);
    return;
  }
  const float scale = 1.0f / static_cast<float>(buffer.channelCount);
  for (size_t i = 0; i < count; ++i) {
    float sum = 0;
    for (uint32_t c = 0; c < buffer.channelCount; ++c) sum += channels[c][first + i];
    out[i] = sum * scale;
  }
}

void SphinxAudioQueue::dropOldest(size_t count) {
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(count));
  dropped_ += count;
  while (count > 0 && !runs_.empty()) {
    // Dropping 500 from runs of 300 and 1000 removes the first run and leaves 800 in the second.
    size_t take = std::min(count, runs_.front().count);
    runs_.front().count -= take;
    count -= take;
    if (runs_.front().count == 0) runs_.erase(runs_.begin());
  }
}

double SphinxAudioQueue::seconds() const {
  double total = 0;
  for (const Run& run : runs_) total += static_cast<double>(run.count) / run.rate;
  return total;
}

void SphinxAudioQueue::takeAll(std::vector<float>& samples, std::vector<Run>& runs) {
  samples.clear();
  runs.clear();
  // Cleared first, the caller's vectors come back to the queue empty but with their capacity.
  samples.swap(samples_);
  runs.swap(runs_);
}

void SphinxAudioQueue::clear() {
  samples_.clear();
  runs_.clear();
}

}  // namespace halvora
