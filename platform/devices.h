#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace halvora {

struct InputDevice {
  // Valid for one listing only: find a device by uid in a fresh listing.
  uint32_t id = 0;
  // Persistent; what the host stores and sends back as deviceId.
  std::string uid;
  std::string name;
};

class DeviceList {
 public:
  virtual ~DeviceList() = default;

  // The input devices, listed afresh at every call. A listing that failed
  // (no sound server, one that refuses this process or does not answer in
  // time) is serverFailed, which is not the same as a server with no input;
  // lackedResources when this process lacked memory or a thread for it.
  virtual PlatformResult<std::vector<InputDevice>> listInputDevices() = 0;

  // The same, a failed listing as an empty one (what the probe reports).
  std::vector<InputDevice> inputDevices() {
    PlatformResult<std::vector<InputDevice>> listing = listInputDevices();
    if (!listing) return {};
    return std::move(listing).value();
  }
};

// The first device, in listing order, whose uid equals `uid` exactly.
inline std::optional<InputDevice> findByUid(const std::vector<InputDevice>& devices,
                                            const std::string& uid) {
  for (const InputDevice& device : devices) {
    if (device.uid == uid) return device;
  }
  return std::nullopt;
}

}  // namespace halvora
