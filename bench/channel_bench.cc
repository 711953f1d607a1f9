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
// Means are brought up to date every N decoder calls in speech (0: never, as before
// the recogniser remembered anything) and at the end of each utterance (not
// for 0), until an utterance with enough speech to remember has ended, as the
// process does. Without --cadence: 0 and the process's own cadence.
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

#include "bench/bare_decoder.h"
#include "bench/goals.h"
#include "platform/linux/sphinx_settings.h"
#include "tests/support/child_process.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"
#include "tests/support/word_errors.h"

namespace halvora::bench {
namespace {

using test::Clip;
using test::librivoxReferences;
using test::loadClips;
using test::wordsWrong;
constexpr int kRate = test::kRecordingRate;

using Means = std::array<mfcc_t, 13>;

class Decoder {
 public:
  explicit Decoder(size_t cadence) : cadence_(cadence) {
    ps_ = openBareDecoder();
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
      const bool inSpeech = ps_get_in_speech(ps_) != 0;
      if (cadence_ > 0 && !settled_ && inSpeech && ++calls_ % cadence_ == 0) {
        cmn_live_update(cmn());
      }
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
    if (cadence_ > 0 && !settled_) {
      cmn_live_update(cmn());
      settled_ = ps_get_n_frames(ps_) >= kMinRememberedFrames;
    }
    const char* hyp = ps_get_hyp(ps_, nullptr);
    if (hyp != nullptr && *hyp != '\0') text_ += (text_.empty() ? "" : " ") + std::string(hyp);
    start();
  }

  const size_t cadence_;
  bool settled_ = false;  // an utterance with enough speech has ended
  ps_decoder_t* ps_ = nullptr;
  size_t calls_ = 0;
  bool heardSpeech_ = false;
  size_t speechSamples_ = 0;
  std::string text_;
};

// Words wrong in a first sentence, in per cent: the goals of both the
// decoder alone and the process.
constexpr Goal kFirstNothingRemembered{"first sentence, nothing remembered", 32, Direction::atMost,
                                       "%", 1};
constexpr Goal kFirstRemembered{"first sentence, the other four remembered", 25, Direction::atMost,
                                "%", 1};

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
  std::optional<double> percent() const {
    if (total == 0) return std::nullopt;
    return 100.0 * static_cast<double>(wrong) / static_cast<double>(total);
  }
};

void printGoals(const Tally& first, const Tally& remembered) {
  GoalTable goals;
  goals.add(kFirstNothingRemembered, first.percent(), "", first.text());
  goals.add(kFirstRemembered, remembered.percent(), "", remembered.text());
  goals.print("      ");
}

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A state folder of its own, removed afterwards.
class StateFolder {
 public:
  StateFolder() {
    std::string pattern = "/tmp/halvora-bench-state-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~StateFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  StateFolder(const StateFolder&) = delete;
  StateFolder& operator=(const StateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One capture of the recording through the process, stopped after it and a
// pause: its finals' words, or nothing when the capture did not go through.
std::optional<std::string> dictateInProcess(test::SoundServer& server,
                                            const std::vector<int16_t>& recording,
                                            const std::string& state) {
  test::ChildProcess::Options options;
  options.environment = {{"PULSE_SERVER", server.pulseServer()}, {"XDG_STATE_HOME", state}};
  std::string error;
  auto child = test::ChildProcess::launch(HALVORA_SPEECH_PATH, std::move(options), error);
  if (!child || !child->write("{\"type\":\"start\",\"language\":\"en_US\"}\n")) {
    return std::nullopt;
  }
  std::string text;
  bool listening = false;
  for (;;) {
    std::optional<std::string> line = child->readLine(120s);
    if (!line) return std::nullopt;
    Json event = Json::parse(*line, nullptr, false);
    const std::string type = event.is_object() ? event.value("type", "") : "";
    if (type == "end") break;
    if (type == "error") return std::nullopt;
    if (type == "utterance" && event.value("phase", "") == "final") {
      const std::string words = event.value("text", "");
      if (!words.empty()) text += (text.empty() ? "" : " ") + words;
    }
    if (!listening && type == "status" && event.value("phase", "") == "listening") {
      listening = true;
      std::vector<int16_t> audio = recording;
      audio.resize(audio.size() + kRate * 3 / 2, 0);
      server.play(audio);
      if (!server.waitUntilPlayed(300s)) return std::nullopt;
      if (!child->write("{\"type\":\"stop\"}\n")) return std::nullopt;
    }
  }
  std::optional<test::ExitStatus> end = child->wait(30s);
  if (!end || !end->success()) return std::nullopt;
  return text;
}

int runProcess(const std::vector<Clip>& clips, const std::vector<std::vector<std::string>>& refs) {
  test::SoundServer server;
  if (!server.ok()) return std::printf("no sound server: %s\n", server.error().c_str()), 1;
  std::printf("[8b] words wrong, the process, leave-one-out, clips played in real time\n");
  Tally first, remembered;
  std::string perClip;
  for (size_t i = 0; i < clips.size(); ++i) {
    std::optional<std::string> firstText, rememberedText;
    {
      StateFolder state;
      firstText = dictateInProcess(server, clips[i].samples, state.path());
    }
    {
      StateFolder state;
      std::vector<int16_t> others;
      for (size_t j = 0; j < clips.size(); ++j) {
        if (j == i) continue;
        others.insert(others.end(), clips[j].samples.begin(), clips[j].samples.end());
        others.resize(others.size() + kRate, 0);
      }
      if (dictateInProcess(server, others, state.path())) {
        rememberedText = dictateInProcess(server, clips[i].samples, state.path());
      }
    }
    if (!firstText || !rememberedText) {
      return std::printf("    %s: a capture failed\n", clips[i].name.c_str()), 1;
    }
    const size_t clipFirst = first.add(refs[i], *firstText);
    const size_t clipRemembered = remembered.add(refs[i], *rememberedText);
    perClip += "  " + clips[i].name + " " + std::to_string(clipFirst) + "/" +
               std::to_string(clipRemembered);
  }
  std::printf("      per clip, first/remembered:%s\n", perClip.c_str());
  printGoals(first, remembered);
  return 0;
}

int run(int argc, char** argv) {
  std::vector<size_t> cadences;
  bool process = false;
  for (int at = 1; at < argc; ++at) {
    const std::string flag = argv[at];
    if (flag == "--cadence" && at + 1 < argc) {
      cadences.push_back(std::strtoul(argv[++at], nullptr, 10));
    } else if (flag == "--process") {
      process = true;
    }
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
        "      after the other four in the same dictation  %s\n"
        "      per clip, first/remembered/later:%s\n",
        cadence == 0 ? "never (as before)" : "every ",
        cadence == 0 ? "" : (std::to_string(cadence) + " decoder calls").c_str(),
        later.text().c_str(), perClip.c_str());
    printGoals(first, remembered);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace
}  // namespace halvora::bench

int main(int argc, char** argv) { return halvora::bench::run(argc, argv); }
