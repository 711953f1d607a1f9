// The demo on a desktop: a person runs `sudo bash scripts/run-demo.sh`, and
// it dictates on their own default microphone, through their own sound
// server (PipeWire with pipewire-pulse and WirePlumber, running as them with
// its socket in /run/user/<uid>), and leaves that server as the one serving.
// The person is a user this test makes, allowed sudo for the test's length;
// their microphone is the test sound server's virtual one, fed a recording.
// The demo's install and build are skipped: it runs this tree's programs.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/checked_recordings.h"
#include "tests/support/child_process.h"
#include "tests/support/events.h"
#include "tests/support/recordings.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::SoundServer;

const char* const kPerson = "halvora-demo";
const char* const kSudoers = "/etc/sudoers.d/halvora-demo-test";

bool succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

// A person with a home, who may use sudo, as the desktop's user can; removed
// again at the end of the scope.
class Person {
 public:
  Person() {
    remove();  // left by a run that was killed
    if (!succeeds(std::string("useradd --create-home --shell /bin/sh ") + kPerson)) return;
    std::ofstream(kSudoers) << kPerson << " ALL=(root) NOPASSWD: ALL\n";
    fs::permissions(kSudoers, fs::perms::owner_read | fs::perms::group_read);
    if (const passwd* entry = getpwnam(kPerson)) user_ = test::User{entry->pw_uid, entry->pw_gid};
  }
  ~Person() { remove(); }
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  const std::optional<test::User>& user() const { return user_; }

 private:
  static void remove() {
    std::error_code ignored;
    fs::remove(kSudoers, ignored);
    succeeds(std::string("userdel --remove ") + kPerson + " 2>/dev/null");
  }

  std::optional<test::User> user_;
};

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef HALVORA_DICTATE_PATH
    GTEST_SKIP() << "the example host is not built in this tree";
#endif
    if (::geteuid() != 0) GTEST_SKIP() << "making a person and their sound server needs root";
    ASSERT_TRUE(fs::exists("/usr/bin/sudo")) << "sudo is not installed (scripts/install-deps.sh)";
  }
};

TEST_F(DemoTest, ThroughSudoItDictatesOnThePersonsOwnMicrophone) {
#ifdef HALVORA_DICTATE_PATH
  const fs::path programs = fs::path(HALVORA_DICTATE_PATH).parent_path();
  ASSERT_TRUE(fs::exists(programs / "halvora-speech")) << programs;
  Person person;
  ASSERT_TRUE(person.user()) << "cannot make the user " << kPerson;
  SoundServer::Options own;
  own.kind = SoundServer::Kind::pipeWire;
  own.owner = person.user();
  SoundServer server(own);
  ASSERT_TRUE(server.ok()) << server.error();

  // As the person types it; sudo hands the script SUDO_USER.
  ChildProcess::Options options;
  options.arguments = {"-u",
                       kPerson,
                       "--",
                       "sudo",
                       "-n",
                       "env",
                       "HALVORA_SKIP_INSTALL=1",
                       "HALVORA_DEMO_PROGRAMS=" + programs.string(),
                       "bash",
                       std::string(HALVORA_SOURCE_DIR) + "/scripts/run-demo.sh"};
  std::unique_ptr<ChildProcess> demo = ChildProcess::start("/usr/sbin/runuser", options);
  ASSERT_TRUE(demo);

  // The recording, once the speech process records from the person's server.
  const auto deadline = std::chrono::steady_clock::now() + test::kEventBound;
  for (;;) {
    SoundServer::CommandResult streams = server.pactl({"list", "short", "source-outputs"});
    if (streams.status == 0 && !streams.output.empty()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no record stream: " << streams.output;
    std::this_thread::sleep_for(50ms);
  }
  // A second of room silence first, as a person draws breath: the stream
  // may open before the recogniser has settled on the microphone.
  server.play(test::join({test::silence(1s), test::goForward(), test::silence(1500ms)}));
  EXPECT_TRUE(server.waitUntilPlayed(test::kPlayBound));
  demo->write("\n");  // Enter stops it
  const std::string output = demo->readToEnd(test::kEventBound).value_or("");
  std::optional<test::ExitStatus> status = demo->wait(test::kEventBound);
  ASSERT_TRUE(status) << output;
  EXPECT_TRUE(status->success()) << describe(*status) << "\n" << output << demo->standardError();

  EXPECT_NE(output.find(std::string("Dictating as ") + kPerson + " on " + kPerson +
                        "'s default microphone: Virtual_Microphone (virtual_mic)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Final text: " + test::kGoForwardText), std::string::npos) << output;

  // The person's server still serves, and no other server of theirs started.
  SoundServer::CommandResult info = server.pactl({"info"});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Server Name: PulseAudio (on PipeWire"), std::string::npos)
      << info.output;
  EXPECT_FALSE(succeeds(std::string("pgrep -u ") + kPerson + " -x pulseaudio >/dev/null"));
  // Nor would the demo's install add one beside pipewire-pulse.
  if (succeeds("dpkg-query -W -f='${db:Status-Abbrev}' pipewire-pulse | grep -q '^ii'")) {
    EXPECT_FALSE(succeeds(std::string("bash ") + HALVORA_SOURCE_DIR +
                          "/scripts/install-deps.sh --demo --list | grep -qx pulseaudio"));
  }
#endif
}

}  // namespace
}  // namespace halvora
