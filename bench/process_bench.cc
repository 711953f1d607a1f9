// The process benchmarks, in one run, as ratios where the machine's speed
// would otherwise decide:
//   1. CPU of a capture per second of audio against PocketSphinx alone
//      (halvora-bench-decode) decoding the same recording at the same pace
//      at the same time; as cross-checks, against the bare decoder at full
//      speed, run before, and the capture's CPU against its own decoder
//      thread's over the same window, which the machine's load cannot skew;
//   2. latency from the end of speech in the recording (the end of the last
//      20 ms frame within 25 dB of the clip's loudest) to the "final" line,
//      and the part of it that comes after the point where the bare decoder
//      ends the same utterance in the same audio;
//   3. "start" written to "listening" read, in a fresh process;
//   4. "--probe" wall time against `pactl list short sources`;
//   5. peak resident memory of a capture against the model's size on disk;
//   6. the tap's cost per buffer (read from halvora-bench-tap's JSON output);
//   7. "stop" and "cancel" written to the final and the last line read:
//      right after "listening" (the model still loading), in silence, during
//      speech, right after a stop, and as the process runs again after a
//      stall;
//   8. "cancel", closed input and SIGTERM to the last line against a server
//      that never answers, at each wait of a start.
// Everything runs against a private PulseAudio daemon whose virtual
// microphone plays real recordings in real time; with --endings-only, only
// 7 (on PulseAudio, then on PipeWire) and 8 run.
//
//   halvora-bench-process [--side-by-side N] [--dictations N] [--starts N]
//                         [--probes N] [--endings N] [--tap-json FILE]
//                         [--endings-only]

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/goals.h"
#include "platform/linux/sphinx_settings.h"
#include "tests/support/child_process.h"
#include "tests/support/events.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"
#include "tests/support/word_errors.h"
#include "text/english_transcript.h"

namespace halvora::bench {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::ChildProcess;
using test::ExitStatus;
using test::isFinal;
using test::isLast;
using test::isListening;
using test::kEventBound;
using test::referenceText;
using test::wordErrors;
using test::WordErrors;
using Clock = std::chrono::steady_clock;
using TimedLine = ChildProcess::TimedLine;
using test::Clip;
using test::joinClips;
using test::kRecordingRate;
using test::loadClips;
using test::Recording;
using test::writeRaw;
namespace fs = std::filesystem;

constexpr const char* kModelFolder = "/usr/share/pocketsphinx/model/en-us";
// Silence after each clip: longer than the endpointing silence and the
// decoder's lag, so every clip ends its own utterance before the next begins.
constexpr size_t kPauseFrames = 100;  // 2 s

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The nearest-rank percentile: with fewer than 100 values the 99th is the
// largest.
double percentile(std::vector<double> values, double rank) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(std::ceil(rank / 100 * static_cast<double>(values.size())));
  index = std::clamp<size_t>(index, 1, values.size());
  return values[index - 1];
}

double maximum(const std::vector<double>& values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof(text), pattern, value);
  return text;
}

std::string medianAndTail(const std::vector<double>& seconds) {
  return format("%.0f", median(seconds) * 1000) +
         format(" / %.0f ms", percentile(seconds, 99) * 1000);
}

// The endpointing silence of the process, from its decoder options
// (PocketSphinx counts -vad_postspeech in 10 ms frames; 50 by default).
double endpointingSeconds() {
  const size_t count = std::size(kDecoderOptions);
  for (size_t i = 0; i + 1 < count; ++i) {
    if (std::strcmp(kDecoderOptions[i], "-vad_postspeech") == 0) {
      return std::atof(kDecoderOptions[i + 1]) / 100.0;
    }
  }
  return 0.5;
}

Json parseLine(const std::string& line) { return Json::parse(line, nullptr, false); }

// A child at this nice value; null, with the reason printed, when it cannot
// start.
std::unique_ptr<ChildProcess> launch(const std::string& path, std::vector<std::string> arguments,
                                     test::EnvironmentSettings environment = {}, int niceness = 0) {
  ChildProcess::Options options;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.niceness = niceness;
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::launch(path, std::move(options), error);
  if (!child) std::printf("    %s\n", error.c_str());
  return child;
}

// The goals, each written once: the figures' table prints and judges by
// these (docs/figures.md's goal column says the same).
constexpr Goal kCpuSideBySide{"capture CPU per s of audio / decoder alone, side by side", 1.10,
                              Direction::atMost, "", 2};
constexpr Goal kCpuOwnThread{"capture CPU / its own decoder thread's, same window", 1.10,
                             Direction::atMost, "", 3};
// The endpointing silence is the decoder's; this is what the process may add.
constexpr Goal kProcessPart{"the process's part (after the decoder's own endpoint)", 100,
                            Direction::atMost, "ms"};
Goal endOfSpeechGoal() {
  return {"end of speech -> final", endpointingSeconds() * 1000 + kProcessPart.limit,
          Direction::atMost, "ms"};
}
constexpr Goal kStartToListening{"start -> listening", 150, Direction::below, "ms"};
constexpr Goal kProbeRatio{"--probe / pactl list short sources, medians", 1.5, Direction::atMost,
                           "", 2};
// Formatting must not move the words-wrong figure.
constexpr Goal kFormattingKeepsWords{"words wrong that formatting and reading back add", 0,
                                     Direction::atMost};
constexpr Goal kTapGrowth{"tap, unmeasured: 4096 / 1024 frames (constant work)", 1.5,
                          Direction::atMost, "", 2};
// The audio thread's budget: the buffer's own duration.
constexpr Goal kTapShare{"tap, measured buffer / its audio duration (16 kHz)", 1, Direction::below,
                         "%", 5};
constexpr Goal kEndingTail{
    "cancel, closed input or SIGTERM -> last line", 50, Direction::atMost, "ms", 0, "p99"};
constexpr Goal kStopMedian{
    "stop after words -> final, the model loaded", 100, Direction::atMost, "ms", 0, "median"};

