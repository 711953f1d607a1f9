// Utterances: results, rotation to the next task, recognition errors.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

using CaptureRecognitionTest = CaptureScenario;

// Walks one capture through three utterances in its ordinary order: partials, a final that rotates
// to the next task, and at last a stop, after which the final of the third task ends the capture
// instead of rotating again.
TEST_F(CaptureRecognitionTest, DictationWithTwoRotations) {
  startListening();
  // The third argument is the amplitude. The level lines expected below are eight times it: 0.0625
  // gives 0.5, 0.125 gives 1.0 and 0.03125 gives 0.25. The later push that names no amplitude adds
  // no level line to the expected list.
  push(3, 1024, 0.0625f);
  deliverPartial(1, "hello");
  push(3, 1024, 0.125f);
  deliverPartial(1, "hello world");
  deliverFinal(1, "Hello world.");
  push(3, 1024, 0.03125f);
  deliverPartial(2, "second");
  deliverFinal(2, "Second.");
  push(2, 1024);
  deliverPartial(3, "third");
  send(R"({"type":"stop"})");
  // The stop finishes the task that is current at that moment, yet the capture goes on waiting:
  // the final delivered next still has to be written before "end".
  EXPECT_EQ(task(3).finishCalls(), 1);
  deliverFinal(3, "Third one.");

  // One sequence runs through the whole capture and does not restart at a rotation: the final of
  // utterance 1 takes 4, the empty partial that opens utterance 2 takes 5. Partials and finals
  // take a number; "level", "listening" and "transcribing" lines do not.
  expectEndedWith({
      starting(),
      partial(1, 1, ""),
      listening(true),
      level(0.5f),
      partial(1, 2, "hello"),
      level(1.0f),
      partial(1, 3, "hello world"),
      final(1, 4, "Hello world."),
      partial(2, 5, ""),
      level(0.25f),
      partial(2, 6, "second"),
      final(2, 7, "Second."),
      partial(3, 8, ""),
      partial(3, 9, "third"),
      transcribing(),
      final(3, 10, "Third one."),
      end(),
  });

  // Each utterance had its own request and task; rotated requests are not
  // ended, the last one is ended once by the stop.
  ASSERT_EQ(recognizer->requests().size(), 3u);
  // A fourth task here would mean that the final after the stop had rotated like the two before
  // it.
  ASSERT_EQ(recognizer->tasks().size(), 3u);
  // Audio belongs to the utterance that is current when it is pushed. The two pushes of three
  // buffers before the first final give request 1 its 6 * 1024 frames; the next push, after the
  // rotation, counts wholly for request 2.
  EXPECT_EQ(request(1).appendedFrames(), 6u * 1024);
  EXPECT_EQ(request(2).appendedFrames(), 3u * 1024);
  EXPECT_EQ(request(3).appendedFrames(), 2u * 1024);
  EXPECT_EQ(request(1).endAudioCalls(), 0);
  EXPECT_EQ(request(2).endAudioCalls(), 0);
  EXPECT_EQ(request(3).endAudioCalls(), 1);
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    // Utterances are numbered from 1 as in the written lines, while the vector of requests starts
    // at 0, hence the n - 1.
    EXPECT_EQ(task(n).request(), recognizer->requests()[n - 1]);
  }
  // Rotated tasks are released, neither finished nor cancelled.
  EXPECT_EQ(task(1).finishCalls() + task(1).cancelCalls(), 0);
  EXPECT_EQ(task(2).finishCalls() + task(2).cancelCalls(), 0);
  // The list is compared whole, so it also shows what a rotation must not do: the tap is installed
  // and the engine started once for all three utterances. Held audio is taken before the engine
  // stops, so that it can still reach the last request.
  EXPECT_EQ(engine().calls(),
            (std::vector<std::string>{"installTap(1024, 48000 Hz, 1 ch)", "prepare", "start",
                                      "takeHeldAudio", "stop", "removeTap"}));
  EXPECT_EQ(audio.engines().size(), 1u);
}

// One call of the result handler. Result and error are independent: a call may carry either, both
// or neither, and the table below has a case for each combination.
struct Delivery {
  int task;
  std::optional<RecognitionResult> result;
  bool error = false;
};

// With error set, the same call carries both the text and the error, which differs from a partial
// followed by errorOnly in a second call.
Delivery partialResult(int task, const std::string& text, bool error = false) {
  return {task, RecognitionResult{text, false}, error};
}
Delivery finalResult(int task, const std::string& text, bool error = false) {
  return {task, RecognitionResult{text, true}, error};
}
Delivery errorOnly(int task) { return {task, std::nullopt, true}; }

// Result handler calls after the first utterance has some audio, and the lines
// they add after "listening".
struct Deliveries {
  const char* name;

