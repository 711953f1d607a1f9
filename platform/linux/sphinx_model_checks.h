#pragma once

// Checks of a model's files against their formats, cheap enough for every
// probe: a model cut short by an upgrade in progress, or damaged, is reported
// unavailable instead of crashing PocketSphinx when it loads.

#include "platform/linux/sphinx_model.h"

namespace halvora {

// Whether the model's files can be read now and look whole, by what costs
// little: the acoustic model's parameter files (their headers, and the size
// their headers promise), the model definition's and the language model's
// headers, and a dictionary with at least one word made only of the
// acoustic model's phones. Reads a few hundred bytes of
// each; a file that passes may still fail to load.
bool sphinxModelPlausible(const SphinxModel& model);

}  // namespace halvora
