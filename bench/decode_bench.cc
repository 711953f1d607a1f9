// PocketSphinx alone: the yardstick for the capture process's CPU.
//
//   halvora-bench-decode [--paced] [--piece N] WARMUP.raw RECORDING.raw
//
// Loads the en-us model with the decoder options of the process (taken from
// its source when the bench is configured), decodes the warm-up recording
// untimed (as the capture's first utterance teaches the decoder's cepstral
// mean), then the recording, in pieces of the same size and with the same
// endpointing loop: each piece processed, the voice detector and the whole
// hypothesis read, and the utterance ended and restarted when speech is
// followed by the endpointing silence or runs on too long. Writes one JSON
// line with the CPU (CLOCK_PROCESS_CPUTIME_ID; this program has one thread)
// and wall time of the model load and of the decoding, peak memory, and
// where each utterance was ended.
//
// --paced: after the warm-up, writes {"ready":true} and waits for a line on
// standard input; then takes the recording in 1024-sample buffers at the pace
// a microphone delivers them (64 ms apart), as the capture receives it, so
// the two can run side by side under the same load.
//
// --piece N: decoder calls of N samples instead of the process's piece size,
// to see what the size of the calls costs.

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bare_decoder.h"
#include "platform/linux/sphinx_settings.h"
#include "tests/support/recordings.h"

namespace halvora::bench {
namespace {

using Json = nlohmann::json;
using test::kRecordingRate;
using test::readRaw;

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long maxRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Utterance {
  size_t endSample;  // where the decoder ended it, from the start of the recording
  std::string text;
};

class Stream {
 public:
  Stream(ps_decoder_t* ps, size_t piece) : ps_(ps), piece_(piece) { start(); }

  // False when the decoder fails.
  // `offset`: where pcm starts in the recording.
  bool feed(const int16_t* pcm, size_t size, size_t offset) {
    for (size_t at = 0; at < size; at += piece_) {
      const size_t count = std::min(piece_, size - at);
      if (ps_process_raw(ps_, pcm + at, count, FALSE, FALSE) < 0) return false;
      const bool inSpeech = ps_get_in_speech(ps_) != 0;
      if (inSpeech) heardSpeech_ = true;
      if (heardSpeech_) speechSamples_ += count;
      const char* hyp = ps_get_hyp(ps_, nullptr);
      if (hyp != nullptr && *hyp != '\0' && partial_ != hyp) partial_ = hyp;
      if (heardSpeech_ && (!inSpeech || speechSamples_ >= kMaxUtteranceSamples)) {
        if (ps_end_utt(ps_) < 0) return false;
        hyp = ps_get_hyp(ps_, nullptr);
        utterances_.push_back({offset + at + count, hyp != nullptr ? hyp : ""});
        if (!start()) return false;
      }
    }
    return true;
  }

  std::vector<Utterance> takeUtterances() { return std::exchange(utterances_, {}); }

 private:
  bool start() {
    heardSpeech_ = false;
    speechSamples_ = 0;
    partial_.clear();
    return ps_start_utt(ps_) >= 0;
  }

  ps_decoder_t* const ps_;
  const size_t piece_;
  bool heardSpeech_ = false;
  size_t speechSamples_ = 0;
  std::string partial_;
  std::vector<Utterance> utterances_;
};

int fail(const std::string& message) {
  std::printf("%s\n", Json{{"error", message}}.dump().c_str());
  return 1;
}

// Buffers as the microphone delivers them: 1024 frames, 64 ms apart.
constexpr size_t kBufferSamples = 1024;

bool feedPaced(Stream& stream, const std::vector<int16_t>& recording) {
  const auto start = std::chrono::steady_clock::now();
  for (size_t at = 0; at < recording.size(); at += kBufferSamples) {
    std::this_thread::sleep_until(start + std::chrono::microseconds(at * 1000000 / kRecordingRate));
    if (!stream.feed(recording.data() + at, std::min(kBufferSamples, recording.size() - at), at)) {
      return false;
    }
  }
  return true;
}

int run(int argc, char** argv) {
  bool paced = false;
  size_t piece = kPieceSamples;
  int at = 1;
  for (; at + 2 < argc; ++at) {
    const std::string flag = argv[at];
    if (flag == "--paced") {
      paced = true;
    } else if (flag == "--piece" && at + 3 < argc && std::atoi(argv[at + 1]) > 0) {
      piece = static_cast<size_t>(std::atoi(argv[++at]));
    } else {
      break;
    }
  }
  if (at + 2 != argc) {
    return fail("usage: halvora-bench-decode [--paced] [--piece N] WARMUP.raw RECORDING.raw");
  }
  const std::vector<int16_t> warmup = readRaw(argv[argc - 2]);
  const std::vector<int16_t> recording = readRaw(argv[argc - 1]);
  if (warmup.empty() || recording.empty()) return fail("cannot read the recordings");

  const double cpu0 = processCpuSeconds();
  const double wall0 = wallSeconds();
  err_set_logfp(nullptr);
  ps_decoder_t* ps = openBareDecoder();
  if (ps == nullptr) return fail("the en-us model is missing or the decoder did not load");
  const double loadCpu = processCpuSeconds() - cpu0;
  const double loadWall = wallSeconds() - wall0;
  const long rssAfterLoad = maxRssKb();

  Stream stream(ps, piece);
  if (!stream.feed(warmup.data(), warmup.size(), 0)) return fail("decoding the warm-up failed");
  stream.takeUtterances();
  if (paced) {
    std::printf("%s\n", Json{{"ready", true}}.dump().c_str());
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) return fail("no go");
  }

  const double cpu1 = processCpuSeconds();
  const double wall1 = wallSeconds();
  const bool decoded =
      paced ? feedPaced(stream, recording) : stream.feed(recording.data(), recording.size(), 0);
  if (!decoded) return fail("decoding the recording failed");
  const double decodeCpu = processCpuSeconds() - cpu1;
  const double decodeWall = wallSeconds() - wall1;

  Json utterances = Json::array();
  for (const Utterance& u : stream.takeUtterances()) {
    utterances.push_back({{"endSample", u.endSample}, {"text", u.text}});
  }
  Json options = Json::array();
  for (const char* option : kDecoderOptions) options.push_back(option);
  Json report = {{"paced", paced},
                 {"piece", piece},
                 {"loadCpu", loadCpu},
                 {"loadWall", loadWall},
                 {"rssAfterLoadKb", rssAfterLoad},
                 {"decodeCpu", decodeCpu},
                 {"decodeWall", decodeWall},
                 {"audioSeconds", static_cast<double>(recording.size()) / kRecordingRate},
                 {"maxRssKb", maxRssKb()},
                 {"options", options},
                 {"utterances", utterances}};
  std::printf("%s\n", report.dump().c_str());
  return 0;
}

}  // namespace
}  // namespace halvora::bench

int main(int argc, char** argv) { return halvora::bench::run(argc, argv); }
