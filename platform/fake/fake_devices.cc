#include "platform/fake/fake_devices.h"

#include <utility>

namespace halvora {

void FakeDeviceList::setListings(std::vector<std::vector<InputDevice>> listings) {
  listings_ = std::move(listings);
  next_ = 0;
}

std::vector<InputDevice> FakeDeviceList::inputDevices() {
  ++listCount_;
  if (listings_.empty()) return {};
  std::vector<InputDevice> devices = listings_[next_];
  if (next_ + 1 < listings_.size()) ++next_;
  return devices;
}

}  // namespace halvora
