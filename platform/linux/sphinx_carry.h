#pragma once

// What a recogniser's ended task hands its next one (see Carry in
// sphinx_recognition.h's header comment): a type of its own, so that the
// shared task state can own one without knowing how tasks run.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/resampler.h"

namespace halvora {

struct RequestState;

// The audio after the pause that ended a task, in order: resampled but not
// decoded, then what is still in the request.
struct Carry {
  // The ended task's request, filled until the recogniser's next task begins.
  std::shared_ptr<RequestState> request;
  // Its filter holds the samples just before the cut.
  std::unique_ptr<Resampler> resampler;
  std::vector<int16_t> pcm;
};

}  // namespace halvora
