/*
 * Replays scripted decoder output through a PartialStabilizer and checks the words on show after
 * each step. A case is a list of steps for one stabilizer, so what a step shows depends on the
 * steps before it. Each step's text is parsed into timed words, heard at a given frame, and the
 * result is joined into one string to compare.
 */
#include "text/partial_stabilizer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "text/transcript_format.h"

namespace halvora {
namespace {

// A hypothesis as "word:startFrame:endFrame ...", the frames decoded, and the
// words shown after it ("" for none).
struct Heard {
  // The text "restart" is a command, not a hypothesis: the step calls restart() and ignores its
  // frame count.
  const char* words;
  // Total frames decoded so far, not the length of this step. The waits are differences between
  // these totals, so they must not go down except after a restart.
  int frames;
  const char* shown;
};

struct StabilizerCase {
  const char* name;
  std::vector<Heard> steps;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StabilizerCase. It makes a failure print the case name.
void PrintTo(const StabilizerCase& c, std::ostream* out) { *out << c.name; }

// Empty text gives no words. An item needs both colons and two numbers, or std::stoi throws.
std::vector<DecodedWord> decoded(const std::string& text) {
  std::vector<DecodedWord> words;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    // For "go:0:20" the colons are at 2 and 4, which gives the word "go", start 0 and end 20.
    const size_t first = item.find(':');
    const size_t second = item.find(':', first + 1);
    words.push_back(DecodedWord{item.substr(0, first),
                                std::stoi(item.substr(first + 1, second - first - 1)),
                                std::stoi(item.substr(second + 1))});
  }
  return words;
}

// An empty list gives "", which is how a step says that nothing is shown.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class PartialStabilizerTest : public ::testing::TestWithParam<StabilizerCase> {};

// The frame counts sit on the edge of each wait. The short word "in" ends at 10 and appears at 10
// + 23 = 33, not at 32. A changed text first heard at 100 replaces the shown one at 130, not at
// 129. "twenty five dollars" is held until "in", which ends at 160, can stand at 183, because a
// following word could still rewrite the amount.
TEST_P(PartialStabilizerTest, ShowsTheWordsThatHoldStill) {
  // The English tail rule is what holds number words back. One stabilizer serves the whole case,
  // since it carries the waits and shown words from step to step.
  PartialStabilizer stabilizer(unsettledTailFor("en"));
  for (const Heard& step : GetParam().steps) {
    // Must come before decoded(), which would throw on a word without frames.
    if (std::string(step.words) == "restart") {
      stabilizer.restart();
      EXPECT_EQ(joined(stabilizer.shown()), step.shown);
      continue;
    }
    EXPECT_EQ(joined(stabilizer.hear(decoded(step.words), step.frames)), step.shown)
        << step.words << " at " << step.frames;
  }
}

// kPassedFrames 3, kShortWordFrames 25, kShortWordPassedFrames 23,
// kNextWordFrames 3, kReplaceFrames 30.
INSTANTIATE_TEST_SUITE_P(
    Table, PartialStabilizerTest,
    ::testing::Values(
        StabilizerCase{"TheWordBeingSpokenWaitsForTheNextToStand",
                       {{"go:0:20", 20, ""},
                        {"go:0:40", 40, ""},
                        {"go:0:40 forward:41:60", 60, ""},
                        {"go:0:40 forward:41:63", 63, "go"}}},
        StabilizerCase{"AWordWhoseEndStillMovesWaits",
                       {{"go:0:40 forward:41:60", 60, ""},
                        {"go:0:44 forward:45:63", 63, ""},
                        {"go:0:44 forward:45:66", 66, "go"}}},
        StabilizerCase{"AShortWordWaitsLonger",
                       {{"in:0:10 the:11:20", 20, ""},
                        {"in:0:10 the:11:23", 23, ""},
                        {"in:0:10 the:11:32", 32, ""},
                        {"in:0:10 the:11:33", 33, "in"}}},
        StabilizerCase{"ANewWordAfterAWordRestartsItsWait",
                       {{"go:0:40 forward:41:60", 60, ""},
                        {"go:0:40 four:41:50 word:51:63", 63, ""},
                        {"go:0:40 four:41:50 word:51:66", 66, "go"}}},
        StabilizerCase{"ShownWordsStayWhenTheDecoderDropsThem",
                       {{"go:0:40 forward:41:80", 90, ""},
                        {"go:0:40 forward:41:80", 93, "go forward"},
                        {"go:0:40", 96, "go forward"},
                        {"go:0:40 four:41:60 word:61:99", 99, "go forward"},
                        {"go:0:40 four:41:60 word:61:99", 120, "go forward"}}},
        StabilizerCase{"AChangeHeldLongEnoughReplaces",
                       {{"go:0:40 forward:41:80", 90, ""},
                        {"go:0:40 forward:41:80", 93, "go forward"},
                        {"go:0:40 four:41:60 word:61:80", 100, "go forward"},
                        {"go:0:40 four:41:60 word:61:80", 129, "go forward"},
                        {"go:0:40 four:41:60 word:61:80", 130, "go four word"}}},
        StabilizerCase{"NumbersWaitForTheWordAfterThem",
                       {{"i:0:30 have:31:60 twenty:61:90", 100, ""},
                        {"i:0:30 have:31:60 twenty:61:90", 103, "i have"},
                        {"i:0:30 have:31:60 twenty:61:90 five:91:120 dollars:121:150 in:151:160",
                         170, "i have"},
                        {"i:0:30 have:31:60 twenty:61:90 five:91:120 dollars:121:150 in:151:160",
                         173, "i have"},
                        {"i:0:30 have:31:60 twenty:61:90 five:91:120 dollars:121:150 in:151:160",
                         183, "i have twenty five dollars in"}}},
        StabilizerCase{
            "AnEmptyHypothesisChangesNothing",
            {{"go:0:40", 50, ""}, {"go:0:40", 53, "go"}, {"", 60, "go"}, {"", 90, "go"}}},
        StabilizerCase{"ARestartShowsNothing",
                       {{"go:0:40", 50, ""},
                        {"go:0:40", 53, "go"},
                        {"restart", 0, ""},
                        {"back:0:40", 50, ""},
                        {"back:0:40", 53, "back"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora
