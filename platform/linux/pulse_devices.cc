#include <atomic>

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
  std::optional<std::vector<InputDevice>> listInputDevices() override {
    const auto deadline = window_->exchangeDeadline();
    int error = PA_OK;
    auto connection = pulse::Connection::open(deadline, &error);
    lackedResources_ = connection == nullptr && error == pulse::kOutOfResources;
    if (!connection) return std::nullopt;
    pulse::Answer<std::vector<pulse::Source>> sources;
    {
      pulse::LoopLock lock(connection->loop());
      sources = pulse::listSources(*connection, deadline);
    }
    if (!sources.answered) return std::nullopt;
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

  bool lackedResources() const override { return lackedResources_; }

 private:
  // The listing may run on the capture's worker and be asked about here.
  std::atomic<bool> lackedResources_{false};
  std::shared_ptr<pulse::StartWindow> window_ = pulse::StartWindow::shared();
};

}  // namespace

std::unique_ptr<DeviceList> makePulseDeviceList() { return std::make_unique<PulseDeviceList>(); }

}  // namespace halvora
