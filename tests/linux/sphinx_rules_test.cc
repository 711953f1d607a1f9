// The recogniser's rules over a scripted decoder: each case runs in
// milliseconds, at any pace the script sets. sphinx_recognition_test.cc shows
// on the real model that the decoder behaves as these scripts say.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/scripted_sphinx.h"
#include "platform/linux/channel_store.h"
#include "platform/linux/sphinx_engine.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_settings.h"
#include "platform/linux/sphinx_speech.h"
#include "tests/support/temporary_folder.h"

namespace halvora {
namespace {

constexpr auto kRulesTimeout = std::chrono::seconds(20);
constexpr size_t kPiece = kPieceSamples;

struct Delivery {
  std::optional<RecognitionResult> result;
  bool error = false;
  size_t decoderCalls = 0;  // ps_process_raw calls made when it came

  bool ends() const { return error || (result && result->isFinal); }
};

// Handler calls of one task, with the decoder's progress at each.
class Deliveries {
 public:
  ResultHandler handler(const ScriptedSphinx& sphinx) {
    // Notified under the lock: a test may destroy this object as soon as it
    // has seen the end, while the worker would still be notifying.
    return [this, &sphinx](std::optional<RecognitionResult> result, bool error) {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(Delivery{std::move(result), error, sphinx.processCalls()});
      cv_.notify_all();
    };
  }

  bool waitForEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kRulesTimeout, [this] {
      for (const Delivery& d : calls_) {
        if (d.ends()) return true;
      }
      return false;
    });
  }

  std::vector<Delivery> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // The one call that ended the task, which must be the last.
  Delivery end() {
    std::vector<Delivery> calls = all();
    size_t ends = 0;
    for (const Delivery& d : calls) ends += d.ends() ? 1 : 0;
    EXPECT_EQ(ends, 1u);
    if (calls.empty()) return {};
    EXPECT_TRUE(calls.back().ends());
    return calls.back();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> calls_;
};

// Audio at the decoder's rate whose samples, as 16-bit values, count up from
// `first`: what reached the decoder shows what was lost, repeated or reordered.
std::vector<float> ramp(size_t count, size_t first) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>((first + i) % 30000 + 1) / 32767.0f;
  }
  return samples;
}

std::vector<int16_t> expectedRamp(size_t count) {
  std::vector<int16_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<int16_t>(i % 30000 + 1);
  return values;
}

// Appends in sound-server-sized buffers, as the audio thread does. A script
// step may feed from the decoder thread while the test feeds too.
class Feeder {
 public:
  void feed(RecognitionRequest& request, size_t samples) {
    std::lock_guard<std::mutex> lock(mu_);
    constexpr size_t kBuffer = 320;
    std::vector<float> audio = ramp(samples, fed_);
    for (size_t at = 0; at < audio.size(); at += kBuffer) {
      float* channels[] = {audio.data() + at};
      AudioBuffer buffer;
      buffer.floatChannelData = channels;
      buffer.frameLength = static_cast<uint32_t>(std::min(kBuffer, audio.size() - at));
      buffer.channelCount = 1;
      buffer.sampleRate = kDecoderRate;
      request.append(buffer);
    }
    fed_ += samples;
  }
  size_t fed() {
    std::lock_guard<std::mutex> lock(mu_);
    return fed_;
  }

 private:
  std::mutex mu_;
  size_t fed_ = 0;  // GUARDED_BY(mu_)
};

// A gate a script step waits at, so that the test acts while the decoder is
// at a known point.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  bool waitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kRulesTimeout, [this] { return reached_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

class SphinxRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The installed model's paths: the scripted library never reads them,
    // and availability looks at real files.
    std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
    ASSERT_TRUE(model.has_value());
    model_ = *model;
  }

  void TearDown() override {
    for (const auto& task : tasks_) task->cancel();
    tasks_.clear();
    engine_.reset();  // waits for the worker
    recognizer_.reset();
    sphinx_.reset();
  }

  void play(SphinxScript script, ChannelStore store = ChannelStore()) {
    sphinx_ = std::make_unique<ScriptedSphinx>(std::move(script));
    engine_ = std::make_unique<SphinxEngine>([library = sphinx_->library()] { return library; },
                                             model_, std::move(store));
    recognizer_ = makeSphinxRecognizer(model_, *engine_);
  }

  std::shared_ptr<RecognitionTask> begin(const std::shared_ptr<RecognitionRequest>& request,
                                         Deliveries& deliveries) {
    auto task = recognizer_->recognitionTask(request, deliveries.handler(*sphinx_));
    tasks_.push_back(task);
    return task;
  }

  // A task over a new request that is fed `samples` (and finished, if
  // asked) from the start: true once it has ended.
  bool decode(Deliveries& deliveries, size_t samples, bool finish) {
    auto request = recognizer_->makeRequest();
    auto task = begin(request, deliveries);
    feeder_.feed(*request, samples);
    if (finish) task->finish();
    return deliveries.waitForEnd();
  }

  SphinxModel model_;
  std::unique_ptr<ScriptedSphinx> sphinx_;
  std::unique_ptr<SphinxEngine> engine_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
  std::vector<std::shared_ptr<RecognitionTask>> tasks_;
  Feeder feeder_;
};

std::string finalText(const Delivery& d) {
  EXPECT_FALSE(d.error);
  EXPECT_TRUE(d.result && d.result->isFinal);
  return d.result ? d.result->text : "";
}

// The texts of the partial results, in order.
std::vector<std::string> partialTexts(Deliveries& deliveries) {
  std::vector<std::string> partials;
  for (const Delivery& d : deliveries.all()) {
    if (!d.ends()) partials.push_back(d.result->text);
  }
  return partials;
}

// A pause after speech ends the task with the words at once, with no finish;
// a noise without words (a false start) restarts the utterance silently, and
// an utterance without a pause is closed at the length cap.
struct EndpointCase {
  const char* name;
  std::vector<ScriptStep> steps;
  size_t pieces;        // audio fed
  std::string final;    // the task's final result
  size_t endsAtCall;    // the decoder call after which it came
  int utterancesBegun;  // by then
};

class SphinxEndpointTest : public SphinxRulesTest,
                           public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(SphinxEndpointTest, FinalComesAtTheRightCall) {
  const EndpointCase& c = GetParam();
  SphinxScript script;
  script.steps = c.steps;
  play(script);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, c.pieces * kPiece, /*finish=*/false));
  Delivery end = deliveries.end();
  EXPECT_EQ(finalText(end), c.final);
  EXPECT_EQ(end.decoderCalls, c.endsAtCall);
  EXPECT_EQ(sphinx_->utteranceStarts(), c.utterancesBegun);
  for (const Delivery& d : deliveries.all()) {
    if (!d.ends()) {
      EXPECT_EQ(c.final.rfind(d.result->text, 0), 0u) << "a partial result that was not said";
    }
  }
}

const size_t kCapPieces = kMaxUtteranceSamples / kPiece;

