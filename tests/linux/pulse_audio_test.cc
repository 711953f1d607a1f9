#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_connection.h"
#include "tests/support/checked_recordings.h"
#include "tests/support/late_server.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

using std::chrono::milliseconds;
using test::SoundServer;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kWait{8000};
// A hang shows as libpulse's own 30 s; bounded failures take up to 7 s (two
// exchanges of pulse::kQueryTimeout and a start of 2 s).
constexpr milliseconds kHangBound{15000};
// Longer than a few of the pipe source's 128 ms blocks.
constexpr milliseconds kQuiet{500};

// Records what the tap receives, and any call made after the test declared
// the tap closed.
class TapRecorder {
 public:
  TapBlock block() {
    return [this](const AudioBuffer& buffer) { onBuffer(buffer); };
  }

  // Waits until check(samples of channel 0 so far) holds.
  bool waitUntil(milliseconds timeout,
                 const std::function<bool(const std::vector<float>&)>& check) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return check(samples_); });
  }

  bool waitForFrames(size_t frames, milliseconds timeout) {
    return waitUntil(timeout, [frames](const std::vector<float>& s) { return s.size() >= frames; });
  }

  // Waits until no buffer has come for `quiet`.
  bool waitForQuiet(milliseconds quiet, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(mutex_);
    while (Clock::now() < deadline) {
      auto last = last_;
      if (!arrived_.wait_for(lock, quiet, [&] { return last_ != last; })) return true;
    }
    return false;
  }

  // From now on every call is a fault.
  void close() {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }

  int lateCalls() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lateCalls_;
  }
  int malformed() {
    std::lock_guard<std::mutex> guard(mutex_);
    return malformed_;
  }
  int onCallerThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    return onCallerThread_;
  }
  std::vector<float> samples() {
    std::lock_guard<std::mutex> guard(mutex_);
    return samples_;
  }

 private:
  void onBuffer(const AudioBuffer& buffer) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) ++lateCalls_;
    if (std::this_thread::get_id() == caller_) ++onCallerThread_;
    if (buffer.sampleRate != 16000 || buffer.channelCount != 1 || buffer.frameLength == 0 ||
        buffer.floatChannelData == nullptr || buffer.floatChannelData[0] == nullptr) {
      ++malformed_;
    } else {
      samples_.insert(samples_.end(), buffer.floatChannelData[0],
                      buffer.floatChannelData[0] + buffer.frameLength);
    }
    last_ = Clock::now();
    arrived_.notify_all();
  }

  const std::thread::id caller_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<float> samples_;
  Clock::time_point last_;
  bool closed_ = false;
  int lateCalls_ = 0;
  int malformed_ = 0;
  int onCallerThread_ = 0;
};

// The last 0.1 s is a 440 Hz sine of peak 0.5: its RMS and zero crossings.
bool endsInTone(const std::vector<float>& samples) {
  constexpr size_t kWindow = 1600;
  if (samples.size() < kWindow) return false;
  double squares = 0;
  int crossings = 0;
  for (size_t i = samples.size() - kWindow; i < samples.size(); ++i) {
    squares += samples[i] * samples[i];
    if (i > samples.size() - kWindow && (samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
  }
  const double rms = std::sqrt(squares / kWindow);
  return rms > 0.33 && rms < 0.38 && crossings >= 84 && crossings <= 92;
}

int microphoneAccess(AudioSystem& system) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  const auto caller = std::this_thread::get_id();
  auto otherThread = std::make_shared<std::atomic<bool>>(false);
  system.requestMicrophoneAccess([answer, calls, caller, otherThread](bool granted) {
    otherThread->store(std::this_thread::get_id() != caller);
    if (calls->fetch_add(1) == 0) answer->set_value(granted);
  });
  auto future = answer->get_future();
  if (future.wait_for(kWait) != std::future_status::ready) return -1;
  EXPECT_TRUE(otherThread->load()) << "the answer should come asynchronously";
  EXPECT_EQ(calls->load(), 1);
  return future.get() ? 1 : 0;
}

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server().ok()) << server().error(); }
  static SoundServer& server() { return SoundServer::shared(); }

  std::unique_ptr<AudioSystem> system_ = makePulseAudioSystem();
};