class Bench {
 public:
  Bench(test::SoundServer& server, std::string work) : server_(server), work_(std::move(work)) {
    const std::string folder = server_.folder();
    environment_ = {{"PULSE_SERVER", server_.pulseServer()},
                    {"HOME", folder + "/home"},
                    {"XDG_RUNTIME_DIR", folder + "/run"},
                    {"XDG_CONFIG_HOME", folder + "/home/.config"},
                    {"LC_ALL", "C"}};
  }

  bool prepareRecordings() {
    std::string error;
    std::vector<Clip> clips = loadClips(error);
    if (clips.empty()) {
      std::printf("cannot load the recordings: %s\n", error.c_str());
      return false;
    }
    warmup_ = joinClips({clips.front()}, kPauseFrames);
    recording_ = joinClips(clips, kPauseFrames);
    return writeRaw(work_ + "/warmup.raw", warmup_.samples) &&
           writeRaw(work_ + "/recording.raw", recording_.samples);
  }

  void decodeAlone();
  void dictate(int sideBySideCount, int count);
  void startToListening(int count);
  void probeAgainstPactl(int count);
  void memory();
  void endings(int count);
  void hungEndings(int count);
  void tap(const std::string& jsonPath);
  void printTable() const;

 private:
  struct Dictation {
    std::string error;
    double windowCpu = 0;   // CPU of the process while the recording played
    double windowWall = 0;  // how long it played
    double listenedSeconds = 0;
    std::optional<ExitStatus> end;
    std::vector<std::optional<double>> latencies;  // per clip
    std::vector<std::string> finals;               // texts, in order, after the warm-up
    // The paced bare decoder's report, fed the same audio at the same time;
    // null for a dictation without one.
    Json companion;
    // Over the same window, from the threads' own counters: the busiest
    // thread (the decoder's) and all threads together.
    double decoderThreadCpu = 0;
    double decoderThreadWaiting = 0;  // runnable, waiting for a CPU
    double allThreadsCpu = 0;
  };
  // What the control thread that plays the recording shares with the
  // reader of the events, and what it measured.
  struct Playback {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> finalTimes;  // GUARDED_BY(mutex)
    bool fed = false;                           // GUARDED_BY(mutex)
    // Written by the control thread, read after it was joined.
    std::vector<Clock::time_point> speechEnds;
    Clock::time_point windowStart, windowEnd;
    std::optional<double> cpuStart, cpuEnd;
    std::vector<ChildProcess::ThreadTimes> threadsStart, threadsEnd;
  };
  using Finals = std::vector<std::pair<Clock::time_point, std::string>>;

  Dictation runDictation(bool withCompanion);
  std::unique_ptr<ChildProcess> startCompanion();
  std::optional<Clock::time_point> startCapture(ChildProcess& child);
  void play(ChildProcess& child, ChildProcess* companion, Playback& playback);
  Finals readFinals(ChildProcess& child, Playback& playback, bool& ended);
  void endCapture(ChildProcess& child, ChildProcess* companion, bool ended, Dictation& result);
  void measureThreads(const Playback& playback, Dictation& result);
  void measureLatencies(const Playback& playback, const Finals& finals, Dictation& result);
  // How far after each clip's end of speech the bare decoder ended its
  // utterance, in seconds of audio.
  std::vector<std::optional<double>> decoderLags(const Json& report) const;
  // What was said in the recording, clip after clip.
  std::string reference() const;

  test::SoundServer& server_;
  const std::string work_;
  test::EnvironmentSettings environment_;
  Recording warmup_;
  Recording recording_;
  Json bare_;
  std::vector<Dictation> dictations_;
  GoalTable goals_;
};

void Bench::decodeAlone() {
  std::printf("\n[1] PocketSphinx alone on the recording (%.1f s, %zu clips with 2 s pauses)\n",
              recording_.seconds(), recording_.clipNames.size());
  auto child = launch(HALVORA_BENCH_DECODE_PATH, {work_ + "/warmup.raw", work_ + "/recording.raw"});
  std::optional<TimedLine> line = child ? child->readTimedLine(300s) : std::nullopt;
  std::optional<ExitStatus> end = child ? child->wait(10s) : std::nullopt;
  bare_ = line ? parseLine(line->text) : Json();
  if (!end || !end->success() || !bare_.contains("decodeCpu")) {
    std::printf("    the bare decoder failed: %s\n", line ? line->text.c_str() : "no output");
    bare_ = Json();
    return;
  }
  std::printf("    options:");
  for (const Json& option : bare_["options"]) std::printf(" %s", option.get<std::string>().c_str());
  std::printf("\n    model load: %.3f s CPU, %.3f s wall, %ld MB resident after it\n",
              bare_["loadCpu"].get<double>(), bare_["loadWall"].get<double>(),
              bare_["rssAfterLoadKb"].get<long>() / 1024);
  std::printf("    decoding: %.3f s CPU for %.2f s of audio = %.4f CPU s per audio s\n",
              bare_["decodeCpu"].get<double>(), bare_["audioSeconds"].get<double>(),
              bare_["decodeCpu"].get<double>() / bare_["audioSeconds"].get<double>());
  std::string words, formatted;
  for (const Json& u : bare_["utterances"]) {
    const std::string text = u["text"].get<std::string>();
    std::printf("    ended at %6.2f s: %s\n", u["endSample"].get<double>() / kRecordingRate,
                text.c_str());
    words.append(" ").append(text);
    formatted.append(" ").append(formatEnglish(text));
  }
  // The same words scored as the decoder wrote them and as the process
  // formats them: formatting must not move the figure.
  const WordErrors raw = wordErrors(reference(), words);
  const WordErrors read = wordErrors(reference(), formatted);
  std::printf("    words wrong: %zu of %zu (%.1f %%); formatted, then read back: %zu\n", raw.errors,
              raw.words, raw.rate() * 100, read.errors);
  goals_.info("w words wrong, decoder alone (formatted and read back)",
              format("%.1f %%", raw.rate() * 100) + format(" (%.1f %%)", read.rate() * 100));
  goals_.add(kFormattingKeepsWords,
             static_cast<double>(read.errors) - static_cast<double>(raw.errors),
             "w words wrong that formatting and reading back add");
}

