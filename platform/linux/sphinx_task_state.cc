/*
 * Carries a task's results to its handler and closes its request to further audio. deliver()
 * checks for cancellation and calls the handler under one lock, so a cancel from another thread
 * waits for a running call. After releaseHandler(), deliver() finds an empty handler and does
 * nothing.
 */
#include "platform/linux/sphinx_task_state.h"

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

RecognizerState::RecognizerState(TranscriptFormatter format, UnsettledTail unsettledTail)
    : format(format), unsettledTail(unsettledTail), serial(nextSerial()) {}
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
  // Declared outside the locked block so that whatever the handler captured is destroyed after the
  // lock is released, not while it is held.
  ResultHandler released;
  {
    std::lock_guard<std::recursive_mutex> lock(handlerMu);
    released.swap(handler);
  }
}

}  // namespace halvora
