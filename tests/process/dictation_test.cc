// Whole dictations through the real executable: real recordings of speech
// played into the private sound server's virtual microphone in real time,
// recognised by the installed model, read back as the host reads them.
//
// Assertions rest on the structure of the event stream and on what the
// decoder reliably makes of these recordings, never on timing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_file.h"
#include "tests/support/host_session.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/word_errors.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HostSession;
using test::SoundServer;
using Clock = std::chrono::steady_clock;

using test::dashwood;
using test::goForward;
using test::illDisposed;
using test::isFinal;
using test::isLast;
using test::isLevel;
using test::isType;
using test::isUtterance;
using test::join;
using test::kCancel;
using test::kEnd;
using test::kEventBound;
using test::kGoForwardText;
using test::kPlayBound;
using test::kStart;
using test::kStarting;
using test::kStop;
using test::kTranscribing;
using test::librivox;
using test::silence;
using test::withoutLevelsBeforeTheAnswer;

Json error(const std::string& code, const std::string& message) {
  return test::errorEvent(code, message);
}

// Where Debian installs the models.
constexpr const char* kSystemModelRoot = "/usr/share/pocketsphinx/model";

// The librivox clip (0 to 4: 0870 to 0930) whose first sentence a remembered
// channel mends most, decoded alone and after the other four.
constexpr size_t kChannelSentence = 3;

// One capture-mode process as the host drives it, with this file's bounds.
// Every event it writes is kept, in order, for the checks that span the
// whole run.
class Dictation {
 public:
  static std::unique_ptr<Dictation> begin(const Json& start, ChildProcess::Options options = {},
                                          const std::string& executable = HALVORA_SPEECH_PATH) {
    std::unique_ptr<HostSession> session = HostSession::start(executable, std::move(options));
    if (!session) return nullptr;
    std::unique_ptr<Dictation> dictation(new Dictation(std::move(session)));
    dictation->send(start);
    return dictation;
  }

  void send(const Json& command) {
    EXPECT_TRUE(session_->send(command)) << "cannot write " << command.dump();
  }

  // The next event, or none (with a failure) when none comes within the
  // bound or the output ends.
  std::optional<Json> next() { return session_->next(kEventBound); }

  // The next event that is not a "level" event.
  std::optional<Json> nextSkippingLevels() {
    for (;;) {
      std::optional<Json> event = next();
      if (!event || !isLevel(*event)) return event;
    }
  }

  // Reads on until an event satisfies the predicate; returns it.
  std::optional<Json> until(const HostSession::Predicate& wanted) {
    return session_->until(wanted, kEventBound);
  }

  // Reads until `count` further "level" events have come.
  bool levels(int count) {
    for (int seen = 0; seen < count; ++seen) {
      if (!until(isLevel)) return false;
    }
    return true;
  }

  // Every event from the next one on, up to the end of the output, after
  // which the process must have exited with status 0 and written nothing to
  // standard error.
  std::vector<Json> rest() { return session_->rest(kEventBound); }

  const std::vector<Json>& events() const { return session_->events(); }
  std::string transcript() const { return session_->transcript(); }

 private:
  explicit Dictation(std::unique_ptr<HostSession> session) : session_(std::move(session)) {}

  const std::unique_ptr<HostSession> session_;
};

