// PocketSphinx ends the process itself on a fatal error (it calls exit()):
// a model file it cannot read, an allocation that fails. The host must still
// read exactly one last line while no words have reached it, and the status
// must be 0: "network" / "系统语音识别当前不可用，请稍后重试" for the model,
// "unknown" / "系统语音输入失败，请重试" for the machine out of memory.
//
// The faults reach the real process without any setting of its own: it runs
// in a mount namespace of its own (unshare, as root) where a damaged copy of
// one model file is bind-mounted over the installed one, or under an
// address-space limit.
//
// HALVORA_SPEECH_EXECUTABLE, when set, names the executable to drive instead
// of the one built here: the package test runs these cases against the
// installed one, a plain build, which alone can run under the limit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/damaged_file.h"
#include "tests/support/host_session.h"
#include "tests/support/sound_server.h"

namespace halvora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::HostSession;
using test::kEventBound;
using test::kStart;
using test::kStarting;
using test::SoundServer;

const char* const kModelDefinition = "/usr/share/pocketsphinx/model/en-us/en-us/mdef";

std::string speechPath() { return test::executableUnderTest(HALVORA_SPEECH_PATH); }

class LibraryExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SoundServer::shared().ok()) << SoundServer::shared().error();
  }
};

// Drives one capture to its end and expects the library's exit to have
// written the one last line, `last`.
void expectAtTheEnd(HostSession& session, const Json& last) {
  ASSERT_TRUE(session.send(kStart));
  session.rest(kEventBound);  // status 0, nothing on standard error
  const std::vector<Json>& events = session.events();
  test::expectOneLastLine(events, session.transcript());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), kStarting) << session.transcript();
  EXPECT_EQ(events.back(), last) << session.transcript();
}

// A text model definition whose version line is right and whose tables are
// missing: cheap checks of the model at recogniser creation pass it, and the
// library's load of it calls exit(). (An empty file is refused before the
// load, so it never reaches the library.)
TEST_F(LibraryExitTest, DamagedModelFile) {
  if (std::optional<std::string> why = test::DamagedFile::whyNoMount()) GTEST_SKIP() << *why;
  const test::DamagedFile damaged(kModelDefinition, "0.3\nnot a model definition\n");
  std::unique_ptr<HostSession> session =
      HostSession::start(test::DamagedFile::kLauncher, damaged.over(speechPath(), {}));
  ASSERT_TRUE(session);
  expectAtTheEnd(*session, test::errorEvent("network", "系统语音识别当前不可用，请稍后重试"));
}

// An allocation of the model load fails under the limit. The sanitizers
// reserve far more address space than any such limit, so only a plain build
// can run this case: the package test runs it on the installed executable.
TEST_F(LibraryExitTest, AllocationFailsUnderAMemoryLimit) {
  const std::string executable = speechPath();
  if (test::builtWithSanitizer(executable)) {
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
  }
  ChildProcess::Options options;
  options.arguments = {"-c", "ulimit -v 540000 && exec \"$0\"", executable};
  std::unique_ptr<HostSession> session = HostSession::start("/bin/sh", options);
  ASSERT_TRUE(session);
  expectAtTheEnd(*session, test::errorEvent("unknown", "系统语音输入失败，请重试"));
}

}  // namespace
}  // namespace halvora
