/*
 * Feeds small hand-built buffers to AudioQueue and checks what comes back out. Samples go in
 * through append, wait in the queue as mono audio, and leave together through takeAll, which also
 * yields runs giving the rate and sample count of each stretch. The tests cover mixing, unusable
 * input, rate changes and the bound in seconds given to the constructor.
 */
#include "platform/linux/audio_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvora {
namespace {

// Owns the samples that its AudioBuffer only points to, so it must outlive the append call. A
// copy's buffer would still point into the original.
struct Buffer {
  Buffer(std::vector<std::vector<float>> channels, double rate) : data(std::move(channels)) {
    for (const auto& c : data) pointers.push_back(c.data());
    // The length comes from the first channel alone, so the channels given must be equally long.
    buffer.frameLength = data.empty() ? 0 : static_cast<uint32_t>(data[0].size());
    buffer.channelCount = static_cast<uint32_t>(data.size());
    buffer.sampleRate = rate;
    buffer.floatChannelData = pointers.data();
  }
  std::vector<std::vector<float>> data;
  std::vector<const float*> pointers;
  AudioBuffer buffer;
};

std::vector<float> drain(AudioQueue& queue, std::vector<AudioQueue::Run>* runs) {
  std::vector<float> samples;
  std::vector<AudioQueue::Run> r;
  queue.takeAll(samples, r);
  if (runs != nullptr) *runs = r;
  return samples;
}

TEST(AudioQueueTest, MixesChannelsDown) {
  AudioQueue queue(30);
  Buffer stereo({{1.0f, 0.5f, -1.0f}, {0.0f, 0.5f, 1.0f}}, 48000);
  queue.append(stereo.buffer);
  // Each output sample is the mean of its frame: (1 + 0) / 2 = 0.5, (0.5 + 0.5) / 2 = 0.5, (-1 +
  // 1) / 2 = 0.
  EXPECT_EQ(drain(queue, nullptr), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  EXPECT_TRUE(queue.empty());
}

TEST(AudioQueueTest, IgnoresBuffersWithoutUsableSamples) {
  AudioQueue queue(30);
  Buffer mono({{0.1f, 0.2f}}, 16000);

  AudioBuffer noFloatData = mono.buffer;
  noFloatData.floatChannelData = nullptr;
  AudioBuffer noFrames = mono.buffer;
  noFrames.frameLength = 0;
  AudioBuffer noChannels = mono.buffer;
  noChannels.channelCount = 0;
  AudioBuffer noRate = mono.buffer;
  noRate.sampleRate = 0;
  // The count says two channels but the second pointer is null, so the whole buffer must be
  // ignored, not just that channel.
  const float* missing[] = {mono.data[0].data(), nullptr};
  AudioBuffer missingChannel = mono.buffer;
  missingChannel.channelCount = 2;
  missingChannel.floatChannelData = missing;

  for (const AudioBuffer& b : {noFloatData, noFrames, noChannels, noRate, missingChannel}) {
    queue.append(b);
  }
  EXPECT_TRUE(queue.empty());
  queue.append(mono.buffer);
  EXPECT_EQ(queue.size(), 2u);
}

TEST(AudioQueueTest, KeepsRatesApartInOrder) {
  AudioQueue queue(30);
  Buffer a({{1, 2}}, 48000), b({{3}}, 48000), c({{4, 5, 6}}, 44100);
  queue.append(a.buffer);
  queue.append(b.buffer);
  queue.append(c.buffer);
  EXPECT_DOUBLE_EQ(queue.seconds(), 3.0 / 48000 + 3.0 / 44100);
  std::vector<AudioQueue::Run> runs;
  EXPECT_EQ(drain(queue, &runs), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(queue.seconds(), 0);
  // The first two buffers share a rate and merge into one run of 2 + 1 samples; the change to
  // 44100 opens the second.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].rate, 48000);
  EXPECT_EQ(runs[0].count, 3u);
  EXPECT_EQ(runs[1].rate, 44100);
  EXPECT_EQ(runs[1].count, 3u);
}

// The queue never drops what it holds: audio past its bound is refused, and
// the queue says so, so that the loss is reported rather than skipped.
TEST(AudioQueueTest, RefusesAudioBeyondItsBoundAndSaysSo) {
  const double rate = 1000;  // a bound of 2 s is 2000 samples
  AudioQueue queue(2.0, 0);
  // Numbers the samples across calls, so that kept[i] == i below proves that none was lost or
  // reordered.
  float next = 0;
  auto append = [&](size_t count) {
    std::vector<float> chunk(count);
    for (float& s : chunk) s = next++;
    Buffer b({chunk}, rate);
    queue.append(b.buffer);
  };
  // 20 chunks of 100 fill the 2000 samples exactly, which does not yet count as overflow.
  for (int i = 0; i < 20; ++i) append(100);
  EXPECT_FALSE(queue.overflowed());
  EXPECT_EQ(queue.size(), 2000u);

  append(1);
  EXPECT_TRUE(queue.overflowed());
  std::vector<AudioQueue::Run> runs;
  std::vector<float> kept = drain(queue, &runs);
  ASSERT_EQ(kept.size(), 2000u);
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], static_cast<float>(i));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].count, 2000u);

  // Emptied, it takes audio again but still says it once overflowed.
  append(500);
  EXPECT_EQ(queue.size(), 500u);
  EXPECT_TRUE(queue.overflowed());

  // A single buffer longer than the bound is refused whole.
  AudioQueue fresh(2.0, 0);
  std::vector<float> huge(3000, 0.5f);
  Buffer b({huge}, rate);
  fresh.append(b.buffer);
  EXPECT_TRUE(fresh.empty());
  EXPECT_TRUE(fresh.overflowed());
}

}  // namespace
}  // namespace halvora
