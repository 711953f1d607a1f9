#pragma once

// Test doubles of the audio engine and the microphone permission. The engine
// records every call in order; buffers reach the installed tap from an audio
// thread of the fake's own. The microphone answer is held back until the test
// releases it and then comes from a thread of its own. Apart from the audio
// thread, everything is used on the test's thread, which plays the main
// thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.h"

namespace halvora {

enum class FakeSampleFormat { float32, int16 };

// How the engines that FakeAudioSystem makes from now on behave.
struct FakeEngineSettings {
  AudioFormat format{48000, 1};
  // What setInputDevice() fails with (serverFailed or deviceRefused); none
  // binds.
  std::optional<PlatformError> bindingError;
  // When set, the ids of the devices the system has: a binding that would
  // succeed refuses any other id, as a server refuses a source it lacks.
  std::optional<std::vector<uint32_t>> deviceIds;
  bool startSucceeds = true;
  // When the start fails, or the binding finds the server failing: for want
  // of memory or a thread in this process.
  bool lacksResources = false;
  // What inputDeviceUid() reports.
  std::string deviceUid = "fake-microphone";
};

class FakeAudioEngine final : public AudioEngine {
 public:
  explicit FakeAudioEngine(const FakeEngineSettings& settings) : settings_(settings) {}
  ~FakeAudioEngine() override;

  PlatformStatus setInputDevice(uint32_t deviceId) override;
  AudioFormat inputFormat() override;
  std::string inputDeviceUid() override { return settings_.deviceUid; }
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override;
  // Both wait for a streaming audio thread to end, so no tap call runs or
  // follows once they return.
  void removeTap() override;
  void setCaptureEndedHandler(CaptureEndedHandler handler) override;
  void prepare() override;
  PlatformStatus start() override;
  void takeHeldAudio() override;
  void stop() override;

  // The microphone or the sound server goes away: a running engine stops
  // delivering and calls the capture-ended handler from a thread of its own,
  // and this waits for it. False, with no call, when the engine is not
  // running (never started, stopped, or already ended) or has no handler.
  bool endCapture();
  // The system dropped audio the engine did not take in time: a running
  // engine calls the handler (audioLost) from a thread of its own, waits for
  // it and goes on delivering until stopped. Like endCapture(), at most one
  // handler call per engine: false, with no call, when the engine is not
  // running, has no handler or has already reported.
  bool dropAudio();

  // Delivers count buffers of frames frames each (every sample value, every
  // channel of the input format) from an audio thread of its own, and waits
  // for it. Only a started engine with a tap delivers, as a real one would;
  // returns how many buffers reached the tap.
  size_t pushBuffers(size_t count, uint32_t frames, float value = 0.0f,
                     FakeSampleFormat format = FakeSampleFormat::float32);

  // Buffers the system holds for the engine, as a server does for a process
  // that could not run: takeHeldAudio() delivers them (as pushBuffers()
  // would), stop() drops them.
  void holdBuffers(size_t count, uint32_t frames, float value = 0.0f) {
    held_ = {count, frames, value};
  }

  // Delivers buffers from an audio thread of its own, without pause, until
  // stop(), removeTap() or stopStreaming(), or until maxBuffers went out, so
  // the tap runs alongside the main thread. False when the engine is not
  // running with a tap.
  bool startStreaming(uint32_t frames, float value, FakeSampleFormat format, size_t maxBuffers);
  // Waits for the streaming thread to end; returns the buffers it delivered.
  size_t stopStreaming();

  // "setInputDevice(7)", "installTap(1024, 48000 Hz, 1 ch)",
  // "removeTap", "prepare", "start", "takeHeldAudio", "stop", in call order. Setting the
  // capture-ended handler is not listed.
  std::vector<std::string> calls() const;
  bool released() const { return released_; }
  void markReleased() { released_ = true; }

 private:
  // The tap to call now, or none when the engine would deliver nothing. The
  // block itself is shared, never copied: it may keep state from call to call.
  std::shared_ptr<TapBlock> runningTap() const;

  const FakeEngineSettings settings_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;    // GUARDED_BY(mutex_)
  std::shared_ptr<TapBlock> tap_;     // GUARDED_BY(mutex_)
  bool running_ = false;              // GUARDED_BY(mutex_)
  CaptureEndedHandler captureEnded_;  // GUARDED_BY(mutex_)
  bool endReported_ = false;          // GUARDED_BY(mutex_)
  bool released_ = false;
  struct Held {
    size_t count = 0;
    uint32_t frames = 0;
    float value = 0.0f;
  };
  Held held_;  // main thread only

  // Touched only by the thread that starts and stops streaming.
  std::thread streamer_;
  std::atomic<bool> streaming_{false};
  std::atomic<size_t> streamed_{0};
};

class FakeAudioSystem final : public AudioSystem {
 public:
  void setEngineSettings(const FakeEngineSettings& settings) { settings_ = settings; }

  // The engine stays reachable through engines() after the code under test
  // releases it.
  std::unique_ptr<AudioEngine> makeEngine() override;
  // Holds the completion back until answerMicrophone().
  void requestMicrophoneAccess(std::function<void(bool granted)> completion) override;

  // Calls the oldest held-back completion from a thread of its own and waits
  // for it. False when no request is pending.
  bool answerMicrophone(bool granted);

  int microphoneRequests() const { return microphoneRequests_; }
  // In the order they were made.
  const std::vector<std::shared_ptr<FakeAudioEngine>>& engines() const { return engines_; }

 private:
  FakeEngineSettings settings_;
  std::vector<std::shared_ptr<FakeAudioEngine>> engines_;
  std::deque<std::function<void(bool)>> pendingMicrophone_;
  int microphoneRequests_ = 0;
};

}  // namespace halvora
