// The memory a decoder's backlog costs: a scripted decoder falls behind a
// 48 kHz stereo microphone (while it takes in one piece, ten pieces' worth of
// new audio arrive, so that a minute waits long before it reaches the
// utterance length cap) until a minute of audio waits, and the heap it took
// is read from the allocator. Prints the figure per minute of backlog.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fake/scripted_sphinx.h"
#include "platform/linux/sphinx_engine.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_settings.h"
#include "platform/linux/sphinx_speech.h"

namespace halvora {
namespace {

constexpr double kRate = 48000;
constexpr double kBufferSeconds = 10 * kPieceSamples / kDecoderRate;  // per decoder call
constexpr double kTargetSeconds = 60;

size_t heapInUse() {
  struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

int run() {
  std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
  if (!model) {
    std::fprintf(stderr, "no en-us model installed\n");
    return 1;
  }
  const size_t frames = static_cast<size_t>(kBufferSeconds * kRate);
  std::vector<float> left(frames, 0.25f);
  std::vector<float> right(frames, -0.25f);
  float* channels[] = {left.data(), right.data()};
  AudioBuffer buffer;
  buffer.floatChannelData = channels;
  buffer.frameLength = static_cast<uint32_t>(frames);
  buffer.channelCount = 2;
  buffer.sampleRate = kRate;

  std::shared_ptr<RecognitionRequest> request;
  size_t calls = 0;
  double fed = 0;
  size_t baseline = 0;
  std::promise<void> measured;
  double backlogSeconds = 0;
  size_t bytes = 0;

  const size_t steps =
      static_cast<size_t>(kTargetSeconds / (kBufferSeconds - kPieceSamples / kDecoderRate)) + 100;
  SphinxScript script;
  script.steps = speechSteps(steps, "words");
  for (ScriptStep& step : script.steps) {
    step.action = [&] {
      ++calls;
      if (calls == 1) baseline = heapInUse();
      if (backlogSeconds > 0) return;
      const double decoded = static_cast<double>(calls * kPieceSamples) / kDecoderRate;
      if (fed - decoded >= kTargetSeconds) {
        backlogSeconds = fed - decoded;
        bytes = heapInUse() - baseline;
        measured.set_value();
        return;
      }
      request->append(buffer);
      fed += kBufferSeconds;
    };
  }
  ScriptedSphinx sphinx(script);
  SphinxEngine engine([&sphinx] { return sphinx.library(); }, *model);
  std::shared_ptr<SpeechRecognizer> recognizer = makeSphinxRecognizer(*model, engine);
  request = recognizer->makeRequest();
  std::shared_ptr<RecognitionTask> task =
      recognizer->recognitionTask(request, [](std::optional<RecognitionResult>, bool) {});
  request->append(buffer);
  fed += kBufferSeconds;
  // A decoder that ended its task early never lets the minute build up.
  if (measured.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "the backlog never reached %.0f s\n", kTargetSeconds);
    std::_Exit(1);
  }
  task->cancel();

  const double perMinute = static_cast<double>(bytes) / (backlogSeconds / 60);
  std::printf(
      "backlog memory: %.2f MB for %.1f s of backlog = %.2f MB per minute "
      "(16-bit at %.0f Hz is %.2f MB per minute)\n",
      static_cast<double>(bytes) / 1e6, backlogSeconds, perMinute / 1e6, kDecoderRate,
      2 * kDecoderRate * 60 / 1e6);
  return 0;
}

}  // namespace
}  // namespace halvora

int main() { return halvora::run(); }
