// Command dispatch, stop, cancel and the one way a capture ends.

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

using CaptureCommandsTest = CaptureScenario;

// CaptureScenario is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second testing::Test base.
class InvalidOperationTest : public CaptureScenario,
                             public testing::WithParamInterface<const char*> {};

TEST_P(InvalidOperationTest, EndsWithUnknownOperation) {
  send(GetParam());
  expectEndedWith({error(code::kUnknown, message::kInvalidOperation)});
  // No recogniser was asked for: the command is refused before any set-up for listening begins.
  EXPECT_TRUE(speech.recognizerLocales().empty());
}

// The cases cover a missing type, types that are not strings, and strings that differ from a
// command only by case or a trailing space. The match is therefore exact, with no trimming or
// folding.
INSTANTIATE_TEST_SUITE_P(Commands, InvalidOperationTest,
                         testing::Values(R"({})", R"({"language":"en_US"})", R"({"type":5})",
                                         R"({"type":null})", R"({"type":true})",
                                         R"({"type":["start"]})", R"({"type":{"name":"start"}})",
                                         R"({"type":"Start"})", R"({"type":"STOP"})",
                                         R"({"type":"start "})", R"({"type":""})",
                                         R"({"type":"pause"})"));

TEST_F(CaptureCommandsTest, InvalidOperationWhileListeningEndsEverything) {
  startListening();
  push(2, 1024);
  send(R"({"type":"Stop"})");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{error(code::kUnknown, message::kInvalidOperation)});
  // There is no takeHeldAudio here, unlike after a stop: an error wants no more audio. The engine
  // is stopped before its tap is removed.
  EXPECT_EQ(engine().calls(), (std::vector<std::string>{"installTap(1024, 48000 Hz, 1 ch)",
                                                        "prepare", "start", "stop", "removeTap"}));
  EXPECT_TRUE(engine().released());
  // The task is cancelled rather than finished, because no final result is wanted once the error
  // line is written.
  EXPECT_EQ(task(1).cancelCalls(), 1);
  EXPECT_EQ(task(1).finishCalls(), 0);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
}

// With no capture begun there is nothing to tear down, so the end line stands alone. The extra
// language key changes nothing.
TEST_F(CaptureCommandsTest, CancelBeforeAnythingEnds) {
  send(R"({"type":"cancel","language":"en_US"})");
  expectEndedWith({end()});
}

TEST_F(CaptureCommandsTest, CancelWhileListeningEndsWithoutError) {
  startListening();
  // Three buffers of 1024 frames at 48 kHz make up one level report, hence the single level(0.5f)
  // below.
  push(3, 1024, 0.0625f);
  deliverPartial(1, "hello");
  send(R"({"type":"cancel"})");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{level(0.5f), partial(1, 2, "hello"), end()});
  EXPECT_EQ(task(1).cancelCalls(), 1);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
  EXPECT_EQ(engine().calls().back(), "removeTap");
  // Buffers after the end reach nobody.
  EXPECT_EQ(engine().pushBuffers(1, 1024), 0u);
}

// No utterance has begun, so the stop writes no final, not even an empty one; compare
// StopWithoutAudioWritesAnEmptyFinalAndEnds.
TEST_F(CaptureCommandsTest, StopAsFirstCommand) {
  send(R"({"type":"stop"})");
  expectEndedWith({transcribing(), end()});
}

