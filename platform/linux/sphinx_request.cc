/*
 * Hands audio and end signals to the engine's worker: what its wait depends on changes under the
 * request's lock, and the notify follows once that is released. Nothing here reopens a closed
 * request, so later appends are dropped.
 */
#include "platform/linux/sphinx_request.h"

#include <mutex>

#include "platform/linux/sphinx_settings.h"

namespace halvora {

SphinxRequest::SphinxRequest() : state_(std::make_shared<RequestState>()) {}

SphinxRequest::~SphinxRequest() { endAudio(); }

void SphinxRequest::setShouldReportPartialResults(bool report) { state_->reportPartials = report; }

void SphinxRequest::setShouldReportTentativeWords(bool report) { state_->reportTentative = report; }

void SphinxRequest::append(const AudioBuffer& buffer) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->closed) return;
    state_->queue.append(buffer);
    // With 20 ms buffers and nothing held, the first (0.020 s, under about 0.032 s) lets the
    // worker sleep; the second (0.040 s) wakes it.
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
    // Waits out a handler call running on the worker, and is released before the request's lock is
    // taken.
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
