// The PocketSphinx recogniser with the installed model on real recordings
// from pocketsphinx-testdata, fed through the interfaces the way the capture
// feeds them: tap-sized float buffers from a thread of their own.

#include <gtest/gtest.h>
#include <soxr.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/sphinx_speech.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/recordings.h"
#include "text/transcript_format.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::join;
using test::silence;

constexpr auto kTimeout = 120s;  // model loading and decoding under a sanitizer

// The words a text says, as one lower-case string, for looking for words
// whatever their formatting.
std::string spoken(const std::string& text) {
  std::string words;
  for (const std::string& word : spokenWords(text)) words += (words.empty() ? "" : " ") + word;
  return words;
}

// The shared recordings as the audio thread hands them over: floats.
std::vector<float> goForward() { return test::asFloat(test::goForward()); }
std::vector<float> illDisposed() { return test::asFloat(test::illDisposed()); }

// A short beep: the voice detector takes it for speech, the decoder finds no
// words in it.
std::vector<float> beep() {
  std::vector<float> out(static_cast<size_t>(0.1 * 16000));
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = 0.1f * static_cast<float>(std::sin(2 * std::numbers::pi * 1000 * i / 16000));
  }
  return out;
}

std::vector<float> resample(const std::vector<float>& in, double to) {
  std::vector<float> out(static_cast<size_t>(in.size() * to / 16000) + 16);
  size_t done = 0;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_error_t error = soxr_oneshot(16000, to, 1, in.data(), in.size(), nullptr, out.data(),
                                    out.size(), &done, nullptr, &quality, nullptr);
  EXPECT_EQ(error, nullptr);
  out.resize(done);
  return out;
}

struct Format {
  double rate = 16000;
  uint32_t channels = 1;
  uint32_t frames = 1024;
  // Rounded to 16 bits, as the sound server hands the engine's stream over.
  bool s16 = false;
};

// Appends 16 kHz mono audio as an audio thread would: converted to the
// format, in buffers of `frames`, from a thread of its own.
void feed(RecognitionRequest& request, const std::vector<float>& audio16k, Format format = {}) {
  std::vector<float> audio = format.rate == 16000 ? audio16k : resample(audio16k, format.rate);
  if (format.s16) {
    for (float& sample : audio) {
      sample = std::clamp(std::nearbyint(sample * 32768.0f), -32768.0f, 32767.0f) / 32768.0f;
    }
  }
  std::thread audioThread([&] {
    std::vector<const float*> channels(format.channels);
    for (size_t at = 0; at < audio.size(); at += format.frames) {
      for (auto& c : channels) c = audio.data() + at;  // every channel the same
      AudioBuffer buffer;
      buffer.frameLength =
          static_cast<uint32_t>(std::min<size_t>(format.frames, audio.size() - at));
      buffer.channelCount = format.channels;
      buffer.sampleRate = format.rate;
      buffer.floatChannelData = channels.data();
      request.append(buffer);
    }
  });
  audioThread.join();
}

struct Call {
  std::optional<RecognitionResult> result;
  bool error = false;
  bool ends() const { return error || (result && result->isFinal); }
};

// Records handler calls. Held by the handler, so late calls never reach a
// destroyed recorder.
class Calls : public std::enable_shared_from_this<Calls> {
 public:
  static std::shared_ptr<Calls> make() { return std::make_shared<Calls>(); }

  ResultHandler handler(std::function<void()> onCall = nullptr) {
    return
        [self = shared_from_this(), onCall](std::optional<RecognitionResult> result, bool error) {
          {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->calls_.push_back(Call{std::move(result), error});
          }
          self->cv_.notify_all();
          if (onCall) onCall();
        };
  }

  // Waits for a call that ends the task (a final result or an error).
  bool waitForEnd() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kTimeout, [this] {
      for (const Call& c : calls_) {
        if (c.ends()) return true;
      }
      return false;
    });
  }

  bool waitForCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kTimeout, [&] { return calls_.size() >= n; });
  }

  std::vector<Call> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Partial results, each non-empty and different from the one before, then