TEST_F(CaptureCommandsTest, StopWhileSpeechPermissionIsPending) {
  send(startCommand());
  send(R"({"type":"stop"})");
  expectEndedWith({starting(), transcribing(), end()});
  // The answer comes after all and does nothing.
  answerSpeech(kAuthorizationAuthorized);
  // A granted speech permission would normally lead on to the microphone question. After the end
  // it must not, or the user would be asked on behalf of a finished capture.
  EXPECT_EQ(audio.microphoneRequests(), 0);
  // Still starting, transcribing and end: the late answer added no line.
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(CaptureCommandsTest, StopWhileMicrophonePermissionIsPending) {
  send(startCommand());
  answerSpeech(kAuthorizationAuthorized);
  send(R"({"type":"stop"})");
  expectEndedWith({starting(), transcribing(), end()});
  answerMicrophone(true);
  // The microphone answer is the last step before listening, so a late yes must create neither an
  // engine nor a recognition task.
  EXPECT_TRUE(audio.engines().empty());
  EXPECT_TRUE(recognizer->tasks().empty());
  EXPECT_EQ(lines.size(), 3u);
}

TEST_F(CaptureCommandsTest, StopWithoutAudioWritesAnEmptyFinalAndEnds) {
  startListening();
  send(R"({"type":"stop"})");
  // The final has to come from the capture itself, as nothing was sent to be recognised. It
  // belongs to utterance 1 and takes sequence 2, the next number after the listening lines.
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, ""), end()});
  EXPECT_EQ(task(1).finishCalls(), 0);
  // An utterance without audio is cancelled, not finished: waiting for a result would only delay
  // the end.
  EXPECT_EQ(task(1).cancelCalls(), 1);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
  // Held audio is taken before the engine stops and the tap goes, so that it can still reach the
  // request.
  EXPECT_EQ(engine().calls(),
            (std::vector<std::string>{"installTap(1024, 48000 Hz, 1 ch)", "prepare", "start",
                                      "takeHeldAudio", "stop", "removeTap"}));
}

TEST_F(CaptureCommandsTest, StopWithoutAudioInTheCurrentUtteranceAfterARotation) {
  startListening();
  push(1, 1024);
  deliverFinal(1, "one");
  send(R"({"type":"stop"})");
  // The sequence runs on across utterances: final 2 for the first, then the empty partial 3 that
  // opens the second, then its empty final 4. The audio of utterance 1 does not make utterance 2
  // wait for a result.
  expectEndedWith(listeningLines() + std::vector<std::string>{final(1, 2, "one"), partial(2, 3, ""),
                                                              transcribing(), final(2, 4, ""),
                                                              end()});
  EXPECT_EQ(task(2).finishCalls(), 0);
}

TEST_F(CaptureCommandsTest, StopWithAudioWaitsForTheFinalResult) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  // The capture is still running here: with audio in the request, only transcribing is written and
  // the end waits for the recogniser.
  expectRunningWith(listeningLines() + std::vector<std::string>{transcribing()});
  EXPECT_EQ(task(1).finishCalls(), 1);
  EXPECT_EQ(task(1).cancelCalls(), 0);
  EXPECT_EQ(request(1).endAudioCalls(), 1);
  EXPECT_EQ(engine().calls(),
            (std::vector<std::string>{"installTap(1024, 48000 Hz, 1 ch)", "prepare", "start",
                                      "takeHeldAudio", "stop", "removeTap"}));

  // Partial results still count while the capture waits.
  deliverPartial(1, "almost");
  deliverFinal(1, "almost done");
  expectEndedWith(listeningLines() + std::vector<std::string>{transcribing(),
                                                              partial(1, 2, "almost"),
                                                              final(1, 3, "almost done"), end()});
  // The request was closed at the stop, and ending the capture must not close it a second time.
  EXPECT_EQ(request(1).endAudioCalls(), 1);
  // While listening, a final result starts the next utterance; after a stop it ends the capture
  // instead.
  EXPECT_EQ(recognizer->tasks().size(), 1u) << "no utterance may begin after a stop";
}

// Audio the system still held when the host stopped (the process could not
// run for a while) was said before the stop: it is recognised, and it alone
// makes the utterance worth a final. A cancel or a closed input wants nothing
// more and does not wait for it.
struct HeldAudioCase {
  // More than a label: the test body picks the way of ending by this text, and any name but "stop"
  // or "cancel" takes the closed-input branch.
  const char* name;
  bool taken;  // a stop, not a cancel
};

// Lets GoogleTest print a case by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const HeldAudioCase& c) { return out << c.name; }

