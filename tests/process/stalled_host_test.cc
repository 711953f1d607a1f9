// A host that stops reading standard output for a minute in the middle of a
// dictation: the output fills, the process waits on it while the user goes
// on speaking, and once the host reads again every word is there, the same
// words the same recordings make when the host keeps reading.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/host_session.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"
#include "tests/support/word_errors.h"
#include "text/transcript_format.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HostSession;
using test::isFinal;
using test::isLast;
using test::isLevel;
using test::isListening;
using test::kEnd;
using test::kStart;
using test::kStop;
using test::SoundServer;

// Model load, slow in sanitizer builds on a loaded machine; and the longest
// wait for any line while the process listens (it writes levels throughout).
constexpr std::chrono::milliseconds kStalledEventBound = 120s;
// While the host does not read, the capture cannot write the final that
// begins the next utterance, so the decoder catches up what was said during
// the stall only once the host reads again: at the pace the machine gives
// it, which the process does not promise. The catch-up is bounded line by
// line (above); this cap only keeps a decoder that never finishes from
// hanging the test.
constexpr std::chrono::milliseconds kCatchUpCap = 10min;
constexpr std::chrono::milliseconds kStalledPlayBound = 90s;
constexpr std::chrono::seconds kStall = 60s;
// Enough for the decoder's endpoint after each clip.
constexpr size_t kPauseFrames = 75;  // 1.5 s
// The same samples do not always make the same words: where the capture
// begins against the decoder's frames, and a decoder that catches up in whole
// pieces, change a word now and then ("at" and "and"), about one in ten in a
// sanitizer build. A lost sentence shows in the count of finals; lost speech
// beyond that (the 19 s a stalled host once cost) in the words.
constexpr size_t kWordsPerSlack = 6;
// The stalled run speaks the recording this many times over, so that speech
// goes on throughout the stall, long after the output has filled.
constexpr int kStalledRepeats = 3;

// A short sentence, a long one without a pause, and "go forward ten meters".
test::Recording recording() {
  std::string error;
  std::vector<test::Clip> clips = test::loadClips(error);
  EXPECT_TRUE(error.empty()) << error;
  std::vector<test::Clip> chosen;
  for (const char* name : {"goforward", "librivox-0880", "librivox-0870"}) {
    for (const test::Clip& clip : clips) {
      if (clip.name == name) chosen.push_back(clip);
    }
  }
  EXPECT_EQ(chosen.size(), 3u);
  return test::joinClips(chosen, kPauseFrames);
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

// The non-empty finals of one dictation of `repeats` times the recording,
// in order. The host reads everything as it comes, except for `stall` after
// "listening", during which it reads nothing at all; it stops once the
// recording has been played and `expected` finals have come: a stop while
// the decoder is behind would join the utterances it has yet to close into
// the stop's one final.
std::vector<std::string> dictate(const std::vector<int16_t>& samples, int repeats,
                                 std::optional<std::chrono::seconds> stall, size_t expected) {
  SoundServer& server = SoundServer::shared();
  ChildProcess::Options options;
  // The smallest pipe the kernel gives, full when the process starts.
  if (stall) options.output = ChildProcess::Options::Output::fullNonBlockingPipe;
  std::unique_ptr<HostSession> session = HostSession::start(HALVORA_SPEECH_PATH, options);
  if (!session) return {};
  EXPECT_TRUE(session->send(kStart));
  if (!session->until(isListening, kStalledEventBound)) return {};

  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < repeats; ++i) server.play(samples);
  std::vector<std::string> heard;
  if (stall) {
    std::this_thread::sleep_for(*stall);
    // The host's output really filled: the process has been waiting on it.
    const int unread = session->child().unreadOutputBytes();
    const int capacity = session->child().outputCapacity();
    EXPECT_GT(capacity, 0);
    EXPECT_GE(unread, capacity - 512) << "the output did not fill during the stall";
  }
  const auto cap = std::chrono::steady_clock::now() + kCatchUpCap;
  while (heard.size() < expected) {
    std::optional<Json> event = session->next(kStalledEventBound);
    if (!event || isLast(*event)) break;
    if (isFinal(*event) && !event->value("text", "").empty()) heard.push_back((*event)["text"]);
    if (std::chrono::steady_clock::now() > cap) {
      ADD_FAILURE() << "the decoder had not caught up after " << kCatchUpCap.count() << " ms";
      break;
    }
  }
  EXPECT_TRUE(server.waitUntilPlayed(kStalledPlayBound));
  // A second of silence after the last clip, then the stop.
  std::this_thread::sleep_until(began + std::chrono::seconds(1) +
                                std::chrono::milliseconds(samples.size() * repeats / 16));
  EXPECT_TRUE(session->send(kStop));
  const size_t beforeStop = session->events().size();
  session->rest(kStalledEventBound);

  std::vector<Json> events;
  for (const Json& event : session->events()) {
    if (!test::isFiller(event)) events.push_back(event);
  }
  test::expectOneLastLine(events, session->transcript());
  EXPECT_TRUE(!events.empty() && events.back() == kEnd) << session->transcript();
  for (size_t i = beforeStop; i < session->events().size(); ++i) {
    const Json& event = session->events()[i];
    if (isFinal(event) && !event.value("text", "").empty()) heard.push_back(event["text"]);
  }
  return heard;
}

