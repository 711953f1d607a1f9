/*
 * Feeds small hand-made float buffers to a SphinxAudioQueue and checks what comes out: one mono
 * stream of samples, split into runs of one sample rate each. A test wraps its samples in a
 * Buffer, appends the AudioBuffer inside it and empties the queue through drain. Size, duration
 * and drop count are read around those steps, all on one thread.
 */
#include "platform/linux/sphinx_audio_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace halvora {
namespace {

// Owns the samples that its AudioBuffer only points to: buffer refers to pointers, which refers to
// data. It must outlive any use of buffer, and a copied Buffer would still point into the
// original. The frame count comes from channel 0, so all channels need the same length.
struct Buffer {
  Buffer(std::vector<std::vector<float>> channels, double rate) : data(std::move(channels)) {
    for (const auto& c : data) pointers.push_back(c.data());
    buffer.frameLength = data.empty() ? 0 : static_cast<uint32_t>(data[0].size());
    buffer.channelCount = static_cast<uint32_t>(data.size());
    buffer.sampleRate = rate;
    buffer.floatChannelData = pointers.data();
  }
  std::vector<std::vector<float>> data;
  std::vector<const float*> pointers;
  AudioBuffer buffer;
};

std::vector<float> drain(SphinxAudioQueue& queue, std::vector<SphinxAudioQueue::Run>* runs) {
  std::vector<float> samples;
  std::vector<SphinxAudioQueue::Run> r;
  queue.takeAll(samples, r);
  if (runs != nullptr) *runs = r;
  return samples;
}

TEST(SphinxAudioQueueTest, MixesChannelsDown) {
  SphinxAudioQueue queue;
  Buffer stereo({{1.0f, 0.5f, -1.0f}, {0.0f, 0.5f, 1.0f}}, 48000);
  queue.append(stereo.buffer);
  // Each output sample is the mean of its frame: (1 + 0) / 2 = 0.5, (0.5 + 0.5) / 2 = 0.5, (-1 +
  // 1) / 2 = 0.
  EXPECT_EQ(drain(queue, nullptr), (std::vector<float>{0.5f, 0.5f, 0.0f}));
  EXPECT_TRUE(queue.empty());
}

TEST(SphinxAudioQueueTest, IgnoresBuffersWithoutUsableSamples) {
  SphinxAudioQueue queue;
  Buffer mono({{0.1f, 0.2f}}, 16000);

  AudioBuffer noFloatData = mono.buffer;
  noFloatData.floatChannelData = nullptr;
  AudioBuffer noFrames = mono.buffer;
  noFrames.frameLength = 0;
  AudioBuffer noChannels = mono.buffer;
  noChannels.channelCount = 0;
  AudioBuffer noRate = mono.buffer;
  noRate.sampleRate = 0;
  // One null channel among two must discard the whole buffer, not just that channel.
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

TEST(SphinxAudioQueueTest, KeepsRatesApartInOrder) {
  SphinxAudioQueue queue;
  Buffer a({{1, 2}}, 48000), b({{3}}, 48000), c({{4, 5, 6}}, 44100);
  queue.append(a.buffer);
  queue.append(b.buffer);
  queue.append(c.buffer);
  EXPECT_DOUBLE_EQ(queue.seconds(), 3.0 / 48000 + 3.0 / 44100);
  std::vector<SphinxAudioQueue::Run> runs;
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

// A worker that falls too far behind loses the oldest audio, never the newest,
// and the queue stays bounded.
TEST(SphinxAudioQueueTest, DropsTheOldestAudioBeyondItsBound) {
  const double rate = 1000;  // a bound of 2 s is 2000 samples
  SphinxAudioQueue queue(2.0, 0);
  float next = 0;
  for (int i = 0; i < 50; ++i) {
    std::vector<float> chunk(100);
    for (float& s : chunk) s = next++;
    Buffer b({chunk}, rate);
    queue.append(b.buffer);
    EXPECT_LE(queue.size(), 2000u);
  }
  std::vector<SphinxAudioQueue::Run> runs;
  std::vector<float> kept = drain(queue, &runs);
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.back(), next - 1);
  // Samples count up by one, so a gap here would mean audio was lost from the middle.
  for (size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i], kept[i - 1] + 1);
  EXPECT_EQ(queue.dropped() + kept.size(), 5000u);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].count, kept.size());

  // A single buffer longer than the bound keeps its newest part.
  std::vector<float> huge(3000);
  for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<float>(i);
  Buffer b({huge}, rate);
  queue.append(b.buffer);
  kept = drain(queue, nullptr);
  ASSERT_EQ(kept.size(), 2000u);
  // 3000 samples against a bound of 2000 lose the first 1000, values 0 to 999.
  EXPECT_EQ(kept.front(), 1000);
  EXPECT_EQ(kept.back(), 2999);
}

}  // namespace
}  // namespace halvora
