// The engine ends capture on its own (the microphone or the sound server went
// away): the words heard are kept and the capture ends with "audio-capture",
// unless the host's stop, cancel or end of input came first.

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

class CaptureLostTest : public CaptureScenario {
 public:
  // The engine's notification, and its continuation run.
  void microphoneGone() {
    ASSERT_TRUE(engine().endCapture()) << "the engine was not running";
    queue.runUntilIdle();
  }
  static std::string lost() { return error(code::kAudioCapture, message::kDeviceDisconnected); }
  void postEndOfInput() {
    queue.post([this] { capture->terminal(std::nullopt, std::nullopt); });
  }
  // Listening, with audio heard and "go" as the partial of the utterance.
  void listeningInSpeech() {
    startListening();
    push(1, 1024);
    deliverPartial(1, "go");
  }
};

// A fresh capture for each case of a table.
class CaptureLostRun final : public CaptureLostTest {
  void TestBody() override {}
};

TEST_F(CaptureLostTest, DuringSilenceEndsWithAnEmptyFinalAndTheError) {
  startListening();
  microphoneGone();
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, ""), lost()});
  EXPECT_EQ(task(1).finishCalls(), 0);
  EXPECT_EQ(task(1).cancelCalls(), 1);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
  EXPECT_TRUE(engine().released());
}

TEST_F(CaptureLostTest, DuringSpeechTheWordsHeardArriveBeforeTheError) {
  startListening();
  push(3, 1024, 0.0625f);
  deliverPartial(1, "go forward");
  microphoneGone();
  expectRunningWith(listeningLines() + std::vector<std::string>{level(0.5f),
                                                                partial(1, 2, "go forward"),
                                                                transcribing()});
  EXPECT_EQ(task(1).finishCalls(), 1);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
  // The engine delivers nothing more, and the host's stop now changes nothing.
  EXPECT_EQ(engine().pushBuffers(1, 1024, 0.0625f), 0u);
  send(R"({"type":"stop"})");
  deliverPartial(1, "go forward ten");
  deliverFinal(1, "go forward ten meters");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{level(0.5f), partial(1, 2, "go forward"), transcribing(),
                                           partial(1, 3, "go forward ten"),
                                           final(1, 4, "go forward ten meters"), lost()});
}

// However the recogniser closes the utterance, the user hears of the lost
// microphone, once, last.
TEST_F(CaptureLostTest, WhateverTheRecogniserDeliversTheLossIsTheLastLine) {
  struct Case {
    const char* name;
    std::optional<RecognitionResult> result;
    bool error;
    std::vector<std::string> expected;  // after "transcribing"
  };
  const std::vector<Case> cases = {
      {"EmptyFinal", RecognitionResult{"", true}, false, {final(1, 3, ""), lost()}},
      {"Error", std::nullopt, true, {lost()}},
      {"PartialAndError",
       RecognitionResult{"go on", false},
       true,
       {partial(1, 3, "go on"), lost()}},
      {"FinalAndError", RecognitionResult{"go", true}, true, {final(1, 3, "go"), lost()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLostRun scenario;
    scenario.listeningInSpeech();
    scenario.microphoneGone();
    scenario.deliver(1, c.result, c.error);
    scenario.expectEndedWith(scenario.listeningLines() +
                             std::vector<std::string>{partial(1, 2, "go"), transcribing()} +
                             c.expected);
    scenario.TearDown();
  }
}

TEST_F(CaptureLostTest, AfterARotationWithoutNewAudioTheNewUtteranceEndsEmpty) {
  startListening();
  push(1, 1024);
  deliverFinal(1, "one");
  microphoneGone();
  expectEndedWith(listeningLines() + std::vector<std::string>{final(1, 2, "one"), partial(2, 3, ""),
                                                              transcribing(), final(2, 4, ""),
                                                              lost()});
  EXPECT_EQ(task(2).finishCalls(), 0);
}

// The platform's notification and the host's commands or the recogniser's
// results, queued in one order or the other: whichever the main thread takes
// first decides.
TEST_F(CaptureLostTest, RacesWithTheHostAndTheRecogniser) {
  struct Case {
    const char* name;
    // Queues the other party's item and the notification, in some order.
    std::function<void(CaptureLostTest&)> queueBoth;
    // Then the recogniser delivers this final, if the task still takes it.
    const char* finalText;
    std::vector<std::string> expected;  // after the listening lines and "go"
  };
  auto notification = [](CaptureLostTest& s) { ASSERT_TRUE(s.engine().endCapture()); };
  auto stop = [](CaptureLostTest& s) { s.post(Json{{"type", "stop"}}); };
  auto cancel = [](CaptureLostTest& s) { s.post(Json{{"type", "cancel"}}); };
  auto endOfInput = [](CaptureLostTest& s) { s.postEndOfInput(); };
  auto finalResult = [](CaptureLostTest& s) { ASSERT_TRUE(s.task(1).deliverFinal("go on")); };
  auto inOrder = [](std::function<void(CaptureLostTest&)> first,
                    std::function<void(CaptureLostTest&)> second) {
    return [first, second](CaptureLostTest& s) {
      first(s);
      second(s);
    };
  };
  const std::vector<Case> cases = {
      {"StopFirst",
       inOrder(stop, notification),
       "go on",
       {transcribing(), final(1, 3, "go on"), end()}},
      {"NotificationBeforeStop",
       inOrder(notification, stop),
       "go on",
       {transcribing(), final(1, 3, "go on"), lost()}},
      {"CancelFirst", inOrder(cancel, notification), nullptr, {end()}},
      {"NotificationBeforeCancel", inOrder(notification, cancel), nullptr, {transcribing(), end()}},
      {"EndOfInputFirst", inOrder(endOfInput, notification), nullptr, {end()}},
      {"NotificationBeforeEndOfInput",
       inOrder(notification, endOfInput),
       nullptr,
       {transcribing(), end()}},
      // The utterance closed by itself just before the loss: its final
      // rotates, and the next utterance, which heard nothing, ends empty.
      {"FinalBeforeNotification",
       inOrder(finalResult, notification),
       nullptr,
       {final(1, 3, "go on"), partial(2, 4, ""), transcribing(), final(2, 5, ""), lost()}},
      {"NotificationBeforeFinal",
       inOrder(notification, finalResult),
       nullptr,
       {transcribing(), final(1, 3, "go on"), lost()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLostRun scenario;
    scenario.listeningInSpeech();
    c.queueBoth(scenario);
    scenario.queue.runUntilIdle();
    if (c.finalText != nullptr) scenario.deliverFinal(1, c.finalText);
    scenario.expectEndedWith(scenario.listeningLines() +
                             std::vector<std::string>{partial(1, 2, "go")} + c.expected);
    scenario.TearDown();
  }
}

}  // namespace
}  // namespace halvora