// Starts an engine and checks that the tone played on the virtual
// microphone reaches the tap as 16 kHz mono float buffers on another thread.
void recordTone(SoundServer& server, AudioEngine& engine, TapRecorder& recorder) {
  const AudioFormat format = engine.inputFormat();
  EXPECT_EQ(format.sampleRate, 16000);
  EXPECT_EQ(format.channelCount, 1u);
  engine.installTap(1024, format, recorder.block());
  engine.prepare();
  ASSERT_TRUE(engine.start());
  server.play(test::tone(440, milliseconds(1500), 0.5));
  EXPECT_TRUE(recorder.waitUntil(kWait, endsInTone));
  EXPECT_EQ(recorder.malformed(), 0);
  EXPECT_EQ(recorder.onCallerThread(), 0);
  EXPECT_TRUE(server.waitUntilPlayed(kWait));
}

TEST_F(PulseAudioTest, DefaultSourceDeliversTheToneAndStopEndsTheCalls) {
  auto engine = system_->makeEngine();
  TapRecorder recorder;
  recordTone(server(), *engine, recorder);
  engine->stop();
  recorder.close();
  server().play(test::tone(440, milliseconds(300), 0.5));
  EXPECT_TRUE(server().waitUntilPlayed(kWait));
  EXPECT_TRUE(recorder.waitForQuiet(kQuiet, kWait));
  EXPECT_EQ(recorder.lateCalls(), 0);
}

TEST_F(PulseAudioTest, SourceBoundByIdDeliversTheToneAndRemoveTapEndsTheCalls) {
  auto id = server().sourceIndex("virtual_mic");
  ASSERT_TRUE(id);
  auto engine = system_->makeEngine();
  ASSERT_TRUE(engine->setInputDevice(*id).ok());
  TapRecorder recorder;
  recordTone(server(), *engine, recorder);
  // The stream goes on; only the tap goes.
  engine->removeTap();
  recorder.close();
  server().play(test::tone(440, milliseconds(300), 0.5));
  EXPECT_TRUE(server().waitUntilPlayed(kWait));
  EXPECT_TRUE(recorder.waitForQuiet(kQuiet, kWait));
  EXPECT_EQ(recorder.lateCalls(), 0);
  engine->stop();
}

TEST_F(PulseAudioTest, RecordingArrivesSampleForSample) {
  const std::vector<int16_t> recording = test::goForward();
  ASSERT_GT(recording.size(), 16000u);
  auto engine = system_->makeEngine();
  TapRecorder recorder;
  engine->installTap(1024, engine->inputFormat(), recorder.block());
  ASSERT_TRUE(engine->start());
  // Silence first, so that the recording's first sound marks where it begins.
  server().play(std::vector<int16_t>(1600, 0));
  server().play(recording);
  ASSERT_TRUE(server().waitUntilPlayed(kWait));
  size_t lead = 0;
  while (lead < recording.size() && recording[lead] == 0) ++lead;
  const size_t compared = recording.size() - lead;
  // Everything played, then some silence: all of it has reached the tap.
  ASSERT_TRUE(recorder.waitUntil(kWait, [&](const std::vector<float>& s) {
    size_t start = 0;
    while (start < s.size() && s[start] == 0.0f) ++start;
    return s.size() >= start + compared + 3200;
  }));
  engine->stop();

  const std::vector<float> samples = recorder.samples();
  size_t start = 0;
  while (start < samples.size() && samples[start] == 0.0f) ++start;
  size_t mismatches = 0;
  for (size_t i = 0; i < compared; ++i) {
    if (std::fabs(samples[start + i] - recording[lead + i] / 32768.0f) > 1e-6f) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u) << "of " << compared << " samples";
}

