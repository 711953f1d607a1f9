// PocketSphinx ends the process itself on a fatal error, from the decoder's
// thread, while the main thread goes on with the capture. Here the scripted
// decoder calls exit() at chosen points of a whole capture (the capture, the
// recogniser and its worker, audio from an audio thread of the test doubles)
// in a forked copy of the test, and the host's view is checked: one last line,
// "network" while no words have reached the host and "unknown" after some,
// and status 0. The real library's own exit is tested on the process
// (tests/process/library_exit_test.cc).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shutdown.h"
#include "capture/capture.h"
#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_devices.h"
#include "platform/fake/scripted_sphinx.h"
#include "platform/linux/sphinx_engine.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_speech.h"
#include "platform/main_queue.h"
#include "protocol/emit.h"
#include "protocol/messages.h"
#include "tests/support/spawn.h"

namespace halvora {
namespace {

using std::chrono::milliseconds;

// Permission granted at once, and the one recogniser over the scripted
// decoder.
class ScriptedSpeechService final : public SpeechService {
 public:
  explicit ScriptedSpeechService(std::shared_ptr<SpeechRecognizer> recognizer)
      : recognizer_(std::move(recognizer)) {}
  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string&) override {
    return recognizer_;
  }
  int authorizationStatus() override { return kAuthorizationAuthorized; }
  void requestAuthorization(std::function<void(int)> completion) override {
    completion(kAuthorizationAuthorized);
  }

 private:
  std::shared_ptr<SpeechRecognizer> recognizer_;
};

// Waits, on the decoder's thread, until the writer has passed words to the
// host, so that the exit comes after them and not in a race with the main
// thread that writes them.
void waitForWords(const LineWriter& writer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!writer.wordsDelivered() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
}

// What the host reads of one capture, in a forked child, when the scripted
// decoder plays the script that makeScript gives (with the child's writer)
// while audio streams in.
test::ForkedRun runCapture(const SphinxModel& model,
                           const std::function<SphinxScript(const LineWriter&)>& makeScript) {
  return test::runForked([&](int outputFd) {
    // Everything lives until the process ends: the exit handler writes
    // through the writer, and the decoder's thread runs to the end.
    static LineWriter* const writer = new LineWriter(outputFd);
    endCaptureOnLibraryExit(*writer);
    auto* sphinx = new ScriptedSphinx(makeScript(*writer));
    auto* engine = new SphinxEngine([library = sphinx->library()] { return library; }, model);
    auto* speech = new ScriptedSpeechService(makeSphinxRecognizer(model, *engine));
    auto* audio = new FakeAudioSystem();
    auto* devices = new FakeDeviceList();
    auto* queue = new MainQueue();
    auto* capture = new Capture(
        Platform{.speech = speech, .audio = audio, .devices = devices, .currentLocale = "en_US"},
        *queue,
        Capture::Hooks{.emit = [](const Json& event) { writer->write(event); },
                       .exit = [] { std::_Exit(0); },
                       .newTaskId = [] { return std::string("TASK"); }});
    capture->handle({{"type", "start"}, {"language", "en_US"}});
    queue->runUntilIdle();
    if (!audio->answerMicrophone(true)) std::_Exit(3);
    queue->runUntilIdle();
    // 20 s of audio, far more than any script here plays and far less than
    // the backlog holds.
    if (audio->engines().empty() ||
        !audio->engines().back()->startStreaming(480, 0.25f, FakeSampleFormat::float32, 2000)) {
      std::_Exit(4);
    }
    queue->run();
  });
}

struct ExitCase {
  const char* name;
  std::function<SphinxScript(const LineWriter&)> script;
  Json lastLine;
  bool wordsFirst;  // a line with words comes before the last one
};

TEST(ScriptedLibraryExit, LeavesOneLastLineAndStatusZero) {
  std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
  ASSERT_TRUE(model.has_value());
  const Json unavailable = errorEvent(code::kNetwork, message::kRecognitionUnavailable);
  const Json interrupted = errorEvent(code::kUnknown, message::kRecognitionInterrupted);
  auto exitStep = [](std::function<void()> first = nullptr) {
    ScriptStep step;
    step.action = [first] {
      if (first) first();
      std::exit(1);
    };
    return std::vector<ScriptStep>{step};
  };
  const std::vector<ExitCase> cases = {
      {"WhileTheModelLoads",
       [](const LineWriter&) {
         SphinxScript script;
         script.atLoad = [] { std::exit(1); };
         return script;
       },
       unavailable, false},
      {"InSilence",
       [&](const LineWriter&) {
         SphinxScript script;
         script.steps = silenceSteps(5) + exitStep();
         return script;
       },
       unavailable, false},
      {"InSpeechAfterAPartial",
       [&](const LineWriter& writer) {
         SphinxScript script;
         script.steps =
             speechSteps(10, "go forward") + exitStep([&writer] { waitForWords(writer); });
         return script;
       },
       interrupted, true},
      {"AfterAFinal",
       [&](const LineWriter& writer) {
         SphinxScript script;
         script.steps = speechSteps(10, "go forward") + silenceSteps(20) +
                        exitStep([&writer] { waitForWords(writer); });
         return script;
       },
       interrupted, true},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ForkedRun run = runCapture(*model, c.script);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)
        << "status " << run.status << "\n"
        << run.output;
    std::vector<Json> events;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
      events.push_back(Json::parse(line, nullptr, /*allow_exceptions=*/false));
      EXPECT_FALSE(events.back().is_discarded()) << line;
    }
    ASSERT_FALSE(events.empty());
    size_t lastLines = 0;
    bool words = false;
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      lastLines += isLastLine(events[i]) ? 1 : 0;
      words = words ||
              (events[i].value("type", "") == "utterance" && !events[i].value("text", "").empty());
    }
    EXPECT_EQ(lastLines, 0u) << run.output;
    EXPECT_EQ(events.back(), c.lastLine) << run.output;
    EXPECT_EQ(words, c.wordsFirst) << run.output;
  }
}

}  // namespace
}  // namespace halvora
