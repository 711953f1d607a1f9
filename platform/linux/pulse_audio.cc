#include "platform/linux/linux_platform.h"

namespace halvora {
namespace {

class PulseAudioEngine final : public AudioEngine {
 public:
  int setInputDevice(uint32_t) override { return -1; }
  AudioFormat inputFormat() override { return {48000, 1}; }
  void installTap(uint32_t, const AudioFormat&, TapBlock) override {}
  void removeTap() override {}
  void prepare() override {}
  bool start() override { return false; }
  void stop() override {}
};

class PulseAudioSystem final : public AudioSystem {
 public:
  std::unique_ptr<AudioEngine> makeEngine() override {
    return std::make_unique<PulseAudioEngine>();
  }
  void requestMicrophoneAccess(std::function<void(bool)> completion) override { completion(true); }
};

}  // namespace

std::unique_ptr<AudioSystem> makePulseAudioSystem() { return std::make_unique<PulseAudioSystem>(); }

}  // namespace halvora