TEST_F(PulseAudioTest, BindingFailsForAnUnknownSourceOrAMonitor) {
  auto monitor = server().sourceIndex("null_out.monitor");
  ASSERT_TRUE(monitor);
  const uint32_t ids[] = {987654u, *monitor, std::numeric_limits<uint32_t>::max()};
  for (uint32_t id : ids) {
    SCOPED_TRACE(id);
    auto engine = system_->makeEngine();
    EXPECT_EQ(engine->setInputDevice(id).error(), PlatformError::deviceRefused);
  }
}

// A server that stops answering at any step of a bound start: the binding,
// the input format and the start fail as the server's fault, never as a
// missing or unusable source while the source is there, nor as a lack of
// resources; and all of it within the start's one bound.
TEST_F(PulseAudioTest, AServerThatStopsAnsweringIsNeverAMissingSource) {
  auto mic = server().sourceIndex("virtual_mic");
  ASSERT_TRUE(mic);
  for (int answers = 0; answers < 8; ++answers) {
    SCOPED_TRACE(answers);
    test::LateServer late(server().pulseServer(),
                          {.delay = std::chrono::milliseconds(0), .answers = answers});
    ASSERT_TRUE(late.ok());
    test::ScopedLateServer scoped(late);
    const auto began = Clock::now();
    auto engine = system_->makeEngine();
    const PlatformStatus binding = engine->setInputDevice(*mic);
    EXPECT_NE(binding.error(), PlatformError::deviceRefused);
    const AudioFormat format = engine->inputFormat();
    EXPECT_GT(format.sampleRate, 0);
    EXPECT_GT(format.channelCount, 0u);
    TapRecorder recorder;
    engine->installTap(1024, format, recorder.block());
    EXPECT_NE(engine->start().error(), PlatformError::lackedResources);
    engine->removeTap();
    engine->stop();
    engine.reset();
    EXPECT_LT(Clock::now() - began, pulse::kStartBound + std::chrono::milliseconds(500));
  }
}

TEST_F(PulseAudioTest, WithoutAReachableServerTheStartFailsInBoundedTime) {
  test::SilentServer hung;
  ASSERT_TRUE(hung.ok());
  const std::string servers[] = {"unix:" + server().folder() + "/no-such-socket",
                                 hung.pulseServer()};
  for (const std::string& address : servers) {
    SCOPED_TRACE(address);
    test::ScopedPulseServer scoped(address);
    const auto began = Clock::now();
    auto engine = system_->makeEngine();
    EXPECT_EQ(engine->setInputDevice(0).error(), PlatformError::serverFailed);
    // Not "no audio stream": the failure to report is the failed start.
    const AudioFormat format = engine->inputFormat();
    EXPECT_GT(format.sampleRate, 0);
    EXPECT_GT(format.channelCount, 0u);
    TapRecorder recorder;
    engine->installTap(1024, format, recorder.block());
    engine->prepare();
    EXPECT_FALSE(engine->start());
    engine->removeTap();
    engine->stop();
    engine.reset();
    EXPECT_LT(Clock::now() - began, kHangBound);
  }
}

size_t entriesIn(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST_F(PulseAudioTest, LeavesNoThreadOrDescriptorBehind) {
  auto round = [&] {
    TapRecorder recorder;
    EXPECT_FALSE(makePulseDeviceList()->inputDevices().empty());
    {
      auto stopped = system_->makeEngine();
      stopped->installTap(1024, stopped->inputFormat(), recorder.block());
      ASSERT_TRUE(stopped->start());
      ASSERT_TRUE(recorder.waitForFrames(1, kWait));
      stopped->stop();
      stopped->removeTap();
    }
    {
      // Destroyed while running, without stop().
      auto running = system_->makeEngine();
      running->installTap(1024, running->inputFormat(), recorder.block());
      ASSERT_TRUE(running->start());
    }
    {
      test::ScopedPulseServer scoped("unix:" + server().folder() + "/no-such-socket");
      auto failed = system_->makeEngine();
      EXPECT_FALSE(failed->start());
    }
  };
  // The client library opens a few things once per process on first use;
  // count from after that.
  round();
  const size_t threads = entriesIn("/proc/self/task");
  const size_t descriptors = entriesIn("/proc/self/fd");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    round();
  }
  // Threads of other tests may end meanwhile, none of ours may stay.
  EXPECT_LE(entriesIn("/proc/self/task"), threads);
  EXPECT_LE(entriesIn("/proc/self/fd"), descriptors);
}

