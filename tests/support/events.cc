/*
 * Sorts parsed events by kind, either through isType() or by equality with a whole constant, so an
 * extra or missing key makes isListening() and isTranscribing() false.
 */
#include "tests/support/events.h"

#include "tests/support/child_process.h"

namespace halvora::test {

bool isListening(const Json& event) { return event == kListening; }
bool isTranscribing(const Json& event) { return event == kTranscribing; }
bool isSpokenPartial(const Json& event) {
  return isUtterance(event) && event.value("phase", "") == "partial" &&
         !event.value("text", "").empty();
}

// The object check comes first: a null or an array has no type and never reaches the key lookup.
bool isType(const Json& event, const char* type) {
  return event.is_object() && event.value("type", "") == type;
}
bool isLevel(const Json& event) { return isType(event, "level"); }
bool isUtterance(const Json& event) { return isType(event, "utterance"); }
bool isFinal(const Json& event) {
  return isUtterance(event) && event.value("phase", "") == "final";
}
bool isLast(const Json& event) { return isType(event, "end") || isType(event, "error"); }

bool isFiller(const Json& event) { return event == Json::parse(ChildProcess::kFillerLine); }

Json errorEvent(const std::string& code, const std::string& message) {
  return {{"type", "error"}, {"code", code}, {"message", message}};
}

// For example, level, level, transcribing, level, end becomes transcribing, level, end. With no
// answer in the list, every level is dropped and the other events stay.
std::vector<Json> withoutLevelsBeforeTheAnswer(const std::vector<Json>& events) {
  std::vector<Json> kept;
  bool answered = false;
  for (const Json& event : events) {
    answered = answered || isTranscribing(event) || isLast(event);
    if (answered || !isLevel(event)) kept.push_back(event);
  }
  return kept;
}

}  // namespace halvora::test
