#pragma once

#include <string>

#include "platform/audio.h"
#include "platform/devices.h"
#include "platform/main_queue.h"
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
  // Where the capture lists devices and opens, starts and drains its input,
  // the waits on the sound server. None: that work runs where it is posted.
  Worker* worker = nullptr;
};

}  // namespace halvora
