#include "capture/capture.h"
#include "capture/level_meter.h"
#include "protocol/messages.h"

namespace halvora {

namespace {

// The tap asks for buffers of this many frames; the engine may deliver others.
constexpr uint32_t kTapBufferSize = 1024;

}  // namespace

void Capture::record(const std::shared_ptr<SpeechRecognizer>& recognizer,
                     const std::optional<InputDevice>& device, bool deviceListed,
                     int64_t generation) {
  engine_ = platform_.audio->makeEngine();

  if (device) {
    // The numeric id is only valid for one listing: take it from a fresh one.
    std::optional<std::vector<InputDevice>> listing = platform_.devices->listInputDevices();
    if (!listing) {
      // The sound server fails as recording would start: never fall back on
      // another microphone than the one chosen.
      terminal(code::kAudioCapture, message::kMicrophoneStartFailed);
      return;
    }
    std::optional<InputDevice> current = findByUid(*listing, device->uid);
    if (!current) {
      // Gone since the start listed it, or, when that listing failed, never
      // there.
      terminal(code::kAudioCapture,
               deviceListed ? message::kDeviceDisconnected : message::kDeviceUnavailable);
      return;
    }
    switch (engine_->setInputDevice(current->id)) {
      case DeviceBinding::bound:
        break;
      case DeviceBinding::refused:
        terminal(code::kAudioCapture, message::kDeviceUnusable);
        return;
      case DeviceBinding::serverFailed:
        // The microphone was just listed: the server is at fault, not it.
        terminal(code::kAudioCapture, message::kMicrophoneStartFailed);
        return;
    }
  }

  AudioFormat format = engine_->inputFormat();
  if (!(format.sampleRate > 0) || format.channelCount == 0) {  // NaN fails too
    terminal(code::kAudioCapture, message::kNoAudioStream);
    return;
  }

  startUtterance(recognizer);
  if (finished_) return;

  // The meter lives in the tap's own copy of this lambda: audio thread only.
  engine_->installTap(kTapBufferSize, format,
                      [this, meter = LevelMeter(format.sampleRate), generation](
                          const AudioBuffer& buffer) mutable { tap(buffer, meter, generation); });
  tapped_ = true;

  // Any thread; only posts.
  engine_->setCaptureEndedHandler([this, generation](CaptureEnd why) {
    mainQueue_.post([this, generation, why] { captureEnded(generation, why); });
  });
  engine_->prepare();
  if (!engine_->start()) {
    // A machine out of memory or threads is not the sound server's fault:
    // reported as the reader's own failure to start is.
    if (engine_->lackedResources()) {
      terminal(code::kUnknown, message::kDefault);
    } else {
      terminal(code::kAudioCapture, message::kMicrophoneStartFailed);
    }
    return;
  }
  // The device the server actually opened, also when the start named none:
  // the recogniser may know its channel from an earlier dictation.
  recognizer->setInputDeviceUid(engine_->inputDeviceUid());
  hooks_.emit(listeningEvent(recognizer->supportsOnDeviceRecognition()));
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
    if (finished_ || lifecycle_.stopping() || generation_ != generation) return;
    hooks_.emit(levelEvent(level));
  });
}

}  // namespace halvora
