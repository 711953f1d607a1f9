#include "platform/linux/linux_platform.h"

namespace halvora {
namespace {

class PulseDeviceList final : public DeviceList {
 public:
  std::vector<InputDevice> inputDevices() override { return {}; }
};

}  // namespace

std::unique_ptr<DeviceList> makePulseDeviceList() { return std::make_unique<PulseDeviceList>(); }

}  // namespace halvora
