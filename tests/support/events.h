#pragma once

// The events of a capture as tests and benchmarks look for them: its
// commands, the events of its usual path, and checks on one event. No
// GoogleTest here: the benchmarks use it too.

#include <chrono>
#include <string>
#include <vector>

#include "protocol/emit.h"

namespace halvora::test {

// One event may wait for the model to load and for the decoder to catch up,
// both slow in sanitizer builds on a loaded machine.
inline constexpr std::chrono::milliseconds kEventBound = std::chrono::seconds(60);
// Audio queued for a virtual microphone is played in real time.
inline constexpr std::chrono::milliseconds kPlayBound = std::chrono::seconds(60);

// A capture's commands, and the events of its usual path.
inline const Json kStart = {{"type", "start"}, {"language", "en_US"}};
inline const Json kStop = {{"type", "stop"}};
inline const Json kCancel = {{"type", "cancel"}};
inline const Json kStarting = {{"type", "status"}, {"phase", "starting"}};
inline const Json kListening = {{"type", "status"}, {"phase", "listening"}, {"onDevice", true}};
inline const Json kTranscribing = {{"type", "status"}, {"phase", "transcribing"}};
inline const Json kEnd = {{"type", "end"}};

bool isListening(const Json& event);
bool isTranscribing(const Json& event);
// A partial result that carries words.
bool isSpokenPartial(const Json& event);
bool isType(const Json& event, const char* type);
bool isLevel(const Json& event);
bool isUtterance(const Json& event);
bool isFinal(const Json& event);
// An "end" or "error" event: the last line of a capture.
bool isLast(const Json& event);
// A line of the filler that a test put before the child\'s output.
bool isFiller(const Json& event);

Json errorEvent(const std::string& code, const std::string& message);

// The events a capture wrote after a stop or cancel was sent, less the
// "level" lines before its answer ("transcribing", or the last line): the
// process measures the microphone until it reads the command, as the guide
// allows. A level after the answer is kept, so that a comparison with the
// expected sequence fails on it.
std::vector<Json> withoutLevelsBeforeTheAnswer(const std::vector<Json>& events);

}  // namespace halvora::test
