// The real executable under the faults a host and a sound server can throw
// at it: a host that stops reading, input that ends at any step of a capture,
// a sound server that dies, a chosen microphone that goes away while the
// capture starts, and a flood of commands. Whatever happens, the process
// must not die by a signal, hang, tear or interleave a line, or write to
// standard error; it ends with exactly one last line and status 0.
//
// Every line read is checked to be one compact JSON object (HostSession).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/child_process.h"
#include "tests/support/host_session.h"
#include "tests/support/late_server.h"
#include "tests/support/process_resources.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::goForward;
using test::HostSession;
using test::isLast;
using test::isListening;
using test::isSpokenPartial;
using test::isTranscribing;
using test::isUtterance;
using test::kCancel;
using test::kEnd;
using test::kEventBound;
using test::kPlayBound;
using test::kStart;
using test::kStarting;
using test::kStop;
using test::kTranscribing;
using test::SoundServer;
using Clock = std::chrono::steady_clock;

std::unique_ptr<HostSession> startSession(ChildProcess::Options options = {}) {
  return HostSession::start(HALVORA_SPEECH_PATH, std::move(options));
}

// For a process whose output the host no longer reads: it must still end in
// order.
void expectOrderlyExit(ChildProcess& child) { test::expectCleanExit(child, kEventBound); }

// Tests on the shared sound server, whose virtual microphone carries over
// whatever a test left queued: each one begins and ends with it played out.
class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().ok()) << server().error();
    ASSERT_TRUE(server().waitUntilPlayed(kPlayBound));
  }
  void TearDown() override { server().waitUntilPlayed(kPlayBound); }

  static SoundServer& server() { return SoundServer::shared(); }
};

// A host that closes its end of standard output makes every later write
// fail; the process must neither die of SIGPIPE nor stop obeying its input.
TEST_F(FaultsTest, HostThatClosedStandardOutput) {
  struct Case {
    const char* name;
    bool closeBeforeStart;
    // Then drives the capture to where the host stops reading.
    std::function<void(HostSession&)> before;
    // Whether the host then ends the input; otherwise it sends "stop" and
    // the capture must end by itself once the final result is in.
    bool closeInput;
  };
  const std::vector<Case> cases = {
      {"BeforeStart", true, [](HostSession&) {}, true},
      {"WhileListeningToSpeech", false,
       [](HostSession& session) {
         ASSERT_TRUE(session.until(isListening, kEventBound));
         server().play(goForward());
         ASSERT_TRUE(session.until(isSpokenPartial, kEventBound));
       },
       true},
      {"BeforeAStopDuringSpeech", false,
       [](HostSession& session) {
         ASSERT_TRUE(session.until(isListening, kEventBound));
         server().play(goForward());
         ASSERT_TRUE(session.until(isSpokenPartial, kEventBound));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HostSession> session = startSession();
    ASSERT_TRUE(session);
    if (c.closeBeforeStart) session->child().closeStdout();
    ASSERT_TRUE(session->send(kStart));
    c.before(*session);
    ASSERT_FALSE(HasFatalFailure()) << session->transcript();
    session->child().closeStdout();
    if (c.closeInput) {
      // Not a synchronisation: while the recording plays the process keeps
      // writing levels and partial results into the closed pipe.
      server().play(goForward());
      EXPECT_TRUE(server().waitUntilPlayed(kPlayBound));
      session->child().closeStdin();
    } else {
      ASSERT_TRUE(session->send(kStop));
    }
    expectOrderlyExit(session->child());
    server().waitUntilPlayed(kPlayBound);
  }
}

// The main steps of a capture after "start" has been written: each drives
// the session to the step.
struct CaptureStep {
  const char* name;
  std::function<void(HostSession&)> before;
};

std::vector<CaptureStep> captureSteps() {
  return {
      {"RightAfterStartIsWritten", [](HostSession&) {}},
      {"AfterStarting",
       [](HostSession& session) { ASSERT_EQ(session.next(kEventBound), kStarting); }},
      {"AfterListening",
       [](HostSession& session) { ASSERT_TRUE(session.until(isListening, kEventBound)); }},
      {"AfterTheFirstPartialDuringSpeech",
       [](HostSession& session) {
         ASSERT_TRUE(session.until(isListening, kEventBound));
         SoundServer::shared().play(goForward());
         ASSERT_TRUE(session.until(isSpokenPartial, kEventBound));
       }},
      {"AfterStopWhileTheFinalIsAwaited",
       [](HostSession& session) {
         ASSERT_TRUE(session.until(isListening, kEventBound));
         SoundServer::shared().play(goForward());
         ASSERT_TRUE(session.until(isSpokenPartial, kEventBound));
         ASSERT_TRUE(session.send(kStop));
         ASSERT_TRUE(session.until(isTranscribing, kEventBound));
       }},
  };
}

// The end of input ends the capture with "end" at every step, also while a
// stop waits for its final result (which is then not awaited).
TEST_F(FaultsTest, InputEndsAtEveryStepOfACapture) {
  for (const CaptureStep& c : captureSteps()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HostSession> session = startSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(kStart));
    c.before(*session);
    ASSERT_FALSE(HasFatalFailure()) << session->transcript();
    session->child().closeStdin();
    session->rest(kEventBound);
    const std::vector<Json>& events = session->events();
    test::expectOneLastLine(events, session->transcript());
    ASSERT_FALSE(events.empty());
    // The start is handled before the end of input takes effect.
    EXPECT_EQ(events.front(), kStarting) << session->transcript();
    EXPECT_EQ(events.back(), kEnd) << session->transcript();
    server().waitUntilPlayed(kPlayBound);
  }
}

// The daemon process of a private sound server: the child of this process
// that runs the server's script.
std::optional<pid_t> daemonOf(const SoundServer& server) {
  for (pid_t pid : test::childProcesses()) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (line.find(server.folder()) != std::string::npos) return pid;
  }
  return std::nullopt;
}

