// Many whole dictations in a row through the real executable, each a short
// real recording recognised and stopped, to show that captures leave nothing
// behind: no descriptor or thread in the host, no child process, no client
// on the sound server, and no growth of the children's peak memory.
//
// Speed: the virtual microphone of the shared sound server plays in real
// time. Here the recording goes instead into a pipe source of the test's own,
// written all at once: the pipe source passes on whatever arrives as soon as
// it arrives, so the capture gets the audio far faster than real time. No
// silence follows it, so the decoder never ends the utterance by itself; the
// host's stop does, and the final result carries every word of the cut.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/child_process.h"
#include "tests/support/host_session.h"
#include "tests/support/process_resources.h"
#include "tests/support/sound_server.h"
#include "tests/support/spawn.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::HostSession;
using test::isLevel;
using test::isUtterance;
using test::kEnd;
using test::kEventBound;
using test::kListening;
using test::kStarting;
using test::kTranscribing;
using test::SoundServer;
using Clock = std::chrono::steady_clock;

constexpr int kCaptures = 200;
// The first and the last this many captures are compared.
constexpr int kCompared = 20;
static_assert(kCaptures >= 2 * kCompared);

// What the installed model makes of the cut below.
const std::string kCutText = "Go forward";

// A pipe source on the shared server that the test writes to directly.
class DirectMicrophone {
 public:
  static constexpr const char* kName = "load_mic";

