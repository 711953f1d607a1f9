#include <utility>

#include "capture/capture.h"
#include "protocol/messages.h"

namespace halvora {

void Capture::startUtterance(const std::shared_ptr<SpeechRecognizer>& recognizer) {
  if (finished_) return;
  std::optional<RecognitionTaskLifecycle::Task> task = lifecycle_.beginTask();
  if (!task) return;

  std::shared_ptr<RecognitionRequest> request = recognizer->makeRequest();
  request->setShouldReportPartialResults(true);
  request->setRequiresOnDeviceRecognition(recognizer->supportsOnDeviceRecognition());
  request->setShouldReportTentativeWords(tentative_);

  // The previous request is not ended: at a rotation its task has already
  // delivered its final result.
  auto input = std::make_shared<RecognitionInput>(request, task->id);
  std::shared_ptr<RecognitionInput> previous;
  {
    std::lock_guard<std::mutex> lock(inputLock_);
    previous = std::exchange(input_, std::move(input));
  }

  transcript(task->id, "partial", "");

  // Any thread; only posts. The replaced task is released, not cancelled.
  task_ = recognizer->recognitionTask(
      std::move(request), [this, epoch = task->epoch, id = task->id, recognizer](
                              std::optional<RecognitionResult> result, bool error) {
        mainQueue_.post([this, epoch, id, recognizer, result = std::move(result), error] {
          resultArrived(epoch, id, recognizer, result, error);
        });
      });
}

void Capture::resultArrived(int64_t epoch, const std::string& id,
                            const std::shared_ptr<SpeechRecognizer>& recognizer,
                            const std::optional<RecognitionResult>& result, bool error) {
  if (finished_) return;
  bool final = result && result->isFinal;
  RecognitionResultAction action = lifecycle_.result(epoch, final);
  if (action == RecognitionResultAction::ignore) return;

  if (result) {
    // White space alone counts as text: there is no trimming.
    if (!result->text.empty()) hasText_ = true;
    // A host that asked for them sees tentative words before any text.
    if (!result->text.empty() || final || (tentative_ && !result->tentative.empty())) {
      transcript(id, final ? "final" : "partial", result->text, result->tentative);
    }
    if (action == RecognitionResultAction::rotate) {
      startUtterance(recognizer);
      return;
    }
    if (action == RecognitionResultAction::finish) {
      endStopped();
      return;
    }
  }

  // An error counts by its presence alone; a final result above takes precedence.
  if (!error) return;
  if (microphoneLost_ || audioLost_) {
    endStopped();  // the lost microphone or audio, not the recogniser, is what the user must hear
                   // of
  } else if (hasText_) {
    // Words were delivered: whatever stopped the recogniser (it fell too far
    // behind the microphone, say) interrupted a recognition that worked.
    terminal(code::kUnknown, message::kRecognitionInterrupted);
  } else if (!recognizer->isAvailable()) {
    // A recogniser that could not recognise at all (its model failed to load,
    // or it fell too far behind before any word) says so through its
    // availability: that is neither the user's silence nor an interruption a
    // retry mends now. A machine out of memory or threads is reported as a
    // start that lacks them is.
    if (recognizer->lackedResources()) {
      terminal(code::kUnknown, message::kDefault);
    } else {
      terminal(code::kNetwork, message::kRecognitionUnavailable);
    }
  } else {
    terminal(code::kNoSpeech, message::kNoSpeech);
  }
}

}  // namespace halvora