bool isTaskId(const Json& value) {
  if (!value.is_string()) return false;
  const std::string id = value.get<std::string>();
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = id[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

struct Utterance {
  std::string id;
  std::vector<std::string> partials;  // after the opening empty one
  std::optional<std::string> final;
};

// The rules every run obeys, checked over all its events: the utterance
// events' sequence, opening, ids and closing; the levels' range; nothing
// after the last line. Returns the utterances in order.
std::vector<Utterance> checkRun(const std::vector<Json>& events) {
  std::vector<Utterance> utterances;
  std::set<std::string> closed;
  int64_t sequence = 0;
  bool transcribing = false;
  for (size_t i = 0; i < events.size(); ++i) {
    const Json& event = events[i];
    SCOPED_TRACE("event " + std::to_string(i) + ": " + event.dump());
    if (isLast(event)) {
      EXPECT_EQ(i + 1, events.size()) << "an event follows the last line";
    }
    if (event == kTranscribing) transcribing = true;
    if (isLevel(event)) {
      EXPECT_EQ(event.size(), 2u);
      if (!event.contains("level") || !event["level"].is_number()) {
        ADD_FAILURE() << "a level that is not a number";
        continue;
      }
      const double level = event["level"].get<double>();
      EXPECT_GE(level, 0.0);
      EXPECT_LE(level, 1.0);
      EXPECT_FALSE(transcribing) << "a level event after \"transcribing\"";
      continue;
    }
    if (!isUtterance(event)) continue;
    EXPECT_EQ(event.size(), 5u);
    EXPECT_TRUE(event.contains("utteranceId") && isTaskId(event["utteranceId"]));
    EXPECT_EQ(event.value("sequence", Json()), ++sequence);
    const std::string id = event.value("utteranceId", "");
    const std::string text = event.value("text", "?");
    const std::string phase = event.value("phase", "");
    EXPECT_TRUE(phase == "partial" || phase == "final") << phase;
    EXPECT_EQ(closed.count(id), 0u) << "an event for an utterance already closed";
    if (utterances.empty() || utterances.back().id != id) {
      // A new utterance opens with an empty partial, once the one before
      // it is closed.
      EXPECT_TRUE(utterances.empty() || utterances.back().final.has_value())
          << "a new utterance before the final of the one before";
      EXPECT_EQ(phase, "partial");
      EXPECT_EQ(text, "");
      utterances.push_back(Utterance{id, {}, std::nullopt});
      continue;
    }
    if (phase == "final") {
      utterances.back().final = text;
      closed.insert(id);
    } else {
      EXPECT_NE(text, "") << "a later partial with no text";
      utterances.back().partials.push_back(text);
    }
  }
  return utterances;
}

// Starts a dictation and reads its opening: "starting", the first
// utterance's empty partial, "listening" on the device.
std::unique_ptr<Dictation> listening(const Json& start = kStart, ChildProcess::Options options = {},
                                     const std::string& executable = HALVORA_SPEECH_PATH) {
  std::unique_ptr<Dictation> dictation = Dictation::begin(start, std::move(options), executable);
  if (!dictation) return nullptr;
  EXPECT_EQ(dictation->next(), kStarting);
  std::optional<Json> opening = dictation->next();
  EXPECT_TRUE(opening && isUtterance(*opening) && opening->value("sequence", 0) == 1 &&
              opening->value("phase", "") == "partial" && opening->value("text", "?").empty())
      << dictation->transcript();
  const Json listening = {{"type", "status"}, {"phase", "listening"}, {"onDevice", true}};
  EXPECT_EQ(dictation->next(), listening) << dictation->transcript();
  if (::testing::Test::HasFailure()) return nullptr;
  return dictation;
}

class DictationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error();
    ASSERT_TRUE(server().waitUntilPlayed(kPlayBound));
    ASSERT_NO_FATAL_FAILURE(quietMicrophone());
  }

  void TearDown() override { server().waitUntilPlayed(kPlayBound); }

  static SoundServer& server() { return SoundServer::shared(); }

  // Plays "go forward ten meters" and checks the utterance's final text.
  static void hearGoForward(Dictation& dictation) {
    server().play(goForward());
    std::optional<Json> final = dictation.until(isFinal);
    ASSERT_TRUE(final) << dictation.transcript();
    EXPECT_EQ((*final)["text"], kGoForwardText) << dictation.transcript();
  }

  // The pipe source reads its FIFO only while someone records, so audio
  // played after an earlier process stopped listening (up to the pipe's two
  // seconds) still waits there. A capture that listens until the microphone
  // has carried silence for a while takes it out of the way.
  static void quietMicrophone() {
    std::unique_ptr<Dictation> drain = listening();
    ASSERT_TRUE(drain);
    for (int silent = 0; silent < 5;) {
      std::optional<Json> event = drain->next();
      ASSERT_TRUE(event && !isLast(*event)) << drain->transcript();
      if (isLevel(*event)) silent = event->value("level", -1.0) == 0.0 ? silent + 1 : 0;
    }
    drain->send(kCancel);
    std::vector<Json> tail = drain->rest();
    EXPECT_TRUE(!tail.empty() && isLast(tail.back())) << drain->transcript();
  }
};

