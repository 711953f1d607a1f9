#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture.h"
#include "capture/level_meter.h"
#include "protocol/messages.h"

namespace halvora {

namespace {

// The tap asks for buffers of this many frames; the engine may deliver others.
constexpr uint32_t kTapBufferSize = 1024;

}  // namespace

// An engine on its way through the worker: what it was asked and what it
// answered. Each hand-over between the worker and the main thread goes
// through a queue, so the fields are never touched by both at once.
struct Capture::Opening {
  std::unique_ptr<AudioEngine> engine;
  // The opening failed with this error; the engine is not running.
  std::optional<std::pair<std::string, std::string>> failure;
  AudioFormat format;
  bool tapped = false;
  bool started = false;
  bool lackedResources = false;
  std::string deviceUid;  // what the engine opened
};

namespace {

// Worker. Binds the chosen device and reads the input's format.
void openInput(DeviceList& devices, AudioEngine& engine, const std::optional<InputDevice>& device,
               bool deviceListed, std::optional<std::pair<std::string, std::string>>& failure,
               AudioFormat& format) {
  if (device) {
    // The numeric id is only valid for one listing: take it from a fresh one.
    std::optional<std::vector<InputDevice>> listing = devices.listInputDevices();
    if (!listing) {
      // The sound server fails as recording would start: never fall back on
      // another microphone than the one chosen. A machine out of memory or
      // threads is not the server's fault.
      if (devices.lackedResources()) {
        failure.emplace(code::kUnknown, message::kDefault);
      } else {
        failure.emplace(code::kAudioCapture, message::kMicrophoneStartFailed);
      }
      return;
    }
    std::optional<InputDevice> current = findByUid(*listing, device->uid);
    if (!current) {
      // Gone since the start listed it, or, when that listing failed, never
      // there.
      failure.emplace(code::kAudioCapture,
                      deviceListed ? message::kDeviceDisconnected : message::kDeviceUnavailable);
      return;
    }
    switch (engine.setInputDevice(current->id)) {
      case DeviceBinding::bound:
        break;
      case DeviceBinding::refused:
        failure.emplace(code::kAudioCapture, message::kDeviceUnusable);
        return;
      case DeviceBinding::serverFailed:
        // The microphone was just listed: the server is at fault, not it,
        // unless this process lacked memory or a thread to reach it.
        if (engine.lackedResources()) {
          failure.emplace(code::kUnknown, message::kDefault);
        } else {
          failure.emplace(code::kAudioCapture, message::kMicrophoneStartFailed);
        }
        return;
    }
  }
  format = engine.inputFormat();
  if (!(format.sampleRate > 0) || format.channelCount == 0) {  // NaN fails too
    failure.emplace(code::kAudioCapture, message::kNoAudioStream);
  }
}

}  // namespace

void Capture::record(const std::shared_ptr<SpeechRecognizer>& recognizer,
                     const std::optional<InputDevice>& device, bool deviceListed,
                     int64_t generation) {
  auto opening = std::make_shared<Opening>();
  opening->engine = platform_.audio->makeEngine();
  worker_.post([this, opening, recognizer, device, deviceListed, generation,
                devices = platform_.devices] {
    openInput(*devices, *opening->engine, device, deviceListed, opening->failure, opening->format);
    mainQueue_.post(
        [this, opening, recognizer, generation] { inputOpened(opening, recognizer, generation); });
  });
}

void Capture::inputOpened(const std::shared_ptr<Opening>& opening,
                          const std::shared_ptr<SpeechRecognizer>& recognizer, int64_t generation) {
  if (stale(generation)) {
    release(opening);
    return;
  }
  if (opening->failure) {
    release(opening);
    terminal(opening->failure->first, opening->failure->second);
    return;
  }
  // The first utterance takes the audio from the first buffer on.
  startUtterance(recognizer);
  if (finished_) {
    release(opening);
    return;
  }
  worker_.post([this, opening, recognizer, generation] {
    AudioEngine& engine = *opening->engine;
    // The meter lives in the tap's own copy of this lambda: audio thread only.
    engine.installTap(kTapBufferSize, opening->format,
                      [this, meter = LevelMeter(opening->format.sampleRate), generation](
                          const AudioBuffer& buffer) mutable { tap(buffer, meter, generation); });
    opening->tapped = true;
    // Any thread; only posts.
    engine.setCaptureEndedHandler([this, generation](CaptureEnd why) {
      mainQueue_.post([this, generation, why] { captureEnded(generation, why); });
    });
    engine.prepare();
    opening->started = engine.start();
    if (opening->started) {
      opening->deviceUid = engine.inputDeviceUid();
    } else {
      opening->lackedResources = engine.lackedResources();
    }
    mainQueue_.post(
        [this, opening, recognizer, generation] { inputStarted(opening, recognizer, generation); });
  });
}

void Capture::inputStarted(const std::shared_ptr<Opening>& opening,
                           const std::shared_ptr<SpeechRecognizer>& recognizer,
                           int64_t generation) {
  if (stale(generation)) {
    release(opening);
    return;
  }
  if (!opening->started) {
    release(opening);
    // A machine out of memory or threads is not the sound server's fault:
    // reported as the reader's own failure to start is.
    if (opening->lackedResources) {
      terminal(code::kUnknown, message::kDefault);
    } else {
      terminal(code::kAudioCapture, message::kMicrophoneStartFailed);
    }
    return;
  }
  engine_ = std::move(opening->engine);
  tapped_ = opening->tapped;
  // The device the server actually opened, also when the start named none:
  // the recogniser may know its channel from an earlier dictation.
  recognizer->setInputDeviceUid(opening->deviceUid);
  hooks_.emit(listeningEvent(recognizer->supportsOnDeviceRecognition()));
}

// An engine the capture no longer wants is stopped and released on the
// worker, which may still be busy with it: the main thread never waits.
void Capture::release(const std::shared_ptr<Opening>& opening) {
  worker_.post([opening] {
    if (opening->engine == nullptr) return;
    opening->engine->stop();
    if (opening->tapped) opening->engine->removeTap();
    opening->engine.reset();
  });
}

// Audio thread. Takes the lock once and waits on nothing else; level reports
// go through the main queue.
void Capture::tap(const AudioBuffer& buffer, LevelMeter& meter, int64_t generation) {
  {
    std::lock_guard<std::mutex> lock(inputLock_);
    if (input_ != nullptr) {
      input_->frames += buffer.frameLength;
      input_->request->append(buffer);
    }
  }
  std::optional<float> level = meter.add(buffer);
  if (!level) return;
  mainQueue_.post([this, generation, level = *level] {
    // Levels follow "listening": the worker's start may let buffers through
    // before its outcome reaches the main thread, and those go unreported.
    if (finished_ || lifecycle_.stopping() || generation_ != generation || !tapped_) return;
    hooks_.emit(levelEvent(level));
  });
}

}  // namespace halvora
