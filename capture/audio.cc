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
  // How the start went; none before it.
  std::optional<PlatformStatus> started;
  std::string deviceUid;  // what the engine opened
};

namespace {

// The one place a platform's failure to start the audio becomes what the
// host is told. A machine out of memory or threads is not the sound server's
// fault: reported as the reader's own failure to start is.
std::pair<std::string, std::string> startFailure(PlatformError error) {
  switch (error) {
    case PlatformError::deviceRefused:
      return {code::kAudioCapture, message::kDeviceUnusable};
    case PlatformError::lackedResources:
      return {code::kUnknown, message::kDefault};
    case PlatformError::serverFailed:
    case PlatformError::accessRefused:
      break;
  }
  return {code::kAudioCapture, message::kMicrophoneStartFailed};
}

// Worker. Binds the chosen device and reads the input's format.
void openInput(DeviceList& devices, AudioEngine& engine, const std::optional<InputDevice>& device,
               bool deviceListed, std::optional<std::pair<std::string, std::string>>& failure,
               AudioFormat& format) {
  if (device) {
    // The numeric id is only valid for one listing: take it from a fresh one.
    PlatformResult<std::vector<InputDevice>> listing = devices.listInputDevices();
    if (!listing) {
      // The sound server fails as recording would start: never fall back on
      // another microphone than the one chosen.
      failure = startFailure(*listing.error());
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
    // The microphone was just listed: a server that fails now is at fault,
    // not it.
    if (PlatformStatus bound = engine.setInputDevice(current->id); !bound) {
      failure = startFailure(*bound.error());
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
    if (opening->started->ok()) opening->deviceUid = engine.inputDeviceUid();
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
  if (std::optional<PlatformError> error = opening->started->error()) {
    release(opening);
    auto [code, message] = startFailure(*error);
    terminal(code, message);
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
