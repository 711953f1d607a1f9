// The demo on a desktop: a person runs `sudo bash scripts/run-demo.sh`, and
// it dictates on their own default microphone, through their own sound
// server (PipeWire with pipewire-pulse and WirePlumber, running as them with
// its socket in /run/user/<uid>), and leaves that server as the one serving.
// The person is a user this test makes, allowed sudo for the test's length;
// their microphone is the test sound server's virtual one, fed a recording.
// The demo's install and build are skipped: it runs this tree's programs.
// Where the person has no sound server, the demo plays its recordings.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

bool succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

// A person with a home, who may use sudo, as the desktop's user can; removed
// again at the end of the scope.
// A person with a home, who may use sudo, as the desktop's user can; removed
// again at the end of the scope. Each test has a person of its own: ctest
// runs them side by side.
class Person {
 public:
  explicit Person(std::string name)
      : name_(std::move(name)), sudoers_("/etc/sudoers.d/halvora-test-" + name_) {
    remove();  // left by a run that was killed
    if (!succeeds("useradd --create-home --shell /bin/sh " + name_)) return;
    std::ofstream(sudoers_) << name_ << " ALL=(root) NOPASSWD: ALL\n";
    fs::permissions(sudoers_, fs::perms::owner_read | fs::perms::group_read);
    if (const passwd* entry = getpwnam(name_.c_str())) {
      user_ = test::User{entry->pw_uid, entry->pw_gid};
    }
  }
  ~Person() { remove(); }
  Person(const Person&) = delete;
  Person& operator=(const Person&) = delete;

  const std::string& name() const { return name_; }
  const std::optional<test::User>& user() const { return user_; }

 private:
  void remove() {
    std::error_code ignored;
    fs::remove(sudoers_, ignored);
    succeeds("userdel --remove " + name_ + " 2>/dev/null");
  }

  std::string name_;
  std::string sudoers_;
  std::optional<test::User> user_;
};

// Whether a process of this name runs as this user.
bool runs(const std::string& name, uid_t uid) {
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    struct stat status {};
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    if (comm == name && ::stat(entry.path().c_str(), &status) == 0 && status.st_uid == uid) {
      return true;
    }
  }
  return false;
}

// Where the demo's programs are: this tree's, when it built the example host.
std::string programs() {
#ifdef HALVORA_DICTATE_PATH
  return fs::path(HALVORA_DICTATE_PATH).parent_path().string();
#else
  return "";
#endif
}

class DemoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (programs().empty()) GTEST_SKIP() << "the example host is not built in this tree";
    if (::geteuid() != 0) GTEST_SKIP() << "making a person and their sound server needs root";
    ASSERT_TRUE(fs::exists("/usr/bin/sudo")) << "sudo is not installed (scripts/install-deps.sh)";
  }

  // The test's person, made at its start.
  const Person& person(const std::string& name) {
    person_ = std::make_unique<Person>(name);
    EXPECT_TRUE(person_->user()) << "cannot make the user " << name;
    return *person_;
  }

  // Starts the demo on this tree's programs, install and build skipped:
  // `prefix` runs before env (runuser and sudo, or nothing for root),
  // `settings` are more of its variables, `arguments` follow the script.
  std::unique_ptr<ChildProcess> startDemo(const std::vector<std::string>& prefix,
                                          const std::vector<std::string>& settings,
                                          const std::vector<std::string>& arguments) {
    ChildProcess::Options options;
    options.arguments = prefix;
    if (!prefix.empty()) options.arguments.push_back("env");
    options.arguments.push_back("HALVORA_SKIP_INSTALL=1");
    options.arguments.push_back("HALVORA_DEMO_PROGRAMS=" + programs());
    options.arguments.insert(options.arguments.end(), settings.begin(), settings.end());
    options.arguments.push_back("bash");
    options.arguments.push_back(std::string(HALVORA_SOURCE_DIR) + "/scripts/run-demo.sh");
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return ChildProcess::start(prefix.empty() ? "/usr/bin/env" : "/usr/sbin/runuser", options);
  }

  // Reads the demo's output until a line holds `wanted`; appends to output.
  static bool readUntil(ChildProcess& demo, const std::string& wanted, std::string& output) {
    while (output.find(wanted) == std::string::npos) {
      std::optional<std::string> line = demo.readLine(test::kEventBound);
      if (!line) return false;
      output += *line + "\n";
    }
    return true;
  }

  // Enter, then the rest of the output and a clean exit.
  static void stop(ChildProcess& demo, std::string& output) {
    demo.write("\n");
    output += demo.readToEnd(test::kEventBound).value_or("");
    std::optional<test::ExitStatus> status = demo.wait(test::kEventBound);
    ASSERT_TRUE(status) << output;
    EXPECT_TRUE(status->success()) << describe(*status) << "\n" << output << demo.standardError();
  }

  std::unique_ptr<Person> person_;
};