// exactly one final result. Returns the final text.
std::string expectPartialsThenFinal(const std::vector<Call>& calls) {
  EXPECT_GE(calls.size(), 2u) << "expected partial results before the final one";
  if (calls.empty()) return "";
  std::string previous;
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    const Call& c = calls[i];
    EXPECT_FALSE(c.error);
    if (!c.result) {
      ADD_FAILURE() << "call " << i << " has no result";
      continue;
    }
    EXPECT_FALSE(c.result->isFinal) << "call " << i;
    EXPECT_FALSE(c.result->text.empty()) << "call " << i;
    EXPECT_NE(c.result->text, previous) << "call " << i;
    previous = c.result->text;
  }
  const Call& last = calls.back();
  EXPECT_FALSE(last.error);
  if (!last.result) {
    ADD_FAILURE() << "the last call has no result";
    return "";
  }
  EXPECT_TRUE(last.result->isFinal);
  return last.result->text;
}

void expectOnlyAnError(const std::vector<Call>& calls) {
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].error);
  EXPECT_FALSE(calls[0].result.has_value());
}

// The worker recognises one task at a time in the order they began: once a
// task begun now has ended, every earlier task of the model is over and no
// call of theirs can follow.
void waitForEarlierTasks(SpeechRecognizer& recognizer) {
  auto calls = Calls::make();
  auto request = recognizer.makeRequest();
  request->endAudio();
  auto task = recognizer.recognitionTask(request, calls->handler());
  ASSERT_TRUE(calls->waitForEnd());
}

// Threads of this process now.
size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A model root of its own holding Debian's English model under another name,
// so that a test gets a decoder of its own.
class EnglishModelRoot {
 public:
  explicit EnglishModelRoot(const std::string& name) {
    char pattern[] = "/tmp/halvora-models-XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = pattern;
    const fs::path debian = "/usr/share/pocketsphinx/model/en-us";
    fs::create_directories(root_ / name);
    fs::create_directory_symlink(debian / "en-us", root_ / name / name);
    fs::create_symlink(debian / "en-us.lm.bin", root_ / name / (name + ".lm.bin"));
    fs::create_symlink(debian / "cmudict-en-us.dict", root_ / name / ("cmudict-" + name + ".dict"));
  }
  ~EnglishModelRoot() { fs::remove_all(root_); }

  const fs::path& path() const { return root_; }

 private:
  fs::path root_;
};

class SphinxRecognitionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = makeSphinxSpeechService();
    recognizer_ = service_->makeRecognizer("en_US");
    ASSERT_NE(recognizer_, nullptr);
  }

  std::unique_ptr<SpeechService> service_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
};

TEST_F(SphinxRecognitionTest, EnglishIsSupportedAvailableAndOnDevice) {
  for (const char* id : {"en_US", "en-US", "en", "en_US_POSIX", "EN-us", "en_GB"}) {
    auto recognizer = service_->makeRecognizer(id);
    ASSERT_NE(recognizer, nullptr) << id;
    EXPECT_TRUE(recognizer->isAvailable()) << id;
    EXPECT_TRUE(recognizer->supportsOnDeviceRecognition()) << id;
  }
  for (const char* id : {"xx_YY", "../en-us", "en_US/../../etc", "..", "", "en us"}) {
    EXPECT_EQ(service_->makeRecognizer(id), nullptr) << id;
  }
}

TEST_F(SphinxRecognitionTest, AuthorizationIsGrantedAsynchronously) {
  EXPECT_EQ(service_->authorizationStatus(), kAuthorizationAuthorized);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> status;
  std::thread::id caller = std::this_thread::get_id(), completer;
  service_->requestAuthorization([&](int s) {
    std::lock_guard<std::mutex> lock(mu);
    status = s;
    completer = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, kTimeout, [&] { return status.has_value(); }));
  EXPECT_EQ(*status, kAuthorizationAuthorized);
  EXPECT_NE(completer, caller);
}

class SphinxFormatTest : public SphinxRecognitionTest,
                         public ::testing::WithParamInterface<Format> {};

