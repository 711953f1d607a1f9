/*
 * Runs prepareProcess() in child processes and checks what it does to standard error, to writes on
 * a broken pipe and to closed standard descriptors. Each child reports its result through its exit
 * status.
 */
#include "app/process_setup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace halvora {
namespace {

// Each case runs in a child process: prepareProcess() changes the process.
class ProcessSetup : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of only forking.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Compares device numbers, not paths. A closed descriptor fails fstat() and gives false.
bool isDevNull(int fd) {
  struct stat opened {};
  struct stat devNull {};
  return ::fstat(fd, &opened) == 0 && ::stat("/dev/null", &devNull) == 0 &&
         S_ISCHR(opened.st_mode) && opened.st_rdev == devNull.st_rdev;
}

TEST_F(ProcessSetup, NothingReachesStandardError) {
  EXPECT_EXIT(
      {
        prepareProcess();
        std::fputs("library noise", stderr);
        std::fflush(stderr);
        [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, "raw noise", 9);
        std::_Exit(isDevNull(STDERR_FILENO) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Writing to a pipe without a reader raises SIGPIPE, which kills by default, so status 0 shows the
// process survived.
TEST_F(ProcessSetup, AClosedReaderDoesNotKillTheProcess) {
  EXPECT_EXIT(
      {
        prepareProcess();
        int ends[2];
        if (::pipe(ends) != 0) std::_Exit(2);
        ::close(ends[0]);
        [[maybe_unused]] ssize_t written = ::write(ends[1], "x", 1);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// open() returns the lowest free descriptor, so a result above 2 means 0 to 2 are taken.
TEST_F(ProcessSetup, DescriptorsLeftClosedAreNotHandedOut) {
  EXPECT_EXIT(
      {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        prepareProcess();
        const int next = ::open("/dev/null", O_RDONLY);
        std::_Exit(isDevNull(STDIN_FILENO) && isDevNull(STDOUT_FILENO) && next > 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace halvora