std::string Bench::reference() const {
  std::string text;
  for (const std::string& name : recording_.clipNames) text.append(" ").append(referenceText(name));
  return text;
}

// One dictation of the warm-up and then the recording through the virtual
// microphone. A control thread feeds the audio and notes when the end of
// speech of each clip was written; this thread reads the events.
//
// withCompanion: the bare decoder loads and warms up first, then is fed the
// recording at the microphone's pace while the capture hears it, so both run
// under the same load. It runs at the lowest priority: a capture starved of
// CPU falls behind the microphone and then decodes less of the audio (see
// the report), which would flatter it; the companion loses nothing by
// waiting. It still takes CPU the capture might want in a burst, so such a
// dictation's latencies do not count.
Bench::Dictation Bench::runDictation(bool withCompanion) {
  Dictation result;
  std::unique_ptr<ChildProcess> companion = withCompanion ? startCompanion() : nullptr;
  if (withCompanion && !companion) {
    result.error = "the paced bare decoder did not get ready";
    return result;
  }
  auto child = launch(HALVORA_SPEECH_PATH, {}, environment_);
  std::optional<Clock::time_point> listeningAt = child ? startCapture(*child) : std::nullopt;
  if (!listeningAt) {
    result.error = child ? "no \"listening\"" : "cannot start the process";
    return result;
  }
  Playback playback;
  std::thread control([&] { play(*child, companion.get(), playback); });
  bool ended = false;
  const Finals finals = readFinals(*child, playback, ended);
  control.join();
  const Clock::time_point cancelAt = Clock::now();
  endCapture(*child, companion.get(), ended, result);
  if (!playback.cpuStart || !playback.cpuEnd)
    result.error = "could not read the process's CPU time";
  if (!result.error.empty()) return result;
  measureThreads(playback, result);
  measureLatencies(playback, finals, result);
  result.listenedSeconds = secondsBetween(*listeningAt, cancelAt);
  return result;
}

// The paced bare decoder, loaded and warmed up; null when it did not get
// ready.
std::unique_ptr<ChildProcess> Bench::startCompanion() {
  std::unique_ptr<ChildProcess> companion =
      launch(HALVORA_BENCH_DECODE_PATH,
             {"--paced", work_ + "/warmup.raw", work_ + "/recording.raw"}, {}, /*niceness=*/19);
  std::optional<TimedLine> ready = companion ? companion->readTimedLine(120s) : std::nullopt;
  if (!ready || !parseLine(ready->text).value("ready", false)) return nullptr;
  return companion;
}

// Sends "start" and reads until "listening"; when it was read, nothing when
// it never came.
std::optional<Clock::time_point> Bench::startCapture(ChildProcess& child) {
  if (!child.write(R"({"type":"start","language":"en_US"})"
                   "\n")) {
    return std::nullopt;
  }
  for (;;) {
    std::optional<TimedLine> line = child.readTimedLine(kEventBound);
    if (!line) return std::nullopt;
    Json event = parseLine(line->text);
    if (isListening(event)) return line->at;
    if (isLast(event)) return std::nullopt;
  }
}

// The control thread: the warm-up, then, once its final came and its pause
// has played, the measured window over the recording.
void Bench::play(ChildProcess& child, ChildProcess* companion, Playback& playback) {
  server_.play(warmup_.samples);
  {
    // The model is loaded and the decoder warm once the warm-up's final
    // came; the window starts when its pause has been played too.
    std::unique_lock<std::mutex> lock(playback.mutex);
    playback.changed.wait_for(lock, kEventBound, [&] { return !playback.finalTimes.empty(); });
  }
  server_.waitUntilPlayed(kEventBound);
  playback.cpuStart = child.cpuSecondsSoFar();
  playback.threadsStart = child.threadTimes();
  playback.windowStart = Clock::now();
  if (companion) companion->write("go\n");
  size_t from = 0;
  const std::vector<int16_t>& samples = recording_.samples;
  for (size_t end : recording_.speechEnds) {
    server_.play(std::vector<int16_t>(samples.begin() + from, samples.begin() + end));
    server_.waitUntilPlayed(kEventBound);
    playback.speechEnds.push_back(Clock::now());
    from = end;
  }
  server_.play(std::vector<int16_t>(samples.begin() + from, samples.end()));
  server_.waitUntilPlayed(kEventBound);
  playback.windowEnd = Clock::now();
  playback.cpuEnd = child.cpuSecondsSoFar();
  playback.threadsEnd = child.threadTimes();
  std::lock_guard<std::mutex> lock(playback.mutex);
  playback.fed = true;
  playback.changed.notify_all();
}

// The finals, with when each was read, until the recording has been fed or
// the capture ended (ended then set).
Bench::Finals Bench::readFinals(ChildProcess& child, Playback& playback, bool& ended) {
  Finals finals;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(playback.mutex);
      if (playback.fed) return finals;
    }
    std::optional<TimedLine> line = child.readTimedLine(100ms);
    if (!line) {
      if (child.outputEnded()) return finals;
      continue;
    }
    Json event = parseLine(line->text);
    if (isFinal(event)) {
      finals.emplace_back(line->at, event.value("text", ""));
      std::lock_guard<std::mutex> lock(playback.mutex);
      playback.finalTimes.push_back(line->at);
      playback.changed.notify_all();
    }
    if (isLast(event)) {
      ended = true;
      return finals;
    }
  }
}