// The speaker's pause ends the task with its final result; nothing that
// reaches its request later is reported by it.
TEST_P(SphinxFormatTest, SpeechThenPauseGivesPartialsThenOneFinal) {
  auto calls = Calls::make();
  auto request = recognizer_->makeRequest();
  request->setShouldReportPartialResults(true);
  auto task = recognizer_->recognitionTask(request, calls->handler());
  feed(*request, join({silence<float>(0.5s), goForward(), silence<float>(2s)}), GetParam());
  ASSERT_TRUE(calls->waitForEnd());

  // The whole sentence, not a part cut off early or late.
  std::string text = expectPartialsThenFinal(calls->all());
  EXPECT_NE(spoken(text).find("go forward"), std::string::npos) << text;
  EXPECT_NE(text.find("meters"), std::string::npos) << text;
  RecordProperty("final", text);

  size_t count = calls->all().size();
  feed(*request, join({goForward(), silence<float>(2s)}), GetParam());
  task->finish();
  waitForEarlierTasks(*recognizer_);
  EXPECT_EQ(calls->all().size(), count);
}

// Someone who resumes speaking right after a pause: the pause ends the first
// task, and what followed it opens the next task's utterance, whether it still
// waited behind a busy decoder or reached the old request before the capture
// swapped in the new one. Everything is appended before the decoder starts,
// as when the model is still loading.
TEST_P(SphinxFormatTest, AudioAfterAPauseOpensTheNextTask) {
  std::vector<float> resumed = goForward();
  const std::vector<float> resumedEnd(resumed.begin() + static_cast<long>(resumed.size() / 2),
                                      resumed.end());
  resumed.resize(resumed.size() / 2);

  std::mutex mu;
  std::condition_variable cv;
  auto firstRequest = recognizer_->makeRequest();
  std::shared_ptr<RecognitionRequest> secondRequest;
  std::shared_ptr<RecognitionTask> secondTask;
  auto first = Calls::make();
  auto second = Calls::make();
  feed(*firstRequest, join({silence<float>(0.3s), goForward(), silence<float>(0.7s), resumed}),
       GetParam());
  auto firstTask = recognizer_->recognitionTask(firstRequest, first->handler([&] {
    if (!first->all().back().ends()) return;
    // The capture's rotation: the audio thread goes on appending to the old
    // request until the new one is swapped in, then the new task begins.
    feed(*firstRequest, resumedEnd, GetParam());
    std::lock_guard<std::mutex> lock(mu);
    secondRequest = recognizer_->makeRequest();
    secondTask = recognizer_->recognitionTask(secondRequest, second->handler());
    cv.notify_all();
  }));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kTimeout, [&] { return secondTask != nullptr; }));
  }
  feed(*secondRequest, silence<float>(2s), GetParam());
  secondTask->finish();
  ASSERT_TRUE(second->waitForEnd());

  EXPECT_EQ(expectPartialsThenFinal(first->all()), "Go forward 10 meters");
  EXPECT_EQ(expectPartialsThenFinal(second->all()), "Go forward 10 meters");
}

INSTANTIATE_TEST_SUITE_P(Formats, SphinxFormatTest,
                         // 320 frames: the 20 ms buffers of a pipe source, smaller
                         // than a decoder call.
                         ::testing::Values(Format{16000, 1, 1024}, Format{16000, 1, 320},
                                           Format{48000, 2, 1024}, Format{44100, 1, 441},
                                           Format{48000, 1, 2048},
                                           // What the engine's 16-bit stream carries from
                                           // a microphone of another rate.
                                           Format{44100, 1, 441, true},
                                           Format{48000, 1, 1024, true},
                                           Format{96000, 1, 1024, true}),
                         [](const ::testing::TestParamInfo<Format>& info) {
                           return std::to_string(static_cast<int>(info.param.rate)) + "Hz_" +
                                  std::to_string(info.param.channels) + "ch_" +
                                  std::to_string(info.param.frames) +
                                  (info.param.s16 ? "_s16" : "");
                         });

// The capture's rotation: the first final result ends its task, and the next
// sentence goes to a new request and task begun on that result.
TEST_F(SphinxRecognitionTest, EachUtteranceOfARotationHasItsOwnFinal) {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<RecognitionRequest> firstRequest = recognizer_->makeRequest();
  std::shared_ptr<RecognitionRequest> secondRequest;
  std::shared_ptr<RecognitionTask> secondTask;
  auto second = Calls::make();
  auto first = Calls::make();
  auto firstTask = recognizer_->recognitionTask(firstRequest, first->handler([&] {
    std::lock_guard<std::mutex> lock(mu);
    if (secondTask) return;
    secondRequest = recognizer_->makeRequest();
    secondTask = recognizer_->recognitionTask(secondRequest, second->handler());
    cv.notify_all();
  }));

  feed(*firstRequest, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kTimeout, [&] { return secondTask != nullptr; }));
  }
  feed(*secondRequest, join({illDisposed(), silence<float>(2s)}));
  ASSERT_TRUE(second->waitForEnd());

  std::string one = expectPartialsThenFinal(first->all());
  std::string two = expectPartialsThenFinal(second->all());
  EXPECT_NE(one.find("forward"), std::string::npos) << one;
  EXPECT_EQ(one.find("man"), std::string::npos) << one;
  EXPECT_NE(two.find("young man"), std::string::npos) << two;
  EXPECT_EQ(two.find("forward"), std::string::npos) << two;
}