  // GoogleTest finds this by argument lookup and prints the case by its name in messages; without
  // it the parameter would be shown as raw bytes.
  friend void PrintTo(const Deliveries& c, std::ostream* os) { *os << c.name; }
  std::vector<Delivery> deliveries;
  std::vector<std::string> lines;
};

class DeliveriesTest : public CaptureScenario, public testing::WithParamInterface<Deliveries> {};

// Plays the deliveries in order and compares everything written since the start. Whether the
// capture must be over or still running is not stored in the case but read from the last expected
// line.
TEST_P(DeliveriesTest, WriteTheseLines) {
  startListening();
  push(1, 1024);
  for (const Delivery& delivery : GetParam().deliveries) {
    deliver(delivery.task, delivery.result, delivery.error);
  }
  std::vector<std::string> expected = listeningLines() + GetParam().lines;
  // The vector is not empty even for a case that adds no lines, since the listening lines come
  // first; such a case ends in "listening" and is checked as still running. The reference stays
  // valid because expected is not changed after this.
  const std::string& last = expected.back();
  // The line is searched as text, so this depends on the events being written as compact JSON,
  // without a space after the colon.
  if (last == end() || last.find(R"("type":"error")") != std::string::npos) {
    expectEndedWith(expected);
  } else {
    expectRunningWith(expected);
  }
}

using S = CaptureScenario;
// Which of these two an error leads to depends on whether any non-empty text was accepted earlier
// in the capture, not just in the current utterance: "a" in utterance 1 makes an error in
// utterance 2 an interruption.
const std::string kNoSpeech = S::error(code::kNoSpeech, message::kNoSpeech);
const std::string kInterrupted = S::error(code::kUnknown, message::kRecognitionInterrupted);

// Numbers in the expected lines start at 2 because the empty partial that opens utterance 1 took
// 1. In FinalAndErrorInOneCallRotates the final wins over the error: it is written as 2 and
// utterance 2 opens with 3. A late result of a rotated task uses up no number, so "two" gets 4
// right after the opening partial's 3. The names become part of the test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Results, DeliveriesTest,
    testing::Values(
        Deliveries{"ErrorBeforeAnyText", {errorOnly(1)}, {kNoSpeech}},
        Deliveries{"EmptyPartialWritesNothing", {partialResult(1, "")}, {}},
        Deliveries{"EmptyPartialThenError", {partialResult(1, ""), errorOnly(1)}, {kNoSpeech}},
        Deliveries{"EmptyPartialWithError", {partialResult(1, "", true)}, {kNoSpeech}},
        Deliveries{"NeitherResultNorError", {{1, std::nullopt, false}}, {}},
        Deliveries{"TextThenError",
                   {partialResult(1, "hi"), errorOnly(1)},
                   {S::partial(1, 2, "hi"), kInterrupted}},
        Deliveries{"SingleSpaceCountsAsText",
                   {partialResult(1, " "), errorOnly(1)},
                   {S::partial(1, 2, " "), kInterrupted}},
        Deliveries{"PartialAndErrorInOneCall",
                   {partialResult(1, "first words", true)},
                   {S::partial(1, 2, "first words"), kInterrupted}},
        Deliveries{"FinalAndErrorInOneCallRotates",
                   {finalResult(1, "done", true)},
                   {S::final(1, 2, "done"), S::partial(2, 3, "")}},
        Deliveries{
            "EmptyFinalRotates", {finalResult(1, "")}, {S::final(1, 2, ""), S::partial(2, 3, "")}},
        Deliveries{"ErrorAfterEmptyFinalIsNoSpeech",
                   {finalResult(1, ""), errorOnly(2)},
                   {S::final(1, 2, ""), S::partial(2, 3, ""), kNoSpeech}},
        Deliveries{
            "TextOfAnEarlierUtteranceStillCounts",
            {partialResult(1, "a"), finalResult(1, "a"), errorOnly(2)},
            {S::partial(1, 2, "a"), S::final(1, 3, "a"), S::partial(2, 4, ""), kInterrupted}},
        Deliveries{
            "WholeTextSoFarEachTime",
            {partialResult(1, "he"), partialResult(1, "hello"), partialResult(1, "hello world")},
            {S::partial(1, 2, "he"), S::partial(1, 3, "hello"), S::partial(1, 4, "hello world")}},
        Deliveries{"LateResultsOfARotatedTaskAreIgnored",
                   {finalResult(1, "one"), partialResult(1, "late"), finalResult(1, "later"),
                    errorOnly(1), partialResult(2, "two")},
                   {S::final(1, 2, "one"), S::partial(2, 3, ""), S::partial(2, 4, "two")}},
        Deliveries{"IgnoredLateTextDoesNotCountAsText",
                   {finalResult(1, ""), partialResult(1, "late"), errorOnly(2)},
                   {S::final(1, 2, ""), S::partial(2, 3, ""), kNoSpeech}},
        Deliveries{"ThreeUtterancesKeepCounting",
                   {finalResult(1, "a"), finalResult(2, "b"), partialResult(3, "c")},
                   {S::final(1, 2, "a"), S::partial(2, 3, ""), S::final(2, 4, "b"),
                    S::partial(3, 5, ""), S::partial(3, 6, "c")}}),
    [](const testing::TestParamInfo<Deliveries>& info) { return info.param.name; });

