#pragma once

#include <string>

#include "platform/platform.h"
#include "protocol/emit.h"

namespace halvora {

// The capability report for one language: exactly six members, no "type".
// Asks for no permission and captures no audio.
Json probeReport(const Platform& platform, const std::string& language);

// The speech authorization status by name; values outside 0..3 are
// "notDetermined".
std::string authorizationName(int status);

}  // namespace halvora