INSTANTIATE_TEST_SUITE_P(
    Rules, SphinxEndpointTest,
    ::testing::Values(EndpointCase{"PauseAfterSpeech",
                                   silenceSteps(3) + speechSteps(5, "go forward") + silenceSteps(3),
                                   11, "Go forward", 9, 1},
                      EndpointCase{"FalseStartRestartsSilently",
                                   silenceSteps(2) + speechSteps(3, "") + silenceSteps(2) +
                                       speechSteps(4, "ten meters") + silenceSteps(2),
                                   13, "10 meters", 12, 2},
                      EndpointCase{"SpeechWithoutAPauseIsCappedInLength",
                                   speechSteps(kCapPieces + 50, "on and on"), kCapPieces + 50,
                                   "On and on", kCapPieces, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Every text is formatted by the rules of the model's language, a partial as
// the whole text shown so far. A number the next words may still rewrite
// ("twenty" before "five", "twenty five" before "dollars") is held back
// until they are known, so no shown figure changes; words that read the same
// once formatted make no new partial. A language without rules passes the
// decoder's words through and holds nothing back.
struct TranscriptCase {
  const char* name;
  const char* modelFolder;  // its name gives the language
  std::vector<std::string> partials;
  std::string final;
};

class SphinxTranscriptTest : public SphinxRulesTest,
                             public ::testing::WithParamInterface<TranscriptCase> {};

TEST_P(SphinxTranscriptTest, PartialsAndTheFinalAreFormattedWholeTexts) {
  const TranscriptCase& c = GetParam();
  model_.folder = std::string(kSphinxModelRoot) + "/" + c.modelFolder;
  SphinxScript script;
  script.steps = spokenSteps(10, "i have twenty five dollars in cash") + silenceSteps(3);
  play(script);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, 73 * kPiece, /*finish=*/false));
  EXPECT_EQ(finalText(deliveries.end()), c.final);
  EXPECT_EQ(partialTexts(deliveries), c.partials);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SphinxTranscriptTest,
    ::testing::Values(
        TranscriptCase{"English", "en-us", {"I", "I have", "I have $25 in"}, "I have $25 in cash"},
        TranscriptCase{"LanguageWithoutRules",
                       "fr-fr",
                       {"i", "i have", "i have twenty", "i have twenty five",
                        "i have twenty five dollars", "i have twenty five dollars in"},
                       "i have twenty five dollars in cash"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the host sees while the decoder rewrites its hypothesis (the scripted
// decoder segments it as a real one would: the word being decoded ends where
// decoding is, so it is never one the search has finished with). A shown word stays through a
// brief change; a change the decoder holds for PartialStabilizer::
// kReplaceFrames replaces it; the final is the decoder's whatever was shown;
// a finish delivers at once every word heard, also after an empty hypothesis.
struct StillCase {
  const char* name;
  std::vector<ScriptStep> steps;
  std::map<int, std::string> finals;  // the decoder's final where it differs
  size_t pieces;                      // audio fed
  bool finish;                        // then finished
  std::vector<std::string> partials;
  std::string final;
  size_t endsAtCall;  // the decoder call after which the final came
};

class SphinxStillPartialsTest : public SphinxRulesTest,
                                public ::testing::WithParamInterface<StillCase> {};

TEST_P(SphinxStillPartialsTest, TheHostSeesTheWordsThatHoldStill) {
  const StillCase& c = GetParam();
  SphinxScript script;
  script.steps = c.steps;
  script.finals = c.finals;
  play(script);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, c.pieces * kPiece, c.finish));
  Delivery end = deliveries.end();
  EXPECT_EQ(finalText(end), c.final);
  EXPECT_EQ(end.decoderCalls, c.endsAtCall);
  EXPECT_EQ(partialTexts(deliveries), c.partials);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SphinxStillPartialsTest,
    ::testing::Values(StillCase{"ShownWordsStayThroughABriefChange",
                                spokenSteps(10, "go forward ten") +
                                    speechSteps(3, "go four word ten") +
                                    speechSteps(10, "go forward ten meters") + silenceSteps(3),
                                {},
                                46,
                                false,
                                {"Go", "Go forward"},
                                "Go forward 10 meters",
                                44},
                      StillCase{"AChangeHeldLongEnoughReplacesShownWords",
                                spokenSteps(10, "go forward ten") +
                                    speechSteps(14, "go four word ten") + silenceSteps(3),
                                {},
                                47,
                                false,
                                {"Go", "Go forward", "Go four word"},
                                "Go four word 10",
                                45},
                      StillCase{"TheFinalWinsWhateverWasShown",
                                spokenSteps(10, "go forward ten") + silenceSteps(3),
                                {{1, "go backward"}},
                                33,
                                false,
                                {"Go", "Go forward"},
                                "Go backward",
                                31},
                      StillCase{"AFinishDeliversEveryWordHeardAtOnce",
                                spokenSteps(10, "go forward ten meters") + speechSteps(100, ""),
                                {},
                                35,
                                true,
                                {"Go", "Go forward"},
                                "Go forward 10 meters",
                                35},
                      StillCase{"AnEmptyHypothesisAfterTextTakesNothingBack",
                                spokenSteps(10, "go forward ten") + speechSteps(5, ""),
                                {},
                                35,
                                true,
                                {"Go", "Go forward"},
                                "Go forward 10",
                                35}),
    [](const auto& info) { return std::string(info.param.name); });

// Each task's partials start from nothing: the next task after a pause shows
// none of the words of the one before.
TEST_F(SphinxRulesTest, ARotationStartsItsPartialsAfresh) {
  SphinxScript script;
  script.steps = spokenSteps(10, "go forward ten") + silenceSteps(2) +
                 spokenSteps(10, "back again now") + silenceSteps(2);
  play(script);
  Deliveries first;
  Deliveries second;
  ASSERT_TRUE(decode(first, 32 * kPiece, /*finish=*/false));
  EXPECT_EQ(finalText(first.end()), "Go forward 10");
  ASSERT_TRUE(decode(second, 32 * kPiece, /*finish=*/false));
  EXPECT_EQ(finalText(second.end()), "Back again now");
  EXPECT_EQ(partialTexts(second), (std::vector<std::string>{"Back", "Back again"}));
}

// Finishing mid-speech delivers the words heard so far as the final result.
TEST_F(SphinxRulesTest, FinishInTheMiddleOfSpeechDeliversTheWordsHeard) {
  SphinxScript script;
  script.steps = silenceSteps(2) + speechSteps(100, "go forward");
  play(script);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, 10 * kPiece + 100, /*finish=*/true));
  EXPECT_EQ(finalText(deliveries.end()), "Go forward");
  // Every sample, the short rest too, reached the decoder.
  EXPECT_EQ(sphinx_->samples(), expectedRamp(10 * kPiece + 100));
}

// A finish that comes while the decoder is still behind a pause: the words
// after the pause are the speaker's last, so everything goes into the one
// final result instead of ending at the pause.
TEST_F(SphinxRulesTest, FinishWhileLaggingBehindAPauseKeepsTheWordsAfterIt) {
  Gate gate;
  SphinxScript script;
  script.steps = speechSteps(5, "one") + silenceSteps(3) + speechSteps(5, "two") + silenceSteps(3) +
                 speechSteps(5, "three");
  script.steps[0].action = [&] { gate.wait(); };
  play(script);
  Deliveries deliveries;
  auto request = recognizer_->makeRequest();
  auto task = begin(request, deliveries);
  feeder_.feed(*request, kPiece);
  ASSERT_TRUE(gate.waitReached());
  feeder_.feed(*request, 20 * kPiece);
  task->finish();
  gate.open();
  ASSERT_TRUE(deliveries.waitForEnd());
  EXPECT_EQ(finalText(deliveries.end()), "One two three");
  EXPECT_EQ(sphinx_->samples(), expectedRamp(21 * kPiece));
}

// The audio after the pause that ended a task is the next utterance's start:
// the next task decodes it first, then its own, and nothing is lost or
// decoded twice, even when the audio thread kept filling the old request.
TEST_F(SphinxRulesTest, AudioAfterAPauseIsCarriedIntoTheNextTask) {
  SphinxScript script;
  script.steps = speechSteps(4, "one") + silenceSteps(2) + speechSteps(6, "two") + silenceSteps(2);
  play(script);
  Deliveries first;
  Deliveries second;
  auto request = recognizer_->makeRequest();
  begin(request, first);
  feeder_.feed(*request, 9 * kPiece);  // past the pause and into "two"
  ASSERT_TRUE(first.waitForEnd());
  EXPECT_EQ(finalText(first.end()), "One");
  feeder_.feed(*request, 2 * kPiece + 7);  // the audio thread has not swapped yet

  ASSERT_TRUE(decode(second, 5 * kPiece, /*finish=*/false));
  EXPECT_EQ(finalText(second.end()), "Two");
  // The carry's whole pieces and rest were decoded in order.
  std::vector<int16_t> seen = sphinx_->samples();
  std::vector<int16_t> fed = expectedRamp(feeder_.fed());
  ASSERT_GE(seen.size(), 13 * kPiece);
  EXPECT_TRUE(std::equal(seen.begin(), seen.end(), fed.begin())) << "lost or reordered audio";
}

// Cancelling at any point of a task: no handler call after cancel() returns,
// and the engine goes on to the next task.
class SphinxCancelTest : public SphinxRulesTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SphinxCancelTest, NoCallAfterCancelAndTheEngineGoesOn) {
  const size_t at = GetParam();
  std::shared_ptr<RecognitionTask> task;
  std::mutex taskMu;
  std::promise<size_t> cancelled;
  SphinxScript script;
  script.steps = speechSteps(4, "one") + speechSteps(2, "one two") + silenceSteps(3) +
                 speechSteps(3, "three") + silenceSteps(2);
  auto cancel = [&] {
    std::lock_guard<std::mutex> lock(taskMu);
    if (!task) return;
    task->cancel();
    cancelled.set_value(sphinx_->processCalls());
    task = nullptr;
  };
  if (at == 0) {
    script.atLoad = cancel;
  } else {
    script.steps[at - 1].action = cancel;
  }
  // Hold the load until the task exists, so that a cancel at load finds it.
  Gate gate;
  auto atLoad = script.atLoad;
  script.atLoad = [&, atLoad] {
    gate.wait();
    if (atLoad) atLoad();
  };
  play(script);

