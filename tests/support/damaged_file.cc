#include "tests/support/damaged_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace halvora::test {

namespace fs = std::filesystem;

std::optional<std::string> DamagedFile::whyNoMount() {
  static const std::optional<std::string> why = []() -> std::optional<std::string> {
    // The initializer runs once per process, so later calls return the first answer without
    // starting another probe.
    if (::geteuid() != 0) return "a damaged model in place of the installed one needs root";
    // The launcher's own first step, alone.
    FILE* probe =
        ::popen((std::string(kLauncher) + " --mount --propagation private true 2>&1").c_str(), "r");
    if (probe == nullptr) return "cannot run " + std::string(kLauncher);
    std::string said;
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), probe) != nullptr) said += buffer;
    // A zero status means unshare made the namespace and "true" ran in it; otherwise the collected
    // output, with standard error merged in, becomes part of the reason.
    if (::pclose(probe) == 0) return std::nullopt;
    while (!said.empty() && said.back() == '\n') said.pop_back();
    return "no private mount namespace here for a damaged model in place of the installed one (" +
           said +
           "): the root of this chroot or container is not a mount point. Make it one before "
           "entering it (mount --bind ROOT ROOT, as scripts/release-root.sh does)";
  }();
  return why;
}

DamagedFile::DamagedFile(const fs::path& installed) : installed_(installed) {
  char pattern[] = "/tmp/halvora-damaged-XXXXXX";
  if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
  folder_ = pattern;
}

DamagedFile::DamagedFile(const fs::path& installed, const std::string& contents)
    : DamagedFile(installed) {
  std::ofstream(copy(), std::ios::binary) << contents;
}

DamagedFile DamagedFile::folderWithout(const fs::path& installedFolder, const fs::path& missing) {
  DamagedFile damaged(installedFolder);
  std::error_code ec;
  fs::copy(installedFolder, damaged.copy(), fs::copy_options::recursive, ec);
  if (ec) ADD_FAILURE() << "copying " << installedFolder << ": " << ec.message();
  // remove_all returns how many entries it removed, so a name that the copy does not hold gives 0
  // and fails the test, instead of leaving an undamaged copy to pass for a damaged one.
  if (!fs::remove_all(damaged.copy() / missing, ec) || ec) {
    ADD_FAILURE() << "removing " << missing << " from the copy";
  }
  return damaged;
}

DamagedFile DamagedFile::emptyFolderOver(const fs::path& installedFolder) {
  DamagedFile hidden(installedFolder);
  std::error_code ec;
  if (!fs::create_directory(hidden.copy(), ec)) ADD_FAILURE() << "mkdir " << hidden.copy();
  return hidden;
}

DamagedFile::DamagedFile(DamagedFile&& other) noexcept
    : installed_(std::move(other.installed_)), folder_(std::move(other.folder_)) {
  // A moved-from path may still hold its old value; clearing it keeps the other object's
  // destructor from deleting the folder this one now owns.
  other.folder_.clear();
}

DamagedFile::~DamagedFile() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

ChildProcess::Options DamagedFile::over(const std::string& executable,
                                        const std::vector<std::string>& arguments) const {
  ChildProcess::Options options;
  // After -c, the second "sh" is $0, the copy $1 and the installed path $2; "shift 2" leaves the
  // executable and its arguments in "$@". They travel as positional parameters, so the shell never
  // parses spaces or quotes in them. The exec makes the executable replace the shell, so its exit
  // status is the one the parent sees.
  options.arguments = {"--mount",
                       "--propagation",
                       "private",
                       "sh",
                       "-c",
                       "mount --bind \"$1\" \"$2\" && shift 2 && exec \"$@\"",
                       "sh",
                       copy().string(),
                       installed_.string(),
                       executable};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  return options;
}

std::string DamagedFile::read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace halvora::test
