#pragma once

// The text a recogniser delivers, from the words its decoder recognised.
//
// A decoder writes what it heard as a dictionary spells it: every word in
// lower case and every number in words ("i have twenty five dollars"). A
// person typing writes "I have $25". The rules that turn one into the other
// depend on the language, so each language has its own (english_transcript.h
// holds the English ones) and a language without rules passes its words
// through unchanged.
//
// Formatting is a pure function of the whole text so far: a partial result
// is formatted afresh each time, so it may change as words arrive ("twenty"
// is "20", then "twenty five" is "25").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvora {

using TranscriptFormatter = std::string (*)(std::string_view words);

// The rules for a language code ("en", as in a locale identifier's first
// part; any case). Never null.
TranscriptFormatter transcriptFormatterFor(std::string_view language);

// The formatter of languages without rules: the words as they came.
std::string passWordsThrough(std::string_view words);

// How many of the last words of a text (the decoder's words) may still be
// written differently once more words follow: "twenty" is "20" alone and
// "25" before "five". Never more than the words given.
using UnsettledTail = size_t (*)(const std::vector<std::string>& words);

// The unsettled tail by the rules of a language code, as above. Never null.
UnsettledTail unsettledTailFor(std::string_view language);

// The words a formatted text says, in lower case, one per element, for
// comparing transcripts with reference words: "Go forward 10 meters" gives
// go / forward / ten / meters, "$25.50" twenty / five / dollars / and / fifty
// / cents. Text that holds no figures is only lower-cased and split, so the
// decoder's own words (and reference texts written as words) come back
// unchanged. Where a figure has several spoken forms, one is chosen (see
// english_transcript.h); a word error rate over these words does not move
// because of formatting.
std::vector<std::string> spokenWords(std::string_view text);

}  // namespace halvora