class HeldAudioTest : public CaptureScenario, public testing::WithParamInterface<HeldAudioCase> {};

TEST_P(HeldAudioTest, CountsForAStopOnly) {
  const bool taken = GetParam().taken;
  startListening();
  // Nothing is pushed, so the held buffers are the only audio and alone decide whether the stop
  // waits for a final.
  engine().holdBuffers(3, 1024);
  if (std::string(GetParam().name) == "stop") {
    send(R"({"type":"stop"})");
  } else if (std::string(GetParam().name) == "cancel") {
    send(R"({"type":"cancel"})");
  } else {
    // A closed input is played by calling terminal() with neither code nor message. It is posted
    // to the queue, so it runs there in turn like other queued work.
    queue.post([this] { capture->terminal(std::nullopt, std::nullopt); });
    settle();
  }
  const std::vector<std::string> calls = engine().calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "takeHeldAudio"), taken ? 1 : 0);
  // After a stop all three buffers arrive, 3 * 1024 = 3072 frames; otherwise none do.
  EXPECT_EQ(request(1).appendedFrames(), taken ? 3u * 1024 : 0u);
  // Held audio must be appended before the request's audio is ended.
  EXPECT_EQ(request(1).appendedAfterEnd(), 0u);
  EXPECT_EQ(task(1).finishCalls(), taken ? 1 : 0);
  // Without a stop the capture is over already, so there is no transcribing line and no final to
  // deliver.
  if (!taken) {
    expectEndedWith(listeningLines() + std::vector<std::string>{end()});
    return;
  }
  deliverFinal(1, "said before the stop");
  expectEndedWith(listeningLines() + std::vector<std::string>{transcribing(),
                                                              final(1, 2, "said before the stop"),
                                                              end()});
}

INSTANTIATE_TEST_SUITE_P(Commands, HeldAudioTest,
                         testing::Values(HeldAudioCase{"stop", true},
                                         HeldAudioCase{"cancel", false},
                                         HeldAudioCase{"end of input", false}));

TEST_F(CaptureCommandsTest, SecondStopWritesNothing) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  send(R"({"type":"stop"})");
  expectRunningWith(listeningLines() + std::vector<std::string>{transcribing()});
  // A repeated stop must neither finish the task again nor cut short the wait for its result.
  EXPECT_EQ(task(1).finishCalls(), 1);
  deliverFinal(1, "text");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, "text"), end()});
}

// The first command has ended the capture, so the stop does not even write transcribing.
TEST_F(CaptureCommandsTest, StopAfterTheEndWritesNothing) {
  send(R"({"type":"cancel"})");
  send(R"({"type":"stop"})");
  expectEndedWith({end()});
}

TEST_F(CaptureCommandsTest, CancelWhileStopWaitsEndsWithoutTheFinal) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  // The cancel is queued before the final result arrives.
  post(Json{{"type", "cancel"}});
  // The result is really delivered, so its absence from the lines shows that the cancel queued
  // earlier took effect first. The order of these two steps is what the test is about.
  EXPECT_TRUE(task(1).deliverFinal("too late"));
  expectEndedWith(listeningLines() + std::vector<std::string>{transcribing(), end()});
  EXPECT_EQ(task(1).cancelCalls(), 1);
}

TEST_F(CaptureCommandsTest, EndOfInputWhileStopWaitsEndsWithoutTheFinal) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  // Posted ahead of the final result, as with the cancel above, but through terminal(), the path a
  // closed input takes.
  queue.post([this] { capture->terminal(std::nullopt, std::nullopt); });
  EXPECT_TRUE(task(1).deliverFinal("too late"));
  expectEndedWith(listeningLines() + std::vector<std::string>{transcribing(), end()});
}

