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

  // The input devices, listed afresh at every call; none when the listing
  // itself failed (no sound server, one that refuses this process or does
  // not answer in time), which is not the same as a server with no input.
  virtual std::optional<std::vector<InputDevice>> listInputDevices() = 0;

  // After a listing that failed: whether it failed for want of memory or a
  // thread in this process, rather than anything of the sound server's.
  virtual bool lackedResources() const { return false; }

  // The same, a failed listing as an empty one (what the probe reports).
  std::vector<InputDevice> inputDevices() {
    return listInputDevices().value_or(std::vector<InputDevice>{});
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
