#include "platform/linux/sphinx_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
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
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return isAsciiLetter(c) || isAsciiDigit(c) || c == '-';
  });
}

}  // namespace

std::optional<SphinxModel> findSphinxModel(const std::string& root, std::string_view identifier) {
  std::optional<LocaleKey> key = parseLocaleIdentifier(identifier);
  if (!key) return std::nullopt;

  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (plainFolderName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());

  auto pick = [&](auto matches) -> std::optional<SphinxModel> {
    for (const std::string& name : names) {
      if (!matches(asciiLower(name))) continue;
      SphinxModel model = modelIn(root, name);
      if (complete(model)) return model;
    }
    return std::nullopt;
  };
  const std::string& language = key->language;
  if (!key->region.empty()) {
    std::string wanted = language + "-" + key->region;
    if (auto model = pick([&](const std::string& n) { return n == wanted; })) return model;
    return pick([&](const std::string& n) { return n == language; });
  }
  return pick([&](const std::string& n) {
    return n == language || (n.size() > language.size() + 1 && n.starts_with(language + "-"));
  });
}

bool sphinxModelReadable(const SphinxModel& model) {
  return canOpen(model.acousticModel, O_DIRECTORY) && canOpen(model.acousticModel + "/mdef", 0) &&
         canOpen(model.languageModel, 0) && canOpen(model.dictionary, 0);
}

}  // namespace halvora
