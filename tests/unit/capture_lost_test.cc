// The engine ends capture on its own (the microphone or the sound server went
// away): the words heard are kept and the capture ends with "audio-capture",
// unless the host's stop, cancel or end of input came first. The engine says
// the sound server dropped audio: the same, but the end is an interrupted
// recognition ("no-speech" before any text, "unknown" after), never "end".

#include <functional>
#include <string>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

// One way the engine tells of a loss, and the last line it leads to.
struct Loss {
  const char* name;
  CaptureEnd why;
  std::string beforeText;  // the last line when no text was delivered
  std::string afterText;   // and when some was
};

class CaptureLostTest : public CaptureScenario {
 public:
  // The engine's notification, and its continuation run.
  void microphoneGone() { raise(CaptureEnd::deviceLost); }
  void raise(CaptureEnd why) {
    ASSERT_TRUE(notify(why)) << "the engine was not running";
    settle();
  }
  bool notify(CaptureEnd why) {
    return why == CaptureEnd::audioLost ? engine().dropAudio() : engine().endCapture();
  }
  static std::string lost() { return error(code::kAudioCapture, message::kDeviceDisconnected); }
  static std::string noSpeech() { return error(code::kNoSpeech, message::kNoSpeech); }
  static std::string interrupted() {
    return error(code::kUnknown, message::kRecognitionInterrupted);
  }
  static std::vector<Loss> losses() {
    return {{"MicrophoneGone", CaptureEnd::deviceLost, lost(), lost()},
            {"AudioDropped", CaptureEnd::audioLost, noSpeech(), interrupted()}};
  }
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
  for (const Loss& loss : losses()) {
    SCOPED_TRACE(loss.name);
    CaptureLostRun scenario;
    scenario.startListening();
    scenario.raise(loss.why);
    scenario.expectEndedWith(scenario.listeningLines() + std::vector<std::string>{transcribing(),
                                                                                  final(1, 2, ""),
                                                                                  loss.beforeText});
    EXPECT_EQ(scenario.task(1).finishCalls(), 0);
    EXPECT_EQ(scenario.task(1).cancelCalls(), 1);
    EXPECT_EQ(scenario.request(1).endAudioCalls(), 1);
    EXPECT_TRUE(scenario.engine().released());
    scenario.TearDown();
  }
}

TEST_F(CaptureLostTest, DuringSpeechTheWordsHeardArriveBeforeTheError) {
  for (const Loss& loss : losses()) {
    SCOPED_TRACE(loss.name);
    CaptureLostRun scenario;
    scenario.startListening();
    scenario.push(3, 1024, 0.0625f);
    scenario.deliverPartial(1, "go forward");
    scenario.raise(loss.why);
    scenario.expectRunningWith(
        scenario.listeningLines() +
        std::vector<std::string>{level(0.5f), partial(1, 2, "go forward"), transcribing()});
    EXPECT_EQ(scenario.task(1).finishCalls(), 1);
    EXPECT_EQ(scenario.request(1).endAudioCalls(), 1);
    // The engine is stopped: it delivers nothing more, and the host's stop
    // now changes nothing.
    EXPECT_EQ(scenario.engine().pushBuffers(1, 1024, 0.0625f), 0u);
    scenario.send(R"({"type":"stop"})");
    scenario.deliverPartial(1, "go forward ten");
    scenario.deliverFinal(1, "go forward ten meters");
    scenario.expectEndedWith(
        scenario.listeningLines() +
        std::vector<std::string>{level(0.5f), partial(1, 2, "go forward"), transcribing(),
                                 partial(1, 3, "go forward ten"),
                                 final(1, 4, "go forward ten meters"), loss.afterText});
    scenario.TearDown();
  }
}

// Audio dropped while the user spoke, before any word came back: the words of
// the final make it an interruption, its empty text the user's silence.
TEST_F(CaptureLostTest, AudioDroppedBeforeAnyTextIsJudgedByTheFinal) {
  struct Case {
    const char* name;
    std::optional<RecognitionResult> result;
    bool error;
    std::vector<std::string> expected;  // after "transcribing"
  };
  const std::vector<Case> cases = {
      {"FinalWithWords", RecognitionResult{"go", true}, false, {final(1, 2, "go"), interrupted()}},
      {"EmptyFinal", RecognitionResult{"", true}, false, {final(1, 2, ""), noSpeech()}},
      {"Error", std::nullopt, true, {noSpeech()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLostRun scenario;
    scenario.startListening();
    scenario.push(1, 1024);
    scenario.raise(CaptureEnd::audioLost);
    scenario.deliver(1, c.result, c.error);
    scenario.expectEndedWith(scenario.listeningLines() + std::vector<std::string>{transcribing()} +
                             c.expected);
    scenario.TearDown();
  }
}

// However the recogniser closes the utterance, the user hears of the lost
// microphone, once, last.
TEST_F(CaptureLostTest, WhateverTheRecogniserDeliversTheLossIsTheLastLine) {
  struct Case {
    const char* name;
    std::optional<RecognitionResult> result;
    bool error;
    std::vector<std::string> expected;  // after "transcribing", before the last line
  };
  const std::vector<Case> cases = {
      {"EmptyFinal", RecognitionResult{"", true}, false, {final(1, 3, "")}},
      {"Error", std::nullopt, true, {}},
      {"PartialAndError", RecognitionResult{"go on", false}, true, {partial(1, 3, "go on")}},
      {"FinalAndError", RecognitionResult{"go", true}, true, {final(1, 3, "go")}},
  };
  for (const Loss& loss : losses()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loss.name) + "/" + c.name);
      CaptureLostRun scenario;
      scenario.listeningInSpeech();
      scenario.raise(loss.why);
      scenario.deliver(1, c.result, c.error);
      scenario.expectEndedWith(scenario.listeningLines() +
                               std::vector<std::string>{partial(1, 2, "go"), transcribing()} +
                               c.expected + std::vector<std::string>{loss.afterText});
      scenario.TearDown();
    }
  }
}

