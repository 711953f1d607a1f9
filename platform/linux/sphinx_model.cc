#include "platform/linux/sphinx_model.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/locale.h"

namespace halvora {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool canOpen(const std::string& path, int flags) {
  int fd = openModelFile(path, flags);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The recogniser opens whatever of the acoustic model's files it finds
// (feat.params, noisedict, ...), blocking: a FIFO, socket or device node
// there would hold its load for ever.
bool nothingThatBlocks(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code broken;  // a dangling link blocks nothing
    const std::filesystem::file_type type = it->status(broken).type();
    if (type == std::filesystem::file_type::fifo || type == std::filesystem::file_type::socket ||
        type == std::filesystem::file_type::character ||
        type == std::filesystem::file_type::block) {
      return false;
    }
  }
  return !ec;
}

SphinxModel modelIn(const std::string& root, const std::string& name) {
  std::string folder = root + "/" + name;
  return SphinxModel{folder, folder + "/" + name, folder + "/" + name + ".lm.bin",
                     folder + "/cmudict-" + name + ".dict"};
}

bool complete(const SphinxModel& model) {
  return isDirectory(model.acousticModel) && isRegularFile(model.acousticModel + "/mdef") &&
         isRegularFile(model.languageModel) && isRegularFile(model.dictionary);
}

// Folder names become parts of paths: only letters, digits and '-'.
bool plainFolderName(const std::string& name) {
  // all_of is true for an empty string, hence the separate test. Excluding '.' and '/' keeps a
  // name within its root.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '-';
  });
}

}  // namespace

std::vector<std::string> sphinxModelRootsFor(const std::string& executable) {
  std::vector<std::string> roots;
  const std::filesystem::path path(executable);
  if (path.is_absolute()) {
    // The path from the executable's folder to the model root, as installed.
    std::string beside =
        (path.parent_path() / HALVORA_MODEL_ROOT_FROM_EXECUTABLE).lexically_normal().string();
    while (beside.size() > 1 && beside.back() == '/') beside.pop_back();
    // Compared as text, which is why the path is normalised and stripped of trailing slashes
    // first.
    if (beside != kSphinxModelRoot) roots.push_back(beside);
  }
  roots.emplace_back(kSphinxModelRoot);
  return roots;
}

std::vector<std::string> sphinxModelRoots() {
  // The kernel's own record of the executable, whatever argv[0] says; without
  // /proc (a minimal container), the path execve() was given, which the
  // process has not left the folder of since.
  std::error_code ec;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    const auto* given = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (given == nullptr || *given == '\0') return sphinxModelRootsFor(std::string());
    executable = std::filesystem::weakly_canonical(std::filesystem::absolute(given, ec), ec);
    if (ec) return sphinxModelRootsFor(std::string());
  }
  return sphinxModelRootsFor(executable.string());
}

std::optional<SphinxModel> findSphinxModel(const std::vector<std::string>& roots,
                                           std::string_view identifier) {
  std::optional<LocaleKey> key = parseLocaleIdentifier(identifier);
  if (!key) return std::nullopt;
  const std::string& language = key->language;
  // Compared with lower-cased folder names, so a match needs the key's parts in lower case.
  const std::string exact = key->region.empty() ? "" : language + "-" + key->region;
  // The folders that serve the identifier, best first: its region's, the
  // language's own, then the language's other regions in sorted order.
  auto rank = [&](const std::string& name) {
    if (!exact.empty() && name == exact) return 0;
    if (name == language) return 1;
    // For "en-gb", "en-us" ranks 2; "en-" is too short and "eng-us" lacks the hyphen after "en",
    // so both get -1.
    if (name.size() > language.size() + 1 && name.starts_with(language + "-")) return 2;
    return -1;
  };

  std::optional<SphinxModel> firstPresent;
  for (const std::string& root : roots) {
    std::vector<std::pair<int, std::string>> names;
    std::error_code ec;
    // With the error code, a missing or unreadable root ends the loop instead of throwing.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!plainFolderName(name)) continue;
      // Lower-cased for ranking only; paths keep the folder's own spelling.
      int r = rank(asciiLower(name));
      if (r >= 0 && isDirectory(root + "/" + name)) names.emplace_back(r, name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& [r, name] : names) {
      SphinxModel model = modelIn(root, name);
      // Rank counts only within a root: a complete "en-us" in the first root beats an exact match
      // in the second.
      if (complete(model)) return model;
      if (!firstPresent) firstPresent = model;
    }
  }
  return firstPresent;
}

std::optional<SphinxModel> findSphinxModel(const std::string& root, std::string_view identifier) {
  return findSphinxModel(std::vector<std::string>{root}, identifier);
}

int openModelFile(const std::string& path, int flags) {
  // O_NONBLOCK only matters for the open of what is not a regular file; reads
  // of a regular file ignore it.
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  const bool folder = (flags & O_DIRECTORY) != 0;
  if (::fstat(fd, &st) != 0 || !(folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sphinxModelReadable(const SphinxModel& model) {
  return canOpen(model.acousticModel, O_DIRECTORY) && canOpen(model.acousticModel + "/mdef", 0) &&
         canOpen(model.languageModel, 0) && canOpen(model.dictionary, 0) &&
         nothingThatBlocks(model.acousticModel);
}

}  // namespace halvora
