/*
 * Reads speech clips from disk into 16-bit samples, joins them into one recording with pauses, and
 * scores transcripts against reference words. loadClips checks and pads each clip to whole frames,
 * and joinClips relies on that padding to keep every clip and speech end on the frame grid.
 * Failures show up as empty results, so callers test for emptiness. The reference lists pair with
 * the librivox clips by position only.
 */
#include "bench/recordings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace halvora::bench {
namespace {

const std::string kTestData = "/usr/share/pocketsphinx/test/data";
const char* const kLibrivox[] = {"0870", "0880", "0890", "0920", "0930"};

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Assembles a little-endian value whatever the host's byte order. The caller must keep at + size
// within bytes, and size at most 4.
uint32_t little(const std::vector<unsigned char>& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

// The halving drops an odd trailing byte, so a range of 5 bytes gives 2 samples.
std::vector<int16_t> samplesOf(const std::vector<unsigned char>& bytes, size_t from, size_t to) {
  std::vector<int16_t> samples((to - from) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(little(bytes, from + 2 * i, 2));
  }
  return samples;
}

// A RIFF/WAVE file of 16 kHz 16-bit mono PCM; empty otherwise.
std::vector<int16_t> readWave(const std::string& path) {
  std::vector<unsigned char> bytes = readBytes(path);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return {};
  }
  bool pcm16Mono = false;
  // Walks the RIFF chunks, each an 8-byte header and a body. Chunks other than "fmt " and "data"
  // are skipped, and a "data" chunk met before a valid "fmt " yields an empty result.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = little(bytes, at + 4, 4);
    const size_t body = at + 8;
    // A size reaching past the end of the file rejects it before the body is read.
    if (body + size > bytes.size()) return {};
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      pcm16Mono = little(bytes, body, 2) == 1 && little(bytes, body + 2, 2) == 1 &&
                  little(bytes, body + 4, 4) == kRate && little(bytes, body + 14, 2) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      return pcm16Mono ? samplesOf(bytes, body, body + size) : std::vector<int16_t>{};
    }
    // RIFF pads odd-sized chunks to an even length: a 5-byte body advances by 6. Without this, the
    // next header would be read one byte early.
    at = body + size + (size & 1);
  }
  return {};
}

void padToFrames(std::vector<int16_t>& samples) {
  // Rounds up to whole frames of 320 samples: 16001 samples become 16320, the added ones silent.
  samples.resize((samples.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0);
}

}  // namespace

std::vector<Clip> loadClips(std::string& error) {
  std::vector<Clip> clips;
  std::vector<unsigned char> raw = readBytes(kTestData + "/goforward.raw");
  clips.push_back({"goforward", samplesOf(raw, 0, raw.size() & ~size_t{1})});
  for (const char* id : kLibrivox) {
    clips.push_back(
        {std::string("librivox-") + id,
         readWave(kTestData + "/librivox/sense_and_sensibility_01_austen_64kb-" + id + ".wav")});
  }
  for (Clip& clip : clips) {
    // Raw audio has no header to check, so length is the test for every clip: under one second,
    // including the empty result of a failed read, discards the whole set.
    if (clip.samples.size() < kRate) {
      error = clip.name + ": missing or not 16 kHz 16-bit mono (pocketsphinx-testdata)";
      return {};
    }
    padToFrames(clip.samples);
  }
  return clips;
}

size_t speechEnd(const std::vector<int16_t>& samples) {
  std::vector<double> rms;
  for (size_t at = 0; at + kFrameSamples <= samples.size(); at += kFrameSamples) {
    double sum = 0;
    for (size_t i = at; i < at + kFrameSamples; ++i) sum += double(samples[i]) * samples[i];
    rms.push_back(std::sqrt(sum / kFrameSamples));
  }
  double loudest = 0;
  for (double value : rms) loudest = std::max(loudest, value);
  // 25 dB down is a factor of about 0.056, so a loudest RMS of 2000 gives a threshold near 112. An
  // all-zero clip has threshold 0, every frame passes, and its full length is returned.
  const double threshold = loudest * std::pow(10.0, -kSpeechEndDb / 20.0);
  size_t last = 0;
  for (size_t frame = 0; frame < rms.size(); ++frame) {
    if (rms[frame] >= threshold) last = frame + 1;
  }
  return last * kFrameSamples;
}

Recording joinClips(const std::vector<Clip>& clips, size_t pauseFrames) {
  Recording recording;
  for (const Clip& clip : clips) {
    recording.clipNames.push_back(clip.name);
    // Must run before the insert, while the joined size is still this clip's starting offset.
    recording.speechEnds.push_back(recording.samples.size() + speechEnd(clip.samples));
    recording.samples.insert(recording.samples.end(), clip.samples.begin(), clip.samples.end());
    recording.samples.resize(recording.samples.size() + pauseFrames * kFrameSamples, 0);
  }
  return recording;
}

bool writeRaw(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (int16_t sample : samples) {
    // Going through unsigned makes the shift yield the plain high byte: -2 is 0xfffe, written as
    // fe then ff.
    const auto value = static_cast<uint16_t>(sample);
    const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
    file.write(bytes, 2);
  }
  return static_cast<bool>(file);
}

std::vector<int16_t> readRaw(const std::string& path) {
  std::vector<unsigned char> bytes = readBytes(path);
  return samplesOf(bytes, 0, bytes.size() & ~size_t{1});
}

std::vector<std::vector<std::string>> librivoxReferences() {
  std::ifstream in(kTestData + "/librivox/transcription");
  std::vector<std::vector<std::string>> result;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words = wordsOf(line.substr(0, line.find('(')));
    words.erase(std::remove_if(words.begin(), words.end(),
                               [](const std::string& w) { return w == "<s>" || w == "</s>"; }),
                words.end());
    result.push_back(std::move(words));
  }
  // References match clips by position, so a differing line count voids them all.
  if (result.size() != std::size(kLibrivox)) return {};
  return result;
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

size_t wordsWrong(const std::vector<std::string>& reference, const std::string& text) {
  const std::vector<std::string> words = wordsOf(text);
  // Word-level edit distance in a single row: row[j] is the cost of turning the reference words so
  // far into the first j words of text. "go forward ten meters" against "go forward meters" gives
  // 1.
  std::vector<size_t> row(words.size() + 1);
  for (size_t j = 0; j <= words.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= reference.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= words.size(); ++j) {
      // Saves the previous row's value before it is overwritten; it becomes the diagonal for the
      // next column.
      const size_t up = row[j];
      row[j] = std::min(
          {row[j] + 1, row[j - 1] + 1, diagonal + (reference[i - 1] == words[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[words.size()];
}

}  // namespace halvora::bench