TEST_F(DemoTest, ThroughSudoItDictatesOnThePersonsOwnMicrophone) {
  const Person& alice = person("halvora-demo-sudo");
  ASSERT_TRUE(alice.user());
  SoundServer::Options own;
  own.kind = SoundServer::Kind::pipeWire;
  own.owner = alice.user();
  SoundServer server(own);
  ASSERT_TRUE(server.ok()) << server.error();

  // As the person types it; sudo hands the script SUDO_USER.
  std::unique_ptr<ChildProcess> demo = startDemo({"-u", alice.name(), "--", "sudo", "-n"}, {}, {});
  ASSERT_TRUE(demo);
  std::string output;
  ASSERT_TRUE(readUntil(*demo, "[listening]", output)) << output << demo->unreadOutput();
  server.play(test::join({test::goForward(), test::silence(1500ms)}));
  EXPECT_TRUE(server.waitUntilPlayed(test::kPlayBound));
  stop(*demo, output);

  EXPECT_NE(output.find("Dictating as " + alice.name() + " on " + alice.name() +
                        "'s default microphone: Virtual_Microphone (virtual_mic)"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("Final text: " + test::kGoForwardText), std::string::npos) << output;

  // The person's server still serves, and no other server of theirs started.
  SoundServer::CommandResult info = server.pactl({"info"});
  EXPECT_EQ(info.status, 0) << info.output;
  EXPECT_NE(info.output.find("Server Name: PulseAudio (on PipeWire"), std::string::npos)
      << info.output;
  EXPECT_TRUE(runs("pipewire-pulse", alice.user()->uid));
  EXPECT_FALSE(runs("pulseaudio", alice.user()->uid));
  // Nor would the demo's install add one beside pipewire-pulse.
  if (succeeds("dpkg-query -W -f='${db:Status-Abbrev}' pipewire-pulse | grep -q '^ii'")) {
    EXPECT_FALSE(succeeds(std::string("bash ") + HALVORA_SOURCE_DIR +
                          "/scripts/install-deps.sh --demo --list | grep -qx pulseaudio"));
  }
}

// Root names a person who runs no sound server (a headless machine): the
// demo says so and dictates the recordings on a private server instead,
// PulseAudio where it is installed, else PipeWire, as on a desktop whose
// person has no microphone.
TEST_F(DemoTest, APersonWithoutASoundServerGetsTheRecordings) {
  const Person& bob = person("halvora-demo-root");
  ASSERT_TRUE(bob.user());
  for (const char* server : {"pulseaudio", "pipewire"}) {
    SCOPED_TRACE(server);
    std::unique_ptr<ChildProcess> demo = startDemo(
        {}, {std::string("HALVORA_DEMO_PRIVATE_SERVER=") + server}, {"--user", bob.name()});
    ASSERT_TRUE(demo);
    std::string output;
    // The first recording's words, then Enter: the others need not play out.
    ASSERT_TRUE(readUntil(*demo, test::kGoForwardText, output)) << output << demo->unreadOutput();
    stop(*demo, output);
    EXPECT_NE(output.find("No microphone here (" + bob.name() +
                          " has no sound server running): a private sound server plays "
                          "recordings into a virtual one."),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("Final text: " + test::kGoForwardText), std::string::npos) << output;
  }
}

}  // namespace
}  // namespace halvora