// Cancels the capture, reads it to its last line and its exit, and takes the
// companion's report.
void Bench::endCapture(ChildProcess& child, ChildProcess* companion, bool ended,
                       Dictation& result) {
  child.write(R"({"type":"cancel"})"
              "\n");
  while (!ended) {
    std::optional<TimedLine> line = child.readTimedLine(kEventBound);
    if (!line) break;
    ended = isLast(parseLine(line->text));
  }
  result.end = child.wait(10s);
  if (companion) {
    std::optional<TimedLine> report = companion->readTimedLine(kEventBound);
    std::optional<ExitStatus> companionEnd = companion->wait(10s);
    result.companion = report ? parseLine(report->text) : Json();
    if (!companionEnd || !companionEnd->success() || !result.companion.contains("decodeCpu")) {
      result.error = "the paced bare decoder failed";
    }
  }
  if (ended && !result.end) result.error = "the process did not exit";
  if (!ended) result.error = "the process ended without an \"end\" line";
}

// The window's CPU: the whole process's, and its busiest thread's (the
// decoder's) from the threads' own counters.
void Bench::measureThreads(const Playback& playback, Dictation& result) {
  result.windowCpu = *playback.cpuEnd - *playback.cpuStart;
  for (const ChildProcess::ThreadTimes& end : playback.threadsEnd) {
    ChildProcess::ThreadTimes start{end.tid, 0, 0};
    for (const ChildProcess::ThreadTimes& earlier : playback.threadsStart) {
      if (earlier.tid == end.tid) start = earlier;
    }
    if (end.running - start.running > result.decoderThreadCpu) {
      result.decoderThreadCpu = end.running - start.running;
      result.decoderThreadWaiting = end.waiting - start.waiting;
    }
    result.allThreadsCpu += end.running - start.running;
  }
  result.windowWall = secondsBetween(playback.windowStart, playback.windowEnd);
}

// Each clip's end of speech to the first final read after it (and before
// the next clip's), and the finals of the window.
void Bench::measureLatencies(const Playback& playback, const Finals& finals, Dictation& result) {
  const std::vector<Clock::time_point>& speechEnds = playback.speechEnds;
  for (size_t i = 0; i < speechEnds.size(); ++i) {
    const Clock::time_point until =
        i + 1 < speechEnds.size() ? speechEnds[i + 1] : playback.windowEnd;
    std::optional<double> latency;
    for (const auto& [at, text] : finals) {
      if (at > speechEnds[i] && at <= until) {
        latency = secondsBetween(speechEnds[i], at);
        break;
      }
    }
    result.latencies.push_back(latency);
  }
  for (const auto& [at, text] : finals) {
    if (at > playback.windowStart) result.finals.push_back(text);
  }
}

std::vector<std::optional<double>> Bench::decoderLags(const Json& report) const {
  std::vector<std::optional<double>> lags;
  const std::vector<size_t>& ends = recording_.speechEnds;
  for (size_t c = 0; c < ends.size(); ++c) {
    const size_t next = c + 1 < ends.size() ? ends[c + 1] : SIZE_MAX;
    std::optional<double> lag;
    for (const Json& u : report.value("utterances", Json::array())) {
      const size_t at = u.value("endSample", size_t{0});
      if (at > ends[c] && at < next) {
        lag = static_cast<double>(at - ends[c]) / kRecordingRate;
        break;
      }
    }
    lags.push_back(lag);
  }
  return lags;
}

