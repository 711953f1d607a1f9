#include "text/transcript_format.h"

#include "text/english_transcript.h"

namespace halvora {

TranscriptFormatter transcriptFormatterFor(std::string_view language) {
  if (language.size() == 2 && (language[0] == 'e' || language[0] == 'E') &&
      (language[1] == 'n' || language[1] == 'N')) {
    return formatEnglish;
  }
  return passWordsThrough;
}

std::string passWordsThrough(std::string_view words) { return std::string(words); }

// Only the English rules write figures; other languages' words come back
// lower-cased and split, which is all they need.
std::vector<std::string> spokenWords(std::string_view text) { return englishSpokenWords(text); }

}  // namespace halvora
