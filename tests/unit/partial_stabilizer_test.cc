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

TEST_P(PartialStabilizerTest, ShowsTheWordsThatHoldStill) {
  PartialStabilizer stabilizer(unsettledTailFor("en"), transcriptFormatterFor("en"));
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
                        {"back:0:40", 53, "back"}}},
        StabilizerCase{
            "AReplacementNeverRewritesAShownFigure",
            {{"costs:0:40 twenty:41:80 far:81:120 you've:121:160", 170, ""},
             {"costs:0:40 twenty:41:80 far:81:120 you've:121:160", 173, "costs twenty far you've"},
             {"costs:0:40 twenty:41:80 five:81:100 on:101:140 a:141:180", 190,
              "costs twenty far you've"},
             {"costs:0:40 twenty:41:80 five:81:100 on:101:140 a:141:180", 240,
              "costs twenty far you've"}}},
        StabilizerCase{
            "AReplacementAfterTheLastFigureStillReplaces",
            {{"costs:0:40 twenty:41:80 far:81:120 you've:121:160", 170, ""},
             {"costs:0:40 twenty:41:80 far:81:120 you've:121:160", 173, "costs twenty far you've"},
             {"costs:0:40 twenty:41:80 far:81:120 using:121:160", 180, "costs twenty far you've"},
             {"costs:0:40 twenty:41:80 far:81:120 using:121:160", 210, "costs twenty far using"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Number phrases said with a pause after every word, so that each word is
// shown as soon as its written form is settled: the texts a host is shown,
// each different from the one before, the last one the whole phrase's.
std::vector<std::string> textsShown(const std::string& phrase) {
  PartialStabilizer stabilizer(unsettledTailFor("en"), transcriptFormatterFor("en"));
  const TranscriptFormatter format = transcriptFormatterFor("en");
  std::vector<DecodedWord> words;
  std::vector<std::string> texts;
  std::istringstream in(phrase + " now");
  for (std::string word; in >> word;) {
    const int start = static_cast<int>(words.size()) * 40;
    words.push_back(DecodedWord{word, start, start + 30});
    stabilizer.hear(words, start + 30);
    const std::string text = format(joined(stabilizer.hear(words, start + 40)));
    if (texts.empty() ? !text.empty() : text != texts.back()) texts.push_back(text);
  }
  return texts;
}

TEST(PartialStabilizerFigures, ShowAFigureOnlyOnceNoLaterWordRewritesIt) {
  const struct {
    const char* said;
    std::vector<std::string> shown;  // "now" ends each phrase
  } table[] = {
      {"it costs one dollar and ninety nine cents",
       {"It", "It costs", "It costs $1.99", "It costs $1.99 now"}},
      {"it costs twenty dollars and five cents",
       {"It", "It costs", "It costs $20.05", "It costs $20.05 now"}},
      {"version two point oh one ships",
       {"Version", "Version 2.01 ships", "Version 2.01 ships now"}},
      {"version two point oh oh seven", {"Version", "Version 2.007 now"}},
      {"in nineteen oh five we", {"In", "In 1905 we", "In 1905 we now"}},
      {"twenty five percent off", {"25%", "25% off", "25% off now"}},
      {"three million dollars", {"$3 million now"}},
      {"the nineteen eighties were", {"The", "The 1980s", "The 1980s were", "The 1980s were now"}},
      {"the twenty first floor", {"The", "The 21st floor", "The 21st floor now"}},
      {"one hundred and five people", {"105 people", "105 people now"}},
  };
  for (const auto& row : table) {
    EXPECT_EQ(textsShown(row.said), row.shown) << row.said;
  }
}

struct Sweep {
  size_t phrases = 0;
  size_t changed = 0;
  std::string firstChanges;  // the first few, one a line
};

// Every sequence of up to `depth` words of the vocabulary, said a word at a
// time as above, in one walk of the tree of prefixes: how many texts shown
// rewrote a figure an earlier one showed, or anything before it.
Sweep sweep(const std::vector<std::string>& vocabulary, size_t depth) {
  const TranscriptFormatter format = transcriptFormatterFor("en");
  // A node of the walk: the stabiliser after its words, how many it shows,
  // and their text up to its last figure.
  struct Node {
    PartialStabilizer stabilizer;
    size_t shownWords;
    std::string figures;
  };
  std::vector<Node> path;
  path.push_back(Node{PartialStabilizer(unsettledTailFor("en"), format), 0, ""});
  std::vector<DecodedWord> words;
  Sweep result;
  // Depth first; each node's stabiliser is its parent's, copied.
  std::vector<size_t> next(depth + 1, 0);
  while (!path.empty()) {
    const size_t at = path.size() - 1;
    if (at == depth || next[at] == vocabulary.size()) {
      next[at] = 0;
      path.pop_back();
      if (!words.empty()) words.pop_back();
      continue;
    }
    Node node = path.back();
    const int start = static_cast<int>(at) * 40;
    words.push_back(DecodedWord{vocabulary[next[at]++], start, start + 30});
    node.stabilizer.hear(words, start + 30);
    const std::vector<std::string>& shown = node.stabilizer.hear(words, start + 40);
    ++result.phrases;
    // The words only ever grow here, so the same count is the same text.
    if (shown.size() != node.shownWords) {
      node.shownWords = shown.size();
      const std::string text = format(joined(shown));
      const std::string& before = node.figures;
      if (!before.empty() && !(text.starts_with(before) &&
                               (text.size() == before.size() || text[before.size()] == ' '))) {
        std::string said;
        for (const DecodedWord& word : words) said += word.word + " ";
        if (++result.changed <= 20) {
          result.firstChanges += said + ": \"" + before + "\" became \"" + text + "\"\n";
        }
      }
      const size_t digit = text.find_last_of("0123456789");
      if (digit != std::string::npos) node.figures = text.substr(0, text.find(' ', digit));
    }
    path.push_back(std::move(node));
  }
  return result;
}

// A word of each kind the rules tell apart (units, zero, teens, a year's
// first half, tens, scales, an ordinal, the words that join or follow a
// number, one that sets a year, one that is none of these), four at most;
// and sums and decimals, five at most ("one dollar and two cents"). Once
// each, four words over 48 (3.8 M phrases) and five over 28 (17.8 M) found
// nothing these do not.
TEST(PartialStabilizerFigures, AGeneratedSweepOfNumberPhrasesChangesNoShownFigure) {
  const struct {
    std::vector<std::string> vocabulary;
    size_t depth;
    size_t phrases;
  } sweeps[] = {
      {{"zero",     "one",     "two",     "five",   "ten",      "nineteen", "twenty", "hundred",
        "thousand", "million", "first",   "and",    "point",    "oh",       "a",      "dollar",
        "dollars",  "cents",   "percent", "meters", "eighties", "in",       "now"},
       4,
       292560},
      {{"one", "twenty", "dollar", "dollars", "and", "cents", "point", "oh", "percent", "now"},
       5,
       111110},
  };
  for (const auto& each : sweeps) {
    const Sweep result = sweep(each.vocabulary, each.depth);
    EXPECT_EQ(result.phrases, each.phrases);
    EXPECT_EQ(result.changed, 0u) << result.firstChanges;
  }
}

}  // namespace
}  // namespace halvora
