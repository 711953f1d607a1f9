#pragma once

#include <cstddef>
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
    listings_ = {std::move(devices)};
    next_ = 0;
  }
  // The next listings give these lists in order; the last one stays.
  void setListings(std::vector<std::vector<InputDevice>> listings);

  std::vector<InputDevice> inputDevices() override;

  int listCount() const { return listCount_; }

 private:
  std::vector<std::vector<InputDevice>> listings_;
  size_t next_ = 0;
  int listCount_ = 0;
};

}  // namespace halvora
