// What every AudioEngine promises, run on the test double and on the
// PulseAudio engine against the tests' private server: the fake is only worth
// testing the capture with while it keeps the same contract.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_audio.h"
#include "platform/fake/fake_devices.h"
#include "platform/linux/linux_platform.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"

// A namespace of its own: the sanitizer trees build the tests as one unit.
namespace halvora::engine_contract {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kWait{8000};
// How long a blocked tap waits to be let go: past every wait of a test.
constexpr milliseconds kGateLimit{20000};
// Room above kHeldAudioBound for a busy machine to schedule the reader.
constexpr milliseconds kHeldAudioSlack{2000};
// Samples louder than this are the test's audio, not the silence between.
constexpr float kSounding = 0.01f;
constexpr size_t kFrames = 8000;  // 0.5 s at 16 kHz

// Counts what reaches the tap, and any call after the test closed it. A
// closed gate holds the next tap call (the audio thread) until it opens, so
// that the system has to hold what comes meanwhile.
class TapRecorder {
 public:
  explicit TapRecorder(double sampleRate) : sampleRate_(sampleRate) {}

  TapBlock block() {
    return [this](const AudioBuffer& buffer) { onBuffer(buffer); };
  }

  bool waitForSounding(size_t samples, milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sounding_ >= samples; });
  }
  void closeGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateClosed_ = true;
  }
  // Whether a tap call waits at the gate now.
  bool waitUntilBlocked(milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return blocked_; });
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gateClosed_ = false;
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }

  size_t sounding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sounding_;
  }
  int lateCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lateCalls_;
  }
  int malformed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
  }

 private:
  void onBuffer(const AudioBuffer& buffer) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) ++lateCalls_;
    if (gateClosed_) {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, kGateLimit, [&] { return !gateClosed_; });
      blocked_ = false;
    }
    if (buffer.sampleRate != sampleRate_ || buffer.channelCount == 0 ||
        buffer.floatChannelData == nullptr) {
      ++malformed_;
    } else {
      const float* samples = buffer.floatChannelData[0];
      for (uint32_t i = 0; i < buffer.frameLength; ++i) {
        if (std::fabs(samples[i]) > kSounding) ++sounding_;
      }
    }
    changed_.notify_all();
  }

  const double sampleRate_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t sounding_ = 0;
  int lateCalls_ = 0;
  int malformed_ = 0;
  bool closed_ = false;
  bool gateClosed_ = false;
  bool blocked_ = false;
};

// An audio system with the means to make its input carry audio.
class EngineRig {
 public:
  virtual ~EngineRig() = default;

  // Empty when the rig is ready; else what went wrong.
  virtual std::string problem() { return {}; }
  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;
  // The id of a microphone in a fresh listing.
  virtual std::optional<uint32_t> listedMicrophone() = 0;
  virtual uint32_t missingDevice() = 0;
  // The input of the engine made last carries `frames` sounding frames, and
  // the system has had the time to pass them on to a running engine.
  virtual void feed(size_t frames) = 0;
  // The same while the tap is held at the recorder's gate, so that the
  // system holds them for the engine made last.
  virtual void hold(TapRecorder& recorder, size_t frames) = 0;
  // Engines made while the returned scope lives find no server.
  virtual std::shared_ptr<void> withoutServer() = 0;
};

class FakeRig final : public EngineRig {
 public:
  FakeRig() : devices_({InputDevice{7, "fake-microphone", "Fake Microphone"}}) {
    settings_.format = {16000, 1};
    settings_.deviceIds = std::vector<uint32_t>{7};
    system_.setEngineSettings(settings_);
  }

  std::unique_ptr<AudioEngine> makeEngine() override { return system_.makeEngine(); }
  std::optional<uint32_t> listedMicrophone() override {
    PlatformResult<std::vector<InputDevice>> listing = devices_.listInputDevices();
    if (!listing || listing->empty()) return std::nullopt;
    return listing->front().id;
  }
  uint32_t missingDevice() override { return 8; }
  void feed(size_t frames) override { last().pushBuffers(frames / 1000, 1000, kTone); }
  void hold(TapRecorder&, size_t frames) override {
    last().holdBuffers(frames / 1000, 1000, kTone);
  }
  std::shared_ptr<void> withoutServer() override {
    FakeEngineSettings failing = settings_;
    failing.bindingError = PlatformError::serverFailed;
    failing.startSucceeds = false;
    system_.setEngineSettings(failing);
    return std::shared_ptr<void>(nullptr, [this](void*) { system_.setEngineSettings(settings_); });
  }

 private:
  static constexpr float kTone = 0.25f;

  FakeAudioEngine& last() { return *system_.engines().back(); }

  FakeEngineSettings settings_;
  FakeAudioSystem system_;
  FakeDeviceList devices_;
};

class PulseRig final : public EngineRig {
 public:
  std::string problem() override { return server().ok() ? std::string() : server().error(); }
  std::unique_ptr<AudioEngine> makeEngine() override { return system_->makeEngine(); }
  std::optional<uint32_t> listedMicrophone() override {
    PlatformResult<std::vector<InputDevice>> listing = makePulseDeviceList()->listInputDevices();
    if (!listing) return std::nullopt;
    std::optional<InputDevice> mic = findByUid(*listing, "virtual_mic");
    if (!mic) return std::nullopt;
    return mic->id;
  }
  uint32_t missingDevice() override { return 987654; }
  void feed(size_t frames) override {
    play(frames);
    // The pipe source passes audio on in blocks of 128 ms.
    std::this_thread::sleep_for(milliseconds(500));
  }
  void hold(TapRecorder& recorder, size_t frames) override {
    recorder.closeGate();
    // The silence between sounds reaches the gate within a block.
    ASSERT_TRUE(recorder.waitUntilBlocked(kWait));
    feed(frames);
  }
  std::shared_ptr<void> withoutServer() override {
    return std::make_shared<test::ScopedPulseServer>("unix:" + server().folder() +
                                                     "/no-such-socket");
  }

 private:
  static test::SoundServer& server() { return test::SoundServer::shared(); }
  void play(size_t frames) {
    server().play(test::tone(440, milliseconds(frames * 1000 / 16000), 0.5));
    ASSERT_TRUE(server().waitUntilPlayed(kWait));
  }

  std::unique_ptr<AudioSystem> system_ = makePulseAudioSystem();
};

struct RigMaker {
  const char* name;
  std::function<std::unique_ptr<EngineRig>()> make;
};

class AudioEngineContract : public ::testing::TestWithParam<RigMaker> {
 protected:
  void SetUp() override {
    rig_ = GetParam().make();
    const std::string problem = rig_->problem();
    ASSERT_TRUE(problem.empty()) << problem;
  }

  // A running engine with the recorder's tap.
  std::unique_ptr<AudioEngine> started(TapRecorder& recorder) {
    std::unique_ptr<AudioEngine> engine = rig_->makeEngine();
    engine->installTap(1024, engine->inputFormat(), recorder.block());
    engine->prepare();
    EXPECT_TRUE(engine->start());
    return engine;
  }

  std::unique_ptr<EngineRig> rig_;
  // Both inputs run at 16 kHz.
  TapRecorder recorder_{16000};
};

// A tone sounds through most of its samples: a few near its zero crossings
// are quieter than kSounding.
size_t mostOf(size_t frames) { return frames * 9 / 10; }

TEST_P(AudioEngineContract, AStartedEngineDeliversAndStopEndsTheTapCalls) {
  std::unique_ptr<AudioEngine> engine = rig_->makeEngine();
  const AudioFormat format = engine->inputFormat();
  EXPECT_EQ(format.sampleRate, 16000);
  EXPECT_GT(format.channelCount, 0u);
  engine->installTap(1024, format, recorder_.block());
  engine->prepare();
  ASSERT_TRUE(engine->start());
  rig_->feed(kFrames);
  EXPECT_TRUE(recorder_.waitForSounding(mostOf(kFrames), kWait));
  engine->stop();
  recorder_.close();
  rig_->feed(kFrames);
  EXPECT_EQ(recorder_.lateCalls(), 0);
  EXPECT_EQ(recorder_.malformed(), 0);
}

