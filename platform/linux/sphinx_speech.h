#pragma once

#include <memory>
#include <string>

#include "platform/speech.h"

namespace halvora {

// The PocketSphinx service over the models installed under modelRoot (see
// sphinx_model.h for the layout). makeSphinxSpeechService() uses Debian's
// model root; tests point this one at a folder of their own.
std::unique_ptr<SpeechService> makeSphinxSpeechService(const std::string& modelRoot);

}  // namespace halvora
