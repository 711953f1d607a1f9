// Live text that holds still: how many words the partials a host shows take
// back, and how late each word of the final first shows, with the stabiliser
// and without it; and how late it shows to a host that shows the tentative
// words after the text.
//
//   halvora-bench-partials [--baseline PATH] [--runs N]
//
// The baseline is halvora-speech-unstabilised of this tree (its partials are
// the decoder's hypotheses as they come), or the executable PATH. For each
// executable and run, goforward.raw and the five librivox clips are each
// dictated by a new process with an empty state folder, played in real time
// into a private sound server's virtual microphone, then stopped; the
// stabilised one is started with "tentative": true (its text is what it is
// without). The partials are read as a host reads them: the formatted text,
// word by word, case-insensitive; and, for the tentative figures, the text
// then the tentative words.
//  - take-back per final word: the words of a partial past its common word
//    prefix with the utterance's next partial (or its final), summed over all
//    partials, over the words of the finals;
//  - first shown: for each word of a final, the time from the clip's first
//    sample being played until the live text first showed the final's words
//    up to and including it (the final itself counts). Real-time playback
//    moves a word by up to 300 ms from run to run: each word's time is its
//    median over the runs, and words are matched across runs and executables
//    by clip and place in the clip's finals.
// It ends with its goals (bench/goals.h): each figure beside its limit, judged.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/goals.h"
#include "tests/support/child_process.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"

namespace halvora::bench {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Words = std::vector<std::string>;

Words hostWords(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string word; in >> word;) {
    for (char& c : word) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    words.push_back(word);
  }
  return words;
}