TEST_P(AudioEngineContract, RemoveTapEndsTheTapCallsOfARunningEngine) {
  std::unique_ptr<AudioEngine> engine = started(recorder_);
  rig_->feed(kFrames);
  EXPECT_TRUE(recorder_.waitForSounding(mostOf(kFrames), kWait));
  engine->removeTap();
  recorder_.close();
  rig_->feed(kFrames);
  EXPECT_EQ(recorder_.lateCalls(), 0);
  engine->stop();
}

// What the system held while the audio thread could not run reaches the tap
// before takeHeldAudio() returns, within its bound; the stop after it would
// throw the rest away.
TEST_P(AudioEngineContract, HeldAudioReachesTheTapWithinTheBound) {
  std::unique_ptr<AudioEngine> engine = started(recorder_);
  constexpr size_t kHeld = 16000;
  rig_->hold(recorder_, kHeld);
  recorder_.openGate();
  const auto began = Clock::now();
  engine->takeHeldAudio();
  EXPECT_LT(Clock::now() - began, kHeldAudioBound + kHeldAudioSlack);
  engine->stop();
  EXPECT_GE(recorder_.sounding(), mostOf(kHeld));
}

TEST_P(AudioEngineContract, AStoppedEngineHoldsNothing) {
  std::unique_ptr<AudioEngine> engine = started(recorder_);
  engine->stop();
  recorder_.close();
  const auto began = Clock::now();
  engine->takeHeldAudio();
  EXPECT_LT(Clock::now() - began, kHeldAudioSlack);
  EXPECT_EQ(recorder_.lateCalls(), 0);
}

TEST_P(AudioEngineContract, AListedMicrophoneBindsAndDelivers) {
  std::optional<uint32_t> id = rig_->listedMicrophone();
  ASSERT_TRUE(id);
  std::unique_ptr<AudioEngine> engine = rig_->makeEngine();
  ASSERT_TRUE(engine->setInputDevice(*id).ok());
  engine->installTap(1024, engine->inputFormat(), recorder_.block());
  ASSERT_TRUE(engine->start());
  rig_->feed(kFrames);
  EXPECT_TRUE(recorder_.waitForSounding(mostOf(kFrames), kWait));
  engine->stop();
}

TEST_P(AudioEngineContract, AMissingDeviceIsRefused) {
  std::unique_ptr<AudioEngine> engine = rig_->makeEngine();
  EXPECT_EQ(engine->setInputDevice(rig_->missingDevice()).error(), PlatformError::deviceRefused);
}

// No server is the server's failure, never a refused device nor this
// process's want of resources; an engine that did not start delivers nothing.
TEST_P(AudioEngineContract, WithoutAServerTheBindingAndTheStartFail) {
  std::shared_ptr<void> noServer = rig_->withoutServer();
  std::unique_ptr<AudioEngine> engine = rig_->makeEngine();
  EXPECT_EQ(engine->setInputDevice(rig_->missingDevice()).error(), PlatformError::serverFailed);
  engine->installTap(1024, engine->inputFormat(), recorder_.block());
  engine->prepare();
  EXPECT_EQ(engine->start().error(), PlatformError::serverFailed);
  recorder_.close();
  rig_->feed(kFrames);
  EXPECT_EQ(recorder_.lateCalls(), 0);
  engine->removeTap();
  engine->stop();
}

std::string rigName(const ::testing::TestParamInfo<RigMaker>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Fake, AudioEngineContract,
                         ::testing::Values(RigMaker{"Double",
                                                    [] { return std::make_unique<FakeRig>(); }}),
                         rigName);
// The name puts it under the sound-server label.
INSTANTIATE_TEST_SUITE_P(PulseAudio, AudioEngineContract,
                         ::testing::Values(RigMaker{"PrivateServer",
                                                    [] { return std::make_unique<PulseRig>(); }}),
                         rigName);

}  // namespace
}  // namespace halvora::engine_contract
