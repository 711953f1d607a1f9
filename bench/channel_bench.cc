// How well a dictation's first sentence is recognised, with and without the
// microphone's channel remembered from an earlier dictation: PocketSphinx
// alone at the process's options and with its endpointing and cepstral-mean
// handling, leave-one-out over the five librivox clips of
// pocketsphinx-testdata (71 words), so that no clip's own audio informs its
// decoding.
//
//   halvora-bench-channel [--cadence N]... [--process]
//
// For each clip, each in a new decoder:
//  - first:      the clip alone (a first dictation, nothing remembered);
//  - remembered: the other four clips as one dictation, whose means are then
//                set in a new decoder before the clip;
//  - later:      the clip after the other four in the same dictation (what a
//                later utterance of a capture gets).
// Means are brought up to date every N decoder calls (0: never, as before
// the recogniser remembered anything) and at the end of each utterance (not
// for 0). Without --cadence: 0 and the process's own cadence.
//
// --process: the same first sentences through halvora-speech itself, each
// clip played in real time into a private sound server's virtual microphone:
// in a process with an empty state folder, and in a process after one that
// dictated the other four clips into the same state folder.

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/measured_child.h"
#include "bench/recordings.h"
#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_settings.h"
#include "tests/support/sound_server.h"

namespace halvora::bench {
namespace {

using Means = std::array<mfcc_t, 13>;

class Decoder {
 public:
  explicit Decoder(size_t cadence) : cadence_(cadence) {
    std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
    if (!model) return;
    std::vector<std::string> args = {"-hmm",  model->acousticModel, "-lm", model->languageModel,
                                     "-dict", model->dictionary};
    args.insert(args.end(), std::begin(kDecoderOptions), std::end(kDecoderOptions));
    std::vector<char*> cargs;
    for (std::string& arg : args) cargs.push_back(arg.data());
    cmd_ln_t* config =
        cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(cargs.size()), cargs.data(), FALSE);
    if (config != nullptr) ps_ = ps_init(config);
    if (config != nullptr) cmd_ln_free_r(config);
    if (ps_ != nullptr) start();
  }
  ~Decoder() {
    if (ps_ != nullptr) ps_free(ps_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  bool ok() const { return ps_ != nullptr; }
  cmn_t* cmn() { return ps_get_feat(ps_)->cmn_struct; }
  void setMeans(const Means& means) { cmn_live_set(cmn(), means.data()); }
  Means means() {
    Means values{};
    cmn_live_get(cmn(), values.data());
    return values;
  }

  // The clip, then the endpointing silence and a little more; the words of
  // every utterance closed meanwhile.
  std::string dictate(const std::vector<int16_t>& clip) {
    std::vector<int16_t> audio = clip;
    audio.resize(audio.size() + kRate * 3 / 2, 0);
    for (size_t at = 0; at < audio.size(); at += kPieceSamples) {
      const size_t count = std::min(kPieceSamples, audio.size() - at);
      ps_process_raw(ps_, audio.data() + at, count, FALSE, FALSE);
      if (cadence_ > 0 && ++calls_ % cadence_ == 0) cmn_live_update(cmn());
      const bool inSpeech = ps_get_in_speech(ps_) != 0;
      heardSpeech_ = heardSpeech_ || inSpeech;
      if (heardSpeech_) speechSamples_ += count;
      if (heardSpeech_ && (!inSpeech || speechSamples_ >= kMaxUtteranceSamples)) end();
    }
    return std::exchange(text_, "");
  }

  // What a stop does: the utterance in progress ends.
  std::string finish() {
    end();
    return std::exchange(text_, "");
  }

 private:
  void start() {
    heardSpeech_ = false;
    speechSamples_ = 0;
    ps_start_utt(ps_);
  }
  void end() {
    ps_end_utt(ps_);
    if (cadence_ > 0) cmn_live_update(cmn());
    const char* hyp = ps_get_hyp(ps_, nullptr);
    if (hyp != nullptr && *hyp != '\0') text_ += (text_.empty() ? "" : " ") + std::string(hyp);
    start();
  }

  const size_t cadence_;
  ps_decoder_t* ps_ = nullptr;
  size_t calls_ = 0;
  bool heardSpeech_ = false;
  size_t speechSamples_ = 0;
  std::string text_;
};

struct Tally {
  size_t wrong = 0;
  size_t total = 0;
  size_t add(const std::vector<std::string>& reference, const std::string& text) {
    const size_t clipWrong = wordsWrong(reference, text);
    wrong += clipWrong;
    total += reference.size();
    return clipWrong;
  }
  std::string text() const {
    char line[64];
    std::snprintf(line, sizeof line, "%zu / %zu = %.1f %%", wrong, total, 100.0 * wrong / total);
    return line;
  }
};

int run(int argc, char** argv) {
  std::vector<size_t> cadences;
  for (int at = 1; at + 1 < argc; at += 2) {
    if (std::string(argv[at]) == "--cadence")
      cadences.push_back(std::strtoul(argv[at + 1], nullptr, 10));
  }
  if (cadences.empty()) cadences = {0, kMeansUpdateCalls};
  err_set_logfp(nullptr);
  std::string error;
  std::vector<Clip> clips = loadClips(error);
  if (clips.empty()) {
    std::printf("%s\n", error.c_str());
    return 1;
  }
  clips.erase(clips.begin());  // goforward: the librivox clips only
  const std::vector<std::vector<std::string>> refs = librivoxReferences();
  if (refs.size() != clips.size()) {
    std::printf("the librivox transcription does not match the clips\n");
    return 1;
  }
  if (process) return runProcess(clips, refs);
  std::printf("[8] words wrong, PocketSphinx alone at the process's options, leave-one-out\n");
  for (size_t cadence : cadences) {
    Tally first, remembered, later;
    std::string perClip;
    for (size_t i = 0; i < clips.size(); ++i) {
      size_t clipFirst = 0, clipRemembered = 0, clipLater = 0;
      {
        Decoder d(cadence);
        if (!d.ok()) return std::printf("the decoder did not load\n"), 1;
        std::string text = d.dictate(clips[i].samples);
        clipFirst = first.add(refs[i], text + " " + d.finish());
      }
      Means means{};
      {
        Decoder d(cadence);
        for (size_t j = 0; j < clips.size(); ++j) {
          if (j != i) d.dictate(clips[j].samples);
        }
        means = d.means();
        std::string text = d.dictate(clips[i].samples);
        clipLater = later.add(refs[i], text + " " + d.finish());
      }
      {
        Decoder d(cadence);
        d.setMeans(means);
        std::string text = d.dictate(clips[i].samples);
        clipRemembered = remembered.add(refs[i], text + " " + d.finish());
      }
      perClip += "  " + clips[i].name + " " + std::to_string(clipFirst) + "/" +
                 std::to_string(clipRemembered) + "/" + std::to_string(clipLater);
    }
    std::printf(
        "    means brought up to date %s%s:\n"
        "      first sentence, nothing remembered          %s   (goal <= 32 %%)\n"
        "      first sentence, the other four remembered   %s   (goal <= 25 %%)\n"
        "      after the other four in the same dictation  %s\n"
        "      per clip, first/remembered/later:%s\n",
        cadence == 0 ? "never (as before)" : "every ",
        cadence == 0 ? "" : (std::to_string(cadence) + " decoder calls").c_str(),
        first.text().c_str(), remembered.text().c_str(), later.text().c_str(), perClip.c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace halvora::bench

int main(int argc, char** argv) { return halvora::bench::run(argc, argv); }
