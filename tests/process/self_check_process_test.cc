// The self-check mode of the real executable.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace halvora {
namespace {

using test::ChildProcess;

// Applied twice for each list, to reading the output and then to the exit.
constexpr std::chrono::seconds kSelfCheckBound(30);

TEST(SelfCheckMode, WritesItsOneLineAndExits) {
  // The flag stands alone, first, last and between other arguments, with --probe and without it:
  // its position and its neighbours must not change the output.
  const std::vector<std::vector<std::string>> argumentLists = {
      {"--verify-lifecycle"},
      {"--probe", "--verify-lifecycle"},
      {"--verify-lifecycle", "--probe"},
      {"--probe", "de_DE", "--verify-lifecycle", "en_US"},
      {"unrelated", "--verify-lifecycle"},
  };
  for (const std::vector<std::string>& arguments : argumentLists) {
    std::string trace;
    for (const std::string& argument : arguments) trace += argument + " ";
    SCOPED_TRACE(trace);
    std::unique_ptr<ChildProcess> child = ChildProcess::start(HALVORA_SPEECH_PATH, arguments);
    // A null child ends the whole test, since the lines below dereference it.
    ASSERT_TRUE(child);
    // Standard input stays open: the self-check does not read it.
    EXPECT_EQ(child->readToEnd(kSelfCheckBound), "{\"verifiedTaskLifecycle\":true}\n");
    test::expectCleanExit(*child, kSelfCheckBound);
  }
}

}  // namespace
}  // namespace halvora