TEST_F(CaptureCommandsTest, ErrorWhileStopWaitsEndsTheCapture) {
  startListening();
  push(1, 1024);
  deliverPartial(1, "some");
  send(R"({"type":"stop"})");
  deliverError(1);
  // The partial text is not turned into a final when recognition fails: the error line is the last
  // one, with no end line after it.
  expectEndedWith(listeningLines() + std::vector<std::string>{
                                         partial(1, 2, "some"), transcribing(),
                                         error(code::kUnknown, message::kRecognitionInterrupted)});
}

// The arguments of one terminal() call and the single line it must write.
struct TerminalCase {
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::string expected;

  // GoogleTest finds this by argument-dependent lookup and shows the expected line when a case
  // fails.
  friend void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.expected; }
};

class TerminalTest : public CaptureScenario, public testing::WithParamInterface<TerminalCase> {};

TEST_P(TerminalTest, WritesOneLineAndExitsOnce) {
  // Called directly on a capture that has received no command, so the expected line is the whole
  // output.
  capture->terminal(GetParam().code, GetParam().message);
  // Only the first call acts.
  capture->terminal("busy", "again");
  capture->terminal(std::nullopt, std::nullopt);
  expectEndedWith({GetParam().expected});
}

// The code decides the kind of line: with one, an error is written, using the default message if
// none is given; without one, a plain end is written and any message is dropped. The helpers need
// the class name because these values are built outside the fixture.
INSTANTIATE_TEST_SUITE_P(
    Calls, TerminalTest,
    testing::Values(TerminalCase{"unknown", std::nullopt,
                                 CaptureScenario::error("unknown", message::kDefault)},
                    TerminalCase{"network", "x", CaptureScenario::error("network", "x")},
                    TerminalCase{std::nullopt, "ignored without a code", CaptureScenario::end()},
                    TerminalCase{std::nullopt, std::nullopt, CaptureScenario::end()}));

// A second start ends the capture with "busy", whatever state it is in, and
// nothing of the first capture follows.
TEST_F(CaptureCommandsTest, SecondStartWhileAskingForSpeechPermission) {
  send(startCommand());
  send(startCommand());
  expectEndedWith({starting(), error(code::kBusy, message::kBusy)});
  // The answer to the first start's question arrives after the end and must not lead on to the
  // microphone.
  answerSpeech(kAuthorizationAuthorized);
  EXPECT_EQ(audio.microphoneRequests(), 0);
}

TEST_F(CaptureCommandsTest, SecondStartWhileAskingForMicrophone) {
  send(startCommand());
  answerSpeech(kAuthorizationAuthorized);
  send(startCommand());
  expectEndedWith({starting(), error(code::kBusy, message::kBusy)});
  answerMicrophone(true);
  // Permission granted too late opens no engine, although the first start had got as far as its
  // last question.
  EXPECT_TRUE(audio.engines().empty());
}

TEST_F(CaptureCommandsTest, SecondStartWhileListening) {
  startListening();
  push(3, 1024, 0.0625f);
  send(startCommand());
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{level(0.5f), error(code::kBusy, message::kBusy)});
  // The running utterance is dropped: its task is cancelled and no transcribing or final line
  // comes before the error.
  EXPECT_EQ(task(1).cancelCalls(), 1);
  EXPECT_EQ(speech.recognizerLocales().size(), 1u) << "the second start made a recogniser";
}

TEST_F(CaptureCommandsTest, SecondStartWhileAwaitingTheFinal) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  // Queued before the final result, so busy wins and the pending transcript is not written, even
  // though the stop was waiting for it.
  post(startCommand());
  EXPECT_TRUE(task(1).deliverFinal("pending transcript"));
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), error(code::kBusy, message::kBusy)});
}

TEST_F(CaptureCommandsTest, StartAfterTheEndWritesNothing) {
  // An unsupported language ends the capture at once, before a starting line. The valid start that
  // follows gets no busy error, since that too would be a line after the end.
  send(R"({"type":"start","language":"xx_XX"})");
  send(startCommand());
  expectEndedWith({error(code::kNotSupported, message::kLanguageNotSupported)});
}

}  // namespace
}  // namespace halvora
