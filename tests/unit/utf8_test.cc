/*
 * Feeds repairUtf8 a table of valid, malformed and cut-off byte strings and compares each result
 * byte for byte with the expected text. The expected strings fix how many replacement characters a
 * bad run yields, so a repair that groups bytes differently fails here.
 */
#include "protocol/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace halvora {
namespace {

struct RepairCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(RepairUtf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  // U+FFFD in UTF-8. A sequence cut short after a valid start gives one of these, while
  // \xE0\x80\xAF gives three, since \x80 cannot follow \xE0.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<RepairCase> cases = {
      {"Ascii", "plain {\"a\":1}", "plain {\"a\":1}"},
      {"ValidMultiByte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE6\x97\xA0",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE6\x97\xA0"},
      {"LoneContinuationBytes",
       "a\x80\xBF"
       "b",
       "a" + r + r + "b"},
      {"BytesThatNeverStartASequence", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"OverlongTwoBytes", "\xC0\xAF", r + r},
      {"OverlongThreeBytes", "\xE0\x80\xAF", r + r + r},
      {"OverlongFourBytes", "\xF0\x8F\xBF\xBF", r + r + r + r},
      {"Surrogate", "\xED\xA0\x80", r + r + r},
      {"AboveUnicode", "\xF4\x90\x80\x80", r + r + r + r},
      {"TruncatedAtEnd", "x\xE2\x82", "x" + r},
      {"TruncatedFourByteAtEnd", "x\xF0\x9F\x98", "x" + r},
      {"TruncatedBeforeAscii", "\xE2\x82x", r + "x"},
      {"TruncatedBeforeAnotherLead", "\xE2\xC3\xA9", r + "\xC3\xA9"},
      // The example of the Unicode standard (U+FFFD substitution of maximal
      // subparts).
      {"UnicodeStandardExample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"Empty", "", ""},
  };
  for (const RepairCase& c : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repairUtf8(c.input), c.expected);
  }
}

}  // namespace
}  // namespace halvora
