#include "platform/linux/sphinx_request.h"

#include <utility>

#include "platform/linux/sphinx_carry.h"
#include "platform/linux/sphinx_settings.h"

namespace halvora {

namespace {

uint64_t nextSerial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

}  // namespace

RequestState::RequestState() : queue(kMaxBacklogSeconds) {}

void closeRequest(RequestState& request) {
  std::lock_guard<std::mutex> lock(request.mu);
  request.closed = true;
  request.queue.clear();
}

RecognizerState::RecognizerState(TranscriptFormatter format)
    : format(format), serial(nextSerial()) {}
RecognizerState::~RecognizerState() = default;

TaskState::TaskState(std::shared_ptr<RecognizerState> recognizer,
                     std::shared_ptr<RequestState> request, ResultHandler handler)
    : recognizer(std::move(recognizer)), request(std::move(request)), handler(std::move(handler)) {}

void TaskState::deliver(std::optional<RecognitionResult> result, bool error) {
  std::lock_guard<std::recursive_mutex> lock(handlerMu);
  if (handlerCancelled || !handler) return;
  try {
    handler(std::move(result), error);
  } catch (...) {
    // A handler only posts; nothing may escape the worker.
  }
}

void TaskState::releaseHandler() {
  ResultHandler released;
  {
    std::lock_guard<std::recursive_mutex> lock(handlerMu);
    released.swap(handler);
  }
}

SphinxRequest::SphinxRequest() : state_(std::make_shared<RequestState>()) {}

SphinxRequest::~SphinxRequest() { endAudio(); }

void SphinxRequest::setShouldReportPartialResults(bool report) { state_->reportPartials = report; }

void SphinxRequest::append(const AudioBuffer& buffer) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return;
    state_->queue.append(buffer);
    wake = state_->heldSeconds + state_->queue.seconds() >= kPieceSeconds ||
           state_->queue.overflowed();
  }
  if (wake) state_->cv.notify_one();
}

void SphinxRequest::endAudio() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->audioEnded = true;
    state_->closed = true;
  }
  state_->cv.notify_one();
}

void SphinxTask::finish() {
  RequestState* request = state_->request.get();
  if (request == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(request->mu);
    request->finishRequested = true;
    request->closed = true;
  }
  request->cv.notify_one();
}

void SphinxTask::cancel() {
  {
    std::lock_guard<std::recursive_mutex> lock(state_->handlerMu);
    state_->handlerCancelled = true;
  }
  RequestState* request = state_->request.get();
  if (request == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(request->mu);
    request->decodingCancelled = true;
    request->closed = true;
    request->queue.clear();
  }
  request->cv.notify_one();
}

}  // namespace halvora
