#pragma once

#include <string>

#include "platform/audio.h"
#include "platform/devices.h"
#include "platform/speech.h"

namespace halvora {

// The services the capture and the probe rely on. main() builds the Linux
// ones; tests build doubles. Not owned.
struct Platform {
  SpeechService* speech = nullptr;
  AudioSystem* audio = nullptr;
  DeviceList* devices = nullptr;
  // The user's current locale identifier, used when a start names no language.
  std::string currentLocale;
};

}  // namespace halvora