  explicit DirectMicrophone(SoundServer& server) : source_(server, kName, "Load_Microphone") {
    // The module keeps its FIFO open for reading.
    if (source_.ok()) fd_ = ::open(source_.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~DirectMicrophone() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectMicrophone(const DirectMicrophone&) = delete;
  DirectMicrophone& operator=(const DirectMicrophone&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Writes the samples as fast as the source takes them. False on a failed
  // write or when the source stops taking them for the bound.
  bool write(const std::vector<int16_t>& samples, std::chrono::milliseconds bound) {
    const std::string_view bytes(reinterpret_cast<const char*>(samples.data()),
                                 samples.size() * sizeof(int16_t));
    return test::writeAll(fd_, bytes, Clock::now() + bound);
  }

 private:
  test::PipeSource source_;
  int fd_ = -1;
};

size_t soundServerClients(SoundServer& server) {
  SoundServer::CommandResult result = server.pactl({"list", "short", "clients"});
  EXPECT_EQ(result.status, 0) << result.output;
  return static_cast<size_t>(std::count(result.output.begin(), result.output.end(), '\n'));
}

// Waits, bounded, for the server to have dropped every client that came and
// went: the count returns to the baseline (pactl counts itself both times).
bool clientsBackTo(SoundServer& server, size_t baseline) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    if (soundServerClients(server) <= baseline) return true;
    if (Clock::now() >= deadline) return false;
    // Polling: the server announces a departed client to no one here.
    std::this_thread::sleep_for(20ms);
  }
}

// The events of one dictation, from start to end: "starting", the opening
// empty partial with sequence 1, "listening", levels and partial results,
// "transcribing", partial results, the final result, "end"; one utterance,
// its sequence rising by one. Returns the final text.
std::string checkDictation(const std::vector<Json>& events, const std::string& transcript) {
  SCOPED_TRACE(transcript);
  test::expectOneLastLine(events, transcript);
  if (events.size() < 6) {
    ADD_FAILURE() << "too few events";
    return "";
  }
  EXPECT_EQ(events[0], kStarting);
  const Json& opening = events[1];
  EXPECT_TRUE(isUtterance(opening) && opening.value("sequence", 0) == 1 &&
              opening.value("phase", "") == "partial" && opening.value("text", "?").empty());
  const std::string id = opening.value("utteranceId", "");
  EXPECT_EQ(events[2], kListening);
  EXPECT_EQ(events.back(), kEnd);
  const Json& final = events[events.size() - 2];
  EXPECT_TRUE(test::isFinal(final));

  int64_t sequence = 1;
  bool transcribing = false;
  for (size_t i = 3; i + 1 < events.size(); ++i) {
    const Json& event = events[i];
    if (event == kTranscribing) {
      EXPECT_FALSE(transcribing) << "a second \"transcribing\"";
      transcribing = true;
      continue;
    }
    if (isLevel(event)) {
      EXPECT_FALSE(transcribing) << "a level after \"transcribing\"";
      continue;
    }
    EXPECT_TRUE(isUtterance(event)) << event.dump();
    EXPECT_EQ(event.value("utteranceId", ""), id) << "a second utterance: " << event.dump();
    EXPECT_EQ(event.value("sequence", int64_t{0}), ++sequence) << event.dump();
    if (&event != &final) {
      EXPECT_EQ(event.value("phase", ""), "partial") << event.dump();
      EXPECT_NE(event.value("text", ""), "") << event.dump();
    }
  }
  EXPECT_TRUE(transcribing);
  return final.value("text", "");
}

long median(std::vector<long> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

TEST(Load, TwoHundredDictationsInARow) {
  SoundServer& server = SoundServer::shared();
  ASSERT_TRUE(server.ok()) << server.error();
  DirectMicrophone microphone(server);
  ASSERT_TRUE(microphone.ok());
  // Decoding is most of a capture's cost after the model's loading, so the
  // recording is kept short.
  const std::vector<int16_t> cut = test::goForwardCut();
  ASSERT_FALSE(cut.empty());

  const Json start = {
      {"type", "start"}, {"language", "en_US"}, {"deviceId", DirectMicrophone::kName}};
  const size_t descriptors = test::openDescriptorCount();
  const size_t threads = test::threadCount();
  const std::vector<pid_t> children = test::childProcesses();
  const size_t clients = soundServerClients(server);

  const auto began = Clock::now();
  std::vector<long> peakKilobytes;
  std::vector<std::string> finals;
  for (int capture = 0; capture < kCaptures; ++capture) {
    SCOPED_TRACE("capture " + std::to_string(capture));
    std::unique_ptr<HostSession> session = HostSession::start(HALVORA_SPEECH_PATH);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->send(start));
    ASSERT_TRUE(session->until([](const Json& e) { return e == kListening; }, kEventBound));
    ASSERT_TRUE(microphone.write(cut, kEventBound));
    // A word heard means the audio is in: the decoder runs well behind the
    // stream that hands it over.
    ASSERT_TRUE(session->until(
        [](const Json& e) {
          return isUtterance(e) && e.value("phase", "") == "partial" &&
                 !e.value("text", "").empty();
        },
        kEventBound));
    ASSERT_TRUE(session->send({{"type", "stop"}}));
    // Read before the process is reaped, which rest() does.
    std::optional<rusage> usage = test::usageAtExit(session->child().pid(), kEventBound);
    ASSERT_TRUE(usage) << "the process did not exit:\n" << session->transcript();
    peakKilobytes.push_back(usage->ru_maxrss);
    session->rest(kEventBound);
    const std::string final = checkDictation(session->events(), session->transcript());
    // Every word of the cut, though the stop came right after the first.
    EXPECT_EQ(final, kCutText) << session->transcript();
    finals.push_back(final);
    if (HasFailure()) break;
  }
  const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::cout << "[ figures  ] " << finals.size() << " dictations in " << seconds << " s\n";
  ASSERT_EQ(finals.size(), static_cast<size_t>(kCaptures));

  EXPECT_EQ(test::openDescriptorCount(), descriptors);
  EXPECT_EQ(test::threadCount(), threads);
  EXPECT_EQ(test::childProcesses(), children);
  EXPECT_THAT(test::processesRunning(HALVORA_SPEECH_PATH), ::testing::IsEmpty());
  EXPECT_TRUE(clientsBackTo(server, clients)) << "clients left on the sound server";

  // Each capture is a fresh process, so its peak memory must not depend on
  // how many ran before it.
  const std::vector<long> first(peakKilobytes.begin(), peakKilobytes.begin() + kCompared);
  const std::vector<long> last(peakKilobytes.end() - kCompared, peakKilobytes.end());
  std::cout << "[ figures  ] peak RSS, median of the first " << kCompared << ": " << median(first)
            << " kB, of the last " << kCompared << ": " << median(last) << " kB\n";
  EXPECT_LE(median(last), median(first) + median(first) / 20)
      << "the children's peak memory grew across the run";
}

}  // namespace
}  // namespace halvora
