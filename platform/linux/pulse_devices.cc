#include <memory>
#include <utility>

#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_connection.h"

namespace halvora {
namespace {

constexpr const char* kUnnamedDevice = "Microphone";

// Lists the server's sources afresh at every call, over a connection of its
// own; the whole exchange is bounded, so a missing, refusing or hung server
// gives a failed listing within pulse::kQueryTimeout, and within what is left
// of the start it belongs to.
class PulseDeviceList final : public DeviceList {
 public:
  PlatformResult<std::vector<InputDevice>> listInputDevices() override {
    const auto deadline = window_->exchangeDeadline();
    auto opened = pulse::Connection::open(deadline);
    if (!opened) {
      // A refusal is the server's failure to list like any other.
      if (opened.error() == PlatformError::lackedResources) return PlatformError::lackedResources;
      return PlatformError::serverFailed;
    }
    std::unique_ptr<pulse::Connection> connection = std::move(opened).value();
    pulse::Answer<std::vector<pulse::Source>> sources;
    {
      pulse::LoopLock lock(connection->loop());
      sources = pulse::listSources(*connection, deadline);
    }
    if (!sources.answered) return PlatformError::serverFailed;
    std::vector<InputDevice> devices;
    for (const pulse::Source& source : sources.value) {
      // A monitor only echoes what a sink plays: it is no microphone.
      if (source.monitor || source.name.empty()) continue;
      devices.push_back(InputDevice{
          source.index, source.name,
          source.description.empty() ? std::string(kUnnamedDevice) : source.description});
    }
    return devices;
  }

 private:
  std::shared_ptr<pulse::StartWindow> window_ = pulse::StartWindow::shared();
};

}  // namespace

std::unique_ptr<DeviceList> makePulseDeviceList() { return std::make_unique<PulseDeviceList>(); }

}  // namespace halvora
