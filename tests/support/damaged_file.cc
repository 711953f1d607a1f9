#include "tests/support/damaged_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace halvora::test {

namespace fs = std::filesystem;

bool DamagedFile::canMount() { return ::geteuid() == 0; }

DamagedFile::DamagedFile(const fs::path& installed, const std::string& contents)
    : installed_(installed) {
  char pattern[] = "/tmp/halvora-damaged-XXXXXX";
  if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
  folder_ = pattern;
  std::ofstream(copy(), std::ios::binary) << contents;
}

DamagedFile::~DamagedFile() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

ChildProcess::Options DamagedFile::over(const std::string& executable,
                                        const std::vector<std::string>& arguments) const {
  ChildProcess::Options options;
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
