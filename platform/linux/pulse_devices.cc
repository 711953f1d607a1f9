#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_connection.h"

namespace halvora {
namespace {

constexpr const char* kUnnamedDevice = "Microphone";

// Lists the server's sources afresh at every call, over a connection of its
// own; the whole exchange is bounded, so a missing or hung server gives an
// empty list within about a second.
class PulseDeviceList final : public DeviceList {
 public:
  std::vector<InputDevice> inputDevices() override {
    const auto deadline = pulse::Clock::now() + pulse::kQueryTimeout;
    auto connection = pulse::Connection::open(deadline);
    if (!connection) return {};
    pulse::Answer<std::vector<pulse::Source>> sources;
    {
      pulse::LoopLock lock(connection->loop());
      sources = pulse::listSources(*connection, deadline);
    }
    std::vector<InputDevice> devices;
    if (!sources.answered) return devices;
    for (const pulse::Source& source : sources.value) {
      // A monitor only echoes what a sink plays: it is no microphone.
      if (source.monitor || source.name.empty()) continue;
      devices.push_back(InputDevice{
          source.index, source.name,
          source.description.empty() ? std::string(kUnnamedDevice) : source.description});
    }
    return devices;
  }
};

}  // namespace

std::unique_ptr<DeviceList> makePulseDeviceList() { return std::make_unique<PulseDeviceList>(); }

}  // namespace halvora
