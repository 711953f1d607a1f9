// The recogniser's engines read XDG_STATE_HOME: in this binary it points at a
// folder of its own, so no test reads what the user or another run left.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "tests/support/temporary_folder.h"

namespace halvora {
namespace {

class PrivateState final : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<test::TemporaryFolder>("halvora-linux-state");
    ::setenv("XDG_STATE_HOME", folder_->path().c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<test::TemporaryFolder> folder_;
};

[[maybe_unused]] const ::testing::Environment* const kPrivateState =
    ::testing::AddGlobalTestEnvironment(new PrivateState);

}  // namespace
}  // namespace halvora
