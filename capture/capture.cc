#include "capture/capture.h"

#include <string_view>
#include <utility>

#include "protocol/messages.h"

namespace halvora {

namespace {

class InlineWorker final : public Worker {
 public:
  void post(Work work) override { work(); }
};

}  // namespace

Capture::Capture(const Platform& platform, MainQueue& mainQueue, Hooks hooks)
    : platform_(platform),
      mainQueue_(mainQueue),
      hooks_(std::move(hooks)),
      ownWorker_(platform.worker == nullptr ? std::make_unique<InlineWorker>() : nullptr),
      worker_(platform.worker != nullptr ? *platform.worker : *ownWorker_),
      lifecycle_(hooks_.newTaskId) {}

void Capture::handle(const Json& command) {
  Json::const_iterator type = command.is_object() ? command.find("type") : command.end();
  if (type == command.end() || !type->is_string()) {
    terminal(code::kUnknown, message::kInvalidOperation);
    return;
  }
  const std::string& name = type->get_ref<const std::string&>();
  if (name == "cancel") {
    terminal(std::nullopt, std::nullopt);
  } else if (name == "stop") {
    stop();
  } else if (name == "start") {
    start(command);
  } else {
    terminal(code::kUnknown, message::kInvalidOperation);
  }
}

void Capture::stop() {
  if (finished_ || lifecycle_.stopping()) return;
  lifecycle_.stop();
  hooks_.emit(statusEvent("transcribing"));
  if (engine_ == nullptr) {  // none yet, or the worker still opens it
    heldAudioTaken(generation_);
    return;
  }
  // What the speaker said before the stop counts, also when the system still
  // holds it: the worker reads it into the current utterance, then stops the
  // audio. A cancel (terminal()) meanwhile does not wait for it.
  std::shared_ptr<AudioEngine> engine = std::move(engine_);
  const bool tapped = std::exchange(tapped_, false);
  worker_.post([this, engine, tapped, generation = generation_] {
    engine->takeHeldAudio();
    engine->stop();
    if (tapped) engine->removeTap();
    mainQueue_.post([this, generation] { heldAudioTaken(generation); });
  });
}

// The audio is off: what the current utterance got is all it gets.
void Capture::heldAudioTaken(int64_t generation) {
  if (finished_ || generation_ != generation) return;
  shutdownAudio();
  std::shared_ptr<RecognitionInput> input;
  {
    std::lock_guard<std::mutex> lock(inputLock_);
    input = std::exchange(input_, nullptr);
  }
  if (input == nullptr) {  // no start yet, or the permissions are still pending
    endStopped();
    return;
  }
  // The input is no longer shared: its frame count is read without the lock.
  input->request->endAudio();
  if (input->frames != 0 && task_ != nullptr) {
    // The final result, or an error, ends the capture; there is no time limit.
    task_->finish();
    return;
  }
  transcript(input->id, "final", "");
  endStopped();
}

// Stale once a stop, cancel or end came first: that stop already took every
// frame the microphone gave, and a cancel wants nothing more.
void Capture::captureEnded(int64_t generation, CaptureEnd why) {
  if (stale(generation)) return;
  if (why == CaptureEnd::audioLost) {
    audioLost_ = true;
  } else {
    microphoneLost_ = true;
  }
  stop();
}

void Capture::endStopped() {
  if (microphoneLost_) {
    terminal(code::kAudioCapture, message::kDeviceDisconnected);
  } else if (audioLost_) {
    // Words are missing from what was delivered: an interrupted recognition.
    if (hasText_) {
      terminal(code::kUnknown, message::kRecognitionInterrupted);
    } else {
      terminal(code::kNoSpeech, message::kNoSpeech);
    }
  } else {
    terminal(std::nullopt, std::nullopt);
  }
}

void Capture::terminal(std::optional<std::string> code, std::optional<std::string> message) {
  if (finished_) return;
  finished_ = true;
  ++generation_;
  lifecycle_.cancel();
  shutdownAudio();

  std::shared_ptr<RecognitionInput> input;
  {
    std::lock_guard<std::mutex> lock(inputLock_);
    input = std::exchange(input_, nullptr);
  }
  if (input != nullptr) input->request->endAudio();
  if (task_ != nullptr) {
    task_->cancel();
    task_ = nullptr;
  }

  if (code) {
    hooks_.emit(errorEvent(*code, message.value_or(message::kDefault)));
  } else {
    hooks_.emit(endEvent());
  }
  hooks_.exit();
}

void Capture::shutdownAudio() {
  if (engine_ != nullptr) {
    engine_->stop();
    if (tapped_) engine_->removeTap();
  }
  tapped_ = false;
  engine_ = nullptr;
}

void Capture::transcript(const std::string& utteranceId, const char* phase, const std::string& text,
                         const std::string& tentative) {
  ++transcriptSequence_;
  Json event = utteranceEvent(utteranceId, transcriptSequence_, phase, text);
  if (tentative_ && std::string_view(phase) == "partial") event["tentative"] = tentative;
  hooks_.emit(event);
}

bool Capture::stale(int64_t generation) const {
  return finished_ || generation_ != generation || lifecycle_.stopping();
}

}  // namespace halvora