size_t commonPrefix(const Words& a, const Words& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

struct Shown {
  double ms;  // since the clip began to play
  Words words;
  Words withTentative;  // the words, then the tentative ones
};

// One utterance as the host saw it: its partials, then its final.
struct Utterance {
  std::vector<Shown> partials;
  Shown final;
};

struct Dictation {
  std::vector<Utterance> utterances;
  size_t takenBack = 0;
  size_t finalWords = 0;
  std::vector<double> firstShown;  // per word of the finals, in order
  std::vector<double> firstShownTentative;
};

// For each word of the final, when the host first showed the final's words
// up to and including it.
void firstShown(const Utterance& u, Words Shown::*shown, std::vector<double>& times) {
  for (size_t k = 0; k < u.final.words.size(); ++k) {
    double at = u.final.ms;
    for (const Shown& p : u.partials) {
      if (commonPrefix(p.*shown, u.final.words) > k) {
        at = p.ms;
        break;
      }
    }
    times.push_back(at);
  }
}

Dictation measure(std::vector<Utterance> utterances) {
  Dictation d;
  d.utterances = std::move(utterances);
  for (const Utterance& u : d.utterances) {
    for (size_t i = 0; i < u.partials.size(); ++i) {
      const Words& next = i + 1 < u.partials.size() ? u.partials[i + 1].words : u.final.words;
      d.takenBack += u.partials[i].words.size() - commonPrefix(u.partials[i].words, next);
    }
    d.finalWords += u.final.words.size();
    firstShown(u, &Shown::words, d.firstShown);
    firstShown(u, &Shown::withTentative, d.firstShownTentative);
  }
  return d;
}

std::optional<Dictation> dictate(const std::string& executable, bool tentative,
                                 test::SoundServer& server, const std::vector<int16_t>& clip) {
  // launch() gives the process an empty state folder of its own.
  test::ChildProcess::Options options;
  options.environment = {{"PULSE_SERVER", server.pulseServer()}};
  std::string error;
  auto child = test::ChildProcess::launch(executable, std::move(options), error);
  const std::string start = tentative
                                ? "{\"type\":\"start\",\"language\":\"en_US\",\"tentative\":true}\n"
                                : "{\"type\":\"start\",\"language\":\"en_US\"}\n";
  if (!child || !child->write(start)) return std::nullopt;
  std::vector<Utterance> utterances;
  std::string current;  // the utterance id partials belong to
  Clock::time_point began{};
  const Clock::time_point launched = Clock::now();
  bool playing = false;
  bool stopped = false;
  // Lines are read as they come, while the clip plays, so that each is
  // timed when the host could have shown it.
  for (;;) {
    std::optional<test::ChildProcess::TimedLine> line = child->readTimedLine(10ms);
    if (!line) {
      if (child->outputEnded() || Clock::now() - launched > 300s) return std::nullopt;
      if (playing && !stopped && server.waitUntilPlayed(0ms)) {
        if (!child->write("{\"type\":\"stop\"}\n")) return std::nullopt;
        stopped = true;
      }
      continue;
    }
    const double ms = std::chrono::duration<double, std::milli>(line->at - began).count();
    Json event = Json::parse(line->text, nullptr, false);
    const std::string type = event.is_object() ? event.value("type", "") : "";
    if (type == "end") break;
    if (type == "error") return std::nullopt;
    if (type == "utterance") {
      const std::string id = event.value("utteranceId", "");
      if (id != current) {
        current = id;
        utterances.emplace_back();
      }
      const std::string text = event.value("text", "");
      const std::string guess = event.value("tentative", "");
      Shown shown{ms, hostWords(text), hostWords(text + " " + guess)};
      if (event.value("phase", "") == "final") {
        utterances.back().final = std::move(shown);
      } else if (!shown.withTentative.empty()) {
        utterances.back().partials.push_back(std::move(shown));
      }
    }
    if (!playing && type == "status" && event.value("phase", "") == "listening") {
      playing = true;
      std::vector<int16_t> audio = clip;
      audio.resize(audio.size() + test::kRecordingRate * 3 / 2, 0);
      began = Clock::now();
      server.play(audio);
    }
  }
  std::optional<test::ExitStatus> end = child->wait(30s);
  if (!end || !end->success()) return std::nullopt;
  return measure(std::move(utterances));
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const size_t low = static_cast<size_t>(at);
  const size_t high = std::min(low + 1, values.size() - 1);
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}

struct Figures {
  size_t takenBack = 0;
  size_t finalWords = 0;
  // (clip, place in the clip's finals) -> first-shown times over the runs:
  // the text, and the text then the tentative words
  std::map<std::pair<size_t, size_t>, std::vector<double>> times[2];
};

// How much later than the unstabilised build each word first showed, word
// by word: each word's median over the runs, for words both executables
// gave in every run.
std::vector<double> laterWordByWord(const Figures& before, const Figures& after, int kind,
                                    int runs) {
  std::vector<double> later;
  for (const auto& [key, was] : before.times[0]) {
    auto now = after.times[kind].find(key);
    if (now == after.times[kind].end() || was.size() != static_cast<size_t>(runs) ||
        now->second.size() != static_cast<size_t>(runs)) {
      continue;
    }
    later.push_back(percentile(now->second, 0.5) - percentile(was, 0.5));
  }
  return later;
}

// The bench's goals; the text alone is shown beside them, without one.
constexpr Goal kTakenBack{"words taken back from the text per final word", 0.2, Direction::atMost,
                          "", 2};
constexpr Goal kTentativeMedian{"text then tentative: a final word first shown later, median", 20,
                                Direction::atMost, "ms"};
constexpr Goal kTentativeTail{
    "text then tentative: a final word first shown later, 90th percentile", 60, Direction::atMost,
    "ms"};

std::string signedMs(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.0f ms", ms);
  return text;
}

int run(int argc, char** argv) {
  std::string baseline = HALVORA_UNSTABILISED_SPEECH_PATH;
  int runs = 3;
  for (int at = 1; at < argc; ++at) {
    const std::string flag = argv[at];
    if (flag == "--baseline" && at + 1 < argc) baseline = argv[++at];
    if (flag == "--runs" && at + 1 < argc) runs = std::max(1, std::atoi(argv[++at]));
  }
  std::string error;
  const std::vector<test::Clip> clips = test::loadClips(error);
  if (clips.empty()) return std::printf("%s\n", error.c_str()), 1;
  test::SoundServer server;
  if (!server.ok()) return std::printf("no sound server: %s\n", server.error().c_str()), 1;

  const std::string executables[] = {baseline, HALVORA_SPEECH_PATH};
  Figures figures[2];
  for (int r = 0; r < runs; ++r) {
    for (size_t c = 0; c < clips.size(); ++c) {
      // Side by side, so that both see the machine as it is.
      for (size_t e = 0; e < 2; ++e) {
        std::optional<Dictation> d = dictate(executables[e], e == 1, server, clips[c].samples);
        if (!d) return std::printf("%s: a capture failed\n", clips[c].name.c_str()), 1;
        figures[e].takenBack += d->takenBack;
        figures[e].finalWords += d->finalWords;
        for (size_t k = 0; k < d->firstShown.size(); ++k) {
          figures[e].times[0][{c, k}].push_back(d->firstShown[k]);
          figures[e].times[1][{c, k}].push_back(d->firstShownTentative[k]);
        }
        std::printf("  run %d %-14s %-12s taken back %3zu, final words %3zu\n", r + 1,
                    clips[c].name.c_str(), e == 0 ? "unstabilised" : "stabilised", d->takenBack,
                    d->finalWords);
        std::fflush(stdout);
      }
    }
  }
  const std::vector<double> textLater = laterWordByWord(figures[0], figures[1], 0, runs);
  const std::vector<double> tentativeLater = laterWordByWord(figures[0], figures[1], 1, runs);
  const double ratio[2] = {
      static_cast<double>(figures[0].takenBack) / static_cast<double>(figures[0].finalWords),
      static_cast<double>(figures[1].takenBack) / static_cast<double>(figures[1].finalWords)};
  std::printf(
      "[9] live text, %d runs, goforward and the five librivox clips; words taken back per final "
      "word: unstabilised %.2f (%zu / %zu), stabilised %.2f (%zu / %zu); %zu words compared word "
      "by word\n",
      runs, ratio[0], figures[0].takenBack, figures[0].finalWords, ratio[1], figures[1].takenBack,
      figures[1].finalWords, tentativeLater.size());
  GoalTable goals;
  goals.add(kTakenBack, ratio[1]);
  const double tentative[] = {percentile(tentativeLater, 0.5), percentile(tentativeLater, 0.9)};
  goals.add(kTentativeMedian, tentative[0], "", signedMs(tentative[0]));
  goals.add(kTentativeTail, tentative[1], "", signedMs(tentative[1]));
  goals.info("text alone: a final word first shown later, median",
             signedMs(percentile(textLater, 0.5)));
  goals.info("text alone: a final word first shown later, 90th percentile",
             signedMs(percentile(textLater, 0.9)));
  goals.print("      ");
  std::printf(goals.allMet() ? "      every goal met\n" : "      a goal MISSED\n");
  return 0;
}

}  // namespace
}  // namespace halvora::bench

int main(int argc, char** argv) { return halvora::bench::run(argc, argv); }
