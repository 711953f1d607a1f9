// Every sample of the host guide against the real process: each sample names
// a scenario that this file knows how to drive; the run's lines must agree
// with the sample's (see guide_sample.h for what "agree" means).
//
// HALVORA_SPEECH_EXECUTABLE, when set, names the executable to drive instead
// of the one built here: the package test points it at the installed one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/emit.h"
#include "tests/guide/guide_sample.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_file.h"
#include "tests/support/host_session.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"
#include "tests/support/spawn.h"

namespace halvora::test {
namespace {

using namespace std::chrono_literals;

// Commands as the guide shows them, sent as they stand.
const std::string kStartCommand = R"({"type":"start","language":"en_US"})";
const std::string kStopCommand = R"({"type":"stop"})";
const std::string kCancel = R"({"type":"cancel"})";

std::string speechPath() { return test::executableUnderTest(HALVORA_SPEECH_PATH); }

std::string readFile(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<GuideSample> guideSamples() { return readGuideSamples(readFile(HALVORA_HOST_GUIDE)); }

// One capture-mode process driven as a host drives it, with every line in
// both directions kept in order.
class Run {
 public:
  explicit Run(ChildProcess::Options options = {}) : Run(speechPath(), std::move(options)) {}
  Run(const std::string& program, ChildProcess::Options options)
      : session_(HostSession::start(program, std::move(options))) {}

  bool ok() const { return session_ != nullptr; }

  // The line as it stands, so that the guide can show it as it was sent; a
  // NUL byte in it is shown as \0.
  void send(const std::string& line) {
    std::string shown;
    for (char c : line) shown += c == '\0' ? std::string("\\0") : std::string(1, c);
    sent_.emplace_back(session_->events().size(), shown);
    EXPECT_TRUE(session_->child().write(line + "\n")) << "cannot write " << line;
  }
  void closeInput() { session_->child().closeStdin(); }
  void signal(int number) { EXPECT_EQ(::kill(session_->child().pid(), number), 0); }

  bool until(const HostSession::Predicate& wanted) {
    return session_->until(wanted, kEventBound).has_value();
  }
  bool levels(int count) {
    for (int seen = 0; seen < count; ++seen) {
      if (!until(isLevel)) return false;
    }
    return true;
  }
  std::optional<Json> next() { return session_->next(kEventBound); }

  // Reads to the end and expects the orderly exit; the whole run.
  Transcript finish() {
    session_->rest(kEventBound);
    Transcript transcript;
    std::istringstream lines(session_->transcript());
    std::string line;
    size_t read = 0;
    auto sent = sent_.begin();
    auto flushSent = [&] {
      for (; sent != sent_.end() && sent->first <= read; ++sent) {
        transcript.lines.push_back("> " + sent->second);
      }
    };
    while (std::getline(lines, line)) {
      flushSent();
      transcript.lines.push_back("< " + line);
      ++read;
    }
    flushSent();
    return transcript;
  }

 private:
  std::unique_ptr<HostSession> session_;
  std::vector<std::pair<size_t, std::string>> sent_;  // (lines read before, line)
};

// A run that sends one line and reads to the end.
Transcript afterSending(const std::string& line, ChildProcess::Options options = {}) {
  Run run(std::move(options));
  run.send(line);
  return run.finish();
}

// With a damaged file, the process runs with it in place of the installed one.
Transcript oneShot(std::vector<std::string> arguments, const DamagedFile* damaged = nullptr,
                   EnvironmentSettings environment = {}) {
  Transcript transcript;
  transcript.arguments = arguments;
  ChildProcess::Options options;
  if (damaged != nullptr) options = damaged->over(speechPath(), arguments);
  if (damaged == nullptr) options.arguments = std::move(arguments);
  options.environment.insert(options.environment.end(), environment.begin(), environment.end());
  std::unique_ptr<ChildProcess> child =
      ChildProcess::start(damaged != nullptr ? DamagedFile::kLauncher : speechPath(), options);
  if (!child) return transcript;
  child->closeStdin();
  std::istringstream lines(child->readToEnd(kEventBound).value_or(""));
  expectCleanExit(*child, kEventBound);
  std::string line;
  while (std::getline(lines, line)) transcript.lines.push_back("< " + line);
  return transcript;
}

SoundServer& server() { return SoundServer::shared(); }

// The virtual microphone's pipe holds what was played while nobody
// recorded; a capture that listens until it carries silence takes that out
// of the way, so a scenario's audio starts where the scenario wants.
void quietMicrophone() {
  Run drain;
  ASSERT_TRUE(drain.ok());
  drain.send(kStartCommand);
  for (int silent = 0; silent < 5;) {
    std::optional<Json> event = drain.next();
    ASSERT_TRUE(event && !isLast(*event));
    if (isLevel(*event)) silent = event->value("level", -1.0) == 0.0 ? silent + 1 : 0;
  }
  drain.send(kCancel);
  drain.finish();
}

// A run on the quietened shared microphone, once it listens.
Run listeningQuietly(const std::string& start = kStartCommand) {
  quietMicrophone();
  Run run;
  run.send(start);
  EXPECT_TRUE(run.until(isListening));
  return run;
}

// A model definition that is plainly not one: the installed model, broken.
std::unique_ptr<DamagedFile> brokenModel() {
  if (std::optional<std::string> why = DamagedFile::whyNoMount()) {
    [&] { GTEST_SKIP() << *why; }();
    return nullptr;
  }
  return std::make_unique<DamagedFile>("/usr/share/pocketsphinx/model/en-us/en-us/mdef",
                                       "this is not a model file\n");
}

// A sound server of the scenario's own whose only sources are monitors of
// outputs: a machine with speakers and no microphone.
std::unique_ptr<SoundServer> serverWithoutMicrophone() {
  auto server = std::make_unique<SoundServer>();
  EXPECT_TRUE(server->ok()) << server->error();
  EXPECT_TRUE(server->removeSource("virtual_mic"));
  return server;
}

// For the length of its scope, the shared server's default microphone is one
// that the server has suspended: recording from it starts, and no audio
// comes, so a stop after "listening" always comes before any audio.
class SuspendedDefaultMicrophone {
 public:
  SuspendedDefaultMicrophone() : module_(server().addMicrophone(kName, "Suspended_Microphone")) {
    EXPECT_TRUE(module_.has_value());
    EXPECT_EQ(server().pactl({"suspend-source", kName, "1"}).status, 0);
    EXPECT_EQ(server().pactl({"set-default-source", kName}).status, 0);
  }
  ~SuspendedDefaultMicrophone() {
    EXPECT_EQ(server().pactl({"set-default-source", "virtual_mic"}).status, 0);
    if (module_) {
      EXPECT_TRUE(server().unloadModule(*module_));
    }
  }
  SuspendedDefaultMicrophone(const SuspendedDefaultMicrophone&) = delete;
  SuspendedDefaultMicrophone& operator=(const SuspendedDefaultMicrophone&) = delete;

 private:
  static constexpr const char* kName = "suspended_mic";
  std::optional<uint32_t> module_;
};

// Writes into a pipe source at the pace a microphone delivers: the source
// passes on whatever arrives at once, and a real microphone never runs ahead.
// Stays connected until destroyed, since a pipe source with no writer makes
// silence of its own, and silence would close the utterance.
class RealTimeWriter {
 public:
  explicit RealTimeWriter(const PipeSource& source)
      : fd_(::open(source.fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}
  ~RealTimeWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  RealTimeWriter(const RealTimeWriter&) = delete;
  RealTimeWriter& operator=(const RealTimeWriter&) = delete;

  bool play(const std::vector<int16_t>& samples) {
    if (fd_ < 0) return false;
    constexpr size_t kChunk = 16 * 20;  // 20 ms
    const auto begin = std::chrono::steady_clock::now();
    bool ok = true;
    for (size_t at = 0; at < samples.size() && ok; at += kChunk) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(at / 16));
      const std::string_view chunk(reinterpret_cast<const char*>(samples.data() + at),
                                   std::min(kChunk, samples.size() - at) * sizeof(int16_t));
      ok = writeAll(fd_, chunk, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    }
    return ok;
  }

 private:
  int fd_;
};

// The scenarios, by the names the guide's samples use.
const std::map<std::string, std::function<Transcript()>>& scenarios() {
  static const std::map<std::string, std::function<Transcript()>> table = {
      {"self-check", [] { return oneShot({"--verify-lifecycle"}); }},
      {"probe",
       [] {
         // A second microphone, named the way the sound server names a USB
         // headset.
         std::optional<uint32_t> headset =
             server().loadModule("module-null-source",
                                 "source_name=alsa_input.usb-Generic_USB_Headset-00.mono-fallback "
                                 "description='USB Headset Mono'");
         EXPECT_TRUE(headset.has_value());
         Transcript transcript = oneShot({"--probe", "en_US"});
         if (headset) server().unloadModule(*headset);
         return transcript;
       }},
      {"probe-unsupported",
       [] {
         return oneShot({"--probe", "fr_FR"});
       }},
      {"probe-c-locale",
       [] {
         return oneShot({"--probe"}, nullptr, {{"LC_ALL", "C"}});
       }},
      {"probe-no-microphone",
       [] {
         std::unique_ptr<SoundServer> speakersOnly = serverWithoutMicrophone();
         return oneShot({"--probe", "en_US"}, nullptr,
                        {{"PULSE_SERVER", speakersOnly->pulseServer()}});
       }},
      {"no-microphone",
       [] {
         std::unique_ptr<SoundServer> speakersOnly = serverWithoutMicrophone();
         ChildProcess::Options options;
         options.environment = {{"PULSE_SERVER", speakersOnly->pulseServer()}};
         return afterSending(kStartCommand, std::move(options));
       }},
      {"stop-before-audio",
       [] {
         SuspendedDefaultMicrophone microphone;
         Run run;
         run.send(kStartCommand);
         EXPECT_TRUE(run.until(isListening));
         run.send(kStopCommand);
         return run.finish();
       }},
      {"dictation",
       [] {
         Run run =
             listeningQuietly(R"({"type":"start","language":"en_US","deviceId":"virtual_mic"})");
         std::vector<int16_t> audio = goForward();
         const std::vector<int16_t> pause = silence(1500ms);
         audio.insert(audio.end(), pause.begin(), pause.end());
         const std::vector<int16_t> again = goForward();
         audio.insert(audio.end(), again.begin(), again.end());
         server().play(audio);
         EXPECT_TRUE(run.until(isFinal));
         EXPECT_TRUE(run.until(isFinal));
         // The third utterance opens at once and hears silence for a while.
         EXPECT_TRUE(run.until(isUtterance));
         EXPECT_TRUE(run.levels(10));
         run.send(kStopCommand);
         return run.finish();
       }},
      {"tentative",
       [] {
         Run run = listeningQuietly(R"({"type":"start","language":"en_US","tentative":true})");
         server().play(goForward());
         EXPECT_TRUE(run.until(isFinal));
         EXPECT_TRUE(run.until(isUtterance));  // the next one opens
         run.send(kStopCommand);
         return run.finish();
       }},
      {"no-speech",
       [] {
         Run run = listeningQuietly();
         EXPECT_TRUE(run.levels(20));
         run.send(kStopCommand);
         return run.finish();
       }},
      {"cancel",
       [] {
         Run run = listeningQuietly();
         server().play(goForward());
         EXPECT_TRUE(run.until(isSpokenPartial));
         run.send(kCancel);
         return run.finish();
       }},
      {"end-of-input",
       [] {
         Run run = listeningQuietly();
         server().play(goForward());
         EXPECT_TRUE(run.until(isSpokenPartial));
         run.closeInput();
         return run.finish();
       }},
      {"stop-first", [] { return afterSending(kStopCommand); }},
      {"busy",
       [] {
         Run run;
         run.send(kStartCommand);
         EXPECT_TRUE(run.until(isListening));
         // As the sample shows: audio flows before the second start.
         EXPECT_TRUE(run.levels(1));
         run.send(kStartCommand);
         return run.finish();
       }},
      {"not-supported", [] { return afterSending(R"({"type":"start","language":"fr_FR"})"); }},
      {"unknown-device",
       [] {
         return afterSending(
             R"({"type":"start","language":"en_US",)"
             R"("deviceId":"alsa_input.usb-Generic_USB_Headset-00.mono-fallback"})");
       }},
      {"invalid-line", [] { return afterSending(R"({"type":"start")"); }},
      {"invalid-operation", [] { return afterSending(R"({"type":"pause"})"); }},
      {"no-sound-server",
       [] {
         ChildProcess::Options options;
         options.environment = {
             {"PULSE_SERVER", "unix:" + ::testing::TempDir() + "no-such-socket"}};
         return afterSending(kStartCommand, std::move(options));
       }},
      {"microphone-refused",
       []() -> Transcript {
         if (!SoundServer::canRefuseClients()) {
           ADD_FAILURE() << "a refusing sound server needs root";
           return {};
         }
         SoundServer refusing(SoundServer::Options{.refuseClients = true, .owner = std::nullopt});
         EXPECT_TRUE(refusing.ok()) << refusing.error();
         ChildProcess::Options options;
         options.environment = {{"PULSE_SERVER", refusing.pulseServer()}};
         return afterSending(kStartCommand, std::move(options));
       }},
      {"signal",
       [] {
         Run run;
         run.send(kStartCommand);
         EXPECT_TRUE(run.until(isListening));
         run.signal(SIGTERM);
         return run.finish();
       }},
      {"nul-byte", [] { return afterSending(kStartCommand + '\0'); }},
      {"device-lost",
       [] {
         const std::string headset = "alsa_input.usb-Generic_USB_Headset-00.mono-fallback";
         PipeSource source(server(), headset, "USB_Headset_Mono");
         EXPECT_TRUE(source.ok());
         Run run;
         run.send(R"({"type":"start","language":"en_US","deviceId":")" + headset + R"("})");
         EXPECT_TRUE(run.until(isListening));
         // The headset goes before the pause that would close the utterance:
         // the recording without its last half second of room noise.
         std::vector<int16_t> words = goForward();
         words.resize(std::min<size_t>(words.size(), 16 * 2450));
         RealTimeWriter headsetAudio(source);
         EXPECT_TRUE(headsetAudio.play(words));
         // Live text shows no word the decoder may still change: "10" waits
         // for the word after it, and "meters" is the last. The words have
         // all been written by now.
         EXPECT_TRUE(run.until([](const Json& event) {
           return isSpokenPartial(event) && event.value("text", "") == "Go forward";
         }));
         EXPECT_TRUE(source.remove());
         return run.finish();
       }},
      {"recognition-unavailable",
       []() -> Transcript {
         std::unique_ptr<DamagedFile> model = brokenModel();
         if (!model) return {};
         Run run(DamagedFile::kLauncher, model->over(speechPath(), {}));
         run.send(kStartCommand);
         return run.finish();
       }},
      {"probe-recognition-unavailable",
       []() -> Transcript {
         std::unique_ptr<DamagedFile> model = brokenModel();
         if (!model) return {};
         return oneShot({"--probe", "en_US"}, model.get());
       }},
  };
  return table;
}

// Samples of behaviour that this build does not have yet: they are checked
// once their scenarios are added above.
const std::set<std::string> kPending = {};

class GuideSampleTest : public ::testing::TestWithParam<GuideSample> {
 protected:
  static void SetUpTestSuite() {
    // Started on the main thread; every process of this file uses it.
    ASSERT_TRUE(server().ok()) << server().error();
  }
  void TearDown() override { server().waitUntilPlayed(kEventBound); }
};

TEST_P(GuideSampleTest, AgreesWithTheProcess) {
  const GuideSample& sample = GetParam();
  for (const std::string& error : sample.errors) {
    ADD_FAILURE() << "docs/host-guide.md:" << sample.line << ": " << error;
  }
  if (kPending.count(sample.name) != 0) {
    GTEST_SKIP() << "scenario \"" << sample.name << "\" is not driven by this build yet";
  }
  auto scenario = scenarios().find(sample.name);
  ASSERT_NE(scenario, scenarios().end())
      << "docs/host-guide.md:" << sample.line << ": no scenario \"" << sample.name << "\"";
  const Transcript real = scenario->second();
  if (IsSkipped()) return;
  for (const std::string& difference : sampleDifferences(sample.transcript, real)) {
    ADD_FAILURE() << "docs/host-guide.md:" << sample.line << ": " << difference;
  }
  if (HasFailure()) std::cout << "The process's run:\n" << asSample(real);
}

std::string sampleName(const ::testing::TestParamInfo<GuideSample>& info) {
  std::string name = info.param.name;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name.empty() ? "unnamed" + std::to_string(info.index) : name;
}

INSTANTIATE_TEST_SUITE_P(HostGuide, GuideSampleTest, ::testing::ValuesIn(guideSamples()),
                         sampleName);

// The guide's example host, run as a host developer would run it, on a
// recording: it prints what was said before the first pause.
TEST(HostGuideExample, PythonHostDictates) {
  ASSERT_TRUE(server().ok()) << server().error();
  const std::optional<std::string> code =
      readGuideExample(readFile(HALVORA_HOST_GUIDE), "python-host");
  ASSERT_TRUE(code.has_value()) << "the guide has no example \"python-host\"";
  const std::string script = ::testing::TempDir() + "halvora_python_host.py";
  std::ofstream(script) << *code;
  ASSERT_NO_FATAL_FAILURE(quietMicrophone());

  // Against the installed package, the example finds the executable by its
  // own default path.
  std::vector<std::string> arguments = {script};
  if (speechPath() != "/usr/libexec/halvora/halvora-speech") arguments.push_back(speechPath());
  std::unique_ptr<ChildProcess> host = ChildProcess::start("/usr/bin/python3", arguments);
  ASSERT_TRUE(host);
  // The pipe source keeps what is played until the capture records it.
  std::vector<int16_t> audio = silence(1s);
  const std::vector<int16_t> speech = goForward();
  audio.insert(audio.end(), speech.begin(), speech.end());
  const std::vector<int16_t> after = silence(2s);
  audio.insert(audio.end(), after.begin(), after.end());
  server().play(audio);
  const std::optional<std::string> output = host->readToEnd(kEventBound);
  expectCleanExit(*host, kEventBound, "the example host");
  EXPECT_EQ(output.value_or(""), "Go forward 10 meters\n");
  server().waitUntilPlayed(kEventBound);
}

TEST(HostGuide, EveryScenarioHasOneSample) {
  std::map<std::string, int> samples;
  for (const GuideSample& sample : guideSamples()) ++samples[sample.name];
  for (const auto& [name, count] : samples) {
    EXPECT_EQ(count, 1) << "more than one sample named \"" << name << "\"";
  }
  for (const auto& [name, scenario] : scenarios()) {
    EXPECT_EQ(samples.count(name), 1u) << "the guide has no sample \"" << name << "\"";
  }
  for (const std::string& name : kPending) {
    EXPECT_EQ(samples.count(name), 1u) << "the guide has no sample \"" << name << "\"";
    EXPECT_EQ(scenarios().count(name), 0u) << "\"" << name << "\" is driven: no longer pending";
  }
}

}  // namespace
}  // namespace halvora::test
