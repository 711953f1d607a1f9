// What waits on the sound server runs on the worker: the device list at a
// start, the input's opening and start, a stop's read of held audio. While
// it is pending the main thread still obeys every command at once, and what
// the worker reports afterwards does nothing.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/unit/capture_scenario.h"

namespace halvora {
namespace {

const InputDevice kListedMic{5, "usb-mic", "USB Mic"};

Json startWithListedMic() {
  return Json::parse(R"({"type":"start","language":"en_US","deviceId":"usb-mic"})");
}

// How the capture is ended while the worker holds its work, and the lines
// that ending writes before "end".
struct PendingEnding {
  const char* name;
  std::function<void(CaptureScenario&)> act;
  std::vector<std::string> before;
};

std::vector<PendingEnding> pendingEndings() {
  return {
      {"cancel", [](CaptureScenario& s) { s.send(R"({"type":"cancel"})"); }, {}},
      {"stop",
       [](CaptureScenario& s) { s.send(R"({"type":"stop"})"); },
       {CaptureScenario::transcribing()}},
      // The end of input and a signal: what the reader posts.
      {"end of input",
       [](CaptureScenario& s) {
         s.queue.post([&s] { s.capture->terminal(std::nullopt, std::nullopt); });
         s.settle();
       },
       {}},
  };
}

// One capture per run, driven to a moment where the worker holds its work.
class PendingRun : public CaptureScenario {
 public:
  PendingRun() { holdWorker = true; }
  void TestBody() override {}
  size_t count(const std::string& call) {
    const std::vector<std::string> calls = engine().calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
  }
};

TEST(CapturePendingTest, EndingWhileTheDeviceListIsRead) {
  for (const PendingEnding& ending : pendingEndings()) {
    SCOPED_TRACE(ending.name);
    PendingRun run;
    run.devices.setDevices({kListedMic});
    run.send(startWithListedMic());
    EXPECT_TRUE(run.lines.empty()) << "nothing before the device is known";
    EXPECT_EQ(run.worker.pending(), 1u);
    ending.act(run);
    run.expectEndedWith(ending.before + std::vector<std::string>{CaptureScenario::end()});
    // The listing comes back: stale, it asks for nothing.
    run.runWorker();
    run.expectEndedWith(ending.before + std::vector<std::string>{CaptureScenario::end()});
    EXPECT_EQ(run.speech.authorizationRequests(), 0);
    run.TearDown();
  }
}

TEST(CapturePendingTest, ASecondStartWhileTheDeviceListIsReadIsBusy) {
  PendingRun run;
  run.devices.setDevices({kListedMic});
  run.send(startWithListedMic());
  run.send(startWithListedMic());
  run.runWorker();
  run.expectEndedWith({CaptureScenario::error(code::kBusy, message::kBusy)});
  EXPECT_EQ(run.speech.authorizationRequests(), 0);
  run.TearDown();
}

TEST(CapturePendingTest, EndingWhileTheInputOpens) {
  for (const PendingEnding& ending : pendingEndings()) {
    SCOPED_TRACE(ending.name);
    PendingRun run;
    run.devices.setDevices({kListedMic});
    run.send(startWithListedMic());
    run.runWorker();  // the listing
    run.answerSpeech(kAuthorizationAuthorized);
    run.answerMicrophone(true);
    ASSERT_EQ(run.worker.pending(), 1u) << "the opening";
    ending.act(run);
    const std::vector<std::string> expected =
        std::vector<std::string>{CaptureScenario::starting()} + ending.before +
        std::vector<std::string>{CaptureScenario::end()};
    run.expectEndedWith(expected);
    // The opening finishes, stale: the engine is stopped and released on the
    // worker, never started, and no utterance begins.
    run.holdWorker = false;
    run.settle();
    run.expectEndedWith(expected);
    EXPECT_EQ(run.count("start"), 0u);
    EXPECT_TRUE(run.engine().released());
    EXPECT_TRUE(run.recognizer->tasks().empty());
    run.TearDown();
  }
}

TEST(CapturePendingTest, EndingWhileTheInputStarts) {
  for (const PendingEnding& ending : pendingEndings()) {
    SCOPED_TRACE(ending.name);
    PendingRun run;
    run.send(CaptureScenario::startCommand());
    run.answerSpeech(kAuthorizationAuthorized);
    run.answerMicrophone(true);
    run.runWorker();  // the opening; the first utterance begins
    ASSERT_EQ(run.worker.pending(), 1u) << "the start";
    ending.act(run);
    // A stop finds the utterance without audio: its empty final.
    std::vector<std::string> before = ending.before;
    if (!before.empty()) before.push_back(CaptureScenario::final(1, 2, ""));
    const std::vector<std::string> expected =
        std::vector<std::string>{CaptureScenario::starting(), CaptureScenario::partial(1, 1, "")} +
        before + std::vector<std::string>{CaptureScenario::end()};
    run.expectEndedWith(expected);
    // The start succeeds afterwards: no "listening"; the running engine is
    // stopped, its tap removed, and released on the worker.
    run.holdWorker = false;
    run.settle();
    run.expectEndedWith(expected);
    EXPECT_EQ(run.count("start"), 1u);
    EXPECT_EQ(run.count("stop"), 1u);
    EXPECT_EQ(run.count("removeTap"), 1u);
    EXPECT_TRUE(run.engine().released());
    run.TearDown();
  }
}

// "transcribing" is written at once; the held audio is read on the worker
// and still reaches the utterance before its request ends.
TEST(CapturePendingTest, AStopIsAnsweredBeforeTheHeldAudioIsRead) {
  PendingRun run;
  run.holdWorker = false;
  run.startListening();
  run.holdWorker = true;
  run.engine().holdBuffers(3, 1024);
  run.send(R"({"type":"stop"})");
  run.expectRunningWith(run.listeningLines() +
                        std::vector<std::string>{CaptureScenario::transcribing()});
  EXPECT_EQ(run.request(1).endAudioCalls(), 0);
  EXPECT_EQ(run.task(1).finishCalls(), 0);
  run.runWorker();
  EXPECT_EQ(run.request(1).appendedFrames(), 3u * 1024);
  EXPECT_EQ(run.request(1).appendedAfterEnd(), 0u);
  EXPECT_EQ(run.request(1).endAudioCalls(), 1);
  EXPECT_EQ(run.task(1).finishCalls(), 1);
  run.deliverFinal(1, "go forward");
  run.expectEndedWith(run.listeningLines() +
                      std::vector<std::string>{CaptureScenario::transcribing(),
                                               CaptureScenario::final(1, 2, "go forward"),
                                               CaptureScenario::end()});
  run.TearDown();
}

// A cancel, the end of input or a bad line while the held audio is read ends
// the capture at once; the read's outcome then does nothing.
TEST(CapturePendingTest, EndingWhileTheHeldAudioIsRead) {
  const std::vector<PendingEnding> cases = {
      {"cancel", [](CaptureScenario& s) { s.send(R"({"type":"cancel"})"); }, {}},
      {"end of input",
       [](CaptureScenario& s) {
         s.queue.post([&s] { s.capture->terminal(std::nullopt, std::nullopt); });
         s.settle();
       },
       {}},
      {"second stop then cancel",
       [](CaptureScenario& s) {
         s.send(R"({"type":"stop"})");
         s.send(R"({"type":"cancel"})");
       },
       {}},
  };
  for (const PendingEnding& ending : cases) {
    SCOPED_TRACE(ending.name);
    PendingRun run;
    run.holdWorker = false;
    run.startListening();
    run.holdWorker = true;
    run.engine().holdBuffers(3, 1024);
    run.send(R"({"type":"stop"})");
    ending.act(run);
    const std::vector<std::string> expected =
        run.listeningLines() +
        std::vector<std::string>{CaptureScenario::transcribing(), CaptureScenario::end()};
    run.expectEndedWith(expected);
    EXPECT_EQ(run.task(1).cancelCalls(), 1);
    run.runWorker();
    run.expectEndedWith(expected);
    EXPECT_EQ(run.request(1).appendedFrames(), 0u) << "the cancel wanted nothing more";
    EXPECT_EQ(run.task(1).finishCalls(), 0);
    EXPECT_TRUE(run.engine().released());
    run.TearDown();
  }
}

}  // namespace
}  // namespace halvora
