#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halvora {

using Json = nlohmann::json;

// The exact bytes of one output line: compact JSON, raw UTF-8, one LF at the
// end. Empty when the JSON writer rejects the value (a string that is not
// valid UTF-8, say).
std::optional<std::string> serializeLine(const Json& event);

// Writes the line to file descriptor 1 in one write(), unbuffered, so it is out
// before any exit that follows. A value the writer rejects writes nothing; a
// failed write is not reported. Main thread only, so lines never interleave.
void emit(const Json& event);

// A single-precision value as the JSON number that reads back as the same
// float in the fewest digits when written by serializeLine(): 0.5f gives 0.5,
// not 0.500000029802322.
Json floatValue(float value);

}  // namespace halvora
