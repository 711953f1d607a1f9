#pragma once

#include <functional>
#include <string>
#include <vector>

#include "protocol/emit.h"

namespace halvora {

enum class RunMode { selfCheck, probe, capture };

// arguments is the whole command line, program path included. A flag counts
// only as a whole argument equal to it; every other argument is ignored.
// "--verify-lifecycle" wins over "--probe".
RunMode selectMode(const std::vector<std::string>& arguments);

// The probe's language: the last argument unchanged, or currentLocale when
// the last argument is "--probe" itself.
std::string probeLanguage(const std::vector<std::string>& arguments,
                          const std::string& currentLocale);

// The self-check: two tasks begun one after the other on a fresh lifecycle
// have epochs 1 and 2 and different ids in canonical upper-case UUID form.
// newTaskId makes the ids; the lifecycle's own generator when empty.
bool lifecycleVerified(std::function<std::string()> newTaskId = nullptr);

// The line the self-check writes when it passes.
Json selfCheckLine();

}  // namespace halvora
