/*
 * Numbers recognition tasks with a rising epoch, so that a late result can be told from a current
 * one. beginTask() hands out the new epoch, and result() weighs it against the latest without
 * changing anything.
 */
#include "capture/lifecycle.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <limits>
#include <utility>

namespace halvora {

std::string newTaskId() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // Room for 36 characters and the terminating null, which the returned string leaves out.
  char text[37];
  uuid_unparse_upper(uuid, text);
  return std::string(text, 36);
}

RecognitionTaskLifecycle::RecognitionTaskLifecycle(std::function<std::string()> newId)
    : newId_(newId ? std::move(newId) : std::function<std::string()>(newTaskId)) {}

void RecognitionTaskLifecycle::raiseEpoch() {
  // Raising past the largest value is an error, never a wrap; at one step per
  // task it cannot happen in practice.
  if (epoch_ == std::numeric_limits<int64_t>::max()) std::abort();
  ++epoch_;
}

std::optional<RecognitionTaskLifecycle::Task> RecognitionTaskLifecycle::beginTask() {
  if (closed_ || stopping_) return std::nullopt;
  raiseEpoch();
  return Task{epoch_, newId_()};
}

// The first two checks keep a stale final from rotating or finishing: once epoch 2 has begun, a
// final from epoch 1 is ignored.
RecognitionResultAction RecognitionTaskLifecycle::result(int64_t epoch, bool final) const {
  if (closed_) return RecognitionResultAction::ignore;
  if (epoch != epoch_) return RecognitionResultAction::ignore;
  if (!final) return RecognitionResultAction::update;
  return stopping_ ? RecognitionResultAction::finish : RecognitionResultAction::rotate;
}

void RecognitionTaskLifecycle::cancel() {
  closed_ = true;
  raiseEpoch();
}

}  // namespace halvora
