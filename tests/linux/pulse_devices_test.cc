#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "platform/linux/pulse_connection.h"
#include "tests/support/late_server.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

using std::chrono::milliseconds;
using test::SoundServer;

// A hang shows as libpulse's own 30 s; a bounded failure takes
// pulse::kQueryTimeout (2.5 s) at most.
constexpr milliseconds kListingHangBound{8000};

// A socket file nobody listens on.
bool leaveSocketBehind(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  close(fd);
  return bound;
}

class PulseDeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server().ok()) << server().error(); }
  static SoundServer& server() { return SoundServer::shared(); }

  std::unique_ptr<DeviceList> list_ = makePulseDeviceList();
};

TEST_F(PulseDeviceListTest, ListsInputsWithTheirIndexNameAndDescriptionButNoMonitor) {
  ASSERT_TRUE(server().sourceIndex("null_out.monitor")) << "the server should have a monitor";
  const std::vector<InputDevice> devices = list_->inputDevices();

  const auto mic = findByUid(devices, "virtual_mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->name, "Virtual_Microphone");
  EXPECT_EQ(std::optional<uint32_t>(mic->id), server().sourceIndex("virtual_mic"));
  EXPECT_FALSE(findByUid(devices, "null_out.monitor"));
  EXPECT_EQ(devices.size(), 1u);
}

// Loads a pipe source for a scope.
class ExtraSource {
 public:
  ExtraSource(SoundServer& server, const std::string& name, const std::string& properties)
      : server_(server) {
    std::string arguments = "source_name=" + name + " file=" + server.folder() + "/" + name +
                            ".fifo format=s16le rate=16000 channels=1";
    if (!properties.empty()) arguments += " source_properties=" + properties;
    module_ = server.loadModule("module-pipe-source", arguments);
  }
  ~ExtraSource() {
    if (module_) server_.unloadModule(*module_);
  }
  bool loaded() const { return module_.has_value(); }

 private:
  SoundServer& server_;
  std::optional<uint32_t> module_;
};

struct NamingCase {
  const char* uid;
  const char* properties;
  const char* expectedName;
};

TEST_F(PulseDeviceListTest, NamesComeFromTheDescriptionAndEveryListingIsFresh) {
  const NamingCase cases[] = {
      {"no_description", "device.description=\"\"", "Microphone"},
      {"studio", "device.description=Studio", "Studio"},
      // Same description as the virtual microphone: both listed, told apart by uid.
      {"twin", "device.description=Virtual_Microphone", "Virtual_Microphone"},
  };
  for (const NamingCase& c : cases) {
    SCOPED_TRACE(c.uid);
    EXPECT_FALSE(findByUid(list_->inputDevices(), c.uid));
    {
      ExtraSource source(server(), c.uid, c.properties);
      ASSERT_TRUE(source.loaded());
      const std::vector<InputDevice> devices = list_->inputDevices();
      const auto device = findByUid(devices, c.uid);
      ASSERT_TRUE(device);
      EXPECT_EQ(device->name, c.expectedName);
      EXPECT_EQ(std::optional<uint32_t>(device->id), server().sourceIndex(c.uid));
      EXPECT_TRUE(findByUid(devices, "virtual_mic"));
    }
    EXPECT_FALSE(findByUid(list_->inputDevices(), c.uid));
  }
}

// A listing that fails is told from a server without inputs: the start
// needs to know which of the two it met.
TEST_F(PulseDeviceListTest, UnreachableOrHungServerFailsTheListingQuickly) {
  test::SilentServer hung;
  ASSERT_TRUE(hung.ok());
  // A socket left behind by a server that died refuses every connection: no
  // busy server to wait for.
  const std::string stale = server().folder() + "/stale-socket";
  ASSERT_TRUE(leaveSocketBehind(stale));
  const std::string servers[] = {"unix:" + server().folder() + "/no-such-socket", "unix:" + stale,
                                 hung.pulseServer()};
  for (const std::string& address : servers) {
    SCOPED_TRACE(address);
    test::ScopedPulseServer scoped(address);
    const auto began = std::chrono::steady_clock::now();
    EXPECT_FALSE(list_->listInputDevices().ok());
    EXPECT_LT(std::chrono::steady_clock::now() - began, kListingHangBound);
  }
  // And the real server is listed again afterwards.
  PlatformResult<std::vector<InputDevice>> listing = list_->listInputDevices();
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(findByUid(*listing, "virtual_mic"));
}

// Through a server whose every answer comes late, or that stops answering
// part way, a listing is the server's answer or a failure, never a partial
// list and never past its bound.
TEST_F(PulseDeviceListTest, LateOrStallingServerListsAllOrFailsInBoundedTime) {
  struct Case {
    const char* name;
    test::LateServer::Options options;
    bool listed;
  };
  const Case cases[] = {
      {"EveryAnswer100msLate", {.delay = milliseconds(100), .answers = std::nullopt}, true},
      {"StopsBeforeTheFirstAnswer", {.delay = milliseconds(0), .answers = 0}, false},
      {"StopsAfterTheFirstAnswer", {.delay = milliseconds(0), .answers = 1}, false},
      {"StopsAfterTwoAnswers", {.delay = milliseconds(0), .answers = 2}, false},
      // The connection's two answers and the list: all a listing needs.
      {"StopsAfterThreeAnswers", {.delay = milliseconds(0), .answers = 3}, true},
      {"EveryAnswer3sLate", {.delay = milliseconds(3000), .answers = std::nullopt}, false},
  };
  // Each case is a process's first listing: one of the platform's own.
  list_.reset();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LateServer late(server().pulseServer(), c.options);
    ASSERT_TRUE(late.ok());
    test::ScopedLateServer scoped(late);
    const auto began = std::chrono::steady_clock::now();
    PlatformResult<std::vector<InputDevice>> listing = makePulseDeviceList()->listInputDevices();
    EXPECT_LT(std::chrono::steady_clock::now() - began, pulse::kQueryTimeout + milliseconds(500));
    EXPECT_EQ(listing.ok(), c.listed);
    if (listing) {
      EXPECT_TRUE(findByUid(*listing, "virtual_mic"));
    }
  }
}

// The sockets a busy-server retry may ask again are the local ones libpulse
// would try itself: another machine's entries and TCP ones are not among them.
TEST(PulseServerEntriesTest, OnlyThisMachinesLocalSocketsCount) {
  struct Case {
    const char* pulseServer;
    std::vector<std::string> sockets;
  };
  const Case cases[] = {
      {"unix:/run/a/native", {"/run/a/native"}},
      {"/run/a/native", {"/run/a/native"}},
      {"{mine}unix:/run/a/native", {"/run/a/native"}},
      {"{other}unix:/run/a/native", {}},
      {"{other}unix:/run/a/native {mine}/run/b/native", {"/run/b/native"}},
      {"{mine", {}},
      {"{}unix:/run/a/native", {}},
      {"tcp:localhost:4713 unix:/run/a/native", {"/run/a/native"}},
      {"localhost", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pulse::localServerSockets(c.pulseServer, "mine"), c.sockets) << c.pulseServer;
  }
  // With no machine id known, no entry kept to one machine is this one's.
  EXPECT_TRUE(pulse::localServerSockets("{mine}unix:/run/a/native", "").empty());
}

}  // namespace
}  // namespace halvora