// Stopping mid-sentence: the words heard so far, not an error.
TEST_F(SphinxRecognitionTest, FinishMidSpeechDeliversTheWordsHeard) {
  auto calls = Calls::make();
  auto request = recognizer_->makeRequest();
  auto task = recognizer_->recognitionTask(request, calls->handler());
  std::vector<float> words = goForward();
  words.resize(static_cast<size_t>(1.4 * 16000));  // "go forward"
  feed(*request, join({silence<float>(0.3s), words}));
  request->endAudio();
  task->finish();
  ASSERT_TRUE(calls->waitForEnd());
  waitForEarlierTasks(*recognizer_);

  std::vector<Call> all = calls->all();
  ASSERT_FALSE(all.empty());
  ASSERT_TRUE(all.back().result.has_value());
  EXPECT_TRUE(all.back().result->isFinal);
  EXPECT_FALSE(all.back().error);
  const std::string& text = all.back().result->text;
  EXPECT_NE(text.find("forward"), std::string::npos) << text;
  EXPECT_EQ(text.find("meters"), std::string::npos) << text;
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_FALSE(all[i].ends());
}

// A stop that arrives while the decoder still lags behind the audio must not
// lose the words after a pause the decoder has yet to reach: everything goes
// into the one final result.
TEST_F(SphinxRecognitionTest, FinishBeforeThePauseIsDecodedKeepsTheWordsAfterIt) {
  auto calls = Calls::make();
  auto request = recognizer_->makeRequest();
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(1.5s), illDisposed(),
                       silence<float>(0.3s)}));
  request->endAudio();
  auto task = recognizer_->recognitionTask(request, calls->handler());
  task->finish();
  ASSERT_TRUE(calls->waitForEnd());
  waitForEarlierTasks(*recognizer_);

  const std::string text = expectPartialsThenFinal(calls->all());
  EXPECT_NE(spoken(text).find("go forward"), std::string::npos) << text;
  EXPECT_NE(text.find("young man"), std::string::npos) << text;
}