// The sound server is killed, as a crash would, or stops answering (stopped,
// as a hung one would be): before a start, in the middle of one, while the
// capture listens or while it hears speech. The start fails, or the capture
// ends by itself with the lost microphone, or the host's stop or end of
// input, racing the fault, ends it first: exactly one last line either way.
// Every wait on the server is bounded, so nothing hangs on a server that
// never answers.
TEST(SoundServerFaults, ServerKilledOrStopsAnsweringDuringACapture) {
  enum class Fault { killed, stopsAnswering };
  enum class Moment { beforeStart, midStart, afterListening, duringSpeech };
  struct Case {
    const char* name;
    Fault fault;
    Moment moment;
    bool hostStops;  // otherwise it closes its input
  };
  const std::vector<Case> cases = {
      {"KilledMidStartThenStop", Fault::killed, Moment::midStart, true},
      {"KilledMidStartThenInputEnds", Fault::killed, Moment::midStart, false},
      {"KilledAfterListeningThenStop", Fault::killed, Moment::afterListening, true},
      {"KilledAfterListeningThenInputEnds", Fault::killed, Moment::afterListening, false},
      {"KilledDuringSpeechThenStop", Fault::killed, Moment::duringSpeech, true},
      {"KilledDuringSpeechThenInputEnds", Fault::killed, Moment::duringSpeech, false},
      {"StopsAnsweringBeforeStart", Fault::stopsAnswering, Moment::beforeStart, true},
      {"StopsAnsweringMidStartThenStop", Fault::stopsAnswering, Moment::midStart, true},
      {"StopsAnsweringMidStartThenInputEnds", Fault::stopsAnswering, Moment::midStart, false},
      {"StopsAnsweringDuringSpeechThenStop", Fault::stopsAnswering, Moment::duringSpeech, true},
      {"StopsAnsweringDuringSpeechThenInputEnds", Fault::stopsAnswering, Moment::duringSpeech,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SoundServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    std::optional<pid_t> daemon = daemonOf(server);
    ASSERT_TRUE(daemon);
    auto strike = [&] {
      if (c.fault == Fault::killed) {
        server.killDaemon();
      } else {
        EXPECT_EQ(::kill(*daemon, SIGSTOP), 0);
      }
    };
    ChildProcess::Options options;
    options.environment = {{"PULSE_SERVER", server.pulseServer()}};
    std::unique_ptr<HostSession> session = startSession(options);
    ASSERT_TRUE(session);

    if (c.moment == Moment::beforeStart) strike();
    ASSERT_TRUE(session->send(kStart));
    bool endedItself = false;
    if (c.moment == Moment::afterListening || c.moment == Moment::duringSpeech) {
      ASSERT_TRUE(session->until(isListening, kEventBound));
      if (c.moment == Moment::duringSpeech) {
        server.play(goForward());
        ASSERT_TRUE(session->until(isSpokenPartial, kEventBound));
      }
      strike();
    } else {
      if (c.moment == Moment::midStart) strike();
      // The start fails on the dead or silent server, or got through just
      // before the fault and listens to a stream that carries nothing.
      std::optional<Json> event = session->untilOrLast(isListening, kEventBound);
      ASSERT_TRUE(event) << session->transcript();
      endedItself = isLast(*event);
    }
    if (!endedItself) {
      if (c.hostStops) {
        // Fails harmlessly if the process has ended meanwhile.
        session->send(kStop);
      } else {
        session->child().closeStdin();
      }
    }
    session->rest(kEventBound);
    test::expectOneLastLine(session->events(), session->transcript());
    if (c.moment == Moment::beforeStart) {
      // Nothing can be captured from a server that never answers.
      EXPECT_EQ(session->events().back(),
                test::errorEvent("audio-capture", "麦克风启动失败，请重试"))
          << session->transcript();
    }
    server.killDaemon();
  }
}

// What the host is promised for a whole start: "listening" or its error
// within this long of the start, whatever the server does.
constexpr auto kStartBound = 5000ms;

// A start through a server that answers every request late, or stops
// answering after some answers, at every stage of the start. It reaches
// "listening", or fails with the server's error within the start's one
// bound: never with a missing or unusable microphone, since the one chosen
// is listed. A host that cancels, closes the input or sends SIGTERM during
// the start still gets exactly one last line.
TEST_F(FaultsTest, LateOrStallingServerGivesListeningOrTheServersErrorInBound) {
  enum class Host { waits, cancels, closesInput, terminates };
  struct Case {
    std::string name;
    test::LateServer::Options server;
    bool device;
    std::optional<bool> listens;  // none: either is right (a race)
    Host host = Host::waits;
    std::chrono::milliseconds hostAfter{0};
  };
  const Json withDevice = {{"type", "start"}, {"language", "en_US"}, {"deviceId", "virtual_mic"}};
  const Json failed = test::errorEvent("audio-capture", "麦克风启动失败，请重试");

  // How many answers a whole start with a device takes: each count below it
  // stops the server at another stage.
  int answersNeeded = 0;
  {
    test::LateServer late(server().pulseServer(), {});
    ASSERT_TRUE(late.ok());
    ChildProcess::Options options;
    options.environment = late.environment();
    std::unique_ptr<HostSession> session = startSession(options);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(withDevice));
    ASSERT_TRUE(session->until(isListening, kEventBound)) << session->transcript();
    answersNeeded = late.answersBeforeAudio();
    ASSERT_TRUE(session->send(kCancel));
    session->rest(kEventBound);
  }
  ASSERT_GT(answersNeeded, 8);

  std::vector<Case> cases = {
      {"Answers200msLate", {.delay = 200ms, .answers = std::nullopt}, false, true},
      {"Answers200msLateWithDevice", {.delay = 200ms, .answers = std::nullopt}, true, true},
      {"Answers800msLate", {.delay = 800ms, .answers = std::nullopt}, false, std::nullopt},
      {"Answers800msLateWithDevice", {.delay = 800ms, .answers = std::nullopt}, true, false},
      {"Answers3sLate", {.delay = 3000ms, .answers = std::nullopt}, false, false},
      {"Answers800msLateHostCancels",
       {.delay = 800ms, .answers = std::nullopt},
       true,
       std::nullopt,
       Host::cancels,
       1000ms},
      {"Answers800msLateInputEnds",
       {.delay = 800ms, .answers = std::nullopt},
       true,
       std::nullopt,
       Host::closesInput,
       2000ms},
      {"Answers800msLateSigterm",
       {.delay = 800ms, .answers = std::nullopt},
       true,
       std::nullopt,
       Host::terminates,
       3000ms},
      {"StopsAnsweringHostCancels",
       {.delay = 0ms, .answers = 4},
       true,
       std::nullopt,
       Host::cancels,
       500ms},
      {"StopsAnsweringSigterm",
       {.delay = 0ms, .answers = 4},
       true,
       std::nullopt,
       Host::terminates,
       3000ms},
  };
  // The last few answers are the stream's: past them it may already run.
  for (int answers = 0; answers < answersNeeded - 2; ++answers) {
    cases.push_back({"StopsAnsweringAfter" + std::to_string(answers) + "WithDevice",
                     {.delay = 0ms, .answers = answers},
                     true,
                     false});
  }
  cases.push_back({"StopsAnsweringAfter3", {.delay = 0ms, .answers = 3}, false, false});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LateServer late(server().pulseServer(), c.server);
    ASSERT_TRUE(late.ok());
    ChildProcess::Options options;
    options.environment = late.environment();
    std::unique_ptr<HostSession> session = startSession(options);
    ASSERT_TRUE(session);
    const auto began = Clock::now();
    ASSERT_TRUE(session->send(c.device ? withDevice : kStart));
    std::thread host;
    if (c.host != Host::waits) {
      // From another thread, so that the start's own lines are timed here.
      host = std::thread([&session, &c, began] {
        std::this_thread::sleep_until(began + c.hostAfter);
        switch (c.host) {
          case Host::cancels:
            session->send(kCancel);
            break;
          case Host::closesInput:
            session->child().closeStdin();
            break;
          case Host::terminates:
            ::kill(session->child().pid(), SIGTERM);
            break;
          case Host::waits:
            break;
        }
      });
    }
    std::optional<Json> event = session->untilOrLast(isListening, kEventBound);
    const auto took = Clock::now() - began;
    if (host.joinable()) host.join();
    ASSERT_TRUE(event) << session->transcript();
    EXPECT_LT(took, kStartBound) << session->transcript();
    if (c.host == Host::waits) {
      if (c.listens) {
        EXPECT_EQ(isListening(*event), *c.listens) << session->transcript();
      }
      if (!isListening(*event)) {
        EXPECT_EQ(*event, failed) << session->transcript();
      }
    } else if (isLast(*event)) {
      // The host's end, or the server's error if the start failed first.
      EXPECT_TRUE(*event == kEnd || *event == failed) << session->transcript();
    }
    if (isListening(*event) || c.host == Host::waits) session->send(kCancel);
    session->rest(kEventBound);
    test::expectOneLastLine(session->events(), session->transcript());
  }
}

