#include "app/shutdown.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messages.h"

namespace halvora {
namespace {

TEST(LibraryExitLine, NetworkBeforeAnyWordsAndInterruptedAfter) {
  EXPECT_EQ(libraryExitLine(false), errorEvent(code::kNetwork, message::kRecognitionUnavailable));
  EXPECT_EQ(libraryExitLine(true), errorEvent(code::kUnknown, message::kRecognitionInterrupted));
}

struct Ended {
  int status = -1;  // the raw wait status
  std::string output;
};

// Runs body in a forked child whose lines go through a writer on a pipe, with
// the exit handler armed, and returns how the child ended and what it wrote.
// body plays the capture up to a library's exit().
Ended runChild(const std::function<void(LineWriter&)>& body) {
  int ends[2];
  EXPECT_EQ(::pipe(ends), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    static LineWriter* writer = new LineWriter(ends[1]);
    endCaptureOnLibraryExit(*writer);
    body(*writer);
    std::_Exit(42);  // body should not return
  }
  ::close(ends[1]);
  Ended ended;
  char buffer[4096];
  for (ssize_t count; (count = ::read(ends[0], buffer, sizeof(buffer))) > 0;) {
    ended.output.append(buffer, static_cast<size_t>(count));
  }
  ::close(ends[0]);
  ::waitpid(pid, &ended.status, 0);
  return ended;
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
    const Ended ended = runChild(c.body);
    ASSERT_TRUE(WIFEXITED(ended.status)) << ended.status;
    EXPECT_EQ(WEXITSTATUS(ended.status), 0);
    EXPECT_EQ(ended.output, c.expected);
  }
}

// The main thread's last line and a library's exit() on another thread race:
// whichever wins, the host reads exactly one last line.
TEST(LibraryExit, RacingTheCapturesOwnEndLeavesOneLastLine) {
  for (int round = 0; round < 50; ++round) {
    const Ended ended = runChild([](LineWriter& writer) {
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
