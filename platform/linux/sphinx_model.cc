#include "platform/linux/sphinx_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace halvora {
namespace {

constexpr size_t kMaxIdentifierLength = 32;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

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
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return isAlpha(c) || isDigit(c) || c == '-'; });
}

}  // namespace

std::optional<LocaleKey> parseLocaleIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= identifier.size(); ++i) {
    if (i == identifier.size() || identifier[i] == '_' || identifier[i] == '-') {
      parts.push_back(identifier.substr(start, i - start));
      start = i + 1;
    } else if (!isAlpha(identifier[i]) && !isDigit(identifier[i])) {
      return std::nullopt;
    }
  }
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
  }
  if (parts[0].size() < 2 || parts[0].size() > 8 || !allOf(parts[0], isAlpha)) {
    return std::nullopt;
  }
  LocaleKey key{lower(parts[0]), ""};
  size_t next = 1;
  if (next < parts.size() && parts[next].size() == 4 && allOf(parts[next], isAlpha)) ++next;
  if (next < parts.size()) {
    std::string_view region = parts[next];
    if ((region.size() == 2 && allOf(region, isAlpha)) ||
        (region.size() == 3 && allOf(region, isDigit))) {
      key.region = lower(region);
    }
  }
  return key;
}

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
      if (!matches(lower(name))) continue;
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
