#pragma once

// Words wrong in a transcript, against what was said in the recordings.
// The transcript is read as spoken words (spokenWords() in
// text/transcript_format.h), so "Go forward 10 meters" against "go
// forward ten meters" is no error: formatting never moves the figure.

#include <cstddef>
#include <string>
#include <vector>

namespace halvora::test {

// What was said in a clip of loadClips(), by its name: goforward.raw's
// words, or the librivox clip's line of pocketsphinx-testdata's
// transcription. Empty when the clip or the file is unknown.
std::string referenceText(const std::string& clipName);

// The reference words of each librivox clip, in the order loadClips() gives
// them (after goforward); empty when the transcription cannot be read.
std::vector<std::vector<std::string>> librivoxReferences();

struct WordErrors {
  size_t errors = 0;  // words inserted, deleted or replaced
  size_t words = 0;   // in the reference

  double rate() const { return words == 0 ? 0 : static_cast<double>(errors) / words; }
};

WordErrors wordErrors(const std::string& reference, const std::string& transcript);

// The same, against reference words already split.
size_t wordsWrong(const std::vector<std::string>& reference, const std::string& transcript);

}  // namespace halvora::test
