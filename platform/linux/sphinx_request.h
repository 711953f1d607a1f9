#pragma once

// The RecognitionRequest and RecognitionTask the capture holds, over the
// state they share with the engine's worker (sphinx_task_state.h).

#include <memory>

#include "platform/linux/sphinx_task_state.h"
#include "platform/speech.h"

namespace halvora {

class SphinxRequest final : public RecognitionRequest {
 public:
  SphinxRequest();
  // Nobody can append any more: the task ends as after endAudio().
  ~SphinxRequest() override;

  void setShouldReportPartialResults(bool report) override;
  // All recognition is on the device.
  void setRequiresOnDeviceRecognition(bool) override {}
  void setShouldReportTentativeWords(bool report) override;
  void append(const AudioBuffer& buffer) override;
  void endAudio() override;

  const std::shared_ptr<RequestState>& state() const { return state_; }

 private:
  const std::shared_ptr<RequestState> state_;
};

class SphinxTask final : public RecognitionTask {
 public:
  explicit SphinxTask(std::shared_ptr<TaskState> state) : state_(std::move(state)) {}

  void finish() override;
  void cancel() override;

 private:
  const std::shared_ptr<TaskState> state_;
};

}  // namespace halvora
