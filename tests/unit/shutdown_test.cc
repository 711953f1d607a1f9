#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"
#include "tests/support/spawn.h"

namespace halvora {
namespace {

TEST(LibraryExitLine, NetworkBeforeAnyWordsAndInterruptedAfter) {
  EXPECT_EQ(libraryExitLine(false), errorEvent(code::kNetwork, message::kRecognitionUnavailable));
  EXPECT_EQ(libraryExitLine(true), errorEvent(code::kUnknown, message::kRecognitionInterrupted));
  // A machine out of memory is not a recogniser that is unavailable.
  EXPECT_EQ(libraryExitLine(false, true), errorEvent(code::kUnknown, message::kDefault));
  EXPECT_EQ(libraryExitLine(true, true),
            errorEvent(code::kUnknown, message::kRecognitionInterrupted));
}

// Runs body in a forked child whose lines go through a writer on a pipe, with
// the exit handler armed, and returns how the child ended and what it wrote.
// body plays the capture up to a library's exit().
test::ForkedRun runChild(const std::function<void(LineWriter&)>& body) {
  return test::runForked([&body](int outputFd) {
    static LineWriter* writer = new LineWriter(outputFd);
    endCaptureOnLibraryExit(*writer);
    body(*writer);
  });
}

std::string lineOf(const Json& event) { return *serializeLine(event); }

struct ExitCase {
  const char* name;
  std::function<void(LineWriter&)> body;
  std::string expected;
};

TEST(LibraryExit, EndsTheCaptureWithOneLastLineAndStatusZero) {
  const std::string opening = lineOf(utteranceEvent("id", 1, "partial", ""));
  const std::string words = lineOf(utteranceEvent("id", 2, "partial", "go forward"));
  const std::vector<ExitCase> cases = {
      {"BeforeAnyWords",
       [](LineWriter& writer) {
         writer.write(utteranceEvent("id", 1, "partial", ""));
         std::exit(1);
       },
       opening + lineOf(libraryExitLine(false))},
      {"AfterWords",
       [](LineWriter& writer) {
         writer.write(utteranceEvent("id", 1, "partial", ""));
         writer.write(utteranceEvent("id", 2, "partial", "go forward"));
         std::exit(255);
       },
       opening + words + lineOf(libraryExitLine(true))},
      {"AfterAFailedAllocation",
       [](LineWriter& writer) {
         writer.write(utteranceEvent("id", 1, "partial", ""));
         errno = ENOMEM;  // as the library's calloc() leaves it before its exit()
         std::exit(1);
       },
       opening + lineOf(libraryExitLine(false, true))},
      {"AfterTheCapturesOwnLastLine",
       [](LineWriter& writer) {
         writer.write(endEvent());
         std::exit(1);
       },
       lineOf(endEvent())},
      {"FromAnotherThread", [](LineWriter&) { std::thread([] { std::exit(1); }).join(); },
       lineOf(libraryExitLine(false))},
  };
  for (const ExitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ForkedRun ended = runChild(c.body);
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    EXPECT_EQ(ended.output, c.expected);
  }
}

// The main thread's last line and a library's exit() on another thread race:
// whichever wins, the host reads exactly one last line.
TEST(LibraryExit, RacingTheCapturesOwnEndLeavesOneLastLine) {
  for (int round = 0; round < 50; ++round) {
    const test::ForkedRun ended = runChild([](LineWriter& writer) {
      std::thread library([] { std::exit(1); });
      writer.write(endEvent());
      std::_Exit(0);  // the capture's own end
    });
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    EXPECT_TRUE(ended.output == lineOf(endEvent()) ||
                ended.output == lineOf(libraryExitLine(false)))
        << ended.output;
  }
}

}  // namespace
}  // namespace halvora
