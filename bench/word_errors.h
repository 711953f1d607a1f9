#pragma once

// Words wrong in a transcript, against what was said in the recordings.
// Both sides are read as spoken words (spokenWords() in
// platform/transcript_format.h), so "Go forward 10 meters" against "go
// forward ten meters" is no error: formatting never moves the figure.

#include <cstddef>
#include <string>

namespace halvora::bench {

// What was said in a clip of loadClips(), by its name: goforward.raw's
// words, or the librivox clip's line of pocketsphinx-testdata's
// transcription. Empty when the clip or the file is unknown.
std::string referenceText(const std::string& clipName);

struct WordErrors {
  size_t errors = 0;  // words inserted, deleted or replaced
  size_t words = 0;   // in the reference

  double rate() const { return words == 0 ? 0 : static_cast<double>(errors) / words; }
};

WordErrors wordErrors(const std::string& reference, const std::string& hypothesis);

}  // namespace halvora::bench
