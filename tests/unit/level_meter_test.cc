/*
 * Checks when LevelMeter measures a buffer and what level it then gives. add() counts the frames
 * of successive buffers and returns nothing until the count reaches a threshold of fifty
 * milliseconds; then it measures the current buffer alone and starts again from zero. bufferLevel
 * does the measuring and is also tested by itself. Most signals are constant and use powers of
 * two, which makes the expected levels exact.
 */
#include "capture/level_meter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace halvora {

class LevelMeterTestPeer {
 public:
  static uint64_t threshold(const LevelMeter& meter) { return meter.threshold_; }
};

namespace {

// Owns the samples of one buffer; channel c holds values[c] throughout.
class Buffer {
 public:
  // pointers_ refers into samples_, which gets its full size up front and is not resized
  // afterwards. A copied Buffer would still point at the samples of its source, so tests pass
  // these by reference or pointer. With floatData false, floatChannelData keeps its default and
  // the buffer counts as one without float samples.
  Buffer(uint32_t frames, std::vector<float> values, bool floatData = true)
      : samples_(values.size()) {
    for (size_t c = 0; c < values.size(); ++c) {
      // Filled before the address is taken, as assign may allocate new storage.
      samples_[c].assign(frames, values[c]);
      pointers_.push_back(samples_[c].data());
    }
    buffer_.frameLength = frames;
    buffer_.channelCount = static_cast<uint32_t>(values.size());
    if (floatData) buffer_.floatChannelData = pointers_.data();
  }
  Buffer(uint32_t frames, float value, bool floatData = true)
      : Buffer(frames, std::vector<float>{value}, floatData) {}

  // Samples may be overwritten through this, but the vector must not be resized: the stored
  // pointer could then dangle.
  std::vector<float>& channel(size_t c) { return samples_[c]; }
  const AudioBuffer& get() const { return buffer_; }