TEST_F(PulseAudioTest, MicrophoneAccessIsGrantedUnlessTheServerRefuses) {
  EXPECT_EQ(microphoneAccess(*system_), 1);
  {
    // No server to ask: no refusal either (the engine start fails instead).
    test::ScopedPulseServer scoped("unix:" + server().folder() + "/no-such-socket");
    EXPECT_EQ(microphoneAccess(*system_), 1);
  }
  test::SilentServer hung;
  ASSERT_TRUE(hung.ok());
  test::ScopedPulseServer scoped(hung.pulseServer());
  EXPECT_EQ(microphoneAccess(*system_), 1);
}

TEST(PulseAudioRefusalTest, MicrophoneAccessIsRefusedWhenTheServerRefusesThisClient) {
  if (!SoundServer::canRefuseClients()) GTEST_SKIP() << "needs root to run a server as nobody";
  SoundServer refusing(SoundServer::Options{.refuseClients = true, .owner = std::nullopt});
  ASSERT_TRUE(refusing.ok()) << refusing.error();
  test::ScopedPulseServer scoped(refusing.pulseServer());
  auto system = makePulseAudioSystem();
  EXPECT_EQ(microphoneAccess(*system), 0);
}

// Faults that break a server get one of their own.
class PulseAudioFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << server_.error();
    scoped_ = std::make_unique<test::ScopedPulseServer>(server_.pulseServer());
  }
  void TearDown() override { scoped_.reset(); }

  // Starts recording from virtual_mic, bound by id unless bind is false, and
  // waits for audio.
  void startRecording(bool bind = true) {
    if (bind) {
      auto devices = makePulseDeviceList()->inputDevices();
      ASSERT_EQ(devices.size(), 1u);
      ASSERT_TRUE(engine_->setInputDevice(devices[0].id).ok());
    }
    engine_->installTap(1024, engine_->inputFormat(), recorder_.block());
    engine_->setCaptureEndedHandler([this](CaptureEnd) {
      std::lock_guard<std::mutex> guard(endedMutex_);
      ++ended_;
      endedChanged_.notify_all();
    });
    ASSERT_TRUE(engine_->start());
    ASSERT_TRUE(recorder_.waitForFrames(3200, kWait));
  }

  // Waits (bounded) until the engine has reported the end of capture this
  // many times; returns the count then.
  int waitForEnded(int count, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(endedMutex_);
    endedChanged_.wait_for(lock, timeout, [&] { return ended_ >= count; });
    return ended_;
  }

  // The calls stop on their own and the engine stops and goes away promptly.
  void expectCallsEndAndEngineStops() {
    EXPECT_TRUE(recorder_.waitForQuiet(kQuiet, kWait));
    const auto began = Clock::now();
    engine_->stop();
    engine_->removeTap();
    engine_.reset();
    EXPECT_LT(Clock::now() - began, kHangBound);
  }

  SoundServer server_;
  std::unique_ptr<test::ScopedPulseServer> scoped_;
  std::mutex endedMutex_;
  std::condition_variable endedChanged_;
  int ended_ = 0;  // guarded by endedMutex_
  std::unique_ptr<AudioSystem> system_ = makePulseAudioSystem();
  TapRecorder recorder_;
  std::unique_ptr<AudioEngine> engine_ = system_->makeEngine();
};

