#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/sphinx_model.h"
#include "platform/speech.h"

namespace halvora {

class SphinxEngine;

// The PocketSphinx service over the models installed under the model roots,
// searched in order (see sphinx_model.h for the layout): beside the
// executable, then Debian's, unless a test points it at a folder of its own.
std::unique_ptr<SpeechService> makeSphinxSpeechService(
    std::vector<std::string> modelRoots = sphinxModelRoots());
std::unique_ptr<SpeechService> makeSphinxSpeechService(const std::string& modelRoot);

// A recogniser of the model on the given engine, which must outlive it and
// its tasks. The service makes them on the process's engines; tests bring an
// engine of their own (over a scripted library, say).
std::shared_ptr<SpeechRecognizer> makeSphinxRecognizer(SphinxModel model, SphinxEngine& engine);

}  // namespace halvora
