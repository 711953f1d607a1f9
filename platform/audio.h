#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace halvora {

struct AudioFormat {
  double sampleRate = 0;
  uint32_t channelCount = 0;
};

// One captured buffer as the tap sees it. The sample arrays belong to the
// engine and are valid only for the duration of the tap call.
struct AudioBuffer {
  uint32_t frameLength = 0;
  uint32_t channelCount = 0;
  double sampleRate = 0;
  // One array of frameLength samples per channel; null when the buffer's
  // format is not 32-bit float.
  const float* const* floatChannelData = nullptr;
};

// How long takeHeldAudio() may read what the system still holds: a backlog
// of a 20 s stall arrives well within it.
inline constexpr std::chrono::milliseconds kHeldAudioBound{2000};

// Called on the engine's audio thread for every captured buffer.
using TapBlock = std::function<void(const AudioBuffer& buffer)>;

// Why the engine can no longer deliver the whole input.
enum class CaptureEnd {
  // The device was removed, the sound server went away or the stream failed:
  // no more buffers will come.
  deviceLost,
  // The system dropped audio that the engine did not take in time (the
  // process did not run for longer than the system's buffer holds). Buffers
  // may go on until stop(), but what was said has a hole.
  audioLost,
};

// Called when capture has ended on its own. Only posts: it must not call back
// into the engine, which may be holding its own locks.
using CaptureEndedHandler = std::function<void(CaptureEnd why)>;

// One capture path from an input device, standing for the system's default
// input until setInputDevice() binds another one. Used by one thread at a
// time: the calls that wait on the sound system (setInputDevice(),
// inputFormat(), start(), takeHeldAudio()) run on the capture's worker, the
// engine handed over through a queue, never on the main thread.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;

  // Binds the input to the device with this numeric id (an InputDevice::id
  // from a fresh listing). Fails with deviceRefused when the device is not
  // there or cannot be recorded from; serverFailed, or lackedResources, when
  // the server could not be asked.
  virtual PlatformStatus setInputDevice(uint32_t deviceId) = 0;

  // The format the input delivers; sampleRate 0 or channelCount 0 when the
  // input has no usable stream.
  virtual AudioFormat inputFormat() = 0;

  // The uid (InputDevice::uid) of the device the input records from: once
  // start() has succeeded, the one the system actually opened, which for the
  // default input may differ from the default's; before, the one
  // inputFormat() looked up. Empty when not known.
  virtual std::string inputDeviceUid() = 0;

  // bufferSize is a request; buffers of any length may arrive. The block is
  // called on the audio thread until removeTap() or stop() returns. The engine
  // keeps the block and calls that same object for every buffer, never a copy:
  // the block may carry state from one buffer to the next.
  virtual void installTap(uint32_t bufferSize, const AudioFormat& format, TapBlock block) = 0;
  virtual void removeTap() = 0;

  // Set before start(). Once start() has succeeded, the engine calls the
  // handler when capture ends on its own: the device was removed, the sound
  // server went away or the stream failed, and no more buffers will come
  // (deviceLost); or the system dropped audio of the input (audioLost). At
  // most once per engine, on any thread, never after stop() returns, and never
  // for the caller's own stop().
  //
  // An input that stands for the system's default (no setInputDevice()) is
  // not ended when the default device goes away while another input remains:
  // the system moves the capture to its new default and buffers go on. With
  // no input left but the monitor of an output, capture has ended. A bound
  // device is never replaced, so its removal ends capture.
  virtual void setCaptureEndedHandler(CaptureEndedHandler handler) = 0;

  virtual void prepare() = 0;
  // Fails when capture could not start: serverFailed, or lackedResources
  // when this process lacked memory or a thread rather than anything of the
  // sound system's.
  virtual PlatformStatus start() = 0;
  // Before the stop of a capture that keeps its words, a "stop" or one the
  // engine ended on its own (never a cancel's, which wants nothing more): the
  // tap is given what the system recorded from the input and still holds, a
  // backlog when this process could not run for a while. Reads for
  // kHeldAudioBound at most; returns at once when the engine is not running.
  virtual void takeHeldAudio() = 0;
  // After stop() returns no tap call is running or will follow.
  virtual void stop() = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;

  virtual std::unique_ptr<AudioEngine> makeEngine() = 0;

  // Calls completion exactly once, on any thread, with the answer.
  virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
};

}  // namespace halvora