void Bench::dictate(int sideBySideCount, int count) {
  std::printf(
      "\n[1,2,5] dictations: the warm-up, then the recording played in real time; %d with the "
      "bare decoder fed the same recording at the same pace at the same time (CPU), %d without "
      "(latency)\n",
      sideBySideCount, count);
  const double bareAlone =
      bare_.is_null() ? 0 : bare_["decodeCpu"].get<double>() / bare_["audioSeconds"].get<double>();
  const std::vector<std::optional<double>> lags =
      bare_.is_null() ? std::vector<std::optional<double>>(recording_.speechEnds.size())
                      : decoderLags(bare_);
  std::vector<double> sideBySide, againstAlone, whole, inProcess;
  std::vector<double> latencies, overheads;
  std::vector<double> wordErrorRates;
  size_t missing = 0;
  for (int i = 0; i < sideBySideCount + count; ++i) {
    const bool withCompanion = i < sideBySideCount;
    Dictation d = runDictation(withCompanion);
    if (!d.error.empty()) {
      std::printf("    dictation %d failed: %s\n", i + 1, d.error.c_str());
      continue;
    }
    const double capturePerSecond = d.windowCpu / d.windowWall;
    std::printf(
        "    dictation %d%s: capture %.3f s CPU while %.2f s of recording played (%.4f per s), "
        "%.1f %% of it in its decoder thread, which also spent %.2f s runnable but waiting for a "
        "CPU; whole process %.3f s CPU over %.2f s listening; peak RSS %ld MB; %s\n",
        i + 1, withCompanion ? " (beside the bare decoder)" : "", d.windowCpu, d.windowWall,
        capturePerSecond, 100 * d.decoderThreadCpu / d.allThreadsCpu, d.decoderThreadWaiting,
        d.end->cpuSeconds(), d.listenedSeconds, d.end->maxRssKb() / 1024,
        test::describe(*d.end).c_str());
    inProcess.push_back(d.allThreadsCpu / d.decoderThreadCpu);
    if (bareAlone > 0) {
      whole.push_back((d.end->cpuSeconds() - bare_["loadCpu"].get<double>()) / d.listenedSeconds /
                      bareAlone);
    }
    if (withCompanion) {
      const double companionPerSecond =
          d.companion["decodeCpu"].get<double>() / d.companion["audioSeconds"].get<double>();
      sideBySide.push_back(capturePerSecond / companionPerSecond);
      std::printf("      the bare decoder beside it: %.3f s CPU (%.4f per s)\n",
                  d.companion["decodeCpu"].get<double>(), companionPerSecond);
    } else if (bareAlone > 0) {
      againstAlone.push_back(capturePerSecond / bareAlone);
    }
    for (size_t c = 0; c < d.latencies.size(); ++c) {
      std::string line = "none";
      if (d.latencies[c]) {
        line = format("%4.0f ms", *d.latencies[c] * 1000);
        if (lags[c]) {
          line +=
              format("; the decoder alone ends it %4.0f ms into the audio after", *lags[c] * 1000) +
              format(", so the process added %4.0f ms", (*d.latencies[c] - *lags[c]) * 1000);
        }
      }
      if (!withCompanion) {
        if (d.latencies[c]) latencies.push_back(*d.latencies[c]);
        if (d.latencies[c] && lags[c]) overheads.push_back(*d.latencies[c] - *lags[c]);
        missing += d.latencies[c] ? 0 : 1;
      }
      std::printf("      %-16s end of speech -> final: %s%s\n", recording_.clipNames[c].c_str(),
                  line.c_str(), withCompanion ? " (not counted)" : "");
    }
    std::string heard;
    for (const std::string& text : d.finals) {
      std::printf("      final: %s\n", text.c_str());
      heard.append(" ").append(text);
    }
    const WordErrors errors = wordErrors(reference(), heard);
    std::printf("      words wrong: %zu of %zu (%.1f %%)\n", errors.errors, errors.words,
                errors.rate() * 100);
    wordErrorRates.push_back(errors.rate());
    dictations_.push_back(std::move(d));
  }

  if (!wordErrorRates.empty()) {
    goals_.info("w words wrong, the process's finals read back, median",
                format("%.1f %%", median(wordErrorRates) * 100));
  }

  // Figure 1: CPU per second of audio against the bare decoder.
  if (sideBySide.empty()) {
    goals_.add(kCpuSideBySide, std::nullopt, "1 capture CPU per s of audio / decoder alone");
  } else {
    goals_.add(kCpuSideBySide, median(sideBySide), "1 " + std::string(kCpuSideBySide.name));
  }
  if (!againstAlone.empty()) {
    goals_.info("1b same / decoder alone at full speed, run before",
                format("%.2f", median(againstAlone)), "(cross-check)");
  }
  if (!whole.empty()) {
    goals_.info("1c whole process (wait4) minus model load / decoder at full speed",
                format("%.2f", median(whole)), "(cross-check)");
  }
  if (!inProcess.empty()) {
    goals_.add(kCpuOwnThread, median(inProcess), "1d " + std::string(kCpuOwnThread.name));
  }

  // Figure 2: end of speech to "final".
  const Goal endOfSpeech = endOfSpeechGoal();
  if (latencies.empty()) {
    goals_.add(endOfSpeech, std::nullopt, "2 end of speech -> final");
    return;
  }
  goals_.add(endOfSpeech, median(latencies) * 1000,
             "2 end of speech -> final, median of " + std::to_string(latencies.size()));
  // A final that never came is later than any limit.
  goals_.add(endOfSpeech,
             missing ? std::numeric_limits<double>::infinity() : maximum(latencies) * 1000,
             "2 end of speech -> final, max" +
                 (missing ? " (" + std::to_string(missing) + " without a final)" : ""),
             format("%.0f ms", maximum(latencies) * 1000));
  if (!overheads.empty()) {
    goals_.add(kProcessPart, median(overheads) * 1000,
               "2b " + std::string(kProcessPart.name) + ", median");
    goals_.add(kProcessPart, maximum(overheads) * 1000, "2b the process's part, max");
  }
}

void Bench::startToListening(int count) {
  std::printf("\n[3] \"start\" written -> \"listening\" read, fresh process each time\n");
  std::vector<double> fromStart, fromSpawn;
  for (int i = 0; i < count; ++i) {
    auto child = launch(HALVORA_SPEECH_PATH, {}, environment_);
    if (!child) continue;
    // As a host does: the command goes out as soon as the process exists.
    const bool written = child->write(R"({"type":"start","language":"en_US"})"
                                      "\n");
    const Clock::time_point writtenAt = Clock::now();
    std::optional<Clock::time_point> listeningAt;
    while (written && !listeningAt) {
      std::optional<TimedLine> line = child->readTimedLine(kEventBound);
      if (!line) break;
      Json event = parseLine(line->text);
      if (isListening(event)) listeningAt = line->at;
      if (isLast(event)) break;
    }
    child->write(R"({"type":"cancel"})"
                 "\n");
    std::optional<ExitStatus> end = child->wait(10s);
    if (!listeningAt) {
      std::printf("    run %d: no \"listening\"\n", i + 1);
      continue;
    }
    fromStart.push_back(secondsBetween(writtenAt, *listeningAt));
    fromSpawn.push_back(secondsBetween(child->startedAt(), *listeningAt));
    if (!end || !end->success()) {
      std::printf("    run %d: %s after cancel\n", i + 1,
                  end ? test::describe(*end).c_str() : "did not exit");
    }
  }
  std::printf("    start -> listening (ms):");
  for (double v : fromStart) std::printf(" %.0f", v * 1000);
  std::printf("\n    fork -> listening, for reference: median %.0f ms\n", median(fromSpawn) * 1000);
  if (fromStart.empty()) {
    goals_.add(kStartToListening, std::nullopt, "3 start -> listening");
    return;
  }
  const std::string runs = std::to_string(fromStart.size());
  goals_.add(kStartToListening, median(fromStart) * 1000,
             "3 start -> listening, median of " + runs);
  goals_.add(kStartToListening, maximum(fromStart) * 1000, "3 start -> listening, max");
}