// The probe through a server that answers late, stops answering part way or
// never answers: its report within 3 s of what the same probe takes through
// a prompt server, with the microphones when the server's answers came in
// time and none otherwise. The process bounds its waits on the server, not
// its own work, which a busy machine (a sanitizer on two cores) slows.
TEST_F(FaultsTest, ProbeThroughALateOrStallingServerReportsWithinItsBound) {
  constexpr auto kProbeBound = 3000ms;
  struct Case {
    const char* name;
    test::LateServer::Options server;
    std::optional<bool> listed;  // none: either is right (0.8 s late is near the bound)
  };
  const Case cases[] = {
      {"Answers200msLate", {.delay = 200ms, .answers = std::nullopt}, true},
      {"Answers800msLate", {.delay = 800ms, .answers = std::nullopt}, std::nullopt},
      {"Answers3sLate", {.delay = 3000ms, .answers = std::nullopt}, false},
      {"NeverAnswers", {.delay = 0ms, .answers = 0}, false},
      {"StopsAnsweringAfterTheConnection", {.delay = 0ms, .answers = 2}, false},
  };
  const Json listed = Json::parse(R"([{"id":"virtual_mic","name":"Virtual_Microphone"}])");
  const auto probeThrough = [this](const test::LateServer::Options& server,
                                   std::optional<std::string>& output) {
    test::LateServer late(this->server().pulseServer(), server);
    EXPECT_TRUE(late.ok());
    ChildProcess::Options options;
    options.environment = late.environment();
    options.arguments = {"--probe", "en_US"};
    std::unique_ptr<ChildProcess> probe = ChildProcess::start(HALVORA_SPEECH_PATH, options);
    if (!probe) return Clock::duration::max();
    output = probe->readToEnd(kEventBound);
    const Clock::duration took = Clock::now() - probe->startedAt();
    test::expectCleanExit(*probe, kEventBound);
    return took;
  };
  std::optional<std::string> promptOutput;
  const Clock::duration prompt = probeThrough({}, promptOutput);
  ASSERT_LT(prompt, kEventBound) << promptOutput.value_or("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> output;
    EXPECT_LT(probeThrough(c.server, output), prompt + kProbeBound);
    Json report = Json::parse(output.value_or(""), nullptr, false);
    ASSERT_TRUE(report.is_object()) << output.value_or("");
    EXPECT_EQ(report.value("available", Json()), true);
    const Json devices = report.value("devices", Json::array());
    if (!c.listed) {
      EXPECT_TRUE(devices == listed || devices == Json::array()) << devices;
    } else if (*c.listed) {
      EXPECT_EQ(devices, listed);
    } else {
      EXPECT_EQ(devices, Json::array());
    }
  }
}

