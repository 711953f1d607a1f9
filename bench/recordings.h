#pragma once

// The recordings the benchmarks dictate: real speech from Debian's
// pocketsphinx-testdata (16 kHz, 16-bit mono), laid end to end with pauses,
// cut on the 20 ms grid the sound server's feeder writes in, so that what the
// capture hears and what the bare decoder reads are the same samples.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace halvora::bench {

inline constexpr int kRate = 16000;
inline constexpr size_t kFrameSamples = kRate / 50;  // 20 ms, the feeder's chunk

struct Clip {
  std::string name;
  std::vector<int16_t> samples;  // a whole number of 20 ms frames
};

// goforward.raw, then the five librivox clips; empty with a message in
// `error` when a file is missing or not 16 kHz 16-bit mono.
std::vector<Clip> loadClips(std::string& error);

// Where speech ends in a clip: the end of its last 20 ms frame whose RMS is
// within kSpeechEndDb of the clip's loudest frame.
inline constexpr double kSpeechEndDb = 25.0;
size_t speechEnd(const std::vector<int16_t>& samples);

struct Recording {
  std::vector<int16_t> samples;
  std::vector<std::string> clipNames;
  std::vector<size_t> speechEnds;  // sample offsets, one per clip, in order

  double seconds() const { return static_cast<double>(samples.size()) / kRate; }
};

// The clips in order, each followed by `pauseFrames` frames of silence.
Recording joinClips(const std::vector<Clip>& clips, size_t pauseFrames);

// The reference words of each librivox clip, in the order loadClips() gives
// them (after goforward); empty when the transcription cannot be read.
std::vector<std::vector<std::string>> librivoxReferences();

// The words of a transcript.
std::vector<std::string> wordsOf(const std::string& text);

// Words wrong: substitutions, insertions and deletions against the reference.
size_t wordsWrong(const std::vector<std::string>& reference, const std::string& text);

bool writeRaw(const std::string& path, const std::vector<int16_t>& samples);
std::vector<int16_t> readRaw(const std::string& path);

}  // namespace halvora::bench
