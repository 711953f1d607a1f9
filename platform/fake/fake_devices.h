#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/devices.h"

namespace halvora {

// A device list the test sets, and changes from one listing to the next to
// play a device being unplugged or renumbered. Counts the listings. Used on
// the test's thread only.
class FakeDeviceList final : public DeviceList {
 public:
  FakeDeviceList() = default;
  explicit FakeDeviceList(std::vector<InputDevice> devices) { setDevices(std::move(devices)); }

  // Every later listing gives these devices.
  void setDevices(std::vector<InputDevice> devices) {
    listings_ = {std::optional<std::vector<InputDevice>>(std::move(devices))};
    next_ = 0;
  }
  // The next listings give these lists in order; the last one stays.
  void setListings(std::vector<std::vector<InputDevice>> listings);
  // The same, where std::nullopt is a listing that fails.
  void setListingOutcomes(std::vector<std::optional<std::vector<InputDevice>>> listings);

  PlatformResult<std::vector<InputDevice>> listInputDevices() override;
  // A failed listing failed for want of memory or a thread.
  void setLacksResources(bool lacks) { lacksResources_ = lacks; }

  int listCount() const { return listCount_; }

 private:
  std::vector<std::optional<std::vector<InputDevice>>> listings_;
  size_t next_ = 0;
  int listCount_ = 0;
  bool lacksResources_ = false;
};

}  // namespace halvora
