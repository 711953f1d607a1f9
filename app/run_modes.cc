/*
 * Turns the command line into a run mode and supplies what the two one-shot modes need. main()
 * calls selectMode() first, and its answer decides whether lifecycleVerified() or probeLanguage()
 * is used at all. Nothing here keeps state or writes output; callers emit the results.
 */
#include "app/run_modes.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "capture/lifecycle.h"

namespace halvora {

namespace {

constexpr const char* kVerifyLifecycleFlag = "--verify-lifecycle";
constexpr const char* kProbeFlag = "--probe";

bool hasArgument(const std::vector<std::string>& arguments, const char* flag) {
  return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

// 8-4-4-4-12 upper-case hexadecimal digits.
bool isCanonicalUuid(const std::string& id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // Offsets follow from the group lengths: 8, 8+1+4 = 13, then 18 and 23; the last 12 digits
    // fill 24 to 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) ||
               std::islower(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

RunMode selectMode(const std::vector<std::string>& arguments) {
  if (hasArgument(arguments, kVerifyLifecycleFlag)) return RunMode::selfCheck;
  if (hasArgument(arguments, kProbeFlag)) return RunMode::probe;
  return RunMode::capture;
}

std::string probeLanguage(const std::vector<std::string>& arguments,
                          const std::string& currentLocale) {
  // The empty test must come first, because back() on an empty vector is undefined. "--probe
  // de_DE" yields de_DE, "de_DE --probe" yields currentLocale.
  if (arguments.empty() || arguments.back() == kProbeFlag) return currentLocale;
  return arguments.back();
}

bool lifecycleVerified(std::function<std::string()> newTaskId) {
  RecognitionTaskLifecycle lifecycle(std::move(newTaskId));
  std::optional<RecognitionTaskLifecycle::Task> first = lifecycle.beginTask();
  std::optional<RecognitionTaskLifecycle::Task> second = lifecycle.beginTask();
  // Both optionals are tested before any dereference, so a task that did not begin fails the
  // check.
  return first && second && first->epoch == 1 && second->epoch == 2 && first->id != second->id &&
         isCanonicalUuid(first->id) && isCanonicalUuid(second->id);
}

Json selfCheckLine() { return {{"verifiedTaskLifecycle", true}}; }

}  // namespace halvora
