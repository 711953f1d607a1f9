#include "text/partial_stabilizer.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "text/transcript_format.h"

namespace halvora {
namespace {

// A hypothesis as "word:endFrame ...", the frames decoded, and the words
// shown after it ("" for none).
struct Heard {
  const char* words;
  int frames;
  const char* shown;
};

struct StabilizerCase {
  const char* name;
  std::vector<Heard> steps;
};

void PrintTo(const StabilizerCase& c, std::ostream* out) { *out << c.name; }

std::vector<DecodedWord> decoded(const std::string& text) {
  std::vector<DecodedWord> words;
  std::istringstream in(text);
  for (std::string item; in >> item;) {
    const size_t colon = item.find(':');
    words.push_back(DecodedWord{item.substr(0, colon), std::stoi(item.substr(colon + 1))});
  }
  return words;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

class PartialStabilizerTest : public ::testing::TestWithParam<StabilizerCase> {};

TEST_P(PartialStabilizerTest, ShowsTheWordsThatHoldStill) {
  PartialStabilizer stabilizer(unsettledTailFor("en"));
  for (const Heard& step : GetParam().steps) {
    if (std::string(step.words) == "restart") {
      stabilizer.restart();
      EXPECT_EQ(joined(stabilizer.shown()), step.shown);
      continue;
    }
    EXPECT_EQ(joined(stabilizer.hear(decoded(step.words), step.frames)), step.shown)
        << step.words << " at " << step.frames;
  }
}

// kPassedFrames 15, kAgreeFrames 6, kReplaceFrames 30.
INSTANTIATE_TEST_SUITE_P(
    Table, PartialStabilizerTest,
    ::testing::Values(
        StabilizerCase{"TheWordBeingSpokenWaits",
                       {{"go:20", 20, ""}, {"go:40", 40, ""}, {"go:45 forward:60", 60, "go"}}},
        StabilizerCase{"AWordPassedWaitsUntilHypothesesAgree",
                       {{"go:20", 30, ""}, {"go:20", 35, ""}, {"go:20", 36, "go"}}},
        StabilizerCase{"AChangeBeforeAWordRestartsItsAgreement",
                       {{"go:20 forward:40", 50, ""},
                        {"no:20 forward:40", 56, ""},
                        {"go:20 forward:40", 60, ""},
                        {"go:20 forward:40", 66, "go forward"}}},
        StabilizerCase{"ShownWordsStayWhenTheDecoderDropsThem",
                       {{"go:20 forward:40", 50, ""},
                        {"go:20 forward:40", 56, "go forward"},
                        {"go:20", 60, "go forward"},
                        {"go:20 four:30 word:40", 70, "go forward"}}},
        StabilizerCase{"AChangeHeldLongEnoughReplaces",
                       {{"go:20 forward:40", 56, ""},
                        {"go:20 forward:40", 62, "go forward"},
                        {"go:20 four:30 word:40", 70, "go forward"},
                        {"go:20 four:30 word:40", 99, "go forward"},
                        {"go:20 four:30 word:40", 100, "go four word"}}},
        StabilizerCase{"NumbersWaitForTheWordAfterThem",
                       {{"i:10 have:20 twenty:30", 40, ""},
                        {"i:10 have:20 twenty:30", 46, "i have"},
                        {"i:10 have:20 twenty:30 five:45 dollars:60 in:70", 80, "i have"},
                        {"i:10 have:20 twenty:30 five:45 dollars:60 in:70", 86,
                         "i have twenty five dollars in"}}},
        StabilizerCase{"AnEmptyHypothesisChangesNothing",
                       {{"go:20", 30, ""}, {"go:20", 36, "go"}, {"", 50, "go"}, {"", 90, "go"}}},
        StabilizerCase{"ARestartShowsNothing",
                       {{"go:20", 30, ""},
                        {"go:20", 36, "go"},
                        {"restart", 0, ""},
                        {"back:20", 30, ""},
                        {"back:20", 36, "back"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvora
