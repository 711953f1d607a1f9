/*
 * Stands in for a sound system: engines deliver constant-valued buffers to an installed tap, and
 * the test decides when. The code under test holds a handle that forwards to an engine also kept
 * by the audio system, so both sides act on one object. Delivery needs an installed tap and a
 * successful start. A mutex guards the call log, tap, handler and running state, and is released
 * before the code joins a thread or runs a callback.
 */
#include "platform/fake/fake_audio.h"

#include <algorithm>
#include <sstream>
#include <utility>

namespace halvora {

namespace {

// Sample storage of one buffer, alive for the tap calls that see it.
class BufferData {
 public:
  // Each channel gets its own array, so 2 channels of 480 frames give two pointers to 480 equal
  // samples. With int16 the pointer stays null, which is how a tap recognises a format other than
  // float.
  BufferData(uint32_t frames, uint32_t channels, double sampleRate, float value,
             FakeSampleFormat format)
      : samples_(channels, std::vector<float>(frames, value)) {
    for (const std::vector<float>& channel : samples_) pointers_.push_back(channel.data());
    buffer_.frameLength = frames;
    buffer_.channelCount = channels;
    buffer_.sampleRate = sampleRate;
    if (format == FakeSampleFormat::float32) buffer_.floatChannelData = pointers_.data();
  }
  // A copy's pointers would still lead into the source's sample arrays.
  BufferData(const BufferData&) = delete;
  BufferData& operator=(const BufferData&) = delete;

  const AudioBuffer& buffer() const { return buffer_; }

 private:
  std::vector<std::vector<float>> samples_;
  std::vector<const float*> pointers_;
  AudioBuffer buffer_;
};

// What the code under test owns: releasing it leaves the fake engine in place
// for the test to inspect.
class EngineHandle final : public AudioEngine {
 public:
  explicit EngineHandle(std::shared_ptr<FakeAudioEngine> engine) : engine_(std::move(engine)) {}
  ~EngineHandle() override {
    // Joining first means no tap call is still running once the handle is gone, although the
    // engine lives on.
    engine_->stopStreaming();
    engine_->markReleased();
  }

  PlatformStatus setInputDevice(uint32_t deviceId) override {
    return engine_->setInputDevice(deviceId);
  }
  AudioFormat inputFormat() override { return engine_->inputFormat(); }
  std::string inputDeviceUid() override { return engine_->inputDeviceUid(); }
  void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) override {
    engine_->installTap(bufferSize, format, std::move(block));
  }
  void removeTap() override { engine_->removeTap(); }
  void setCaptureEndedHandler(CaptureEndedHandler handler) override {
    engine_->setCaptureEndedHandler(std::move(handler));
  }
  void prepare() override { engine_->prepare(); }
  PlatformStatus start() override { return engine_->start(); }
  void takeHeldAudio() override { engine_->takeHeldAudio(); }
  void stop() override { engine_->stop(); }

 private:
  const std::shared_ptr<FakeAudioEngine> engine_;
};

std::string formatText(const AudioFormat& format) {
  std::ostringstream text;
  text << format.sampleRate << " Hz, " << format.channelCount << " ch";
  return text.str();
}

}  // namespace

// Destroying a std::thread that is still joinable would terminate the process.
FakeAudioEngine::~FakeAudioEngine() { stopStreaming(); }

PlatformStatus FakeAudioEngine::setInputDevice(uint32_t deviceId) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("setInputDevice(" + std::to_string(deviceId) + ")");
  // Only serverFailed turns into lackedResources; a configured deviceRefused is returned
  // unchanged.
  if (settings_.bindingError == PlatformError::serverFailed && settings_.lacksResources) {
    return PlatformError::lackedResources;
  }
  if (settings_.bindingError) return *settings_.bindingError;
  // With ids {3, 7}, binding 7 succeeds and 9 is refused; with no list set, any id binds.
  if (settings_.deviceIds && std::find(settings_.deviceIds->begin(), settings_.deviceIds->end(),
                                       deviceId) == settings_.deviceIds->end()) {
    return PlatformError::deviceRefused;
  }
  return Done{};
}

AudioFormat FakeAudioEngine::inputFormat() { return settings_.format; }

void FakeAudioEngine::installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("installTap(" + std::to_string(bufferSize) + ", " + formatText(format) + ")");
  tap_ = std::make_shared<TapBlock>(std::move(block));
}

void FakeAudioEngine::removeTap() {
  // Joined before the lock is taken: a tap that called a locking method such as calls() would
  // otherwise deadlock with this join.
  stopStreaming();
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("removeTap");
  tap_ = nullptr;
}

void FakeAudioEngine::setCaptureEndedHandler(CaptureEndedHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  captureEnded_ = std::move(handler);
}