// However the audio ends, a task that never heard a word ends with an error,
// as the platform recogniser's does; the capture reports "no-speech".
TEST_F(SphinxRecognitionTest, TaskThatHeardNoSpeechEndsWithAnError) {
  struct Case {
    const char* name;
    double seconds;
    std::function<void(std::shared_ptr<RecognitionRequest>&, RecognitionTask&)> end;
  };
  const Case cases[] = {
      {"finish", 2, [](auto&, RecognitionTask& t) { t.finish(); }},
      {"endAudio", 2, [](auto& r, RecognitionTask&) { r->endAudio(); }},
      {"request released", 2, [](auto& r, RecognitionTask&) { r.reset(); }},
      {"finish with no audio", 0, [](auto&, RecognitionTask& t) { t.finish(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto calls = Calls::make();
    auto request = recognizer_->makeRequest();
    auto task = recognizer_->recognitionTask(request, calls->handler());
    if (c.seconds > 0) feed(*request, silence<float>(std::chrono::duration<double>(c.seconds)));
    c.end(request, *task);
    ASSERT_TRUE(calls->waitForEnd());
    waitForEarlierTasks(*recognizer_);
    expectOnlyAnError(calls->all());
  }
}

// This recogniser closes an utterance at every pause, so someone who spoke,
// paused and then stopped finishes a task that heard only silence: the
// dictation worked, and that task ends with an empty final result. Only a
// recogniser that never heard a word (each start makes a new one) ends it with
// the error.
TEST_F(SphinxRecognitionTest, FinishInSilenceAfterWordsGivesAnEmptyFinal) {
  auto spoken = Calls::make();
  auto request = recognizer_->makeRequest();
  auto task = recognizer_->recognitionTask(request, spoken->handler());
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  ASSERT_TRUE(spoken->waitForEnd());
  EXPECT_NE(expectPartialsThenFinal(spoken->all()).find("forward"), std::string::npos);

  auto silent = Calls::make();
  auto nextRequest = recognizer_->makeRequest();
  auto nextTask = recognizer_->recognitionTask(nextRequest, silent->handler());
  feed(*nextRequest, silence<float>(1s));
  nextTask->finish();
  ASSERT_TRUE(silent->waitForEnd());
  waitForEarlierTasks(*recognizer_);
  std::vector<Call> all = silent->all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_FALSE(all[0].error);
  ASSERT_TRUE(all[0].result.has_value());
  EXPECT_TRUE(all[0].result->isFinal);
  EXPECT_EQ(all[0].result->text, "");

  auto fresh = service_->makeRecognizer("en_US");
  auto unheard = Calls::make();
  auto freshRequest = fresh->makeRequest();
  auto freshTask = fresh->recognitionTask(freshRequest, unheard->handler());
  feed(*freshRequest, silence<float>(1s));
  freshTask->finish();
  ASSERT_TRUE(unheard->waitForEnd());
  waitForEarlierTasks(*fresh);
  expectOnlyAnError(unheard->all());
}

// What followed a pause belongs to the next task of the same recogniser: a
// task of another recogniser (another start) never hears it, and a next task
// that is cancelled takes it away with it.
TEST_F(SphinxRecognitionTest, AudioAfterAPauseStaysWithItsRecognizerAndGoesWithACancelledTask) {
  // A task that ends at the first pause, a whole sentence still queued after
  // it.
  auto first = Calls::make();
  auto request = recognizer_->makeRequest();
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(0.7s), goForward(),
                       silence<float>(1s)}));
  auto task = recognizer_->recognitionTask(request, first->handler());
  ASSERT_TRUE(first->waitForEnd());
  EXPECT_EQ(expectPartialsThenFinal(first->all()), "Go forward 10 meters");

  auto runSilence = [](SpeechRecognizer& recognizer) {
    auto calls = Calls::make();
    auto request = recognizer.makeRequest();
    auto task = recognizer.recognitionTask(request, calls->handler());
    feed(*request, silence<float>(1s));
    task->finish();
    EXPECT_TRUE(calls->waitForEnd());
    return calls->all();
  };

  auto other = service_->makeRecognizer("en_US");
  expectOnlyAnError(runSilence(*other));

  auto cancelled = Calls::make();
  auto cancelledRequest = recognizer_->makeRequest();
  recognizer_->recognitionTask(cancelledRequest, cancelled->handler())->cancel();

  std::vector<Call> after = runSilence(*recognizer_);
  waitForEarlierTasks(*recognizer_);
  EXPECT_TRUE(cancelled->all().empty());
  ASSERT_EQ(after.size(), 1u);
  ASSERT_TRUE(after[0].result.has_value());
  EXPECT_EQ(after[0].result->text, "");
}

// No more audio can come: the task ends as if finished. Releasing the task
// and the recogniser changes nothing.
TEST_F(SphinxRecognitionTest, AudioThatEndsWithoutFinishStillGivesTheFinal) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "request, task and recognizer released" : "endAudio");
    auto recognizer = service_->makeRecognizer("en_US");
    auto calls = Calls::make();
    auto request = recognizer->makeRequest();
    auto task = recognizer->recognitionTask(request, calls->handler());
    std::vector<float> words = goForward();
    words.resize(static_cast<size_t>(1.4 * 16000));
    feed(*request, join({silence<float>(0.3s), words}));
    if (release) {
      request.reset();
      task.reset();
      recognizer.reset();
    } else {
      request->endAudio();
    }
    ASSERT_TRUE(calls->waitForEnd());
    std::vector<Call> all = calls->all();
    ASSERT_TRUE(all.back().result.has_value());
    EXPECT_TRUE(all.back().result->isFinal);
    EXPECT_NE(all.back().result->text.find("forward"), std::string::npos);
  }
}