TEST_F(CaptureLostTest, AfterARotationWithoutNewAudioTheNewUtteranceEndsEmpty) {
  for (const Loss& loss : losses()) {
    SCOPED_TRACE(loss.name);
    CaptureLostRun scenario;
    scenario.startListening();
    scenario.push(1, 1024);
    scenario.deliverFinal(1, "one");
    scenario.raise(loss.why);
    scenario.expectEndedWith(scenario.listeningLines() +
                             std::vector<std::string>{final(1, 2, "one"), partial(2, 3, ""),
                                                      transcribing(), final(2, 4, ""),
                                                      loss.afterText});
    EXPECT_EQ(scenario.task(2).finishCalls(), 0);
    scenario.TearDown();
  }
}

// The engine reports once: a microphone lost after dropped audio, or audio
// dropped after the microphone went, reaches the capture no more.
TEST_F(CaptureLostTest, TheEngineReportsOneLossOnly) {
  startListening();
  ASSERT_TRUE(engine().dropAudio());
  EXPECT_FALSE(engine().endCapture());
  EXPECT_FALSE(engine().dropAudio());
  settle();
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, ""), noSpeech()});
}

// The platform's notification and the host's commands or the recogniser's
// results, queued in one order or the other: whichever the main thread takes
// first decides.
TEST_F(CaptureLostTest, RacesWithTheHostAndTheRecogniser) {
  struct Case {
    const char* name;
    // Queues the other party's item and the notification, in some order.
    std::function<void(CaptureLostTest&, CaptureEnd)> queueBoth;
    // Then the recogniser delivers this final, if the task still takes it.
    const char* finalText;
    // After the listening lines and "go"; then the loss's last line if
    // endsWithLoss, else "end".
    std::vector<std::string> expected;
    bool endsWithLoss;
  };
  using Step = std::function<void(CaptureLostTest&, CaptureEnd)>;
  Step notification = [](CaptureLostTest& s, CaptureEnd why) { ASSERT_TRUE(s.notify(why)); };
  Step stop = [](CaptureLostTest& s, CaptureEnd) { s.post(Json{{"type", "stop"}}); };
  Step cancel = [](CaptureLostTest& s, CaptureEnd) { s.post(Json{{"type", "cancel"}}); };
  Step endOfInput = [](CaptureLostTest& s, CaptureEnd) { s.postEndOfInput(); };
  Step finalResult = [](CaptureLostTest& s, CaptureEnd) {
    ASSERT_TRUE(s.task(1).deliverFinal("go on"));
  };
  auto inOrder = [](Step first, Step second) -> Step {
    return [first, second](CaptureLostTest& s, CaptureEnd why) {
      first(s, why);
      second(s, why);
    };
  };
  const std::vector<Case> cases = {
      {"StopFirst",
       inOrder(stop, notification),
       "go on",
       {transcribing(), final(1, 3, "go on")},
       false},
      {"NotificationBeforeStop",
       inOrder(notification, stop),
       "go on",
       {transcribing(), final(1, 3, "go on")},
       true},
      {"CancelFirst", inOrder(cancel, notification), nullptr, {}, false},
      {"NotificationBeforeCancel", inOrder(notification, cancel), nullptr, {transcribing()}, false},
      {"EndOfInputFirst", inOrder(endOfInput, notification), nullptr, {}, false},
      {"NotificationBeforeEndOfInput",
       inOrder(notification, endOfInput),
       nullptr,
       {transcribing()},
       false},
      // The utterance closed by itself just before the loss: its final
      // rotates, and the next utterance, which heard nothing, ends empty.
      {"FinalBeforeNotification",
       inOrder(finalResult, notification),
       nullptr,
       {final(1, 3, "go on"), partial(2, 4, ""), transcribing(), final(2, 5, "")},
       true},
      {"NotificationBeforeFinal",
       inOrder(notification, finalResult),
       nullptr,
       {transcribing(), final(1, 3, "go on")},
       true},
  };
  for (const Loss& loss : losses()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loss.name) + "/" + c.name);
      CaptureLostRun scenario;
      scenario.listeningInSpeech();
      c.queueBoth(scenario, loss.why);
      scenario.settle();
      if (c.finalText != nullptr) scenario.deliverFinal(1, c.finalText);
      scenario.expectEndedWith(scenario.listeningLines() +
                               std::vector<std::string>{partial(1, 2, "go")} + c.expected +
                               std::vector<std::string>{c.endsWithLoss ? loss.afterText : end()});
      scenario.TearDown();
    }
  }
}

}  // namespace
}  // namespace halvora