bool FakeAudioEngine::endCapture() {
  // Streaming ends even when the call then returns false.
  stopStreaming();
  CaptureEndedHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // endReported_ is shared with dropAudio() and never reset, so after either report both return
    // false, even across a stop and a new start.
    if (!running_ || !captureEnded_ || endReported_) return false;
    running_ = false;  // no more buffers
    endReported_ = true;
    handler = captureEnded_;
  }
  std::thread platformThread(handler, CaptureEnd::deviceLost);
  platformThread.join();
  return true;
}

bool FakeAudioEngine::dropAudio() {
  CaptureEndedHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !captureEnded_ || endReported_) return false;
    endReported_ = true;  // buffers go on
    handler = captureEnded_;
  }
  std::thread platformThread(handler, CaptureEnd::audioLost);
  platformThread.join();
  return true;
}

void FakeAudioEngine::prepare() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("prepare");
}

PlatformStatus FakeAudioEngine::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("start");
  running_ = settings_.startSucceeds;
  if (running_) return Done{};
  return settings_.lacksResources ? PlatformError::lackedResources : PlatformError::serverFailed;
}

// The lock covers the log entry alone, because pushBuffers() locks the same mutex through
// runningTap().
void FakeAudioEngine::takeHeldAudio() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("takeHeldAudio");
  }
  // Emptied before delivery, so a second call delivers nothing; if the engine is not running, the
  // backlog is discarded.
  const Held held = std::exchange(held_, {});
  if (held.count > 0) pushBuffers(held.count, held.frames, held.value);
}

void FakeAudioEngine::stop() {
  stopStreaming();
  held_ = {};
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("stop");
  running_ = false;
}

// Null when stopped or when no tap is installed. The caller's share keeps the block alive even if
// removeTap() clears the member meanwhile.
std::shared_ptr<TapBlock> FakeAudioEngine::runningTap() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return nullptr;
  return tap_;
}

size_t FakeAudioEngine::pushBuffers(size_t count, uint32_t frames, float value,
                                    FakeSampleFormat format) {
  std::shared_ptr<TapBlock> tap = runningTap();
  if (!tap) return 0;
  BufferData data(frames, settings_.format.channelCount, settings_.format.sampleRate, value,
                  format);
  // Capturing by reference is sound only because the thread is joined before this returns. The
  // same buffer is passed each time: a count of 3 means three calls with identical data.
  std::thread audioThread([&] {
    for (size_t i = 0; i < count; ++i) (*tap)(data.buffer());
  });
  audioThread.join();
  return count;
}

bool FakeAudioEngine::startStreaming(uint32_t frames, float value, FakeSampleFormat format,
                                     size_t maxBuffers) {
  std::shared_ptr<TapBlock> tap = runningTap();
  // A stream that reached maxBuffers stays joinable, so a new one is refused until stopStreaming()
  // has joined it.
  if (!tap || streamer_.joinable()) return false;
  // Set before the thread exists, or its loop could see false and end at once.
  streaming_ = true;
  streamed_ = 0;
  auto data = std::make_shared<BufferData>(frames, settings_.format.channelCount,
                                           settings_.format.sampleRate, value, format);
  // The thread outlives this call, so it shares ownership of the tap and the samples.
  streamer_ = std::thread([this, tap, data, maxBuffers] {
    while (streaming_ && streamed_ < maxBuffers) {
      (*tap)(data->buffer());
      ++streamed_;
      std::this_thread::yield();
    }
  });
  return true;
}

// Clearing the flag lets the loop end after the buffer in hand. Repeated calls return the last
// stream's count again, or 0 if none ever ran. Must not be called from the tap, as a thread cannot
// join itself.
size_t FakeAudioEngine::stopStreaming() {
  streaming_ = false;
  if (streamer_.joinable()) streamer_.join();
  return streamed_;
}

std::vector<std::string> FakeAudioEngine::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::unique_ptr<AudioEngine> FakeAudioSystem::makeEngine() {
  // The engine copies the settings, so later changes affect only engines made afterwards.
  engines_.push_back(std::make_shared<FakeAudioEngine>(settings_));
  return std::make_unique<EngineHandle>(engines_.back());
}

void FakeAudioSystem::requestMicrophoneAccess(std::function<void(bool granted)> completion) {
  ++microphoneRequests_;
  pendingMicrophone_.push_back(std::move(completion));
}

bool FakeAudioSystem::answerMicrophone(bool granted) {
  if (pendingMicrophone_.empty()) return false;
  // Taken off the queue before it runs, so each request is answered once and a completion may
  // queue another.
  std::function<void(bool)> completion = std::move(pendingMicrophone_.front());
  pendingMicrophone_.pop_front();
  std::thread platformThread([&completion, granted] { completion(granted); });
  platformThread.join();
  return true;
}

}  // namespace halvora
