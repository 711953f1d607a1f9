// The real executable against a sound server that accepts connections and
// never answers: whatever the process is waiting on, a cancel, a stop, the
// end of input or a signal is obeyed at once, with one last line, status 0
// and nothing on standard error. Each exchange with such a server waits out
// its own bound (2 to 2.5 s), so a process that waits on it on its main
// queue answers seconds late.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/events.h"
#include "tests/support/host_session.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HostSession;
using test::kCancel;
using test::kEnd;
using test::kEventBound;
using test::kStarting;
using test::kStop;
using test::kTranscribing;
using Clock = std::chrono::steady_clock;

// What "at once" must mean even on a busy machine; a wait on the hung server
// lasts longer than this by itself.
constexpr auto kAnsweredAtOnce = 1500ms;

struct HostEnding {
  const char* name;
  // Ends the capture as a host would; the lines it adds before "end".
  std::function<void(HostSession&)> act;
  std::vector<Json> before;
};

std::vector<HostEnding> hostEndings() {
  auto signal = [](int number) {
    return [number](HostSession& session) {
      ASSERT_TRUE(session.child().waitUntilBlocked(number, kEventBound));
      ASSERT_EQ(::kill(session.child().pid(), number), 0);
    };
  };
  return {
      {"Cancel", [](HostSession& session) { ASSERT_TRUE(session.send(kCancel)); }, {}},
      {"Stop", [](HostSession& session) { ASSERT_TRUE(session.send(kStop)); }, {kTranscribing}},
      {"ClosedInput", [](HostSession& session) { session.child().closeStdin(); }, {}},
      {"Sigterm", signal(SIGTERM), {}},
      {"Sigint", signal(SIGINT), {}},
  };
}

struct StartMoment {
  const char* name;
  Json start;
  // After the start is sent, what the process is waiting on by then.
  std::chrono::milliseconds after;
  // The lines written before the ending.
  std::vector<Json> before;
};

TEST(AnswersAtOnceTest, WhateverTheStartWaitsOn) {
  test::SilentServer hung;
  ASSERT_TRUE(hung.ok());
  Json withDevice = test::kStart;
  withDevice["deviceId"] = "virtual_mic";
  const std::vector<StartMoment> moments = {
      // The device list, before "starting".
      {"BeforeStartingWithADevice", withDevice, 300ms, {}},
      // The access check's connection.
      {"WhileConnecting", test::kStart, 300ms, {kStarting}},
      // The access check has given up (2.5 s): the input is being opened.
      {"WhileTheInputOpens", test::kStart, 3000ms, {kStarting}},
      // The list failed at 2.5 s; the access check is under way.
      {"MidStartWithADevice", withDevice, 3000ms, {kStarting}},
  };
  for (const StartMoment& moment : moments) {
    for (const HostEnding& ending : hostEndings()) {
      SCOPED_TRACE(std::string(moment.name) + " " + ending.name);
      ChildProcess::Options options;
      options.environment = {{"PULSE_SERVER", hung.pulseServer()}};
      std::unique_ptr<HostSession> session = HostSession::start(HALVORA_SPEECH_PATH, options);
      ASSERT_TRUE(session);
      ASSERT_TRUE(session->send(moment.start));
      std::this_thread::sleep_for(moment.after);
      const Clock::time_point sent = Clock::now();
      ending.act(*session);
      ASSERT_FALSE(testing::Test::HasFatalFailure());
      session->rest(kEventBound);
      const auto took = Clock::now() - sent;
      EXPECT_LT(took, kAnsweredAtOnce)
          << "the last line came "
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
          << " ms after the ending";
      std::vector<Json> expected = moment.before;
      expected.insert(expected.end(), ending.before.begin(), ending.before.end());
      expected.push_back(kEnd);
      EXPECT_EQ(session->events(), expected) << session->transcript();
    }
  }
}

// The probe, which waits on the same server for its device list, ends at once
// on a signal, writing nothing.
TEST(AnswersAtOnceTest, ProbeEndsAtOnceOnASignal) {
  test::SilentServer hung;
  ASSERT_TRUE(hung.ok());
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ChildProcess::Options options;
    options.arguments = {"--probe", "en_US"};
    options.environment = {{"PULSE_SERVER", hung.pulseServer()}};
    std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH, options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitUntilBlocked(signal, kEventBound));
    std::this_thread::sleep_for(300ms);
    const Clock::time_point sent = Clock::now();
    ASSERT_EQ(::kill(child->pid(), signal), 0);
    const std::optional<std::string> output = child->readToEnd(kEventBound);
    test::expectCleanExit(*child, kEventBound);
    const auto took = Clock::now() - sent;
    EXPECT_LT(took, kAnsweredAtOnce)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(output, std::optional<std::string>("")) << "a probe that was still asking";
  }
}

}  // namespace
}  // namespace halvora
