#pragma once

// The English house style, close to common newsroom style. The full table of
// cases is tests/unit/transcript_format_test.cc; docs/host-guide.md states it
// for hosts.
//
//  - The text's first letter is upper case; "i" and its contractions ("i'm",
//    "i'll", "i've", "i'd") are "I", "I'm", ...
//  - Whole numbers from ten up are figures ("ten meters" -> "10 meters");
//    zero to nine stay words unless a unit of measure, "percent" or
//    "dollars" follows, or they are part of a larger number or a decimal.
//    Ordinals follow the same line ("first", "21st").
//  - From 1,000 up, thousands are separated by commas, except in years:
//    "nineteen eighty four" (a pair, 17 to 20 then 10 to 99 or "oh" and a
//    digit), and 1000 to 2099 after "in", "since", "until", "till", "from",
//    "during", "year" or "of" ("in two thousand twenty six" -> "In 2026").
//  - "percent" joins its number ("4%"); "dollars" becomes "$" before it, with
//    "and N cents" as decimals ("$25.50"); round millions and billions keep
//    the word ("3 million", "$2.5 billion").
//  - Nothing else changes: no punctuation, no word dropped, added or moved;
//    only number words become one figure. A number word that is not a number
//    in the dictionary's sense ("one-third", "a hundred") stays as it is.
//
// englishSpokenWords() reads figures back in one spoken form each: cardinals
// without "and" ("105" -> "one hundred five"), years in pairs ("1984" ->
// "nineteen eighty four") except 2000 to 2099 ("two thousand twenty six"),
// and decimals digit by digit ("3.14" -> "three point one four").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

std::string formatEnglish(std::string_view words);

std::vector<std::string> englishSpokenWords(std::string_view text);

// The last words that the rules above may still write differently once more
// words follow: a run of number words ("twenty" may become "25" or "$25"),
// with "and", "point" or "oh" after one, and "dollars" (which "and fifty
// cents" turns into decimals).
size_t englishUnsettledTail(const std::vector<std::string>& words);

}  // namespace halvora