// Starts that end before anything is captured.
class StartFailureTest : public ::testing::Test {
 protected:
  // The devices to choose from are the private server's.
  void SetUp() override {
    ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
  }
};

TEST_F(DictationTest, RecognisesARecordingThenOpensTheNextUtterance) {
  const auto began = Clock::now();
  std::unique_ptr<Dictation> dictation = listening();
  ASSERT_TRUE(dictation);
  server().play(goForward());

  std::optional<Json> final = dictation->until(isFinal);
  ASSERT_TRUE(final) << dictation->transcript();
  EXPECT_EQ((*final)["text"], kGoForwardText) << dictation->transcript();
  // After the final, the next utterance opens at once.
  std::optional<Json> opening = dictation->nextSkippingLevels();
  ASSERT_TRUE(opening);
  EXPECT_TRUE(isUtterance(*opening) && (*opening)["phase"] == "partial" &&
              (*opening)["text"] == "" && (*opening)["utteranceId"] != (*final)["utteranceId"] &&
              (*opening)["sequence"] == (*final)["sequence"].get<int64_t>() + 1)
      << opening->dump();
  const auto heard = Clock::now();

  std::vector<Utterance> utterances = checkRun(dictation->events());
  ASSERT_EQ(utterances.size(), 2u) << dictation->transcript();
  EXPECT_FALSE(utterances[0].partials.empty()) << "no partial result before the final one";

  // Levels: measured while listening, some of them loud during the speech,
  // and no more of them than one per 50 ms of audio the microphone can have
  // carried: it is fed in real time (at most 200 ms ahead after a stall),
  // plus what waited in the FIFO (64 KiB, 2.05 s) when recording began.
  std::vector<double> levels;
  for (const Json& event : dictation->events()) {
    if (isLevel(event)) levels.push_back(event["level"].get<double>());
  }
  ASSERT_FALSE(levels.empty());
  EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 0.05);
  const auto audio = std::chrono::duration_cast<std::chrono::milliseconds>(heard - began) + 2300ms;
  EXPECT_LE(levels.size(), static_cast<size_t>(audio / 50ms) + 1);

  // How a stop after the pause ends is checked on its own below; here only
  // that the capture ends in order.
  dictation->send(kStop);
  std::vector<Json> tail = withoutLevelsBeforeTheAnswer(dictation->rest());
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.front(), kTranscribing);
  EXPECT_TRUE(isLast(tail.back())) << dictation->transcript();
  checkRun(dictation->events());
}

// An application folder that carries the process and its own copy of the
// model dictates wherever it is unpacked, the system's model out of sight
// (an empty folder mounted over it, in a mount namespace of the child's own).
TEST_F(DictationTest, AnApplicationFolderDictatesWithItsOwnModel) {
  namespace fs = std::filesystem;
  if (std::optional<std::string> why = test::DamagedFile::whyNoMount()) GTEST_SKIP() << *why;
  test::TemporaryFolder app("halvora-app");
  ASSERT_FALSE(app.path().empty()) << app.error();
  const fs::path executable = fs::path(app.path()) / "libexec/halvora/halvora-speech";
  const fs::path model = fs::path(app.path()) / "share/pocketsphinx/model/en-us";
  fs::create_directories(executable.parent_path());
  fs::create_directories(model.parent_path());
  fs::copy_file(HALVORA_SPEECH_PATH, executable);
  fs::copy(fs::path(kSystemModelRoot) / "en-us", model, fs::copy_options::recursive);
  const test::DamagedFile hidden = test::DamagedFile::emptyFolderOver(kSystemModelRoot);

  // Without its own copy the process finds no model at all here.
  std::unique_ptr<ChildProcess> probe = ChildProcess::start(
      test::DamagedFile::kLauncher, hidden.over(HALVORA_SPEECH_PATH, {"--probe", "en_US"}));
  ASSERT_TRUE(probe);
  Json report = Json::parse(probe->readToEnd(kEventBound).value_or(""), nullptr, false);
  test::expectCleanExit(*probe, kEventBound);
  EXPECT_EQ(report.value("supported", Json()), false) << report.dump();

  const Json start = {{"type", "start"}, {"language", "en_GB"}};
  std::unique_ptr<Dictation> dictation =
      listening(start, hidden.over(executable.string(), {}), test::DamagedFile::kLauncher);
  ASSERT_TRUE(dictation);
  ASSERT_NO_FATAL_FAILURE(hearGoForward(*dictation));
  dictation->send(kStop);
  std::vector<Json> tail = withoutLevelsBeforeTheAnswer(dictation->rest());
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.back(), kEnd) << dictation->transcript();
  checkRun(dictation->events());
}