// Audio played after an earlier process stopped listening waits in the
// microphone's FIFO (up to two seconds of it) and would begin the next
// capture; a capture that listens until the microphone carries silence takes
// it out of the way.
void quietMicrophone() {
  std::unique_ptr<HostSession> drain = HostSession::start(HALVORA_SPEECH_PATH);
  ASSERT_TRUE(drain);
  ASSERT_TRUE(drain->send(kStart));
  for (int silent = 0; silent < 5;) {
    std::optional<Json> event = drain->next(kStalledEventBound);
    ASSERT_TRUE(event && !isLast(*event)) << drain->transcript();
    if (isLevel(*event)) silent = event->value("level", -1.0) == 0.0 ? silent + 1 : 0;
  }
  ASSERT_TRUE(drain->send({{"type", "cancel"}}));
  drain->rest(kStalledEventBound);
}

class StalledHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
    ASSERT_TRUE(SoundServer::shared().waitUntilPlayed(kStalledPlayBound));
    ASSERT_NO_FATAL_FAILURE(quietMicrophone());
  }
  void TearDown() override { SoundServer::shared().waitUntilPlayed(kStalledPlayBound); }
};

TEST_F(StalledHostTest, EveryWordArrivesAfterAMinuteWithoutReading) {
  const test::Recording speech = recording();
  ASSERT_FALSE(HasFailure());

  const std::vector<std::string> reference =
      dictate(speech.samples, 1, std::nullopt, speech.clipNames.size());
  ASSERT_EQ(reference.size(), speech.clipNames.size()) << "one final per clip";
  EXPECT_EQ(reference.front(), "Go forward 10 meters");

  std::vector<std::string> expected;
  for (int i = 0; i < kStalledRepeats; ++i) {
    expected.insert(expected.end(), reference.begin(), reference.end());
  }
  const std::vector<std::string> stalled =
      dictate(speech.samples, kStalledRepeats, kStall, expected.size());
  EXPECT_EQ(stalled.size(), expected.size()) << "a sentence lost or split";
  // Spoken words, so that a number counts as the words said ("25" as two).
  const std::vector<std::string> expectedWords = spokenWords(joined(expected));
  EXPECT_LE(test::wordsWrong(expectedWords, joined(stalled)), expectedWords.size() / kWordsPerSlack)
      << "stalled:   " << joined(stalled) << "\nunstalled: " << joined(expected);
}

}  // namespace
}  // namespace halvora