void Bench::probeAgainstPactl(int count) {
  std::printf(
      "\n[4] --probe against pactl list short sources, %d runs each, interleaved; for diagnosis "
      "also --probe xx_XX (a language with no model: no recogniser is made) and "
      "--verify-lifecycle (the executable's start-up and exit alone)\n",
      count);
  struct Command {
    const char* label;
    std::string path;
    std::vector<std::string> arguments;
    std::vector<double> seconds;
    double cpu = 0;
    std::string output;
  };
  std::vector<Command> commands = {
      {"--probe", HALVORA_SPEECH_PATH, {"--probe"}, {}, 0, {}},
      {"pactl list short sources", "/usr/bin/pactl", {"list", "short", "sources"}, {}, 0, {}},
      {"--probe xx_XX", HALVORA_SPEECH_PATH, {"--probe", "xx_XX"}, {}, 0, {}},
      {"--verify-lifecycle", HALVORA_SPEECH_PATH, {"--verify-lifecycle"}, {}, 0, {}},
  };
  for (int i = 0; i < count; ++i) {
    for (Command& command : commands) {
      auto child = launch(command.path, command.arguments, environment_);
      std::optional<ExitStatus> end = child ? child->wait(10s) : std::nullopt;
      if (!end || !end->success()) {
        std::printf("    %s failed: %s\n", command.label,
                    end ? test::describe(*end).c_str() : "did not run");
        continue;
      }
      command.seconds.push_back(secondsBetween(child->startedAt(), end->at));
      command.cpu += end->cpuSeconds();
      command.output = child->unreadOutput();
    }
  }
  std::printf("    --probe says: %s", commands[0].output.c_str());
  for (const Command& command : commands) {
    std::printf("    %-26s wall median %5.1f ms, max %5.1f ms; CPU %5.1f ms per run\n",
                command.label, median(command.seconds) * 1000, maximum(command.seconds) * 1000,
                command.seconds.empty() ? 0 : command.cpu * 1000 / command.seconds.size());
  }
  const double pactl = median(commands[1].seconds);
  if (commands[0].seconds.empty() || commands[1].seconds.empty()) {
    goals_.add(kProbeRatio, std::nullopt, "4 --probe / pactl wall time");
    return;
  }
  goals_.add(kProbeRatio, median(commands[0].seconds) / pactl,
             "4 " + std::string(kProbeRatio.name));
  if (!commands[2].seconds.empty() && !commands[3].seconds.empty()) {
    goals_.info("4b --probe xx_XX (no recogniser) / pactl",
                format("%.2f", median(commands[2].seconds) / pactl), "(diagnosis)");
    goals_.info("4c --verify-lifecycle (start-up alone) / pactl",
                format("%.2f", median(commands[3].seconds) / pactl), "(diagnosis)");
  }
}

void Bench::memory() {
  uintmax_t bytes = 0, blocks = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(kModelFolder, error)) {
    struct stat info {};
    if (entry.is_regular_file() && stat(entry.path().c_str(), &info) == 0) {
      bytes += static_cast<uintmax_t>(info.st_size);
      blocks += static_cast<uintmax_t>(info.st_blocks) * 512;
    }
  }
  std::vector<double> peaks;
  for (const Dictation& d : dictations_) peaks.push_back(static_cast<double>(d.end->maxRssKb()));
  std::printf("\n[5] model %s: %.1f MB of files, %.1f MB on disk (du)\n", kModelFolder,
              static_cast<double>(bytes) / 1048576, static_cast<double>(blocks) / 1048576);
  if (peaks.empty() || bytes == 0) {
    goals_.info("5 peak RSS of a capture / model size", "not measured");
    return;
  }
  const double peakMb = maximum(peaks) / 1024;
  std::printf("    capture peak RSS %.1f MB", peakMb);
  if (!bare_.is_null()) {
    std::printf("; decoder alone: %.1f MB after loading, %.1f MB peak",
                bare_["rssAfterLoadKb"].get<double>() / 1024,
                bare_["maxRssKb"].get<double>() / 1024);
  }
  std::printf("\n");
  goals_.info("5 peak RSS of a capture / model on disk (du)",
              format("%.0f MB", peakMb) + " / " +
                  format("%.0f MB", static_cast<double>(blocks) / 1048576) + " = " +
                  format("%.2f", peakMb * 1048576 / static_cast<double>(blocks)));
  if (!bare_.is_null()) {
    const double ratio = maximum(peaks) / bare_["maxRssKb"].get<double>();
    goals_.info("5b peak RSS of a capture / decoder alone", format("%.2f", ratio));
  }
}