// The pause after speech closed the first utterance and the next one has
// heard only silence when the host stops.
TEST_F(DictationTest, StopAfterThePauseThatClosedAnUtterance) {
  std::unique_ptr<Dictation> dictation = listening();
  ASSERT_TRUE(dictation);
  ASSERT_NO_FATAL_FAILURE(hearGoForward(*dictation));
  std::optional<Json> opening = dictation->until(isUtterance);
  ASSERT_TRUE(opening);
  // Plenty of silence has reached the new utterance.
  ASSERT_TRUE(dictation->levels(10));

  dictation->send(kStop);
  // The silent utterance heard no words. After the words of the first one,
  // that is an empty final rather than a failure.
  const Json emptyFinal = {{"type", "utterance"},
                           {"utteranceId", opening->value("utteranceId", "")},
                           {"sequence", opening->value("sequence", 0) + 1},
                           {"phase", "final"},
                           {"text", ""}};
  EXPECT_THAT(withoutLevelsBeforeTheAnswer(dictation->rest()),
              ::testing::ElementsAre(kTranscribing, emptyFinal, kEnd))
      << dictation->transcript();
  checkRun(dictation->events());
}

TEST_F(DictationTest, TwoRecordingsMakeTwoUtterances) {
  std::unique_ptr<Dictation> dictation = listening();
  ASSERT_TRUE(dictation);
  server().play(join({goForward(), silence(2s), illDisposed()}));

  std::optional<Json> first = dictation->until(isFinal);
  ASSERT_TRUE(first);
  std::optional<Json> second = dictation->until(isFinal);
  ASSERT_TRUE(second);
  ASSERT_TRUE(dictation->until(isUtterance));  // the third one opens
  dictation->send(kCancel);
  EXPECT_THAT(withoutLevelsBeforeTheAnswer(dictation->rest()), ::testing::ElementsAre(kEnd));

  std::vector<Utterance> utterances = checkRun(dictation->events());
  ASSERT_EQ(utterances.size(), 3u) << dictation->transcript();
  EXPECT_EQ(utterances[0].final, kGoForwardText);
  EXPECT_THAT(utterances[1].final.value_or(""), ::testing::HasSubstr("young man"));
  EXPECT_NE(utterances[0].id, utterances[1].id);
  EXPECT_NE(utterances[1].id, utterances[2].id);
  EXPECT_NE(utterances[0].id, utterances[2].id);
}

