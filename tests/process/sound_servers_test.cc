// The real executable on both sound servers a Linux desktop runs: PulseAudio,
// and PipeWire with its PulseAudio server. What must hold on both: the
// probe's listing, a dictation of a real recording into the device the start
// names, and a capture whose microphone or server goes away, which keeps the
// words heard, says so and ends; or, when it was the default microphone and
// another remains, goes on. The tests run on the release's own servers
// (PulseAudio 16 or 17, PipeWire 0.3 or 1.4).
//
// Each test gets a server of its own: several of them break it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/child_process.h"
#include "tests/support/host_session.h"
#include "tests/support/late_server.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::goForward;
using test::HostSession;
using test::isFinal;
using test::isLast;
using test::isLevel;
using test::isListening;
using test::isSpokenPartial;
using test::isTranscribing;
using test::isUtterance;
using test::kCancel;
using test::kEnd;
using test::kEventBound;
using test::kGoForwardText;
using test::kTranscribing;
using test::SoundServer;
using Clock = std::chrono::steady_clock;

// How soon after its microphone or server goes away a capture must have said
// so ("transcribing"): the stream fails within tens of milliseconds. The
// final and the error follow once the decoder has finished the utterance,
// which under a sanitizer on a busy machine is not bounded here.
constexpr std::chrono::milliseconds kLossNoticed = 1s;

const Json kLost = test::errorEvent("audio-capture", "所选麦克风已断开，请重新选择");

Json startCommand(const char* deviceId = nullptr) {
  Json start = {{"type", "start"}, {"language", "en_US"}};
  if (deviceId != nullptr) start["deviceId"] = deviceId;
  return start;
}

class SoundServersTest : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override { startServer(); }

  // Replaces the server with a fresh one.
  void startServer() {
    server_.reset();
    SoundServer::Options options;
    options.kind = GetParam();
    server_ = std::make_unique<SoundServer>(options);
    ASSERT_TRUE(server_->ok()) << server_->error();
  }

  ChildProcess::Options onServer() {
    ChildProcess::Options options;
    options.environment = {{"PULSE_SERVER", server_->pulseServer()}};
    return options;
  }

  // A capture that has written "listening".
  std::unique_ptr<HostSession> listening(const Json& start) {
    std::unique_ptr<HostSession> session = HostSession::start(HALVORA_SPEECH_PATH, onServer());
    if (!session || !session->send(start) || !session->until(isListening, kEventBound))
      return nullptr;
    return session;
  }

  // Speech plays until the capture has reported words of it.
  void speakUntilHeard(HostSession& session) {
    server_->play(goForward());
    ASSERT_TRUE(session.until(isSpokenPartial, kEventBound)) << session.transcript();
  }

  // After the microphone or the server went away (at `gone`): the capture
  // says so promptly, finishes the utterance and ends with the loss; check()
  // gets its events from "transcribing" on (a level there fails it).
  void expectLoss(HostSession& session, Clock::time_point gone,
                  const std::function<void(const std::vector<Json>&)>& check) {
    ASSERT_TRUE(session.until(isTranscribing, kEventBound)) << session.transcript();
    EXPECT_LT(Clock::now() - gone, kLossNoticed) << session.transcript();
    std::optional<Json> last = session.untilOrLast([](const Json&) { return false; }, kEventBound);
    ASSERT_TRUE(last) << session.transcript();
    EXPECT_EQ(*last, kLost) << session.transcript();
    RecordProperty(
        "removalToLastLineMs",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone).count()));
    session.rest(kEventBound);
    test::expectOneLastLine(session.events(), session.transcript());
    const std::vector<Json> events = test::withoutLevelsBeforeTheAnswer(session.events());
    check(std::vector<Json>(std::find(events.begin(), events.end(), kTranscribing), events.end()));
  }

  // The events from "transcribing" on of a capture that lost its microphone
  // or server during speech: the words heard, in a final, then the loss.
  static void expectWordsThenLoss(HostSession& session, const std::vector<Json>& after) {
    ASSERT_GE(after.size(), 3u) << session.transcript();
    EXPECT_EQ(after.front(), kTranscribing);
    const Json& final = after[after.size() - 2];
    EXPECT_TRUE(isFinal(final)) << session.transcript();
    EXPECT_FALSE(final.value("text", "").empty()) << session.transcript();
  }

  std::unique_ptr<SoundServer> server_;
};

TEST_P(SoundServersTest, ProbeListsTheMicrophonesAndNoMonitors) {
  ASSERT_TRUE(server_->addMicrophone("spare_mic", "Spare_Microphone"));
  ChildProcess::Options options = onServer();
  options.arguments = {"--probe", "en_US"};
  std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH, options);
  ASSERT_TRUE(child);
  std::optional<std::string> output = child->readToEnd(kEventBound);
  test::expectCleanExit(*child, kEventBound);
  ASSERT_TRUE(output);
  Json report = Json::parse(*output, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(report.is_object()) << *output;
  EXPECT_EQ(report.value("devices", Json()),
            Json::array({{{"id", "virtual_mic"}, {"name", "Virtual_Microphone"}},
                         {{"id", "spare_mic"}, {"name", "Spare_Microphone"}}}))
      << *output;
}