TEST_F(PulseAudioFaultTest, ChosenSourceUnloadedWhileRecording) {
  startRecording();
  auto module = server_.findModule("source_name=virtual_mic");
  ASSERT_TRUE(module);
  ASSERT_TRUE(server_.unloadModule(*module));
  // Not moved to the monitor, the only source left: the stream is gone.
  bool streamGone = false;
  for (auto deadline = Clock::now() + kWait; !streamGone && Clock::now() < deadline;) {
    auto outputs = server_.pactl({"list", "short", "source-outputs"});
    ASSERT_EQ(outputs.status, 0) << outputs.output;
    streamGone = outputs.output.find_first_not_of(" \n") == std::string::npos;
  }
  EXPECT_TRUE(streamGone);
  EXPECT_EQ(waitForEnded(1, kWait), 1) << "the end of capture was not reported";
  expectCallsEndAndEngineStops();
  EXPECT_EQ(waitForEnded(2, kQuiet), 1) << "reported more than once";
}

// The default microphone goes away while another remains: the server moves
// the stream, and capture goes on with nothing reported.
TEST_F(PulseAudioFaultTest, DefaultSourceRemovedWhileAnotherRemains) {
  ASSERT_TRUE(server_.addMicrophone("spare_mic", "Spare_Microphone"));
  startRecording(/*bind=*/false);
  ASSERT_TRUE(server_.removeSource("virtual_mic"));
  const size_t before = recorder_.samples().size();
  // Half a second of audio more, from the other source.
  EXPECT_TRUE(recorder_.waitForFrames(before + 8000, kWait));
  EXPECT_EQ(waitForEnded(1, milliseconds(0)), 0);
  engine_->stop();
  engine_->removeTap();
  EXPECT_EQ(waitForEnded(1, kQuiet), 0) << "the caller's own stop was reported";
}

// The default microphone goes away and only a monitor remains: recording
// what the speakers play would be no input, so capture has ended.
TEST_F(PulseAudioFaultTest, DefaultSourceRemovedWithOnlyAMonitorLeft) {
  startRecording(/*bind=*/false);
  ASSERT_TRUE(server_.removeSource("virtual_mic"));
  EXPECT_EQ(waitForEnded(1, kWait), 1) << "the end of capture was not reported";
  expectCallsEndAndEngineStops();
  EXPECT_EQ(waitForEnded(2, kQuiet), 1) << "reported more than once";
}

// The server answers, but has no input to offer: a format without audio,
// which the capture reports as such.
TEST_F(PulseAudioFaultTest, NoInputWhenTheDefaultSourceIsAMonitorOrMissing) {
  ASSERT_EQ(server_.pactl({"set-default-source", "null_out.monitor"}).status, 0);
  {
    SCOPED_TRACE("monitor");
    const AudioFormat format = engine_->inputFormat();
    EXPECT_EQ(format.sampleRate, 0);
    EXPECT_EQ(format.channelCount, 0u);
    EXPECT_FALSE(engine_->start());
  }
  for (const char* needle : {"source_name=virtual_mic", "sink_name=null_out"}) {
    auto module = server_.findModule(needle);
    ASSERT_TRUE(module) << needle;
    ASSERT_TRUE(server_.unloadModule(*module));
  }
  {
    SCOPED_TRACE("no source at all");
    auto engine = system_->makeEngine();
    const AudioFormat format = engine->inputFormat();
    EXPECT_EQ(format.sampleRate, 0);
    EXPECT_EQ(format.channelCount, 0u);
    EXPECT_FALSE(engine->start());
  }
}

TEST_F(PulseAudioFaultTest, ServerDiesWhileRecording) {
  startRecording();
  server_.killDaemon();
  EXPECT_EQ(waitForEnded(1, kWait), 1) << "the end of capture was not reported";
  expectCallsEndAndEngineStops();
  EXPECT_EQ(waitForEnded(2, kQuiet), 1) << "reported more than once";
}

}  // namespace
}  // namespace halvora