TEST_F(DictationTest, StopDuringSpeechDeliversTheWordsHeard) {
  std::unique_ptr<Dictation> dictation = listening();
  ASSERT_TRUE(dictation);
  // A first utterance to its end first: the model is loaded and the decoder
  // has caught up with the microphone, so the stop below surely comes while
  // the long sentence is still being spoken, also in slow builds.
  server().play(goForward());
  ASSERT_TRUE(dictation->until(isFinal));
  ASSERT_TRUE(dictation->until(isUtterance));
  server().play(join({silence(500ms), dashwood()}));
  std::optional<Json> partial = dictation->until([](const Json& e) {
    return isUtterance(e) && e.value("phase", "") == "partial" && !e.value("text", "").empty();
  });
  ASSERT_TRUE(partial);
  dictation->send(kStop);

  // Partials of the utterance may come before the stop is handled and
  // after it; then its final, with words, and the end.
  std::vector<Json> tail = withoutLevelsBeforeTheAnswer(dictation->rest());
  auto transcribing = std::find(tail.begin(), tail.end(), kTranscribing);
  ASSERT_NE(transcribing, tail.end()) << dictation->transcript();
  ASSERT_GE(tail.end() - transcribing, 3) << dictation->transcript();
  EXPECT_EQ(tail.back(), kEnd);
  const Json& final = tail[tail.size() - 2];
  EXPECT_TRUE(isFinal(final)) << final.dump();
  EXPECT_NE(final.value("text", ""), "");
  for (auto event = tail.begin(); event + 2 < tail.end(); ++event) {
    if (event == transcribing) continue;
    EXPECT_TRUE(isUtterance(*event) && event->value("phase", "") == "partial") << event->dump();
  }
  for (auto event = tail.begin(); event + 1 < tail.end(); ++event) {
    if (event == transcribing) continue;
    EXPECT_EQ(event->value("utteranceId", ""), partial->value("utteranceId", "")) << event->dump();
  }
  std::vector<Utterance> utterances = checkRun(dictation->events());
  EXPECT_EQ(utterances.size(), 2u) << dictation->transcript();
}

// The live text holds still: on the sentence whose partials jumped most
// (69 partials for 22 words, 3.4 words taken back for each word of the
// final, before the partials were stabilised), few words a partial showed
// are missing from the next one or the final, read as a host reads them
// (word by word, case-insensitive). The benchmark's goal is 0.2 over six
// recordings; one recording in real time scatters more.
TEST_F(DictationTest, PartialsTakeBackFewWords) {
  std::unique_ptr<Dictation> dictation = listening();
  ASSERT_TRUE(dictation);
  server().play(join({dashwood(), silence(2s)}));
  ASSERT_TRUE(server().waitUntilPlayed(kPlayBound));
  dictation->send(kStop);
  dictation->rest();
  const auto words = [](const std::string& text) {
    std::vector<std::string> split;
    std::string word;
    for (char c : text + " ") {
      if (c != ' ') {
        word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      } else if (!word.empty()) {
        split.push_back(std::exchange(word, ""));
      }
    }
    return split;
  };
  size_t takenBack = 0;
  size_t finalWords = 0;
  for (const Utterance& u : checkRun(dictation->events())) {
    ASSERT_TRUE(u.final) << dictation->transcript();
    for (size_t i = 0; i < u.partials.size(); ++i) {
      const std::vector<std::string> shown = words(u.partials[i]);
      const std::vector<std::string> next =
          words(i + 1 < u.partials.size() ? u.partials[i + 1] : *u.final);
      const size_t kept = static_cast<size_t>(
          std::mismatch(shown.begin(), shown.end(), next.begin(), next.end()).first -
          shown.begin());
      takenBack += shown.size() - kept;
    }
    finalWords += words(*u.final).size();
  }
  ASSERT_GE(finalWords, 15u) << dictation->transcript();
  EXPECT_LE(static_cast<double>(takenBack) / static_cast<double>(finalWords), 0.5)
      << dictation->transcript();
}

TEST_F(DictationTest, StopAfterSilenceAloneFindsNoSpeech) {
  std::unique_ptr<Dictation> dictation = listening();
  ASSERT_TRUE(dictation);
  // A second of silence has reached the utterance.
  ASSERT_TRUE(dictation->levels(20));
  dictation->send(kStop);
  EXPECT_THAT(withoutLevelsBeforeTheAnswer(dictation->rest()),
              ::testing::ElementsAre(kTranscribing, error("no-speech", "未能识别语音，请重试")))
      << dictation->transcript();
  std::vector<Utterance> utterances = checkRun(dictation->events());
  ASSERT_EQ(utterances.size(), 1u);
  EXPECT_FALSE(utterances[0].final.has_value());
}