// The microphone the test removes: a pipe source of its own on the shared
// server.
constexpr const char* kFleetingSource = "fleeting_mic";

// The chosen microphone goes away while the capture starts. The permission
// answers come within milliseconds of "starting", and removing a source takes
// the test about as long, so from outside this is a race, and each run lands
// at some step of the start: the start's own check ("所选麦克风不可用…", only
// if the source is gone before the start is handled), the fresh listing that
// precedes the binding ("所选麦克风已断开…"), the binding, the input format
// or the stream's start (the errors those steps raise), or after the stream
// started, which then ends with the lost microphone unless the host's stop
// comes first.
// Every outcome is one the protocol allows; a hang, a crash, a second last
// line or any other line is not. The exact sequences are covered
// deterministically by the scenario tests over the test doubles.
TEST_F(FaultsTest, ChosenMicrophoneRemovedDuringTheStart) {
  const std::vector<std::string> stepErrors = {"所选麦克风已断开，请重新选择", "无法使用所选麦克风",
                                               "麦克风没有可用音频流", "麦克风启动失败，请重试"};
  const std::string removedBeforeTheCheck = "所选麦克风不可用，请在设置中重新选择";
  struct Case {
    const char* name;
    bool afterStarting;  // remove once "starting" is read; else right after writing start
  };
  const std::vector<Case> cases = {{"RightAfterStartIsWritten", false},
                                   {"RightAfterStarting", true}};
  // Each round lands wherever the race puts it; a few rounds visit more steps.
  constexpr int kRounds = 3;
  for (const Case& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
      test::PipeSource source(server(), kFleetingSource, "Fleeting_Microphone");
      ASSERT_TRUE(source.ok());
      std::unique_ptr<HostSession> session = startSession();
      ASSERT_TRUE(session);
      ASSERT_TRUE(
          session->send({{"type", "start"}, {"language", "en_US"}, {"deviceId", kFleetingSource}}));
      if (c.afterStarting) {
        ASSERT_EQ(session->next(kEventBound), kStarting) << session->transcript();
      }
      ASSERT_TRUE(source.remove());

      std::optional<Json> event = session->untilOrLast(isListening, kEventBound);
      ASSERT_TRUE(event) << session->transcript();
      if (isListening(*event)) {
        // Started just before the source went: a stop ends it, unless the
        // lost microphone has ended it first and the process has exited, when
        // the write fails harmlessly.
        session->send(kStop);
      }
      session->rest(kEventBound);
      const std::vector<Json>& events = session->events();
      test::expectOneLastLine(events, session->transcript());
      if (isLast(*event)) {
        std::vector<std::string> allowed = stepErrors;
        if (!c.afterStarting) allowed.push_back(removedBeforeTheCheck);
        const Json& last = events.back();
        EXPECT_EQ(last.value("code", ""), "audio-capture") << session->transcript();
        EXPECT_THAT(allowed, ::testing::Contains(last.value("message", "")))
            << session->transcript();
        // Nothing but "starting" and the opening utterance event before it.
        for (size_t i = 0; i + 1 < events.size(); ++i) {
          EXPECT_TRUE(events[i] == kStarting || isUtterance(events[i])) << session->transcript();
        }
      } else {
        EXPECT_THAT(events, ::testing::Contains(kTranscribing)) << session->transcript();
      }
    }
  }
}

