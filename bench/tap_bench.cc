// The capture's tap, buffer by buffer: the cost the audio thread pays.
//
// A real Capture is brought to "listening" the way the process does it, over
// doubles that cost nothing themselves: a recognition request whose append()
// does nothing (the recogniser's copy is its own cost, not the tap's), and an
// engine that keeps the installed tap block. The bench thread then plays the
// audio thread and calls that block with 1024-frame buffers. Level reports
// the tap posts are drained between timed batches, untimed, as the main
// thread would drain them.
//
// Cases: a threshold out of reach (every buffer unmeasured), 48 kHz (every
// third buffer measured) and 16 kHz (every buffer measured); unmeasured
// buffers of 4096 frames show whether an unmeasured buffer's cost depends on
// its length.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "platform/main_queue.h"

namespace halvora {
namespace {

class NullRequest final : public RecognitionRequest {
 public:
  void setShouldReportPartialResults(bool) override {}
  void setRequiresOnDeviceRecognition(bool) override {}
  void append(const AudioBuffer& buffer) override {
    // A non-const lvalue: newer Google Benchmark deprecates the const overload.
    const float* const* samples = buffer.floatChannelData;
    benchmark::DoNotOptimize(samples);
  }
  void endAudio() override {}
};

class NullTask final : public RecognitionTask {
 public:
  void finish() override {}
  void cancel() override {}
};

class NullRecognizer final : public SpeechRecognizer {
 public:
  bool isAvailable() override { return true; }
  bool supportsOnDeviceRecognition() override { return true; }
  void setInputDeviceUid(const std::string&) override {}
  std::shared_ptr<RecognitionRequest> makeRequest() override {
    return std::make_shared<NullRequest>();
  }
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest>,
                                                   ResultHandler) override {
    return std::make_shared<NullTask>();
  }
};

// Grants at once, on the calling thread: the capture only posts from there.
class GrantingSpeech final : public SpeechService {
 public:
  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string&) override {
    return std::make_shared<NullRecognizer>();
  }
  int authorizationStatus() override { return kAuthorizationAuthorized; }
  void requestAuthorization(std::function<void(int)> completion) override {
    completion(kAuthorizationAuthorized);
  }
};

// Hands the installed tap block to the bench.
class TapEngine final : public AudioEngine {
 public:
  TapEngine(AudioFormat format, TapBlock* tap) : format_(format), tap_(tap) {}
  PlatformStatus setInputDevice(uint32_t) override { return Done{}; }
  AudioFormat inputFormat() override { return format_; }
  std::string inputDeviceUid() override { return ""; }
  void installTap(uint32_t, const AudioFormat&, TapBlock block) override {
    *tap_ = std::move(block);
  }
  void removeTap() override { *tap_ = nullptr; }
  // The bench's microphone never goes away.
  void setCaptureEndedHandler(CaptureEndedHandler) override {}
  void prepare() override {}
  PlatformStatus start() override { return Done{}; }
  void takeHeldAudio() override {}
  void stop() override {}

 private:
  const AudioFormat format_;
  TapBlock* const tap_;
};

class TapAudio final : public AudioSystem {
 public:
  TapAudio(AudioFormat format, TapBlock* tap) : format_(format), tap_(tap) {}
  std::unique_ptr<AudioEngine> makeEngine() override {
    return std::make_unique<TapEngine>(format_, tap_);
  }
  void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }

 private:
  const AudioFormat format_;
  TapBlock* const tap_;
};

class NoDevices final : public DeviceList {
 public:
  PlatformResult<std::vector<InputDevice>> listInputDevices() override {
    return std::vector<InputDevice>{};
  }
};

// A listening capture and its tap block.
class TapRig {
 public:
  explicit TapRig(double sampleRate)
      : audio_(AudioFormat{sampleRate, 1}, &tap_),
        capture_(Platform{&speech_, &audio_, &devices_, "en_US"}, queue_,
                 Capture::Hooks{.emit = [this](const Json&) { ++lines_; },
                                .exit = [] {},
                                .newTaskId = [] { return std::string(36, 'A'); }}) {
    capture_.handle(Json{{"type", "start"}, {"language", "en_US"}});
    queue_.runUntilIdle();
  }

  // Starting, the opening utterance and listening.
  bool listening() const { return tap_ != nullptr && lines_ == 3; }
  const TapBlock& tap() const { return tap_; }
  // Runs the level reports posted so far.
  size_t drain() { return queue_.runUntilIdle(); }

 private:
  GrantingSpeech speech_;
  TapBlock tap_;
  TapAudio audio_;
  NoDevices devices_;
  MainQueue queue_;
  size_t lines_ = 0;
  Capture capture_;
};

// Buffers per timed batch: a multiple of 3, so that 48 kHz batches hold whole
// measurement periods, and long enough that pausing the timer between
// batches costs nothing visible.
constexpr int kBatch = 3000;

// levelEvery: every how many buffers the case measures one (0: never). A
// case that measures otherwise is not the case it says it is.
void tapBuffers(benchmark::State& state, double sampleRate, uint32_t frames, int levelEvery) {
  TapRig rig(sampleRate);
  if (!rig.listening()) {
    state.SkipWithError("the capture did not reach listening");
    return;
  }
  std::vector<float> samples(frames, 0.1f);
  const float* channels[] = {samples.data()};
  const AudioBuffer buffer{frames, 1, sampleRate, channels};
  const TapBlock& tap = rig.tap();
  size_t levels = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) tap(buffer);
    state.PauseTiming();
    levels += rig.drain();
    state.ResumeTiming();
  }
  const size_t buffers = static_cast<size_t>(state.iterations()) * kBatch;
  if (levels != (levelEvery == 0 ? 0 : buffers / levelEvery)) {
    state.SkipWithError("the level reports did not come as often as the case says");
  }
  state.counters["buffersPerIteration"] = kBatch;
}

// A rate whose 50 ms threshold no run reaches: every buffer goes unmeasured.
constexpr double kUnreachable = 1e30;

BENCHMARK_CAPTURE(tapBuffers, unmeasured_1024, kUnreachable, 1024, 0)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(tapBuffers, unmeasured_4096, kUnreachable, 4096, 0)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(tapBuffers, rate48k_1024, 48000.0, 1024, 3)->Unit(benchmark::kNanosecond);
BENCHMARK_CAPTURE(tapBuffers, rate16k_1024, 16000.0, 1024, 1)->Unit(benchmark::kNanosecond);

}  // namespace
}  // namespace halvora

BENCHMARK_MAIN();
