#pragma once

// The recordings tests and benchmarks play: real speech from Debian's
// pocketsphinx-testdata (16 kHz, 16-bit mono), and the silence, tones and
// joins built around it. Read here and nowhere else; no GoogleTest, so the
// benchmarks use it too (tests reach the named recordings through
// checked_recordings.h, which reports a missing file as a failure).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace halvora::test {

inline constexpr int kRecordingRate = 16000;
// 20 ms: the sound server's feeder writes in these, and the benchmarks cut
// their recordings on the same grid.
inline constexpr size_t kFrameSamples = kRecordingRate / 50;

// Headerless 16-bit little-endian samples; empty when unreadable.
std::vector<int16_t> readRaw(const std::string& path);
bool writeRaw(const std::string& path, const std::vector<int16_t>& samples);
// A RIFF/WAVE file of 16 kHz 16-bit mono PCM; empty otherwise.
std::vector<int16_t> readWave(const std::string& path);

// goforward.raw, "go forward ten meters", 2.8 s (44580 samples). Empty, with
// the reason in error, when the file is missing or is another recording.
std::vector<int16_t> loadGoForward(std::string& error);
// One of the librivox clips by its number ("0880"). Empty, with the reason in
// error, when it is missing or not 16 kHz 16-bit mono.
std::vector<int16_t> loadLibrivox(const std::string& id, std::string& error);

// A sine tone at 16 kHz with a peak of amplitude (0..1 of full scale).
std::vector<int16_t> tone(double frequency, std::chrono::milliseconds length, double amplitude);

// Silence at 16 kHz, in 16-bit samples or floats.
template <typename Sample = int16_t>
std::vector<Sample> silence(std::chrono::duration<double> length) {
  return std::vector<Sample>(static_cast<size_t>(length.count() * kRecordingRate), Sample{});
}

template <typename Sample>
std::vector<Sample> join(std::initializer_list<std::vector<Sample>> parts) {
  std::vector<Sample> joined;
  for (const std::vector<Sample>& part : parts)
    joined.insert(joined.end(), part.begin(), part.end());
  return joined;
}

// The samples as an audio engine hands them over: floats in [-1, 1).
std::vector<float> asFloat(const std::vector<int16_t>& samples);

// The benchmarks' dictation: the clips laid end to end with pauses, cut on
// the 20 ms grid so that what the capture hears and what a bare decoder
// reads are the same samples.
struct Clip {
  std::string name;
  std::vector<int16_t> samples;  // a whole number of 20 ms frames
};

// goforward, then the five librivox clips; empty with a message in error
// when a file is missing or not 16 kHz 16-bit mono.
std::vector<Clip> loadClips(std::string& error);

// Where speech ends in a clip: the end of its last 20 ms frame whose RMS is
// within kSpeechEndDb of the clip's loudest frame.
inline constexpr double kSpeechEndDb = 25.0;
size_t speechEnd(const std::vector<int16_t>& samples);

struct Recording {
  std::vector<int16_t> samples;
  std::vector<std::string> clipNames;
  std::vector<size_t> speechEnds;  // sample offsets, one per clip, in order

  double seconds() const { return static_cast<double>(samples.size()) / kRecordingRate; }
};

// The clips in order, each followed by pauseFrames frames of silence.
Recording joinClips(const std::vector<Clip>& clips, size_t pauseFrames);

}  // namespace halvora::test
