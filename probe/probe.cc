/*
 * Gathers what speech recognition offers for one language, its authorization status by name and
 * the list of input devices into a single JSON object, by asking the platform's speech and device
 * services in turn.
 */
#include "probe/probe.h"

#include <memory>

namespace halvora {

std::string authorizationName(int status) {
  switch (status) {
    case kAuthorizationAuthorized:
      return "authorized";
    case kAuthorizationRestricted:
      return "restricted";
    case kAuthorizationDenied:
      return "denied";
    default:
      return "notDetermined";
  }
}

Json probeReport(const Platform& platform, const std::string& language) {
  std::shared_ptr<SpeechRecognizer> recognizer = platform.speech->makeRecognizer(language);
  bool supported = recognizer != nullptr;
  // The && guards the null recognizer: an unsupported language gives false for both flags, while
  // authorization and devices are still reported.
  bool available = supported && recognizer->isAvailable();
  bool onDevice = supported && recognizer->supportsOnDeviceRecognition();
  std::string authorization = authorizationName(platform.speech->authorizationStatus());
  // An explicit array, so that having no devices gives [] rather than null.
  Json devices = Json::array();
  for (const InputDevice& device : platform.devices->inputDevices()) {
    devices.push_back({{"id", device.uid}, {"name", device.name}});
  }
  return {{"supported", supported},         {"available", available},
          {"language", language},           {"supportsOnDeviceRecognition", onDevice},
          {"authorization", authorization}, {"devices", devices}};
}

}  // namespace halvora
