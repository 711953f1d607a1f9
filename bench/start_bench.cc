// The start's total against a sound server that answers every request late:
// "start" written to "listening" or the start's error read, in a fresh
// process, with and without a deviceId, through a proxy (LateServer) that
// passes each answer of a private PulseAudio daemon on a set time late; and
// "--probe" to its report through the same proxy. Every figure is a bound
// the process promises (kStartPromise, kProbePromise), so each row of the
// goals table says whether its worst run kept it.
//
//   halvora-bench-start [--runs N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bench/goals.h"
#include "tests/support/child_process.h"
#include "tests/support/late_server.h"
#include "tests/support/sound_server.h"

namespace halvora::bench {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::ChildProcess;
using Clock = std::chrono::steady_clock;

// Bounds the process promises, judged on each row's slowest run.
constexpr Goal kStartPromise{"start -> listening or its error", 5, Direction::below, "s", 2, "max"};
constexpr Goal kProbePromise{"--probe -> its report", 3, Direction::below, "s", 2, "max"};
constexpr auto kBound = 30000ms;

struct Run {
  double seconds = 0;
  std::string outcome;  // "listening", the error's code, or what went wrong
};

// One start in a fresh process; cancelled once it listens.
Run startOnce(const test::LateServer& late, bool device) {
  ChildProcess::Options options;
  options.environment = late.environment();
  std::string error;
  std::unique_ptr<ChildProcess> child = ChildProcess::launch(HALVORA_SPEECH_PATH, options, error);
  if (!child) return {0, "cannot start: " + error};
  Json start = {{"type", "start"}, {"language", "en_US"}};
  if (device) start["deviceId"] = "virtual_mic";
  const auto began = Clock::now();
  if (!child->write(start.dump() + "\n")) return {0, "write failed"};
  Run run{0, "no last line"};
  while (std::optional<ChildProcess::TimedLine> line = child->readTimedLine(kBound)) {
    Json event = Json::parse(line->text, nullptr, false);
    const std::string type = event.value("type", "");
    const bool listening = type == "status" && event.value("phase", "") == "listening";
    if (listening || type == "error" || type == "end") {
      run.seconds = std::chrono::duration<double>(line->at - began).count();
      run.outcome = listening ? "listening" : event.value("code", type);
      break;
    }
  }
  child->write("{\"type\":\"cancel\"}\n");
  child->closeStdin();
  child->wait(kBound);
  return run;
}

Run probeOnce(const test::LateServer& late) {
  ChildProcess::Options options;
  options.environment = late.environment();
  options.arguments = {"--probe", "en_US"};
  std::string error;
  const auto began = Clock::now();
  std::unique_ptr<ChildProcess> child = ChildProcess::launch(HALVORA_SPEECH_PATH, options, error);
  if (!child) return {0, "cannot start: " + error};
  std::optional<std::string> output = child->readToEnd(kBound);
  const auto ended = Clock::now();
  child->wait(kBound);
  Json report = Json::parse(output.value_or(""), nullptr, false);
  if (!report.is_object()) return {0, "no report"};
  const size_t devices = report.value("devices", Json::array()).size();
  return {std::chrono::duration<double>(ended - began).count(),
          std::to_string(devices) + (devices == 1 ? " device" : " devices")};
}

void printRow(const char* what, int delayMs, std::vector<Run> runs, const Goal& promise,
              GoalTable& goals) {
  std::sort(runs.begin(), runs.end(),
            [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  std::string outcomes;
  for (const Run& run : runs) {
    if (outcomes.find(run.outcome) == std::string::npos) {
      outcomes += (outcomes.empty() ? "" : ", ") + run.outcome;
    }
  }
  std::printf("%-22s %6d %8.2f %8.2f %8.2f   %s\n", what, delayMs, runs.front().seconds,
              runs[runs.size() / 2].seconds, runs.back().seconds, outcomes.c_str());
  goals.add(promise, runs.back().seconds,
            std::string(what) + ", every answer " + std::to_string(delayMs) + " ms late, max of " +
                std::to_string(runs.size()));
}

int run(int runs) {
  test::SoundServer server;
  if (!server.ok()) {
    std::fprintf(stderr, "no sound server: %s\n", server.error().c_str());
    return EXIT_FAILURE;
  }
  std::printf(
      "start (written to \"listening\" or the error read) and probe, %d runs each,\n"
      "through a proxy that passes every answer of the server on late\n\n",
      runs);
  std::printf("%-22s %6s %8s %8s %8s   %s\n", "what", "late", "min s", "median", "max s",
              "outcomes");
  GoalTable goals;
  for (int delay : {0, 100, 200, 400, 800, 1500}) {
    test::LateServer late(server.pulseServer(),
                          {.delay = std::chrono::milliseconds(delay), .answers = std::nullopt});
    if (!late.ok()) return EXIT_FAILURE;
    for (bool device : {false, true}) {
      std::vector<Run> results;
      for (int i = 0; i < runs; ++i) results.push_back(startOnce(late, device));
      printRow(device ? "start with deviceId" : "start", delay, results, kStartPromise, goals);
    }
    std::vector<Run> probes;
    for (int i = 0; i < runs; ++i) probes.push_back(probeOnce(late));
    printRow("probe", delay, probes, kProbePromise, goals);
  }
  std::printf("\n");
  goals.print();
  return EXIT_SUCCESS;
}

}  // namespace
}  // namespace halvora::bench

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
  }
  return halvora::bench::run(runs);
}