 private:
  std::vector<std::vector<float>> samples_;
  std::vector<const float*> pointers_;
  AudioBuffer buffer_;
};

TEST(LevelMeterTest, ThresholdIsFiftyMillisecondsOfFrames) {
  EXPECT_EQ(LevelMeterTestPeer::threshold(LevelMeter(48000)), 2400u);
  EXPECT_EQ(LevelMeterTestPeer::threshold(LevelMeter(16000)), 800u);
  EXPECT_EQ(LevelMeterTestPeer::threshold(LevelMeter(44100)), 2205u);
  // 22050.5 times 0.05 is 1102.525, and the fraction is dropped.
  EXPECT_EQ(LevelMeterTestPeer::threshold(LevelMeter(22050.5)), 1102u);  // truncated toward zero
}

TEST(LevelMeterTest, LevelOfConstantSignals) {
  struct Case {
    float sample;
    float level;
  } cases[] = {
      {0.0f, 0.0f},   {0.0625f, 0.5f},   {-0.0625f, 0.5f},
      {0.125f, 1.0f}, {-0.125f, 1.0f},   {0.5f, 1.0f},
      {1.0f, 1.0f},   {0.03125f, 0.25f}, {std::numeric_limits<float>::infinity(), 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    Buffer buffer(1024, c.sample);
    EXPECT_EQ(bufferLevel(buffer.get().floatChannelData[0], 1024), c.level);
  }
}

TEST(LevelMeterTest, RmsJustBelowSaturationStaysBelowOne) {
  // 0.12 times 8 is 0.96, close to the cap but not on it. The range allows for rounding, because
  // 0.12 has no exact float.
  Buffer buffer(1024, 0.12f);
  float level = bufferLevel(buffer.get().floatChannelData[0], 1024);
  EXPECT_GT(level, 0.95f);
  EXPECT_LT(level, 1.0f);
}

TEST(LevelMeterTest, OneNanSampleGivesFullLevel) {
  Buffer buffer(1024, 0.0f);
  // A single NaN turns the whole sum into NaN. The result must be the full level, since NaN itself
  // could not be used as one.
  buffer.channel(0)[500] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(bufferLevel(buffer.get().floatChannelData[0], 1024), 1.0f);

  // At 16000 Hz the threshold is 800 frames, so this one buffer of 1024 is measured straight away.
  LevelMeter meter(16000);
  EXPECT_EQ(meter.add(buffer.get()), 1.0f);
}

// Which buffers of a run are measured, and with what level.
std::vector<std::optional<float>> run(LevelMeter& meter,
                                      const std::vector<const Buffer*>& buffers) {
  // The meter keeps its count between calls, so the result depends on the order of the buffers and
  // on what the meter was given before.
  std::vector<std::optional<float>> levels;
  for (const Buffer* buffer : buffers) levels.push_back(meter.add(buffer->get()));
  return levels;
}

TEST(LevelMeterTest, At48kHzEveryThirdBufferIsMeasuredAlone) {
  // Loud buffers in between must not leak into the quiet measured ones.
  Buffer loud(1024, 0.5f);
  Buffer quiet(1024, 0.0625f);
  // The threshold is 2400 frames: 1024 and 2048 stay below it and 3072 passes it, so the third
  // buffer of each round is measured.
  LevelMeter meter(48000);
  std::vector<std::optional<float>> levels =
      run(meter, {&loud, &loud, &quiet, &loud, &loud, &quiet, &loud, &loud, &quiet});
  std::vector<std::optional<float>> expected = {std::nullopt, std::nullopt, 0.5f,
                                                std::nullopt, std::nullopt, 0.5f,
                                                std::nullopt, std::nullopt, 0.5f};
  EXPECT_EQ(levels, expected);
}

TEST(LevelMeterTest, At16kHzEveryBufferIsMeasured) {
  Buffer quiet(1024, 0.0625f);
  Buffer silent(1024, 0.0f);
  LevelMeter meter(16000);
  // A measured silent buffer gives 0.0, which is different from no value for a buffer that was not
  // measured.
  std::vector<std::optional<float>> expected = {0.5f, 0.0f, 0.5f};
  EXPECT_EQ(run(meter, {&quiet, &silent, &quiet}), expected);
}

TEST(LevelMeterTest, TheAccumulatedCountDecidesNotTheBuffer) {
  Buffer small(100, 0.0625f);
  LevelMeter meter(48000);
  std::vector<size_t> measured;
  for (size_t i = 0; i < 72; ++i) {
    // Tests whether there is a level, not whether it is above zero.
    if (meter.add(small.get())) measured.push_back(i);
  }
  // 24 buffers of 100 frames reach 2400; nothing carries over.
  EXPECT_EQ(measured, (std::vector<size_t>{23, 47, 71}));
}

TEST(LevelMeterTest, FramesBeyondTheThresholdAreNotCarriedOver) {
  Buffer big(2000, 0.0625f);
  // After the second buffer the count is 4000, 1600 over the threshold. If those frames were
  // carried over, the third buffer would reach 3600 and be measured as well.
  LevelMeter meter(48000);
  // 2000, 4000 (measured, back to 0), 2000, 4000 (measured).
  std::vector<std::optional<float>> expected = {std::nullopt, 0.5f, std::nullopt, 0.5f};
  EXPECT_EQ(run(meter, {&big, &big, &big, &big}), expected);
}

TEST(LevelMeterTest, BuffersWithoutFloatDataAreNeverMeasuredAndKeepTheCount) {
  Buffer integer(1024, 0.5f, /*floatData=*/false);
  Buffer empty(0, 0.5f);
  // One frame is enough: the count is already 3072, so this buffer takes it to 3073 and, having
  // float samples, is measured.
  Buffer tiny(1, 0.0625f);
  Buffer quiet(1024, 0.0625f);
  LevelMeter meter(48000);
  // 1024, 2048, 3072 (crossed, but no float data), 3072 (no frames), then a
  // one-frame float buffer is measured; after it the count starts from 0.
  std::vector<std::optional<float>> expected = {std::nullopt, std::nullopt, std::nullopt,
                                                std::nullopt, 0.5f,         std::nullopt};
  EXPECT_EQ(run(meter, {&integer, &integer, &integer, &empty, &tiny, &quiet}), expected);
}

TEST(LevelMeterTest, OnlyIntegerBuffersNeverGiveALevel) {
  Buffer integer(1024, 0.5f, /*floatData=*/false);
  LevelMeter meter(16000);
  // 1024 frames pass the threshold of 800 on the first call already, so it is the lack of float
  // data that withholds the level.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(meter.add(integer.get()), std::nullopt);
}

TEST(LevelMeterTest, OnlyChannelZeroIsMeasured) {
  LevelMeter meter(16000);
  // Channel 1 holds full-scale samples here and NaN in the last case. Either would raise the level
  // to 1 if it were mixed in.
  Buffer silentLeft(1024, std::vector<float>{0.0f, 1.0f});
  EXPECT_EQ(meter.add(silentLeft.get()), 0.0f);
  Buffer quietLeft(1024, std::vector<float>{0.0625f, 1.0f});
  EXPECT_EQ(meter.add(quietLeft.get()), 0.5f);
  Buffer loudRight(1024, std::vector<float>{0.0625f, std::numeric_limits<float>::quiet_NaN()});
  EXPECT_EQ(meter.add(loudRight.get()), 0.5f);
}

}  // namespace
}  // namespace halvora
