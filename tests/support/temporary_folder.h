#pragma once

// A fresh, empty folder under the temporary directory, removed with
// everything in it when the object goes. Tests that run the recogniser give it
// one as its state folder (XDG_STATE_HOME), so that no test reads what another
// test, or the user, left there.

#include <string>

namespace halvora::test {

class TemporaryFolder {
 public:
  // When the folder cannot be made, path() is empty and error() says why.
  explicit TemporaryFolder(const std::string& prefix = "halvora-folder");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace halvora::test