  Deliveries deliveries;
  auto request = recognizer_->makeRequest();
  {
    std::lock_guard<std::mutex> lock(taskMu);
    task = begin(request, deliveries);
  }
  feeder_.feed(*request, 16 * kPiece);
  gate.open();
  auto future = cancelled.get_future();
  ASSERT_EQ(future.wait_for(kRulesTimeout), std::future_status::ready);
  const size_t cancelledAt = future.get();

  // The next task of a new recogniser on the same engine runs to its end.
  recognizer_ = makeSphinxRecognizer(model_, *engine_);
  Deliveries after;
  auto next = recognizer_->makeRequest();
  auto nextTask = begin(next, after);
  feeder_.feed(*next, 2 * kPiece);
  nextTask->finish();
  ASSERT_TRUE(after.waitForEnd());

  for (const Delivery& d : deliveries.all()) {
    EXPECT_LE(d.decoderCalls, cancelledAt) << "a call after cancel()";
  }
}

// 0: while the model loads, before the task began; then every decoder call
// from the first to the one after which the task's final result would come.
INSTANTIATE_TEST_SUITE_P(Rules, SphinxCancelTest, ::testing::Range<size_t>(0, 8));

// A decoder call that fails, or a failed utterance start or end, ends the task
// with an error; the recogniser stays available (the failure was about this
// audio, not about recognition as a whole).
struct FailureCase {
  const char* name;
  std::function<void(SphinxScript&)> arrange;
};

