#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/devices.h"
#include "platform/linux/sphinx_speech.h"
#include "platform/speech.h"

namespace halvora {

// PulseAudio record streams and the sound server's access check.
std::unique_ptr<AudioSystem> makePulseAudioSystem();

// PulseAudio sources that are not monitors of a sink.
std::unique_ptr<DeviceList> makePulseDeviceList();

}  // namespace halvora
