#pragma once

// A fresh, empty folder under the test's temporary directory, removed with
// everything in it when the object goes. Tests that run the recogniser give it
// one as its state folder (XDG_STATE_HOME), so that no test reads what another
// test, or the user, left there.

#include <string>

namespace halvora::test {

class TemporaryFolder {
 public:
  // A failure is added to the test when the folder cannot be made; path() is
  // then empty.
  explicit TemporaryFolder(const std::string& prefix = "halvora-folder");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace halvora::test
