#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/devices.h"
#include "platform/speech.h"

namespace halvora {

// PocketSphinx with the installed models.
std::unique_ptr<SpeechService> makeSphinxSpeechService();

// PulseAudio record streams and the sound server's access check.
std::unique_ptr<AudioSystem> makePulseAudioSystem();

// PulseAudio sources that are not monitors of a sink.
std::unique_ptr<DeviceList> makePulseDeviceList();

}  // namespace halvora
