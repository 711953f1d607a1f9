#include "text/transcript_format.h"

#include "text/english_transcript.h"

namespace halvora {

namespace {

bool isEnglish(std::string_view language) {
  return language.size() == 2 && (language[0] == 'e' || language[0] == 'E') &&
         (language[1] == 'n' || language[1] == 'N');
}

size_t nothingUnsettled(const std::vector<std::string>&) { return 0; }

}  // namespace

TranscriptFormatter transcriptFormatterFor(std::string_view language) {
  return isEnglish(language) ? formatEnglish : passWordsThrough;
}

UnsettledTail unsettledTailFor(std::string_view language) {
  return isEnglish(language) ? englishUnsettledTail : nothingUnsettled;
}

std::string passWordsThrough(std::string_view words) { return std::string(words); }

// Only the English rules write figures; other languages' words come back
// lower-cased and split, which is all they need.
std::vector<std::string> spokenWords(std::string_view text) { return englishSpokenWords(text); }

}  // namespace halvora