// A source that is there and silent, made the default for a scope, so that
// speech heard proves the capture records the source it was told to.
class SilentDefaultSource {
 public:
  explicit SilentDefaultSource(SoundServer& server) : server_(server) {
    module_ = server_.loadModule("module-null-source",
                                 "source_name=quiet_mic description=Quiet_Microphone");
    ok_ = module_ && server_.pactl({"set-default-source", "quiet_mic"}).status == 0;
  }
  ~SilentDefaultSource() {
    server_.pactl({"set-default-source", "virtual_mic"});
    if (module_) server_.unloadModule(*module_);
  }
  SilentDefaultSource(const SilentDefaultSource&) = delete;
  SilentDefaultSource& operator=(const SilentDefaultSource&) = delete;

  bool ok() const { return ok_; }

 private:
  SoundServer& server_;
  std::optional<uint32_t> module_;
  bool ok_ = false;
};

TEST_F(DictationTest, RecordsTheDeviceNamedInTheStart) {
  SilentDefaultSource quiet(server());
  ASSERT_TRUE(quiet.ok());
  std::unique_ptr<Dictation> dictation =
      listening({{"type", "start"}, {"language", "en_US"}, {"deviceId", "virtual_mic"}});
  ASSERT_TRUE(dictation);
  ASSERT_NO_FATAL_FAILURE(hearGoForward(*dictation));
  ASSERT_TRUE(dictation->until(isUtterance));  // the next one opens
  dictation->send(kCancel);
  EXPECT_THAT(withoutLevelsBeforeTheAnswer(dictation->rest()), ::testing::ElementsAre(kEnd));
  checkRun(dictation->events());
}

// A start with "tentative": true: every partial carries the words the
// recogniser guesses beyond its text, finals never do; with anything else
// (no member, 1, "true") the lines are those of a start without it.
class TentativeDictationTest : public DictationTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(TentativeDictationTest, PartialsCarryTentativeWordsOnlyWhenAskedWithTrue) {
  Json start = kStart;
  const Json asked = Json::parse(GetParam());
  if (!asked.is_null()) start["tentative"] = asked;
  std::unique_ptr<Dictation> dictation = listening(start);
  ASSERT_TRUE(dictation);
  ASSERT_NO_FATAL_FAILURE(hearGoForward(*dictation));
  dictation->send(kStop);
  dictation->rest();

  if (asked != true) {
    for (const Json& event : dictation->events()) {
      EXPECT_FALSE(event.contains("tentative")) << event.dump();
    }
    checkRun(dictation->events());
    return;
  }
  size_t partials = 0;
  size_t guessed = 0;
  for (const Json& event : dictation->events()) {
    if (!isUtterance(event)) continue;
    SCOPED_TRACE(event.dump());
    if (event.value("phase", "") == "final") {
      EXPECT_FALSE(event.contains("tentative"));
      continue;
    }
    ++partials;
    ASSERT_TRUE(event.contains("tentative") && event["tentative"].is_string());
    EXPECT_EQ(event.size(), 6u);
    const std::string tentative = event["tentative"].get<std::string>();
    if (!tentative.empty()) ++guessed;
    EXPECT_TRUE(tentative.empty() || (tentative.front() != ' ' && tentative.back() != ' '));
  }
  // The opening partials of both utterances, and the guesses while the
  // recording was spoken: goforward's words show tentatively before they
  // settle.
  EXPECT_GE(partials, 3u) << dictation->transcript();
  EXPECT_GE(guessed, 1u) << dictation->transcript();
}

INSTANTIATE_TEST_SUITE_P(Start, TentativeDictationTest,
                         ::testing::Values("true", "null", "1", R"("true")"), [](const auto& info) {
                           return std::string(info.index == 0   ? "True"
                                              : info.index == 1 ? "Absent"
                                              : info.index == 2 ? "One"
                                                                : "TheStringTrue");
                         });