class SphinxFailureTest : public SphinxRulesTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SphinxFailureTest, EndsTheTaskWithAnError) {
  SphinxScript script;
  script.steps = speechSteps(4, "one") + silenceSteps(3);
  GetParam().arrange(script);
  play(script);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, 7 * kPiece, /*finish=*/true));
  EXPECT_TRUE(deliveries.end().error);
  EXPECT_TRUE(recognizer_->isAvailable());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SphinxFailureTest,
    ::testing::Values(FailureCase{"AtStart", [](SphinxScript& s) { s.failingStarts = {1}; }},
                      FailureCase{"MidUtterance", [](SphinxScript& s) { s.steps[2].fails = true; }},
                      FailureCase{"AtEnd", [](SphinxScript& s) { s.failingEnds = {1}; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A model that does not load ends the first task with an error as soon as the
// load fails, and the recogniser then says it is unavailable, which the
// capture reports as recognition unavailable rather than as silence.
TEST_F(SphinxRulesTest, ALoadThatFailsEndsTheTaskAndTheRecognizerIsUnavailable) {
  SphinxScript script;
  script.loadFails = true;
  play(script);
  EXPECT_TRUE(recognizer_->isAvailable());
  Deliveries deliveries;
  auto request = recognizer_->makeRequest();
  begin(request, deliveries);
  feeder_.feed(*request, 3 * kPiece);  // no finish: the error must not wait for one
  ASSERT_TRUE(deliveries.waitForEnd());
  EXPECT_TRUE(deliveries.end().error);
  EXPECT_FALSE(recognizer_->isAvailable());
  EXPECT_FALSE(sphinx_->loaded());
}

// A decoder minutes behind the microphone (a busy machine, a stalled host)
// delays the transcript and loses nothing: a stop decodes the whole backlog
// into the final result.
TEST_F(SphinxRulesTest, ADecoderMinutesBehindLosesNothing) {
  const size_t fourMinutes = static_cast<size_t>(4 * 60 * kDecoderRate);
  const size_t pieces = fourMinutes / kPiece;
  Gate gate;
  SphinxScript script;
  script.steps = speechSteps(pieces - 10, "a long dictation") + speechSteps(10, "its last words");
  script.steps[0].action = [&] { gate.wait(); };
  play(script);
  Deliveries deliveries;
  auto request = recognizer_->makeRequest();
  auto task = begin(request, deliveries);
  feeder_.feed(*request, kPiece);
  ASSERT_TRUE(gate.waitReached());
  feeder_.feed(*request, fourMinutes - kPiece);
  task->finish();
  gate.open();
  ASSERT_TRUE(deliveries.waitForEnd());
  Delivery end = deliveries.end();
  EXPECT_EQ(finalText(end), "A long dictation its last words");
  EXPECT_EQ(sphinx_->samples().size(), fourMinutes);
  EXPECT_TRUE(recognizer_->isAvailable());
}

// Past the backlog's bound the task ends with an error and the recogniser is
// unavailable, instead of skipping audio: whether the audio piled up while
// the decoder was inside one call, or in the backlog it had already taken.
struct OverrunCase {
  const char* name;
  double secondsAtFirstCall;   // fed while the decoder is inside its first call
  double secondsAtSecondCall;  // and inside its second
};

class SphinxOverrunTest : public SphinxRulesTest,
                          public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(SphinxOverrunTest, PastTheBoundTheTaskEndsWithAnError) {
  const OverrunCase& c = GetParam();
  std::shared_ptr<RecognitionRequest> request;
  SphinxScript script;
  script.steps = speechSteps(10, "words");
  script.steps[0].action = [&] {
    feeder_.feed(*request, static_cast<size_t>(c.secondsAtFirstCall * kDecoderRate));
  };
  script.steps[1].action = [&] {
    feeder_.feed(*request, static_cast<size_t>(c.secondsAtSecondCall * kDecoderRate));
  };
  play(script);
  Deliveries deliveries;
  request = recognizer_->makeRequest();
  begin(request, deliveries);
  feeder_.feed(*request, kPiece);
  ASSERT_TRUE(deliveries.waitForEnd());
  EXPECT_TRUE(deliveries.end().error);
  EXPECT_FALSE(recognizer_->isAvailable());
  // What was decoded before the error was never skipped into.
  std::vector<int16_t> seen = sphinx_->samples();
  std::vector<int16_t> fed = expectedRamp(seen.size());
  EXPECT_EQ(seen, fed);
}

INSTANTIATE_TEST_SUITE_P(Rules, SphinxOverrunTest,
                         ::testing::Values(OverrunCase{"InTheQueue", kMaxBacklogSeconds + 1, 0},
                                           OverrunCase{"InTheBacklog", 200, 101}),
                         [](const auto& info) { return std::string(info.param.name); });

// What the recogniser remembers of a microphone: the means it ended with,
// set before a later dictation on it decodes anything, saved only after an
// utterance with enough speech frames to trust.
struct ChannelCase {
  const char* name;
  std::optional<std::string> microphone;  // handed to the recogniser; none: never known
  bool remembered;                        // the store holds means for it beforehand
  size_t speechPieces;                    // of the one utterance (3 decoder frames each)
  bool setBeforeDecoding;
  bool saved;
};

class SphinxChannelTest : public SphinxRulesTest,
                          public ::testing::WithParamInterface<ChannelCase> {};

constexpr CepstralMeans kRemembered{35, -2, 1, 4, 3, -3, -2, -1, -4, -1, -5, -2, 2};
const std::string kChannelMicrophone = "alsa_input.pci-0000_00_1f.3.analog-stereo";

TEST_P(SphinxChannelTest, MeansAreSetBeforeTheFirstUtteranceAndSavedAfterEnoughSpeech) {
  const ChannelCase& c = GetParam();
  test::TemporaryFolder folder;
  ChannelStore store(folder.path() + "/halvora-speech");
  const std::string model = acousticModelIdentity(model_.acousticModel);
  if (c.remembered) {
    ASSERT_TRUE(store.save(kChannelMicrophone, model, kRemembered));
  }
  SphinxScript script;
  script.steps = silenceSteps(3) + speechSteps(c.speechPieces, "go forward") + silenceSteps(3);
  play(script, store);
  if (c.microphone) recognizer_->setInputDeviceUid(*c.microphone);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, (c.speechPieces + 6) * kPiece, /*finish=*/false));
  EXPECT_EQ(finalText(deliveries.end()), "Go forward");

  const std::vector<MeansSet> sets = sphinx_->meansSet();
  if (c.setBeforeDecoding) {
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].means, kRemembered);
    EXPECT_EQ(sets[0].afterCalls, 0u) << "set after the decoder had heard audio";
  } else {
    EXPECT_TRUE(sets.empty());
  }
  EXPECT_GE(sphinx_->meansUpdates(), 1) << "the utterance's end brings the means up to date";
  std::optional<CepstralMeans> after = store.load(kChannelMicrophone, model);
  if (c.saved) {
    EXPECT_EQ(after, script.heardMeans);
  } else {
    EXPECT_EQ(after, c.remembered ? std::optional<CepstralMeans>(kRemembered) : std::nullopt);
  }
}

