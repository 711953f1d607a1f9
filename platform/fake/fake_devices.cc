/*
 * Plays back scripted device listings through a cursor that setting new listings rewinds and that
 * each call moves on until the last entry.
 */
#include "platform/fake/fake_devices.h"

#include <iterator>
#include <utility>

namespace halvora {

void FakeDeviceList::setListings(std::vector<std::vector<InputDevice>> listings) {
  listings_.assign(std::make_move_iterator(listings.begin()),
                   std::make_move_iterator(listings.end()));
  next_ = 0;
}

void FakeDeviceList::setListingOutcomes(
    std::vector<std::optional<std::vector<InputDevice>>> listings) {
  listings_ = std::move(listings);
  next_ = 0;
}

PlatformResult<std::vector<InputDevice>> FakeDeviceList::listInputDevices() {
  ++listCount_;
  if (listings_.empty()) return std::vector<InputDevice>{};
  const size_t current = next_;
  // Stops at the last entry: with two listings the calls read 0, 1, 1, and so on.
  if (next_ + 1 < listings_.size()) ++next_;
  if (!listings_[current].has_value()) {
    return lacksResources_ ? PlatformError::lackedResources : PlatformError::serverFailed;
  }
  return *listings_[current];
}

}  // namespace halvora
