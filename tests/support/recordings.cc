/*
 * Reads raw and RIFF/WAVE files into 16-bit samples, synthesizes tones and lays speech clips end
 * to end with pauses. Both readers build samples from single bytes, so the result does not depend
 * on the machine's byte order. loadClips() pads each clip to whole frames, and joinClips() then
 * keeps the joined recording on that grid while noting where speech stops in each clip. Loaders
 * report failure as an empty result with the reason in error.
 */
#include "tests/support/recordings.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>

namespace halvora::test {
namespace {

const std::string kTestData = "/usr/share/pocketsphinx/test/data";
const char* const kLibrivox[] = {"0870", "0880", "0890", "0920", "0930"};
constexpr size_t kGoForwardSamples = 44580;

// A file that cannot be opened gives an empty vector: the stream iterator is at its end from the
// start.
std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The caller makes sure that at + size lies within bytes and that size is at most 4. The bytes
// 0x80 0x3e give 0x3e80, which is 16000.
uint32_t little(const std::vector<unsigned char>& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
  return value;
}

std::vector<int16_t> samplesOf(const std::vector<unsigned char>& bytes, size_t from, size_t to) {
  std::vector<int16_t> samples((to - from) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<int16_t>(little(bytes, from + 2 * i, 2));
  }
  return samples;
}

// Rounds the length up to a multiple of kFrameSamples and fills with zeros: 44580 samples become
// 140 frames, 44800 samples. A length already on the grid stays as it is.
void padToFrames(std::vector<int16_t>& samples) {
  samples.resize((samples.size() + kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0);
}

}  // namespace

std::vector<int16_t> readRaw(const std::string& path) {
  std::vector<unsigned char> bytes = readBytes(path);
  // Clearing the lowest bit drops an odd last byte: 5 bytes give 2 samples.
  return samplesOf(bytes, 0, bytes.size() & ~size_t{1});
}

bool writeRaw(const std::string& path, const std::vector<int16_t>& samples) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (int16_t sample : samples) {
    const auto value = static_cast<uint16_t>(sample);
    const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
    file.write(bytes, 2);
  }
  return static_cast<bool>(file);
}

std::vector<int16_t> readWave(const std::string& path) {
  std::vector<unsigned char> bytes = readBytes(path);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return {};
  }
  bool pcm16Mono = false;
  // Each chunk is a 4-byte name, a 4-byte size and a body. The loop condition keeps the 8 header
  // bytes within the file before they are read.
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = little(bytes, at + 4, 4);
    const size_t body = at + 8;
    if (body + size > bytes.size()) return {};
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
      // Format tag 1 is plain PCM; then come the channel count, the rate and, 14 bytes in, the
      // bits per sample.
      pcm16Mono = little(bytes, body, 2) == 1 && little(bytes, body + 2, 2) == 1 &&
                  little(bytes, body + 4, 4) == kRecordingRate && little(bytes, body + 14, 2) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
      // A data chunk that comes before any fitting format chunk gives nothing, since pcm16Mono is
      // still false.
      return pcm16Mono ? samplesOf(bytes, body, body + size) : std::vector<int16_t>{};
    }
    // Chunks start at even offsets, so an odd size is followed by one padding byte: a body of 5
    // bytes takes up 6.
    at = body + size + (size & 1);
  }
  return {};
}

std::vector<int16_t> loadGoForward(std::string& error) {
  const std::string path = kTestData + "/goforward.raw";
  std::vector<int16_t> samples = readRaw(path);
  if (samples.size() != kGoForwardSamples) {
    error = path + (samples.empty() ? " is missing" : " is not the expected recording");
    return {};
  }
  return samples;
}

std::vector<int16_t> loadLibrivox(const std::string& id, std::string& error) {
  const std::string path =
      kTestData + "/librivox/sense_and_sensibility_01_austen_64kb-" + id + ".wav";
  std::vector<int16_t> samples = readWave(path);
  if (samples.empty()) error = path + " is missing or not 16 kHz 16-bit mono PCM";
  return samples;
}

std::vector<int16_t> tone(double frequency, std::chrono::milliseconds length, double amplitude) {
  // Multiplied before dividing, so that short lengths survive the whole-number division: 250 ms
  // gives 4000 samples.
  const size_t count = static_cast<size_t>(length.count()) * kRecordingRate / 1000;
  std::vector<int16_t> samples(count);
  for (size_t i = 0; i < count; ++i) {
    const double value =
        amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency * i / kRecordingRate);
    samples[i] = static_cast<int16_t>(std::lround(value));
  }
  return samples;
}

std::vector<float> asFloat(const std::vector<int16_t>& samples) {
  std::vector<float> floats(samples.size());
  // Dividing by 32768 maps -32768 to exactly -1 and keeps 32767 just below 1.
  for (size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) / 32768.0f;
  return floats;
}

std::vector<Clip> loadClips(std::string& error) {
  std::vector<Clip> clips;
  clips.push_back({"goforward", loadGoForward(error)});
  for (const char* id : kLibrivox) {
    clips.push_back({std::string("librivox-") + id, loadLibrivox(id, error)});
  }
  for (Clip& clip : clips) {
    // A clip shorter than one second counts as missing too. This message replaces whatever the
    // loaders left in error, and one bad clip empties the whole result.
    if (clip.samples.size() < kRecordingRate) {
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
  // 25 dB below the loudest frame is a factor of about 0.056: with a loudest RMS of 1000, frames
  // from about 56 up count as speech. In an all-zero clip the threshold is 0, so every frame
  // counts.
  const double threshold = loudest * std::pow(10.0, -kSpeechEndDb / 20.0);
  size_t last = 0;
  for (size_t frame = 0; frame < rms.size(); ++frame) {
    // One past the frame, since the result is an end: if frame 9 is the last loud one, speech ends
    // at sample 3200.
    if (rms[frame] >= threshold) last = frame + 1;
  }
  return last * kFrameSamples;
}

Recording joinClips(const std::vector<Clip>& clips, size_t pauseFrames) {
  Recording recording;
  for (const Clip& clip : clips) {
    recording.clipNames.push_back(clip.name);
    // Taken before the clip is appended, while the recording's size is still the clip's start
    // offset.
    recording.speechEnds.push_back(recording.samples.size() + speechEnd(clip.samples));
    recording.samples.insert(recording.samples.end(), clip.samples.begin(), clip.samples.end());
    recording.samples.resize(recording.samples.size() + pauseFrames * kFrameSamples, 0);
  }
  return recording;
}

}  // namespace halvora::test