// 50 pieces are 150 decoder frames, 49 are 147.
INSTANTIATE_TEST_SUITE_P(Rules, SphinxChannelTest,
                         ::testing::Values(ChannelCase{"RememberedMeansAreSetFirst",
                                                       kChannelMicrophone, true, 60, true, true},
                                           ChannelCase{"NothingRememberedSavesAfterEnoughSpeech",
                                                       kChannelMicrophone, false, 50, false, true},
                                           ChannelCase{"AShortUtteranceSavesNothing",
                                                       kChannelMicrophone, false, 49, false, false},
                                           ChannelCase{"AnotherMicrophoneTakesNothing",
                                                       std::string("another"), true, 60, false,
                                                       false},
                                           ChannelCase{"AnUnknownMicrophoneTakesAndSavesNothing",
                                                       std::nullopt, true, 60, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A capture that ends with no speech, or only a false start, saves nothing.
TEST_F(SphinxRulesTest, ASilentCaptureSavesNothing) {
  test::TemporaryFolder folder;
  ChannelStore store(folder.path());
  SphinxScript script;
  script.steps = silenceSteps(200);
  play(script, store);
  recognizer_->setInputDeviceUid(kChannelMicrophone);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, 200 * kPiece, /*finish=*/true));
  EXPECT_TRUE(deliveries.end().error);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

// The means move during the first utterance, not only at its end.
TEST_F(SphinxRulesTest, MeansAreBroughtUpToDateDuringALongUtterance) {
  SphinxScript script;
  script.steps = silenceSteps(2) + speechSteps(4 * kMeansUpdateCalls, "on and on");
  play(script);
  Deliveries deliveries;
  ASSERT_TRUE(decode(deliveries, (4 * kMeansUpdateCalls + 2) * kPiece, /*finish=*/true));
  // Four during the utterance (every kMeansUpdateCalls calls in speech),
  // one at its end.
  EXPECT_EQ(sphinx_->meansUpdates(), 5);
}

// Once an utterance with enough speech to remember has ended, the means are
// the decoder's own to move: updating them in every utterance made later
// utterances worse. A shorter first utterance leaves the cadence running.
TEST_F(SphinxRulesTest, MeansAreUpdatedOnlyUntilAnUtteranceIsTrusted) {
  struct Case {
    const char* name;
    size_t firstPieces;  // 3 decoder frames each: 50 are enough to trust
    int updates;
  };
  const Case cases[] = {
      // At the first one's end; none in the second.
      {"AfterATrustedUtteranceNone", 50, 1},
      // At the first one's end, at calls 64 and 128 in speech (the count
      // goes on across utterances), and at the second one's end.
      {"AfterAShortOneTheyGoOn", 49, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SphinxScript script;
    script.steps = silenceSteps(2) + speechSteps(c.firstPieces, "go forward") + silenceSteps(3) +
                   speechSteps(2 * kMeansUpdateCalls, "on and on") + silenceSteps(3);
    play(script);
    // Each utterance is a task of its own, as the capture rotates them.
    Deliveries first;
    ASSERT_TRUE(decode(first, (c.firstPieces + 5) * kPiece, /*finish=*/false));
    Deliveries second;
    ASSERT_TRUE(decode(second, (2 * kMeansUpdateCalls + 3) * kPiece, /*finish=*/true));
    EXPECT_EQ(finalText(second.end()), "On and on");
    EXPECT_EQ(sphinx_->meansUpdates(), c.updates);
    TearDown();
  }
}

}  // namespace
}  // namespace halvora