// A process that does not run for a while (job control, a debugger, a
// machine swapping hard): the sound server keeps what its buffer holds for
// the stream, 4 MB, and drops the rest. A capture stopped for less loses
// nothing; one stopped for longer delivers the words heard before and then
// says that audio was lost, never "end". The microphone runs at the highest
// rate the server allows, 384 kHz, where the buffer lasts 5.5 s of the
// 16-bit mono the process records; at 48 kHz it lasts 43.7 s (README).
TEST_F(FaultsTest, ProcessStoppedLongerThanTheServerBufferSaysAudioWasLost) {
  constexpr const char* kFastSource = "fast_mic";
  constexpr uint32_t kRate = 384000;
  struct Case {
    const char* name;
    std::chrono::milliseconds stopped;
    bool midSpeech;  // stopped at the first words, else after the final
    bool lost;
  };
  const std::vector<Case> cases = {
      {"ShorterThanTheBufferMidSpeech", 3s, true, false},
      {"LongerThanTheBufferAfterWords", 8s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::PipeSource source(server(), kFastSource, "Fast_Microphone", kRate);
    ASSERT_TRUE(source.ok());
    std::unique_ptr<HostSession> session = startSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(
        session->send({{"type", "start"}, {"language", "en_US"}, {"deviceId", kFastSource}}));
    ASSERT_TRUE(session->until(isListening, kEventBound)) << session->transcript();
    std::vector<int16_t> speech(16000 / 2, 0);
    const std::vector<int16_t> words = goForward();
    speech.insert(speech.end(), words.begin(), words.end());
    ASSERT_TRUE(source.play(speech));
    ASSERT_TRUE(session->until(c.midSpeech ? isSpokenPartial : test::isFinal, kEventBound))
        << session->transcript();
    ASSERT_EQ(kill(session->child().pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(c.stopped);
    ASSERT_EQ(kill(session->child().pid(), SIGCONT), 0);
    if (!c.lost) {
      ASSERT_TRUE(session->until(test::isFinal, kEventBound)) << session->transcript();
      ASSERT_TRUE(session->send(kStop));
    }
    session->rest(kEventBound);
    const std::vector<Json>& events = session->events();
    test::expectOneLastLine(events, session->transcript());
    std::string heard;
    for (const Json& event : events) {
      if (test::isFinal(event) && !event.value("text", "").empty()) heard = event.value("text", "");
    }
    EXPECT_EQ(heard, "Go forward 10 meters") << session->transcript();
    EXPECT_EQ(events.back(), c.lost ? test::errorEvent("unknown", "系统识别中断，请重试") : kEnd)
        << session->transcript();
  }
}

// A stall over speech: the sound server holds the audio, and once the
// process runs again it decodes the backlog far faster than it was spoken.
// The pauses in it must still close utterances by the audio's time, so each
// sentence comes back as the final it would have been live. A stop that
// comes as soon as the process runs again (the host's user pressed it during
// the stall) loses none of the backlog either: it was recorded before the
// stop.
TEST_F(FaultsTest, PausesInTheBacklogOfAStoppedProcessStillCloseUtterances) {
  for (bool stopAtOnce : {false, true}) {
    SCOPED_TRACE(stopAtOnce ? "stop as the process runs again" : "stop after the finals");
    std::unique_ptr<HostSession> session = startSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(kStart));
    ASSERT_TRUE(session->until(isListening, kEventBound)) << session->transcript();
    server().play(test::join({goForward(), test::silence(1s), test::illDisposed(),
                              test::silence(1s), goForward(), test::silence(1s)}));
    ASSERT_TRUE(session->until(isSpokenPartial, kEventBound)) << session->transcript();
    ASSERT_EQ(kill(session->child().pid(), SIGSTOP), 0);
    // Longer than the three sentences take to play.
    std::this_thread::sleep_for(20s);
    ASSERT_EQ(kill(session->child().pid(), SIGCONT), 0);
    if (stopAtOnce) {
      ASSERT_TRUE(session->send(kStop));
    }
    auto spokenFinal = [](const Json& e) {
      return test::isFinal(e) && !e.value("text", "").empty();
    };
    if (!stopAtOnce) {
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(session->until(spokenFinal, kEventBound)) << session->transcript();
      }
      ASSERT_TRUE(session->send(kStop));
    }
    session->rest(kEventBound);
    const std::vector<Json>& events = session->events();
    test::expectOneLastLine(events, session->transcript());
    EXPECT_EQ(events.back(), kEnd) << session->transcript();
    std::vector<std::string> finals;
    for (const Json& event : events) {
      if (spokenFinal(event)) finals.push_back(event.value("text", ""));
    }
    if (!stopAtOnce) {
      ASSERT_EQ(finals.size(), 3u) << session->transcript();
      EXPECT_EQ(finals[0], test::kGoForwardText) << session->transcript();
      EXPECT_THAT(finals[1], ::testing::HasSubstr("young man")) << session->transcript();
      EXPECT_EQ(finals[2], test::kGoForwardText) << session->transcript();
    } else {
      // After a stop the open utterance is the last one: the backlog comes
      // in its final.
      std::string all;
      for (const std::string& text : finals) all += text + " ";
      std::transform(all.begin(), all.end(), all.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      EXPECT_THAT(
          all, ::testing::MatchesRegex(".*go forward 10 meters.*young man.*go forward 10 meters.*"))
          << session->transcript();
    }
  }
}

// Twenty dictations started at once on a server with a hundred microphones,
// each on a microphone of its own: the server answers slowly, and more so
// while the processes load their models, but every chosen microphone is
// there, so every start must reach "listening" rather than take a slow
// answer for a missing or failing device.
TEST_F(FaultsTest, TwentyStartsAtOnceOnAServerWithAHundredMicrophones) {
  constexpr int kMicrophones = 100;
  constexpr int kStarts = 20;
  SoundServer server;
  ASSERT_TRUE(server.ok()) << server.error();
  for (int i = 0; i < kMicrophones; ++i) {
    ASSERT_TRUE(
        server.addMicrophone("mic_" + std::to_string(i), "Microphone_" + std::to_string(i)));
  }
  ChildProcess::Options options;
  options.environment = {{"PULSE_SERVER", server.pulseServer()}};
  std::vector<std::unique_ptr<HostSession>> sessions;
  for (int i = 0; i < kStarts; ++i) {
    sessions.push_back(startSession(options));
    ASSERT_TRUE(sessions.back());
  }
  for (int i = 0; i < kStarts; ++i) {
    const std::string device = "mic_" + std::to_string(i * kMicrophones / kStarts);
    ASSERT_TRUE(
        sessions[i]->send({{"type", "start"}, {"language", "en_US"}, {"deviceId", device}}));
  }
  for (std::unique_ptr<HostSession>& session : sessions) {
    std::optional<Json> event = session->untilOrLast(isListening, kEventBound);
    ASSERT_TRUE(event) << session->transcript();
    EXPECT_TRUE(isListening(*event)) << session->transcript();
  }
  for (std::unique_ptr<HostSession>& session : sessions) ASSERT_TRUE(session->send(kCancel));
  for (std::unique_ptr<HostSession>& session : sessions) {
    session->rest(kEventBound);
    test::expectOneLastLine(session->events(), session->transcript());
    EXPECT_EQ(session->events().back(), kEnd) << session->transcript();
  }
}

// Ten thousand commands written at once. The process ends at the first one
// that ends the capture and leaves the rest unread: the host's write then
// fails with EPIPE (blocked in the test process, never a signal) instead of
// blocking for good.
TEST_F(FaultsTest, TenThousandCommandsAtOnce) {
  auto repeated = [](const Json& command, int times) {
    std::string lines;
    const std::string line = command.dump() + "\n";
    for (int i = 0; i < times; ++i) lines += line;
    return lines;
  };
  struct Case {
    const char* name;
    std::string input;
    std::function<void(const std::vector<Json>&, const std::string&)> check;
  };
  const std::vector<Case> cases = {
      {"Cancels", repeated({{"type", "cancel"}}, 10000),
       [](const std::vector<Json>& events, const std::string& transcript) {
         EXPECT_THAT(events, ::testing::ElementsAre(kEnd)) << transcript;
       }},
      {"StartThenStops", kStart.dump() + "\n" + repeated(kStop, 9999),
       [](const std::vector<Json>& events, const std::string& transcript) {
         ASSERT_FALSE(events.empty());
         EXPECT_EQ(events.front(), kStarting) << transcript;
         // A repeated stop writes nothing: one "transcribing" only.
         EXPECT_EQ(std::count(events.begin(), events.end(), kTranscribing), 1) << transcript;
       }},
      {"Starts", repeated(kStart, 10000),
       [](const std::vector<Json>& events, const std::string& transcript) {
         ASSERT_FALSE(events.empty());
         EXPECT_EQ(events.front(), kStarting) << transcript;
         EXPECT_EQ(events.back(), test::errorEvent("busy", "已有语音输入正在执行")) << transcript;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<HostSession> session = startSession();
    ASSERT_TRUE(session);
    const auto began = Clock::now();
    // Either all of it is read before the process ends, or the write fails
    // once it has; only the deadline would make it fail otherwise.
    session->child().write(c.input, kEventBound);
    EXPECT_LT(Clock::now() - began, kEventBound) << "the write blocked until its deadline";
    session->rest(kEventBound);
    test::expectOneLastLine(session->events(), session->transcript());
    c.check(session->events(), session->transcript());
  }
}

// The capture's own events, the filler of a full output left out.
std::vector<Json> withoutFiller(const std::vector<Json>& events) {
  std::vector<Json> kept;
  std::copy_if(events.begin(), events.end(), std::back_inserter(kept),
               [](const Json& event) { return !test::isFiller(event); });
  return kept;
}

// A host whose standard output is non-blocking (a pipe or a socket), already
// full when the process starts, and read only after pauses of seconds: first
// while the process writes "starting", then while it hears speech. No line
// is lost or cut, the utterance sequence has no gap, and the last line
// arrives.
TEST_F(FaultsTest, NonBlockingOutputReadAfterPauses) {
  using Output = ChildProcess::Options::Output;
  const std::vector<std::pair<const char*, Output>> outputs = {
      {"Pipe", Output::fullNonBlockingPipe}, {"Socket", Output::fullNonBlockingSocket}};
  for (const auto& [name, output] : outputs) {
    SCOPED_TRACE(name);
    ChildProcess::Options options;
    options.output = output;
    std::unique_ptr<HostSession> session = startSession(options);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(kStart));
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(session->until(isListening, kEventBound)) << session->transcript();
    server().play(goForward());
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(session->send(kStop));
    session->rest(kEventBound);

    const std::vector<Json> events = withoutFiller(session->events());
    test::expectOneLastLine(events, session->transcript());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), kStarting) << session->transcript();
    EXPECT_EQ(events.back(), kEnd) << session->transcript();
    int64_t sequence = 0;
    bool final = false;
    for (const Json& event : events) {
      if (!isUtterance(event)) continue;
      EXPECT_EQ(event.value("sequence", int64_t{0}), ++sequence) << session->transcript();
      final = final || test::isFinal(event);
    }
    EXPECT_TRUE(final) << session->transcript();
    EXPECT_NE(std::find(events.begin(), events.end(), kTranscribing), events.end());
    // The filler all came first, whole.
    const auto firstOwn =
        std::find_if_not(session->events().begin(), session->events().end(), test::isFiller);
    EXPECT_TRUE(std::none_of(firstOwn, session->events().end(), test::isFiller));
    server().waitUntilPlayed(kPlayBound);
  }
}

// SIGTERM, SIGINT and SIGHUP end the capture as the end of input does, at
// every main step: "end" is the last line and the status is 0. Standard
// input stays open.
TEST_F(FaultsTest, SignalsEndTheCaptureAsTheEndOfInputDoes) {
  // Before any command, then at each step after a start.
  std::vector<std::optional<CaptureStep>> steps = {std::nullopt};
  for (CaptureStep& step : captureSteps()) steps.emplace_back(std::move(step));
  const std::vector<std::pair<const char*, int>> signals = {
      {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  for (const std::optional<CaptureStep>& step : steps) {
    for (const auto& [name, signal] : signals) {
      SCOPED_TRACE(std::string(step ? step->name : "BeforeAnyCommand") + " " + name);
      std::unique_ptr<HostSession> session = startSession();
      ASSERT_TRUE(session);
      if (step) {
        ASSERT_TRUE(session->send(kStart));
        step->before(*session);
      }
      ASSERT_FALSE(HasFatalFailure()) << session->transcript();
      // Sent once the process takes the signal in hand, as a host's would be
      // at any later moment.
      ASSERT_TRUE(session->child().waitUntilBlocked(signal, kEventBound));
      ASSERT_EQ(::kill(session->child().pid(), signal), 0);
      session->rest(kEventBound);
      const std::vector<Json>& events = session->events();
      test::expectOneLastLine(events, session->transcript());
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back(), kEnd) << session->transcript();
      // A signal is not queued behind the input: one that comes before the
      // reader has taken the start ends the capture before it.
      if (step && events.size() > 1) {
        EXPECT_EQ(events.front(), kStarting) << session->transcript();
      } else {
        EXPECT_EQ(events.size(), 1u) << session->transcript();
      }
      server().waitUntilPlayed(kPlayBound);
    }
  }
}

// Until the program has loaded, a signal takes its default action; a host
// that starts the process with them blocked (the mask survives exec) may
// signal it at once and still reads "end".
TEST_F(FaultsTest, SignalsBlockedByTheHostMaySafelyComeAtOnce) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    ChildProcess::Options options;
    options.blockedSignals = {SIGTERM, SIGINT, SIGHUP};
    std::unique_ptr<HostSession> session = startSession(options);
    ASSERT_TRUE(session);
    ASSERT_EQ(::kill(session->child().pid(), signal), 0);
    EXPECT_EQ(session->rest(kEventBound), std::vector<Json>{kEnd}) << session->transcript();
  }
}