// A fresh capture for each: "start", then, as the case says, audio and a
// stall, then the command; from its write to the last line's read.
void Bench::endings(int count) {
  std::printf(
      "\n[7] \"stop\" / \"cancel\" written -> the final and the last line read, %d runs each, "
      "on %s: right after \"listening\" (the model still loading); in silence 1.5 s after it "
      "(the model loaded); once the first words of the warm-up clip are read as a partial; right "
      "after a stop there (while the stop reads what the server holds); in silence after the "
      "clip's final and its pause; and as the process runs "
      "again after it was stopped (SIGSTOP) for 3 s at that point\n",
      count, test::SoundServer::name(server_.kind()));
  struct Case {
    const char* label;
    const Json* command;
    bool speech;
    bool stall;
    bool silence;                 // 1.5 s of silence after "listening" first
    bool afterStop;               // the command follows a "stop" at once
    bool afterWords;              // the warm-up clip's final read and its pause played first
    std::vector<double> seconds;  // to the last line
    std::vector<double> finals;   // to the final, where one came
    std::map<std::string, int> lastLines;  // "end", or the error's code
  };
  std::vector<Case> cases = {
      {"stop, model loading", &test::kStop, false, false, false, false, false, {}, {}, {}},
      {"cancel, model loading", &test::kCancel, false, false, false, false, false, {}, {}, {}},
      {"stop in silence", &test::kStop, false, false, true, false, false, {}, {}, {}},
      {"cancel in silence", &test::kCancel, false, false, true, false, false, {}, {}, {}},
      {"stop in silence after words", &test::kStop, true, false, false, false, true, {}, {}, {}},
      {"stop during speech", &test::kStop, true, false, false, false, false, {}, {}, {}},
      {"cancel during speech", &test::kCancel, true, false, false, false, false, {}, {}, {}},
      {"cancel during a stop's read", &test::kCancel, true, false, false, true, false, {}, {}, {}},
      {"stop after a 3 s stall", &test::kStop, true, true, false, false, false, {}, {}, {}},
      {"cancel after a 3 s stall", &test::kCancel, true, true, false, false, false, {}, {}, {}},
  };
  for (int i = 0; i < count; ++i) {
    for (Case& c : cases) {
      auto child = launch(HALVORA_SPEECH_PATH, {}, environment_);
      if (!child || !startCapture(*child)) {
        std::printf("    %s: no \"listening\"\n", c.label);
        continue;
      }
      bool heard = !c.speech;
      if (c.speech) server_.play(warmup_.samples);
      while (!heard) {
        std::optional<TimedLine> line = child->readTimedLine(kEventBound);
        if (!line) break;
        Json event = parseLine(line->text);
        if (isLast(event)) break;
        heard = c.afterWords ? isFinal(event) : test::isSpokenPartial(event);
      }
      if (!heard) {
        std::printf("    %s: no words heard\n", c.label);
        continue;
      }
      if (c.afterWords) {
        server_.waitUntilPlayed(kEventBound);
        std::this_thread::sleep_for(500ms);
      }
      if (c.silence) std::this_thread::sleep_for(1500ms);
      if (c.stall) {
        kill(child->pid(), SIGSTOP);
        std::this_thread::sleep_for(3s);
        kill(child->pid(), SIGCONT);
      }
      if (c.afterStop && !child->write(test::kStop.dump() + "\n")) continue;
      if (!child->write(c.command->dump() + "\n")) continue;
      const Clock::time_point writtenAt = Clock::now();
      std::optional<Clock::time_point> lastAt, finalAt;
      for (;;) {
        std::optional<TimedLine> line = child->readTimedLine(kEventBound);
        if (!line) break;
        const Json event = parseLine(line->text);
        if (isFinal(event) && !finalAt) finalAt = line->at;
        if (isLast(event)) {
          lastAt = line->at;
          ++c.lastLines[event.value("code", event.value("type", ""))];
          break;
        }
      }
      std::optional<ExitStatus> end = child->wait(10s);
      if (!lastAt || !end || !end->success()) {
        std::printf("    %s: no last line or a failed exit\n", c.label);
      } else {
        c.seconds.push_back(secondsBetween(writtenAt, *lastAt));
        if (finalAt) c.finals.push_back(secondsBetween(writtenAt, *finalAt));
      }
      // The rest of the clip would reach the next capture.
      if (c.speech) server_.waitUntilPlayed(kEventBound);
    }
  }
  const std::string on = std::string(" (") + test::SoundServer::name(server_.kind()) + ")";
  for (const Case& c : cases) {
    std::printf("    %-28s (ms):", c.label);
    for (double v : c.seconds) std::printf(" %.0f", v * 1000);
    if (!c.finals.empty()) {
      std::printf("; to the final:");
      for (double v : c.finals) std::printf(" %.0f", v * 1000);
    }
    std::printf("; ends:");
    for (const auto& [last, times] : c.lastLines) std::printf(" %s x%d", last.c_str(), times);
    std::printf("\n");
    if (c.seconds.empty()) continue;
    const std::string lastLine = std::string("7 ") + c.label + " -> last line" + on +
                                 ", median / p99 of " + std::to_string(c.seconds.size());
    if (c.command == &test::kCancel) {
      goals_.add(kEndingTail, percentile(c.seconds, 99) * 1000, lastLine, medianAndTail(c.seconds));
    } else {
      goals_.info(lastLine, medianAndTail(c.seconds));
    }
    if (!c.finals.empty()) {
      const std::string toFinal = std::string("7 ") + c.label + " -> final" + on +
                                  ", median / p99 of " + std::to_string(c.finals.size());
      if (c.speech && !c.stall) {
        goals_.add(kStopMedian, median(c.finals) * 1000, toFinal, medianAndTail(c.finals));
      } else {
        goals_.info(toFinal, medianAndTail(c.finals));
      }
    }
  }
}

// Against a server that accepts connections and never answers, a fresh
// capture for each: the command written at a moment where the process waits
// on it, to the last line read.
void Bench::hungEndings(int count) {
  std::printf(
      "\n[8] \"cancel\", closed input and SIGTERM -> the last line read against a server that "
      "never answers, %d runs each: 0.3 s after a start with a deviceId (the device list), 0.3 s "
      "after a start (the access check), 3 s after it (the input opening)\n",
      count);
  test::SilentServer hung;
  if (!hung.ok()) {
    std::printf("    no silent server\n");
    return;
  }
  test::EnvironmentSettings environment = environment_;
  for (auto& [name, value] : environment) {
    if (name == "PULSE_SERVER") value = hung.pulseServer();
  }
  struct Moment {
    const char* label;
    bool device;
    milliseconds after;
  };
  const std::vector<Moment> moments = {
      {"device list", true, 300ms}, {"connecting", false, 300ms}, {"input opening", false, 3000ms}};
  enum class How { cancel, close, term };
  const std::vector<std::pair<const char*, How>> hows = {
      {"cancel", How::cancel}, {"closed input", How::close}, {"SIGTERM", How::term}};
  std::vector<double> all;
  for (const Moment& moment : moments) {
    for (const auto& [howName, how] : hows) {
      std::vector<double> seconds;
      for (int i = 0; i < count; ++i) {
        auto child = launch(HALVORA_SPEECH_PATH, {}, environment);
        if (!child) continue;
        const std::string start = moment.device
                                      ? R"({"type":"start","language":"en_US","deviceId":"x"})"
                                      : R"({"type":"start","language":"en_US"})";
        if (!child->write(start + "\n")) continue;
        if (how == How::term && !child->waitUntilBlocked(SIGTERM, kEventBound)) continue;
        std::this_thread::sleep_for(moment.after);
        const Clock::time_point writtenAt = Clock::now();
        if (how == How::cancel) {
          if (!child->write(test::kCancel.dump() + "\n")) continue;
        } else if (how == How::close) {
          child->closeStdin();
        } else {
          kill(child->pid(), SIGTERM);
        }
        std::optional<Clock::time_point> lastAt;
        for (;;) {
          std::optional<TimedLine> line = child->readTimedLine(kEventBound);
          if (!line) break;
          if (isLast(parseLine(line->text))) {
            lastAt = line->at;
            break;
          }
        }
        std::optional<ExitStatus> end = child->wait(10s);
        if (!lastAt || !end || !end->success()) {
          std::printf("    %s, %s: no last line or a failed exit\n", moment.label, howName);
        } else {
          seconds.push_back(secondsBetween(writtenAt, *lastAt));
        }
      }
      std::printf("    %-14s %-13s (ms):", moment.label, howName);
      for (double v : seconds) std::printf(" %.0f", v * 1000);
      std::printf("\n");
      all.insert(all.end(), seconds.begin(), seconds.end());
      if (seconds.empty()) continue;
      goals_.add(kEndingTail, percentile(seconds, 99) * 1000,
                 std::string("8 ") + howName + ", " + moment.label +
                     " (hung server) -> last line, median / p99 of " +
                     std::to_string(seconds.size()),
                 medianAndTail(seconds));
    }
  }
}

