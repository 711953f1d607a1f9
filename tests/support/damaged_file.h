#pragma once

// One damaged copy of an installed file or folder (a model's), for running the real
// executable as though the installed file were damaged. The product has no
// setting for where its models are, so the child runs in a mount namespace of
// its own with the copy bind-mounted over the installed file (needs root);
// the machine's file is untouched.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace halvora::test {

class DamagedFile {
 public:
  // The program that runs the child with the copy in place: start it with
  // the options over() returns.
  static constexpr const char* kLauncher = "/usr/bin/unshare";

  // Why the copy cannot be mounted here, none when it can: the test process
  // is not root, or no private mount namespace can be made (unshare's own
  // words; a chroot or container whose root is not a mount point). A test
  // skips with it.
  static std::optional<std::string> whyNoMount();

  // Writes the damaged contents to a fresh folder, removed by the destructor.
  DamagedFile(const std::filesystem::path& installed, const std::string& contents);
  // A copy of an installed folder with one of its files (a path relative to
  // it) missing, to stand in place of the folder.
  static DamagedFile folderWithout(const std::filesystem::path& installedFolder,
                                   const std::filesystem::path& missing);
  // An empty folder to stand in place of an installed one (to hide it).
  static DamagedFile emptyFolderOver(const std::filesystem::path& installedFolder);
  ~DamagedFile();
  DamagedFile(DamagedFile&& other) noexcept;
  DamagedFile(const DamagedFile&) = delete;
  DamagedFile& operator=(const DamagedFile&) = delete;
  DamagedFile& operator=(DamagedFile&&) = delete;

  std::filesystem::path copy() const { return folder_ / installed_.filename(); }

  // The options that make kLauncher run the executable with these arguments
  // and the damaged copy in place of the installed file.
  ChildProcess::Options over(const std::string& executable,
                             const std::vector<std::string>& arguments) const;

  // The installed file as it stands.
  static std::string read(const std::filesystem::path& path);

 private:
  explicit DamagedFile(const std::filesystem::path& installed);

  std::filesystem::path installed_;
  std::filesystem::path folder_;
};

}  // namespace halvora::test