// A recogniser that is no longer available when its task fails (a model that
// did not load, a decoder that fell too far behind) is reported as
// recognition unavailable before any text, also after a stop: the user did
// not fall silent, and "no-speech" would ask them to speak again to no avail.
// One that failed for want of memory or a thread says so as a start that
// lacks them does. After text it interrupted a recognition that worked:
// "unknown", as any other interruption.
enum class Before { nothing, text, stop };

struct UnavailableCase {
  const char* name;
  Before before;
  // Changes the expected error only when no text came before it; after text both values lead to
  // the same interruption.
  bool lackedResources;
};

class UnavailableRecognizerTest : public CaptureScenario,
                                  public testing::WithParamInterface<UnavailableCase> {};

TEST_P(UnavailableRecognizerTest, ErrorIsUnavailableBeforeTextAndAnInterruptionAfter) {
  const UnavailableCase& c = GetParam();
  startListening();
  push(1, 1024);
  std::vector<std::string> expected = listeningLines();
  if (c.before == Before::text) {
    deliverPartial(1, "some words");
    expected.push_back(partial(1, 2, "some words"));
  }
  if (c.before == Before::stop) {
    send(R"({"type":"stop"})");
    expected.push_back(transcribing());
  }
  // Both settings must be in place before the error is delivered, because that error ends the
  // capture and its last line is chosen from them.
  recognizer->setAvailable(false);
  recognizer->setLackedResources(c.lackedResources);
  deliverError(1);
  // Text is tested first because it outranks the cause: OutOfMemoryAfterText still expects the
  // interruption. The next branch has the same code, kUnknown, and differs in its message alone.
  if (c.before == Before::text) {
    expected.push_back(error(code::kUnknown, message::kRecognitionInterrupted));
  } else if (c.lackedResources) {
    expected.push_back(error(code::kUnknown, message::kDefault));
  } else {
    expected.push_back(error(code::kNetwork, message::kRecognitionUnavailable));
  }
  expectEndedWith(expected);
}

INSTANTIATE_TEST_SUITE_P(
    Results, UnavailableRecognizerTest,
    testing::Values(UnavailableCase{"BeforeText", Before::nothing, false},
                    UnavailableCase{"AfterText", Before::text, false},
                    UnavailableCase{"AfterStop", Before::stop, false},
                    UnavailableCase{"OutOfMemoryBeforeText", Before::nothing, true},
                    UnavailableCase{"OutOfMemoryAfterText", Before::text, true},
                    UnavailableCase{"OutOfMemoryAfterStop", Before::stop, true}),
    [](const testing::TestParamInfo<UnavailableCase>& info) { return info.param.name; });

// The same delivery that rotates while listening, a final together with an error, closes the
// capture with a plain "end" once a stop was given; the error is not reported.
TEST_F(CaptureRecognitionTest, FinalAndErrorAfterStopEnds) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  deliver(1, RecognitionResult{"last", true}, true);
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, "last"), end()});
  EXPECT_EQ(recognizer->tasks().size(), 1u);
}

TEST_F(CaptureRecognitionTest, EmptyFinalAfterStopEnds) {
  startListening();
  push(1, 1024);
  send(R"({"type":"stop"})");
  // An empty partial writes nothing and takes no number, so the final that follows is 2 and not 3.
  deliverPartial(1, "");
  deliverFinal(1, "");
  expectEndedWith(listeningLines() +
                  std::vector<std::string>{transcribing(), final(1, 2, ""), end()});
}

TEST_F(CaptureRecognitionTest, ResultOfTheRotatedTaskAfterStopIsIgnored) {
  startListening();
  push(1, 1024);
  deliverFinal(1, "one");
  // Gives the second utterance audio of its own. Without it the stop would close that utterance at
  // once with an empty final, and there would be no wait in which a stale result could arrive.
  push(1, 1024);
  send(R"({"type":"stop"})");
  EXPECT_EQ(task(1).finishCalls(), 0);
  EXPECT_EQ(task(2).finishCalls(), 1);
  // The capture is now waiting for a final, but for that of task 2. One from task 1 must neither
  // be written nor end the wait, and "two" below still gets number 4.
  deliverFinal(1, "stale");
  expectRunningWith(listeningLines() + std::vector<std::string>{final(1, 2, "one"),
                                                                partial(2, 3, ""), transcribing()});
  deliverFinal(2, "two");
  expectEndedWith(listeningLines() + std::vector<std::string>{final(1, 2, "one"), partial(2, 3, ""),
                                                              transcribing(), final(2, 4, "two"),
                                                              end()});
}

