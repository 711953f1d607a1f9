// The English house style as one table: the decoder's words, the text the
// host gets, and the words that text is read back as for scoring.

#include "text/transcript_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "text/english_transcript.h"

namespace halvora {
namespace {

struct StyleCase {
  const char* spoken;   // as the decoder writes it
  const char* written;  // as the host gets it
  // What spokenWords() reads back when it is not `spoken`: the figure had
  // another spoken form.
  const char* readBack = nullptr;
};

void PrintTo(const StyleCase& c, std::ostream* out) { *out << '"' << c.spoken << '"'; }

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  for (std::string word; stream >> word;) words.push_back(word);
  return words;
}

class EnglishStyleTest : public ::testing::TestWithParam<StyleCase> {};

TEST_P(EnglishStyleTest, WritesTheWordsAsAPersonTypesThem) {
  EXPECT_EQ(formatEnglish(GetParam().spoken), GetParam().written);
}

TEST_P(EnglishStyleTest, ReadsTheTextBackAsWords) {
  const StyleCase& c = GetParam();
  EXPECT_EQ(spokenWords(c.written), split(c.readBack != nullptr ? c.readBack : c.spoken));
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnglishStyleTest,
    ::testing::Values(
        // The table.
        StyleCase{"go forward ten meters", "Go forward 10 meters"},
        StyleCase{"i think i'm ready", "I think I'm ready"},
        StyleCase{"we need three more", "We need three more"},
        StyleCase{"add four percent", "Add 4%"},
        StyleCase{"it costs twenty five dollars and fifty cents", "It costs $25.50"},
        StyleCase{"one hundred and five people", "105 people", "one hundred five people"},
        StyleCase{"twelve thousand five hundred", "12,500"},
        StyleCase{"in nineteen eighty four", "In 1984"},
        StyleCase{"in two thousand twenty six", "In 2026"},
        StyleCase{"the twenty first floor", "The 21st floor"},
        StyleCase{"the first time", "The first time"}, StyleCase{"three point five", "3.5"},
        StyleCase{"one of them", "One of them"},
        // Number words in ordinary speech, and words that sound like them.
        StyleCase{"no one came", "No one came"},
        StyleCase{"i want to go for a walk", "I want to go for a walk"},
        StyleCase{"i'd say i've seen it and i'll tell you",
                  "I'd say I've seen it and I'll tell you"},
        StyleCase{"wait one second", "Wait one second"}, StyleCase{"oh no", "Oh no"},
        StyleCase{"a hundred people", "A hundred people"},
        StyleCase{"hundreds of them", "Hundreds of them"}, StyleCase{"point five", "Point five"},
        StyleCase{"a one-way street", "A one-way street"},
        StyleCase{"one-third of it", "One-third of it"},
        // Below ten: words, unless a unit, percent or dollars follows.
        StyleCase{"five meters", "5 meters"}, StyleCase{"three days later", "Three days later"},
        StyleCase{"one dollar", "$1"}, StyleCase{"five cents", "5 cents"},
        StyleCase{"zero", "Zero"}, StyleCase{"zero point five", "0.5"},
        StyleCase{"pi is three point one four", "Pi is 3.14"}, StyleCase{"nine percent", "9%"},
        // A number at the very start, and numbers the decoder hyphenated.
        StyleCase{"ten people came", "10 people came"},
        StyleCase{"twenty-five of them", "25 of them", "twenty five of them"},
        // Several numbers in a row stay several.
        StyleCase{"one two three four", "One two three four"},
        StyleCase{"ten eleven twelve", "10 11 12"}, StyleCase{"twenty five thirty", "25 30"},
        StyleCase{"three twenty", "Three 20"},
        // Partial texts that stop inside a number or a phrase.
        StyleCase{"twenty", "20"}, StyleCase{"twenty five", "25"},
        StyleCase{"it costs twenty five dollars and", "It costs $25 and"},
        StyleCase{"one hundred and", "100 and"}, StyleCase{"twelve thousand", "12,000"},
        StyleCase{"in nineteen", "In 19"}, StyleCase{"in nineteen eighty", "In 1980"},
        StyleCase{"the twenty", "The 20"},
        // Larger numbers and their separators.
        StyleCase{"seven hundred", "700"}, StyleCase{"two thousand people", "2,000 people"},
        StyleCase{"fifteen hundred people", "1,500 people", "one thousand five hundred people"},
        StyleCase{"one thousand and one nights", "1,001 nights", "one thousand one nights"},
        StyleCase{"one million two hundred thousand", "1,200,000"},
        StyleCase{"three million people", "3 million people"},
        StyleCase{"three million dollars", "$3 million"},
        StyleCase{"two point five billion dollars", "$2.5 billion"},
        StyleCase{"twelve thousand dollars", "$12,000"}, StyleCase{"ninety nine percent", "99%"},
        StyleCase{"one hundred percent", "100%"}, StyleCase{"one dollar and one cent", "$1.01"},
        // Years: no separators.
        StyleCase{"twenty twenty six", "2026", "two thousand twenty six"},
        StyleCase{"nineteen oh five", "1905"}, StyleCase{"in nineteen hundred", "In 1900"},
        StyleCase{"since nineteen ninety nine", "Since 1999"},
        StyleCase{"the nineteen eighties", "The 1980s"}, StyleCase{"eleven twelve", "11 12"},
        StyleCase{"in two thousand meters", "In 2,000 meters"},
        // Ordinals: words below ten, like cardinals.
        StyleCase{"the tenth time", "The 10th time"}, StyleCase{"the twelfth", "The 12th"},
        StyleCase{"the one hundredth day", "The 100th day"},
        StyleCase{"the one hundred and first day", "The 101st day", "the one hundred first day"},
        StyleCase{"the second one", "The second one"}, StyleCase{"twenty second", "22nd"}));

TEST(TranscriptFormatterTest, EnglishRulesForEnglishOthersPassTheirWordsThrough) {
  EXPECT_EQ(transcriptFormatterFor("en")("ten meters"), "10 meters");
  EXPECT_EQ(transcriptFormatterFor("EN")("ten meters"), "10 meters");
  for (const char* language : {"fr", "zh", "de", "", "eng"}) {
    EXPECT_EQ(transcriptFormatterFor(language)("dix mètres i"), "dix mètres i") << language;
  }
}

// The words a live partial holds back: the formatted text before them is
// never rewritten by what follows ("20" before "five", "5" before "meters",
// "$25" before "and fifty cents").
struct TailCase {
  const char* words;
  size_t unsettled;
};

TEST(UnsettledTailTest, HoldsBackWhatTheNextWordsMayRewrite) {
  const TailCase cases[] = {
      {"", 0},
      {"go forward", 0},
      {"go forward ten", 1},
      {"i have twenty five", 2},
      {"i have twenty-five", 1},
      {"twenty five dollars", 3},
      {"twenty five dollars and", 4},
      {"three point", 2},
      {"nineteen oh", 2},
      {"bread and", 0},
      {"a one-way", 0},
  };
  const char* const continuations[] = {"five",    "dollars",         "percent",
                                       "meters",  "and fifty cents", "point five",
                                       "oh five", "hundred",         "first"};
  for (const TailCase& c : cases) {
    const std::vector<std::string> words = split(c.words);
    EXPECT_EQ(unsettledTailFor("en")(words), c.unsettled) << c.words;
    EXPECT_EQ(unsettledTailFor("fr")(words), 0u) << c.words;
    std::string settled;
    for (size_t i = 0; i + c.unsettled < words.size(); ++i) settled += words[i] + " ";
    const std::vector<std::string> shown = split(formatEnglish(settled));
    for (const char* more : continuations) {
      std::vector<std::string> later = split(formatEnglish(std::string(c.words) + " " + more));
      later.resize(std::min(later.size(), shown.size()));
      EXPECT_EQ(later, shown) << c.words << " + " << more;
    }
  }
}

// Text with no words is left as it came: white space alone is still text.
TEST(TranscriptFormatterTest, TextWithoutWordsIsUnchanged) {
  EXPECT_EQ(formatEnglish(""), "");
  EXPECT_EQ(formatEnglish(" "), " ");
}

// Reference texts are words already: reading them back changes only case.
TEST(SpokenWordsTest, WordsComeBackAsTheyAreInLowerCase) {
  EXPECT_EQ(spokenWords("He was not an ILL disposed  young man"),
            split("he was not an ill disposed young man"));
  EXPECT_EQ(spokenWords("mp3 files and 4x4s"), split("mp3 files and 4x4s"));
  EXPECT_TRUE(spokenWords("").empty());
}

}  // namespace
}  // namespace halvora