// The recording reaches the device the start names, not the default one,
// and is recognised to the right words whatever the server did to its
// samples.
TEST_P(SoundServersTest, DictationOnTheNamedDevice) {
  ASSERT_TRUE(server_->addMicrophone("spare_mic", "Spare_Microphone"));
  ASSERT_EQ(server_->pactl({"set-default-source", "spare_mic"}).status, 0);
  std::unique_ptr<HostSession> session = listening(startCommand("virtual_mic"));
  ASSERT_TRUE(session);
  server_->play(goForward());
  std::optional<Json> final = session->until(isFinal, kEventBound);
  ASSERT_TRUE(final) << session->transcript();
  EXPECT_EQ((*final)["text"], kGoForwardText) << session->transcript();
  ASSERT_TRUE(session->send(kCancel));
  session->rest(kEventBound);
  test::expectOneLastLine(session->events(), session->transcript());
  EXPECT_EQ(session->events().back(), kEnd);
}

// The chosen microphone is unplugged: during speech, the words heard so far
// arrive in the final; during silence, the recogniser has nothing to give.
TEST_P(SoundServersTest, ChosenMicrophoneRemoved) {
  for (bool speech : {true, false}) {
    SCOPED_TRACE(speech ? "during speech" : "during silence");
    if (!speech) startServer();  // the microphone back
    std::unique_ptr<HostSession> session = listening(startCommand("virtual_mic"));
    ASSERT_TRUE(session);
    if (speech) {
      speakUntilHeard(*session);
    } else {
      // Some silence has reached the utterance.
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(session->until(isLevel, kEventBound));
    }
    ASSERT_TRUE(server_->removeSource("virtual_mic"));
    expectLoss(*session, Clock::now(), [&](const std::vector<Json>& after) {
      if (speech) {
        expectWordsThenLoss(*session, after);
      } else {
        // Silence alone is no speech: no final, only the loss.
        EXPECT_THAT(after, ::testing::ElementsAre(kTranscribing, kLost)) << session->transcript();
      }
    });
  }
}

TEST_P(SoundServersTest, ServerKilledDuringSpeech) {
  std::unique_ptr<HostSession> session = listening(startCommand());
  ASSERT_TRUE(session);
  speakUntilHeard(*session);
  server_->killDaemon();
  expectLoss(*session, Clock::now(),
             [&](const std::vector<Json>& after) { expectWordsThenLoss(*session, after); });
}

// The default microphone goes away during speech and no other remains: the
// server has only a sink's monitor to offer (or, PipeWire 1.x, leaves the
// stream where it was), and the capture keeps the words heard and ends.
TEST_P(SoundServersTest, DefaultMicrophoneRemovedWithNoneLeft) {
  std::unique_ptr<HostSession> session = listening(startCommand());
  ASSERT_TRUE(session);
  speakUntilHeard(*session);
  ASSERT_TRUE(server_->removeSource("virtual_mic"));
  expectLoss(*session, Clock::now(),
             [&](const std::vector<Json>& after) { expectWordsThenLoss(*session, after); });
}

// The default microphone goes away while another remains: the server moves
// the capture to its new default, and levels keep coming.
TEST_P(SoundServersTest, DefaultMicrophoneRemovedWhileAnotherRemains) {
  ASSERT_TRUE(server_->addMicrophone("spare_mic", "Spare_Microphone"));
  std::unique_ptr<HostSession> session = listening(startCommand());
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->until(isLevel, kEventBound));
  ASSERT_TRUE(server_->removeSource("virtual_mic"));
  // A second of audio, 20 levels, from the other microphone.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(session->until(isLevel, kEventBound)) << session->transcript();
  }
  ASSERT_TRUE(session->send(kCancel));
  session->rest(kEventBound);
  test::expectOneLastLine(session->events(), session->transcript());
  EXPECT_EQ(session->events().back(), kEnd) << session->transcript();
  EXPECT_THAT(session->events(), ::testing::Not(::testing::Contains(kTranscribing)));
}

// Through a proxy that passes the server's answers on late, or stops passing
// them part way: a start with the chosen microphone reaches "listening" when
// the answers come in time, and otherwise fails as the server's fault within
// the start's one bound, on either server.
TEST_P(SoundServersTest, StartThroughALateOrStallingServer) {
  struct Case {
    const char* name;
    test::LateServer::Options late;
    bool listens;
  };
  const Case cases[] = {
      {"Answers100msLate", {.delay = 100ms, .answers = std::nullopt}, true},
      {"Answers1sLate", {.delay = 1000ms, .answers = std::nullopt}, false},
      {"StopsAnsweringAtTheListing", {.delay = 0ms, .answers = 2}, false},
      {"StopsAnsweringAtTheBinding", {.delay = 0ms, .answers = 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LateServer late(server_->pulseServer(), c.late);
    ASSERT_TRUE(late.ok());
    ChildProcess::Options options;
    options.environment = late.environment();
    std::unique_ptr<HostSession> session = HostSession::start(HALVORA_SPEECH_PATH, options);
    ASSERT_TRUE(session);
    const auto began = Clock::now();
    ASSERT_TRUE(session->send(startCommand("virtual_mic")));
    std::optional<Json> event = session->untilOrLast(isListening, kEventBound);
    ASSERT_TRUE(event) << session->transcript();
    EXPECT_LT(Clock::now() - began, 5s) << session->transcript();
    if (c.listens) {
      EXPECT_TRUE(isListening(*event)) << session->transcript();
    } else {
      EXPECT_EQ(*event, test::errorEvent("audio-capture", "麦克风启动失败，请重试"))
          << session->transcript();
    }
    session->send(kCancel);
    session->rest(kEventBound);
    test::expectOneLastLine(session->events(), session->transcript());
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, SoundServersTest,
                         ::testing::Values(SoundServer::Kind::pulseAudio,
                                           SoundServer::Kind::pipeWire),
                         [](const ::testing::TestParamInfo<SoundServer::Kind>& info) {
                           return std::string(SoundServer::name(info.param));
                         });

}  // namespace
}  // namespace halvora
