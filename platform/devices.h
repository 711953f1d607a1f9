#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

  // The input devices, listed afresh at every call. Never fails: a failure to
  // list gives an empty list.
  virtual std::vector<InputDevice> inputDevices() = 0;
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