// One error line and nothing else: the start fails before "starting".
TEST_F(StartFailureTest, EndsWithOneErrorLine) {
  const Json unavailableDevice = error("audio-capture", "所选麦克风不可用，请在设置中重新选择");
  const Json notSupported = error("not-supported", "系统不支持当前识别语言");
  struct Case {
    const char* name;
    Json start;
    Json expected;
  };
  const std::vector<Case> cases = {
      {"UnknownDevice",
       {{"type", "start"}, {"language", "en_US"}, {"deviceId", "no_such_mic"}},
       unavailableDevice},
      // A monitor carries what is played, not what is said: no input device.
      {"MonitorOfASink",
       {{"type", "start"}, {"language", "en_US"}, {"deviceId", "null_out.monitor"}},
       unavailableDevice},
      {"DeviceIdInOtherLetterCase",
       {{"type", "start"}, {"language", "en_US"}, {"deviceId", "Virtual_Mic"}},
       unavailableDevice},
      {"UnsupportedLanguage", {{"type", "start"}, {"language", "xx_XX"}}, notSupported},
      // The language is checked before the device.
      {"UnsupportedLanguageAndUnknownDevice",
       {{"type", "start"}, {"language", "xx_XX"}, {"deviceId", "no_such_mic"}},
       notSupported},
      {"LanguageClimbingOutOfTheModels",
       {{"type", "start"}, {"language", "../../etc"}},
       notSupported},
      // Resolves to the installed model if it were ever used as a path.
      {"LanguageThatIsAPathToTheModel",
       {{"type", "start"}, {"language", "en-us/../en-us"}},
       notSupported},
      {"LanguageThatIsAnAbsolutePath",
       {{"type", "start"}, {"language", "/usr/share/pocketsphinx/model/en-us"}},
       notSupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Dictation> dictation = Dictation::begin(c.start);
    ASSERT_TRUE(dictation);
    EXPECT_THAT(dictation->rest(), ::testing::ElementsAre(c.expected));
  }
}

// A sound server that cannot be reached refuses nothing: the microphone is
// granted, and the engine then fails to start.
TEST_F(StartFailureTest, NoSoundServerFailsToStartTheMicrophone) {
  ChildProcess::Options options;
  options.environment = {{"PULSE_SERVER", "unix:" + ::testing::TempDir() + "no-such-socket"}};
  std::unique_ptr<Dictation> dictation = Dictation::begin(kStart, options);
  ASSERT_TRUE(dictation);
  std::vector<Json> events = dictation->rest();
  ASSERT_EQ(events.size(), 3u) << dictation->transcript();
  EXPECT_EQ(events[0], kStarting);
  EXPECT_TRUE(isUtterance(events[1])) << events[1].dump();
  EXPECT_EQ(events[2], error("audio-capture", "麦克风启动失败，请重试"));
  checkRun(events);
}

// A device listing that fails is not a missing microphone: with a deviceId
// the start ends as it would without one, with the sound server's own error,
// never "所选麦克风不可用" (which sends the user to choose another one).
TEST_F(StartFailureTest, AFailedListingIsNotAMissingMicrophone) {
  const Json start = {{"type", "start"}, {"language", "en_US"}, {"deviceId", "virtual_mic"}};
  {
    SCOPED_TRACE("no sound server");
    ChildProcess::Options options;
    options.environment = {{"PULSE_SERVER", "unix:" + ::testing::TempDir() + "no-such-socket"}};
    std::unique_ptr<Dictation> dictation = Dictation::begin(start, options);
    ASSERT_TRUE(dictation);
    EXPECT_THAT(dictation->rest(),
                ::testing::ElementsAre(kStarting, error("audio-capture", "麦克风启动失败，请重试")))
        << dictation->transcript();
  }
  {
    SCOPED_TRACE("a server that refuses the process");
    ASSERT_TRUE(SoundServer::canRefuseClients()) << "a refusing sound server needs root";
    SoundServer refusing(SoundServer::Options{.refuseClients = true, .owner = std::nullopt});
    ASSERT_TRUE(refusing.ok()) << refusing.error();
    ChildProcess::Options options;
    options.environment = {{"PULSE_SERVER", refusing.pulseServer()}};
    std::unique_ptr<Dictation> dictation = Dictation::begin(start, options);
    ASSERT_TRUE(dictation);
    EXPECT_THAT(dictation->rest(),
                ::testing::ElementsAre(
                    kStarting, error("permission-denied", "请在系统设置中允许 Halvora 使用麦克风")))
        << dictation->transcript();
  }
}

// The files of what the recogniser remembers under a state folder.
size_t rememberedFiles(const std::string& state) {
  const std::string folder = state + "/halvora-speech";
  if (!std::filesystem::is_directory(folder)) return 0;
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    count += entry.is_regular_file() ? 1 : 0;
  }
  return count;
}