void Bench::tap(const std::string& jsonPath) {
  std::printf("\n[6] the tap per 1024-frame buffer, over trivial doubles (%s)\n", jsonPath.c_str());
  std::ifstream file(jsonPath);
  Json report = Json::parse(file, nullptr, false);
  // Median over the repetitions, CPU time of the bench thread per buffer.
  auto perBuffer = [&](const std::string& name) -> std::optional<double> {
    if (!report.is_object() || !report.contains("benchmarks")) return std::nullopt;
    for (const Json& b : report["benchmarks"]) {
      if (b.value("run_name", "") == "tapBuffers/" + name &&
          b.value("aggregate_name", "") == "median" && b.value("time_unit", "") == "ns") {
        return b["cpu_time"].get<double>() / b["buffersPerIteration"].get<double>();
      }
    }
    return std::nullopt;
  };
  std::optional<double> unmeasured = perBuffer("unmeasured_1024");
  std::optional<double> unmeasuredLong = perBuffer("unmeasured_4096");
  std::optional<double> at48 = perBuffer("rate48k_1024");
  std::optional<double> at16 = perBuffer("rate16k_1024");
  if (!unmeasured || !unmeasuredLong || !at48 || !at16) {
    std::printf("    no usable results in %s\n", jsonPath.c_str());
    goals_.info("6 tap per buffer", "not measured");
    return;
  }
  // At 48 kHz two of three buffers are unmeasured.
  const double measured48 = 3 * *at48 - 2 * *unmeasured;
  std::printf(
      "    unmeasured %.0f ns (4096 frames: %.0f ns); 48 kHz average %.0f ns, so a measured "
      "buffer ~%.0f ns; 16 kHz (all measured) %.0f ns\n",
      *unmeasured, *unmeasuredLong, *at48, measured48, *at16);
  const double growth = *unmeasuredLong / *unmeasured;
  goals_.info("6a tap, unmeasured buffer", format("%.0f ns", *unmeasured));
  goals_.add(kTapGrowth, growth, "6b " + std::string(kTapGrowth.name));
  goals_.info("6c tap, measured buffer (16 kHz, every buffer)", format("%.0f ns", *at16));
  goals_.info("6d tap, 48 kHz average (every third measured)", format("%.0f ns", *at48));
  const double share = *at16 / (1024.0 / 16000 * 1e9);
  goals_.add(kTapShare, share * 100, "6e " + std::string(kTapShare.name));
}

void Bench::printTable() const {
  std::printf("\n");
  goals_.print();
}

int run(int argc, char** argv) {
  int sideBySide = 1, dictations = 2, starts = 10, probes = 20, endings = 5;
  // Only the endings ([7] on both servers, [8]): what a change to how the
  // capture ends needs measured.
  bool endingsOnly = false;
  std::string tapJson;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--endings-only") endingsOnly = true;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--endings-only") {
      --i;
      continue;
    }
    if (flag == "--side-by-side") sideBySide = std::atoi(argv[i + 1]);
    if (flag == "--dictations") dictations = std::atoi(argv[i + 1]);
    if (flag == "--starts") starts = std::atoi(argv[i + 1]);
    if (flag == "--probes") probes = std::atoi(argv[i + 1]);
    if (flag == "--endings") endings = std::atoi(argv[i + 1]);
    if (flag == "--tap-json") tapJson = argv[i + 1];
  }

  std::string work = (fs::temp_directory_path() / "halvora-bench.XXXXXX").string();
  if (mkdtemp(work.data()) == nullptr) return 1;
  int status = 1;
  if (endingsOnly) {
    for (test::SoundServer::Kind kind :
         {test::SoundServer::Kind::pulseAudio, test::SoundServer::Kind::pipeWire}) {
      test::SoundServer::Options options;
      options.kind = kind;
      test::SoundServer server(options);
      if (!server.ok()) {
        std::printf("the private %s server did not start: %s\n", test::SoundServer::name(kind),
                    server.error().c_str());
        continue;
      }
      Bench bench(server, work);
      if (!bench.prepareRecordings()) break;
      bench.endings(endings);
      if (kind == test::SoundServer::Kind::pulseAudio) bench.hungEndings(endings);
      bench.printTable();
      status = 0;
    }
  } else {
    test::SoundServer server;
    if (!server.ok()) {
      std::printf("the private sound server did not start: %s\n", server.error().c_str());
    } else {
      Bench bench(server, work);
      if (bench.prepareRecordings()) {
        bench.decodeAlone();
        bench.dictate(sideBySide, dictations);
        bench.startToListening(starts);
        bench.probeAgainstPactl(probes);
        bench.memory();
        bench.endings(endings);
        bench.hungEndings(endings);
        if (!tapJson.empty()) bench.tap(tapJson);
        bench.printTable();
        status = 0;
      }
    }
  }
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return status;
}

}  // namespace
}  // namespace halvora::bench

int main(int argc, char** argv) { return halvora::bench::run(argc, argv); }
