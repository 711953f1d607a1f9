// The parts of child_process.h that report to GoogleTest.

#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace halvora::test {

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& path, Options options) {
  std::string error;
  std::unique_ptr<ChildProcess> child = launch(path, std::move(options), error);
  // ADD_FAILURE does not end the test, so the caller still has to check for null.
  if (!child) ADD_FAILURE() << error;
  return child;
}

void expectCleanExit(ChildProcess& child, std::chrono::milliseconds bound,
                     const std::string& context) {
  std::optional<ExitStatus> status = child.wait(bound);
  EXPECT_TRUE(status.has_value()) << "the process did not exit" << context;
  // A timeout leaves no status to describe.
  if (status) {
    EXPECT_TRUE(status->success()) << describe(*status) << context;
  }
  // wait() has read standard error to its end unless the bound passed first, so late messages
  // count too.
  EXPECT_EQ(child.standardError(), "");
  EXPECT_EQ(child.sanitizerReports(), "");
}

}  // namespace halvora::test