TEST_F(SphinxRecognitionTest, NoHandlerCallAfterCancel) {
  auto calls = Calls::make();
  auto request = recognizer_->makeRequest();
  auto task = recognizer_->recognitionTask(request, calls->handler());
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  task->cancel();
  size_t atCancel = calls->all().size();
  waitForEarlierTasks(*recognizer_);
  EXPECT_EQ(calls->all().size(), atCancel);

  // Cancelled from its own handler, on the first partial result.
  auto selfCancelled = Calls::make();
  auto request2 = recognizer_->makeRequest();
  std::shared_ptr<RecognitionTask> task2;
  std::mutex mu;
  auto handler = selfCancelled->handler([&] {
    std::lock_guard<std::mutex> lock(mu);
    task2->cancel();
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    task2 = recognizer_->recognitionTask(request2, handler);
  }
  feed(*request2, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  ASSERT_TRUE(selfCancelled->waitForCount(1));
  waitForEarlierTasks(*recognizer_);
  ASSERT_EQ(selfCancelled->all().size(), 1u);
  EXPECT_FALSE(selfCancelled->all()[0].ends());
}

TEST_F(SphinxRecognitionTest, PartialResultsCanBeTurnedOff) {
  auto calls = Calls::make();
  auto request = recognizer_->makeRequest();
  request->setShouldReportPartialResults(false);
  auto task = recognizer_->recognitionTask(request, calls->handler());
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  ASSERT_TRUE(calls->waitForEnd());
  waitForEarlierTasks(*recognizer_);
  std::vector<Call> all = calls->all();
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(all[0].result.has_value());
  EXPECT_TRUE(all[0].result->isFinal);
  EXPECT_NE(all[0].result->text.find("forward"), std::string::npos);
}

TEST_F(SphinxRecognitionTest, ARequestFeedsOneTaskOnly) {
  auto first = Calls::make();
  auto second = Calls::make();
  auto request = recognizer_->makeRequest();
  auto task1 = recognizer_->recognitionTask(request, first->handler());
  auto task2 = recognizer_->recognitionTask(request, second->handler());
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  ASSERT_TRUE(first->waitForEnd());
  ASSERT_TRUE(second->waitForEnd());
  EXPECT_NE(expectPartialsThenFinal(first->all()).find("forward"), std::string::npos);
  expectOnlyAnError(second->all());
}

// Someone who never pauses still gets final results: the utterance is closed
// after a bounded length. The speech here has no pause at all, no silence
// follows and the task is never finished, so only that bound can end it.
TEST_F(SphinxRecognitionTest, SpeechWithoutAPauseIsClosedAfterABoundedLength) {
  std::vector<float> words = goForward();
  words = std::vector<float>(words.begin() + static_cast<long>(0.35 * 16000),
                             words.begin() + static_cast<long>(2.25 * 16000));
  std::vector<float> speech;
  while (speech.size() < 26 * 16000) speech.insert(speech.end(), words.begin(), words.end());

  auto calls = Calls::make();
  auto request = recognizer_->makeRequest();
  auto task = recognizer_->recognitionTask(request, calls->handler());
  feed(*request, speech);
  ASSERT_TRUE(calls->waitForEnd());
  std::string text = expectPartialsThenFinal(calls->all());
  size_t forwards = 0;
  for (size_t at = text.find("forward"); at != std::string::npos;
       at = text.find("forward", at + 1)) {
    ++forwards;
  }
  EXPECT_GE(forwards, 5u) << text;
  task->cancel();
}

// A model installed under another root: its language becomes supported,
// audio that arrives while the model is still loading is recognised, and
// availability follows the files.
TEST(SphinxModelRootTest, ModelInAnotherRootIsLoadedWithoutLosingEarlyAudio) {
  EnglishModelRoot root("xx-yy");
  auto service = makeSphinxSpeechService(root.path().string());
  EXPECT_EQ(service->makeRecognizer("en_US"), nullptr);
  auto recognizer = service->makeRecognizer("xx_YY");
  ASSERT_NE(recognizer, nullptr);

  // Straight away, as the capture does: the audio reaches the request before
  // the task begins, long before the model has loaded.
  auto calls = Calls::make();
  auto request = recognizer->makeRequest();
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  auto task = recognizer->recognitionTask(request, calls->handler());
  ASSERT_TRUE(calls->waitForEnd());
  EXPECT_NE(expectPartialsThenFinal(calls->all()).find("forward"), std::string::npos);

  EXPECT_TRUE(recognizer->isAvailable());
  const fs::path dictionary = root.path() / "xx-yy" / "cmudict-xx-yy.dict";
  fs::rename(dictionary, root.path() / "away.dict");
  EXPECT_FALSE(recognizer->isAvailable());
  fs::rename(root.path() / "away.dict", dictionary);
  EXPECT_TRUE(recognizer->isAvailable());
}

// A noise that sets off the voice detector but holds no words does not end
// the task: it keeps listening for the speech that follows. A recogniser that
// only ever heard such noise has heard no speech.
//
// On a decoder of its own: the decoder's cepstral mean adapts to what it hears
// (a fresh one that hears the beep first garbles the next sentence), so this
// one is warmed with speech first and its beeps reach no other test.
TEST(SphinxFalseStartTest, NoiseWithoutWordsDoesNotEndTheTask) {
  EnglishModelRoot root("zz-zz");
  auto service = makeSphinxSpeechService(root.path().string());
  auto recognizer = service->makeRecognizer("zz_ZZ");
  ASSERT_NE(recognizer, nullptr);
  auto run = [&](const std::vector<float>& audio, bool finish) {
    auto calls = Calls::make();
    auto request = recognizer->makeRequest();
    auto task = recognizer->recognitionTask(request, calls->handler());
    feed(*request, audio);
    if (finish) task->finish();
    EXPECT_TRUE(calls->waitForEnd());
    waitForEarlierTasks(*recognizer);
    return calls->all();
  };

  std::string warm = expectPartialsThenFinal(
      run(join({silence<float>(0.5s), goForward(), silence<float>(2s)}), false));
  ASSERT_NE(warm.find("forward"), std::string::npos) << warm;

  std::string text = expectPartialsThenFinal(run(
      join({silence<float>(0.5s), beep(), silence<float>(1.5s), goForward(), silence<float>(2s)}),
      false));
  EXPECT_NE(spoken(text).find("go forward"), std::string::npos) << text;

  recognizer = service->makeRecognizer("zz_ZZ");
  expectOnlyAnError(run(join({silence<float>(0.5s), beep(), silence<float>(1.5s)}), true));
}

// The probe makes a recogniser only to ask about it. That must load no model:
// loading takes half a second and about 94 MB, and a process that exits while
// the decoder loads tears the library down under the loader. Loading starts,
// in the background, with the first request.
TEST(SphinxModelLoadingTest, MakingAndAskingARecognizerLoadsNothing) {
  EnglishModelRoot root("ll-ll");
  auto service = makeSphinxSpeechService(root.path().string());
  const size_t before = threadCount();
  auto recognizer = service->makeRecognizer("ll_LL");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_TRUE(recognizer->isAvailable());
  EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  EXPECT_NE(service->makeRecognizer("ll"), nullptr);
  EXPECT_LE(threadCount(), before) << "something started working for the model";

  auto calls = Calls::make();
  auto request = recognizer->makeRequest();
  feed(*request, join({silence<float>(0.3s), goForward(), silence<float>(2s)}));
  auto task = recognizer->recognitionTask(request, calls->handler());
  ASSERT_TRUE(calls->waitForEnd());
  EXPECT_NE(expectPartialsThenFinal(calls->all()).find("forward"), std::string::npos);
}

// A model whose files are plainly broken (here a language model cut short,
// which PocketSphinx would read past its buffer) is not available, without a
// load, and becomes available again once whole. A load that fails is shown
// on the scripted decoder (sphinx_rules_test.cc): the damage that only a load
// finds makes this PocketSphinx end the process.
TEST(SphinxModelLoadingTest, APlainlyBrokenModelIsNotAvailable) {
  EnglishModelRoot root("bb-bb");
  const fs::path languageModel = root.path() / "bb-bb" / "bb-bb.lm.bin";
  const fs::path installed = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  fs::remove(languageModel);
  {
    std::ifstream whole(installed, std::ios::binary);
    std::string head(64 * 1024, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(languageModel, std::ios::binary) << head;
  }
  auto service = makeSphinxSpeechService(root.path().string());
  auto recognizer = service->makeRecognizer("bb_BB");
  ASSERT_NE(recognizer, nullptr);
  EXPECT_FALSE(recognizer->isAvailable());
  fs::remove(languageModel);
  fs::create_symlink(installed, languageModel);
  EXPECT_TRUE(recognizer->isAvailable());
}

}  // namespace
}  // namespace halvora
