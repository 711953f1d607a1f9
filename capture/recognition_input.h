#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/speech.h"

namespace halvora {

// The utterance that currently receives audio. Shared with the audio thread
// through Capture::input_, under Capture::inputLock_; once taken out of
// input_ it is no longer shared and frames may be read without the lock.
struct RecognitionInput {
  RecognitionInput(std::shared_ptr<RecognitionRequest> request, std::string id)
      : request(std::move(request)), id(std::move(id)) {}

  const std::shared_ptr<RecognitionRequest> request;
  const std::string id;
  uint64_t frames = 0;
};

}  // namespace halvora
