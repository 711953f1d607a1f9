/*
 * Checks how the command line chooses a run mode and a probe language, and when the lifecycle
 * self-check passes. The first two are tables of argument lists. The self-check tests swap in
 * their own task id source to make it fail.
 */
#include "app/run_modes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/lifecycle.h"

namespace halvora {
namespace {

struct ModeCase {
  std::vector<std::string> arguments;
  RunMode mode;
};

// The self-check flag wins over the probe flag in either order. Matching is exact, including case
// and trailing spaces, and anything else means capture, even an empty list.
TEST(SelectMode, FlagsCountOnlyAsWholeArguments) {
  const std::string program = "/usr/lib/halvora/halvora-speech";
  const std::vector<ModeCase> cases = {
      {{program}, RunMode::capture},
      {{}, RunMode::capture},
      {{program, "--verify-lifecycle"}, RunMode::selfCheck},
      {{program, "--probe"}, RunMode::probe},
      {{program, "--probe", "de_DE"}, RunMode::probe},
      {{program, "x", "--probe", "y"}, RunMode::probe},
      {{program, "--probe", "--verify-lifecycle"}, RunMode::selfCheck},
      {{program, "--verify-lifecycle", "--probe"}, RunMode::selfCheck},
      {{program, "--Probe"}, RunMode::capture},
      {{program, "--probe=de_DE"}, RunMode::capture},
      {{program, "--probe "}, RunMode::capture},
      {{program, "-probe"}, RunMode::capture},
      {{program, "--verify-lifecycle=1"}, RunMode::capture},
      {{program, "--VERIFY-LIFECYCLE", "--probe"}, RunMode::probe},
      {{program, "start"}, RunMode::capture},
  };
  for (const ModeCase& c : cases) {
    std::string trace;
    for (const std::string& argument : c.arguments) trace += "[" + argument + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(selectMode(c.arguments), c.mode);
  }
}

struct LanguageCase {
  std::vector<std::string> arguments;
  std::string language;
};

// The last argument counts unless it is the flag itself: "de_DE --probe" falls back to the locale.
// An empty last argument is kept as given.
TEST(ProbeLanguage, LastArgumentOrTheCurrentLocale) {
  const std::string program = "halvora-speech";
  const std::vector<LanguageCase> cases = {
      {{program, "--probe"}, "fr_CA"},
      {{program, "--probe", "de_DE"}, "de_DE"},
      {{program, "--probe", "zh-hans-cn"}, "zh-hans-cn"},  // unchanged, not canonicalised
      {{program, "de_DE", "--probe"}, "fr_CA"},
      {{program, "--probe", "de_DE", "ja_JP"}, "ja_JP"},
      {{program, "--probe", ""}, ""},
  };
  for (const LanguageCase& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    EXPECT_EQ(probeLanguage(c.arguments, "fr_CA"), c.language);
  }
}

TEST(SelfCheck, PassesWithTheRealTaskIds) {
  EXPECT_TRUE(lifecycleVerified());
  EXPECT_EQ(selfCheckLine(), Json({{"verifiedTaskLifecycle", true}}));
}

TEST(SelfCheck, FailsWhenTaskIdsRepeat) {
  EXPECT_FALSE(
      lifecycleVerified([] { return std::string("0F8B2C1E-1D2A-4C3B-9E8F-7A6B5C4D3E2F"); }));
}

TEST(SelfCheck, FailsWhenTaskIdsAreNotCanonical) {
  int count = 0;
  // count is shared by reference so the test can reset it; stem is copied because the returned
  // function outlives this call.
  auto numbered = [&count](std::string stem) {
    return [&count, stem] { return stem + std::to_string(count++); };
  };
  EXPECT_FALSE(lifecycleVerified(numbered("task-")));
  count = 0;
  // Lower-case hexadecimal digits are not the canonical text.
  EXPECT_FALSE(lifecycleVerified(numbered("0f8b2c1e-1d2a-4c3b-9e8f-7a6b5c4d3e2")));
  // The stem lacks its last digit, so the count must restart at 0 to supply it: the first id ends
  // in "3E20", the next in "3E21". A two-digit count would make the id too long.
  count = 0;
  EXPECT_TRUE(lifecycleVerified(numbered("0F8B2C1E-1D2A-4C3B-9E8F-7A6B5C4D3E2")));
}

}  // namespace
}  // namespace halvora
