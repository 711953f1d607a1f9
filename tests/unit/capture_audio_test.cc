// Audio from the tap: where buffers go and when levels are reported.

#include <chrono>
#include <string>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

using CaptureAudioTest = CaptureScenario;

TEST_F(CaptureAudioTest, At48kHzEveryThirdBufferGivesALevel) {
  startListening();
  push(2, 1024, 0.0625f);
  expectRunningWith(listeningLines());
  push(1, 1024, 0.0625f);  // the meter's count runs on across deliveries
  push(6, 1024, 0.0f);
  expectRunningWith(listeningLines() +
                    std::vector<std::string>{level(0.5f), level(0.0f), level(0.0f)});
  EXPECT_EQ(request(1).appendedFrames(), 9u * 1024);
}

TEST_F(CaptureAudioTest, At16kHzEveryBufferGivesALevel) {
  FakeEngineSettings settings;
  settings.format = {16000, 2};
  audio.setEngineSettings(settings);
  startListening();
  push(3, 1024, 0.0625f);
  expectRunningWith(listeningLines() +
                    std::vector<std::string>{level(0.5f), level(0.5f), level(0.5f)});
  EXPECT_EQ(engine().calls().front(), "installTap(1024, 16000 Hz, 2 ch)");
}

TEST_F(CaptureAudioTest, BuffersOfOtherLengthsCountByFrames) {
  startListening();
  push(23, 100, 0.0625f);
  expectRunningWith(listeningLines());
  push(1, 100, 0.0625f);
  expectRunningWith(listeningLines() + std::vector<std::string>{level(0.5f)});
}

TEST_F(CaptureAudioTest, NoLevelAfterTranscribing) {
  startListening();
  // Captured before the stop; their level reports run after it.
  ASSERT_EQ(engine().pushBuffers(9, 1024, 0.0625f), 9u);
  capture->handle(Json{{"type", "stop"}});
  settle();
  expectRunningWith(listeningLines() + std::vector<std::string>{transcribing()});
  EXPECT_EQ(task(1).finishCalls(), 1);
  deliverFinal(1, "x");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, "x"), end()});
}

TEST_F(CaptureAudioTest, NoLevelAfterTheEnd) {
  startListening();
  ASSERT_EQ(engine().pushBuffers(3, 1024, 0.0625f), 3u);
  capture->handle(Json{{"type", "cancel"}});
  expectEndedWith(listeningLines() + std::vector<std::string>{end()});
}

TEST_F(CaptureAudioTest, BuffersWithoutFloatDataAreRecognisedButGiveNoLevel) {
  startListening();
  push(6, 1024, 0.5f, FakeSampleFormat::int16);
  expectRunningWith(listeningLines());
  EXPECT_EQ(request(1).appended(),
            std::vector<AppendedBuffer>(6, AppendedBuffer{1024, /*hasFloatData=*/false}));
  // They are audio all the same: the stop waits for the final result.
  send(R"({"type":"stop"})");
  EXPECT_EQ(task(1).finishCalls(), 1);
  expectRunningWith(listeningLines() + std::vector<std::string>{transcribing()});
}

TEST_F(CaptureAudioTest, EmptyBuffersAreNoAudio) {
  startListening();
  push(4, 0);
  EXPECT_EQ(request(1).appended().size(), 4u);
  send(R"({"type":"stop"})");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, ""), end()});
  EXPECT_EQ(task(1).finishCalls(), 0);
}

TEST_F(CaptureAudioTest, AfterRotationAudioFlowsIntoTheNewRequest) {
  startListening();
  push(2, 1024);
  deliverFinal(1, "one");
  push(3, 512);
  EXPECT_EQ(request(1).appended(), std::vector<AppendedBuffer>(2, AppendedBuffer{1024, true}));
  EXPECT_EQ(request(2).appended(), std::vector<AppendedBuffer>(3, AppendedBuffer{512, true}));
  send(R"({"type":"stop"})");
  EXPECT_EQ(request(1).endAudioCalls(), 0);
  EXPECT_EQ(request(2).endAudioCalls(), 1);
  EXPECT_EQ(task(2).finishCalls(), 1);
}

TEST_F(CaptureAudioTest, RotationWithoutNewAudioStopsWithAnEmptyFinal) {
  // Audio of the first utterance does not count for the second.
  startListening();
  push(2, 1024);
  deliverFinal(1, "one");
  send(R"({"type":"stop"})");
  expectEndedWith(listeningLines() + std::vector<std::string>{final(1, 2, "one"), partial(2, 3, ""),
                                                              transcribing(), final(2, 4, ""),
                                                              end()});
}

// The audio thread keeps delivering while the main thread rotates utterances
// and stops: every buffer lands in exactly one request, none after its end,
// and the lines keep their order. Run under ThreadSanitizer this checks the
// input lock.
TEST_F(CaptureAudioTest, AudioThreadRunsAlongsideRotationsAndStop) {
  startListening();
  // Integer samples post no level reports, so the queue drains while the
  // audio thread goes on.
  ASSERT_TRUE(engine().startStreaming(256, 0.0625f, FakeSampleFormat::int16, 1'000'000));
  const std::chrono::seconds bound(20);
  std::vector<std::string> expected = listeningLines();
  int64_t sequence = 1;
  for (int n = 1; n <= 5; ++n) {
    // Rotate only once the current utterance takes audio.
    ASSERT_TRUE(request(n).waitForAppended(50, bound));
    std::string text = "utterance " + std::to_string(n);
    deliverPartial(n, text);
    deliverFinal(n, text + ".");
    expected.push_back(partial(n, ++sequence, text));
    expected.push_back(final(n, ++sequence, text + "."));
    expected.push_back(partial(n + 1, ++sequence, ""));
  }
  ASSERT_TRUE(request(6).waitForAppended(50, bound));
  send(R"({"type":"stop"})");
  size_t streamed = engine().stopStreaming();
  EXPECT_EQ(task(6).finishCalls(), 1);
  deliverFinal(6, "end.");
  expected.push_back(transcribing());
  expected.push_back(final(6, ++sequence, "end."));
  expected.push_back(end());
  expectEndedWith(expected);

  uint64_t appended = 0;
  for (const std::shared_ptr<FakeRecognitionRequest>& request : recognizer->requests()) {
    appended += request->appendedFrames();
    EXPECT_EQ(request->appendedAfterEnd(), 0u);
  }
  EXPECT_EQ(appended, streamed * 256);
}

}  // namespace
}  // namespace halvora