// The start's "tentative" member: JSON true puts the recogniser's tentative
// words on every partial, never on a final; anything else leaves the lines
// as they were.
struct TentativeStart {
  const char* name;
  // Since null stands for a missing member, a start that carries an explicit JSON null cannot be
  // expressed in this table.
  Json value;  // null: no member
  bool asked;

  friend void PrintTo(const TentativeStart& c, std::ostream* os) { *os << c.name; }
};

class TentativeTest : public CaptureScenario, public testing::WithParamInterface<TentativeStart> {};

// Runs one script for every value of the member and builds the expected lines beside it, because
// asking changes not only the partials' contents but also how many there are.
TEST_P(TentativeTest, PartialsCarryTheTentativeWordsOnlyWhenAskedWithTrue) {
  Json command = startCommand();
  if (!GetParam().value.is_null()) command["tentative"] = GetParam().value;
  startListening(command);
  EXPECT_EQ(request(1).reportsTentativeWords(), GetParam().asked);
  push(1, 1024);
  // No settled text yet, only a tentative word. When asked this is a partial of its own; otherwise
  // it is an empty partial and writes nothing.
  deliver(1, RecognitionResult{"", false, "Go"}, false);
  deliver(1, RecognitionResult{"Go", false, "forward"}, false);
  deliver(1, RecognitionResult{"Go forward", false, ""}, false);
  deliver(1, RecognitionResult{"Go forward 10 meters", true, "left"}, false);
  // The next utterance has no audio: the stop closes it with an empty final.
  send(R"({"type":"stop"})");

  const bool asked = GetParam().asked;
  // When asked, the member is present on each partial, even with an empty string, as on the one
  // that opens an utterance.
  const auto partialWith = [asked](int task, int64_t sequence, const std::string& text,
                                   const std::string& tentative) {
    Json event = utteranceEvent(id(task), sequence, "partial", text);
    if (asked) event["tentative"] = tentative;
    return line(event);
  };
  std::vector<std::string> expected{starting(), partialWith(1, 1, "", ""), listening()};
  // Counted rather than fixed, as the tentative-only partial shifts what follows: the final of
  // utterance 1 is number 5 when asked and 4 when not.
  int64_t sequence = 2;
  if (asked) expected.push_back(partialWith(1, sequence++, "", "Go"));
  expected.push_back(partialWith(1, sequence++, "Go", "forward"));
  expected.push_back(partialWith(1, sequence++, "Go forward", ""));
  expected.push_back(final(1, sequence++, "Go forward 10 meters"));
  expected.push_back(partialWith(2, sequence++, "", ""));
  expected.push_back(transcribing());
  expected.push_back(final(2, sequence++, ""));
  expected.push_back(end());
  expectEndedWith(expected);
  // The setting has to survive the rotation: the second request is created by the capture itself,
  // with no new start command.
  EXPECT_EQ(request(2).reportsTentativeWords(), asked);
}

// The values near to true, such as 1 and the string "true", make sure that the member is not
// converted: they count as not asked.
INSTANTIATE_TEST_SUITE_P(
    Start, TentativeTest,
    testing::Values(TentativeStart{"True", true, true}, TentativeStart{"Absent", nullptr, false},
                    TentativeStart{"False", false, false}, TentativeStart{"One", 1, false},
                    TentativeStart{"TheStringTrue", "true", false},
                    TentativeStart{"AnObject", Json::object({{"on", true}}), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureRecognitionTest, ResultsAfterTheEndWriteNothing) {
  startListening();
  push(1, 1024);
  deliverPartial(1, "words");
  // The result handler ran on its thread before the cancel was handled; its
  // continuation runs after.
  post(Json{{"type", "cancel"}});
  // The cancel is only queued, so the task still accepts both calls and returns true. Their
  // continuations come behind the cancel in the queue and find the capture ended.
  EXPECT_TRUE(task(1).deliverFinal("words."));
  EXPECT_TRUE(task(1).deliverError());
  expectEndedWith(listeningLines() + std::vector<std::string>{partial(1, 2, "words"), end()});
  // The ignored final must not have rotated either, which would have left a second task.
  EXPECT_EQ(recognizer->tasks().size(), 1u);
}

}  // namespace
}  // namespace halvora