class ChannelMemoryTest : public DictationTest {
 protected:
  // A whole dictation of the recording, stopped after its last pause: the
  // words of its finals.
  std::string dictate(const std::vector<int16_t>& recording, const std::string& state,
                      const Json& start = kStart) {
    ChildProcess::Options options;
    options.environment = {{"XDG_STATE_HOME", state}};
    std::unique_ptr<Dictation> dictation = listening(start, std::move(options));
    if (!dictation) return "";
    server().play(join({recording, silence(1500ms)}));
    EXPECT_TRUE(server().waitUntilPlayed(kPlayBound));
    dictation->send(kStop);
    std::vector<Json> tail = dictation->rest();
    EXPECT_TRUE(!tail.empty() && tail.back() == kEnd) << dictation->transcript();
    std::string text;
    for (const Utterance& u : checkRun(dictation->events())) {
      if (u.final && !u.final->empty()) text += (text.empty() ? "" : " ") + *u.final;
    }
    return text;
  }
};

// A dictation on a microphone starts from the channel an earlier dictation on
// it ended with, and gets a first sentence more nearly right than a first
// dictation does; a dictation on another microphone starts from the model's
// own. The earlier dictation is the other clips: no clip informs its own
// decoding.
TEST_F(ChannelMemoryTest, ALaterDictationOnTheSameMicrophoneStartsFromItsChannel) {
  const std::vector<std::vector<std::string>> references = test::librivoxReferences();
  ASSERT_EQ(references.size(), 5u);
  const char* const clips[] = {"0870", "0880", "0890", "0920", "0930"};
  const size_t sentence = kChannelSentence;
  std::vector<int16_t> others;
  for (size_t i = 0; i < 5; ++i) {
    if (i != sentence) others = join({others, librivox(clips[i]), test::silence(1000ms)});
  }
  const std::vector<int16_t> recording = librivox(clips[sentence]);
  const std::vector<std::string>& reference = references[sentence];

  test::TemporaryFolder fresh("halvora-fresh-state");
  const std::string firstText = dictate(recording, fresh.path());
  const size_t first = test::wordsWrong(reference, firstText);

  test::TemporaryFolder state("halvora-shared-state");
  dictate(others, state.path());
  ASSERT_EQ(rememberedFiles(state.path()), 1u) << "the earlier dictation left its channel";
  const std::string laterText = dictate(recording, state.path());
  const size_t later = test::wordsWrong(reference, laterText);
  EXPECT_LT(later, first) << "first: " << firstText << "\nlater: " << laterText;

  // The same audio under another source's name.
  std::optional<uint32_t> copy =
      server().loadModule("module-remap-source", "master=virtual_mic source_name=virtual_mic_copy");
  ASSERT_TRUE(copy);
  const std::string otherText =
      dictate(recording, state.path(),
              {{"type", "start"}, {"language", "en_US"}, {"deviceId", "virtual_mic_copy"}});
  server().unloadModule(*copy);
  const size_t other = test::wordsWrong(reference, otherText);
  RecordProperty("wordsWrongFirst", static_cast<int>(first));
  RecordProperty("wordsWrongLater", static_cast<int>(later));
  RecordProperty("wordsWrongOtherMicrophone", static_cast<int>(other));
  EXPECT_FALSE(otherText.empty()) << "another microphone's capture heard nothing";
  EXPECT_GT(other, later) << "another microphone: " << otherText << "\nlater: " << laterText;
  EXPECT_EQ(rememberedFiles(state.path()), 2u) << "each microphone has its own";
}

}  // namespace
}  // namespace halvora