// The self-check finishes its one line and exits with status 0 when a signal
// comes while it runs; the probe ends at once with status 0, its line either
// not begun (nothing written) or whole.
TEST_F(FaultsTest, SignalsLetTheOneShotModesEndInOrder) {
  const std::vector<std::vector<std::string>> modes = {{"--verify-lifecycle"},
                                                       {"--probe", "en_US"}};
  for (const std::vector<std::string>& arguments : modes) {
    const bool probe = arguments.front() == "--probe";
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(arguments.front() + " " + std::to_string(signal));
      std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH, arguments);
      ASSERT_TRUE(child);
      // Sent as soon as it is taken in hand; a mode that already ended has
      // shown what matters too.
      if (child->waitUntilBlocked(signal, kEventBound)) {
        ASSERT_EQ(::kill(child->pid(), signal), 0);
      }
      const std::optional<std::string> output = child->readToEnd(kEventBound);
      ASSERT_TRUE(output.has_value());
      if (!probe || !output->empty()) {
        EXPECT_EQ(std::count(output->begin(), output->end(), '\n'), 1) << *output;
        EXPECT_TRUE(Json::parse(*output, nullptr, false).is_object()) << *output;
      }
      test::expectCleanExit(*child, kEventBound);
    }
  }
}

}  // namespace
}  // namespace halvora
