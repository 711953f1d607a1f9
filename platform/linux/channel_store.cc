/*
 * Keeps one small JSON file for each pair of microphone and model. Both save and load find it
 * through pathFor, which hashes the pair into a file name. save writes a temporary file, renames
 * it over the target and then trims the folder; load accepts a file only after checking its
 * version, both names and the values. Nothing is cached in memory, so each call works from what is
 * on disk, and failures come back as false or nullopt.
 */
#include "platform/linux/channel_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace halvora {
namespace {

using Json = nlohmann::json;

constexpr int kVersion = 1;
// A file is a few hundred bytes; anything much larger is not ours.
constexpr size_t kMaxFileBytes = 16 * 1024;
constexpr const char* kSuffix = ".json";
constexpr const char* kTemporaryPrefix = ".tmp-";
// A temporary file this old was left by a process that died mid-save.
constexpr time_t kStaleTemporarySeconds = 10 * 60;

// Passing an earlier result as `hash` continues it, so chained calls hash the texts as if they
// were joined.
uint64_t fnv1a(const std::string& text, uint64_t hash = 14695981039346656037ull) {
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// JSON text of a string whatever bytes it holds (a sound server's ids need
// not be UTF-8): load compares what save could write.
std::string jsonText(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Matches the names pathFor makes, 16 hex digits and the suffix. removeOldest relies on it to
// leave other files in the folder alone.
bool ourFileName(const char* name) {
  const size_t length = std::strlen(name);
  if (length != 16 + std::strlen(kSuffix)) return false;
  for (size_t i = 0; i < 16; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return std::strcmp(name + 16, kSuffix) == 0;
}

// Makes the folder and any missing parent, each private to the user.
bool makeFolders(const std::string& folder) {
  struct stat existing {};
  if (::stat(folder.c_str(), &existing) == 0) return S_ISDIR(existing.st_mode);
  // Starts at 1 to skip the leading slash: "/a/b" makes "/a", then "/a/b". An existing part is no
  // error, as another process may have just made it; the stat at the end catches a part that is
  // not a folder.
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text, so the loop goes on from what was done. A result of
    // zero counts as failure, or the loop might never end.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending, so the text never grows past the limit; a file of exactly 16384
    // bytes still passes.
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

// At least one file is kept, since a limit of zero would make save delete what it had just
// written.
ChannelStore::ChannelStore(std::string folder, size_t maxFiles)
    : folder_(std::move(folder)), maxFiles_(std::max<size_t>(maxFiles, 1)) {}

std::string ChannelStore::defaultFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // Relative values are invalid and ignored.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/halvora-speech";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/halvora-speech";
  return "";
}

std::string ChannelStore::pathFor(const std::string& microphone, const std::string& model) const {
  // The NUL keeps ("ab", "c") and ("a", "bc") apart.
  const uint64_t hash = fnv1a(model, fnv1a(std::string(1, '\0'), fnv1a(microphone)));
  char name[32];
  std::snprintf(name, sizeof name, "%016" PRIx64 "%s", hash, kSuffix);
  return folder_ + "/" + name;
}

std::optional<CepstralMeans> ChannelStore::load(const std::string& microphone,
                                                const std::string& model) const {
  if (!enabled() || microphone.empty()) return std::nullopt;
  std::optional<std::string> text = readSmallFile(pathFor(microphone, model));
  if (!text) return std::nullopt;
  // With exceptions turned off, damaged text gives a discarded value, which the next line turns
  // into "nothing remembered".
  Json json = Json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto version = json.find("version");
  auto storedMicrophone = json.find("microphone");
  auto storedModel = json.find("model");
  auto values = json.find("means");
  if (version == json.end() || !version->is_number_integer() || *version != kVersion) {
    return std::nullopt;
  }
  if (storedMicrophone == json.end() || !storedMicrophone->is_string() ||
      jsonText(storedMicrophone->get<std::string>()) != jsonText(microphone)) {
    return std::nullopt;
  }
  if (storedModel == json.end() || !storedModel->is_string() || *storedModel != model) {
    return std::nullopt;
  }
  CepstralMeans means{};
  if (values == json.end() || !values->is_array() || values->size() != means.size()) {
    return std::nullopt;
  }
  for (size_t i = 0; i < means.size(); ++i) {
    if (!(*values)[i].is_number()) return std::nullopt;
    means[i] = (*values)[i].get<float>();
  }
  if (!plausibleMeans(means)) return std::nullopt;
  return means;
}

bool ChannelStore::save(const std::string& microphone, const std::string& model,
                        const CepstralMeans& means) const {
  // The same plausibility test guards load, so means that could not be read back are not written.
  if (!enabled() || microphone.empty() || !plausibleMeans(means)) return false;
  if (!makeFolders(folder_)) return false;
  Json values = Json::array();
  for (float value : means) values.push_back(value);
  const std::string text =
      Json{{"version", kVersion}, {"microphone", microphone}, {"model", model}, {"means", values}}
          .dump(-1, ' ', false, Json::error_handler_t::replace) +
      "\n";
  // Made in the same folder as the target, because rename replaces a file atomically only within
  // one file system.
  std::string temporary = folder_ + "/" + kTemporaryPrefix + "XXXXXX";
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = writeAll(fd, text);
  // Closed whether or not the write succeeded, and the result is checked because some file systems
  // report a failed write only here.
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temporary.c_str(), pathFor(microphone, model).c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Runs after the rename, so the new file is counted and, normally being the newest, is kept.
  removeOldest();
  return true;
}

void ChannelStore::removeOldest() const {
  DIR* dir = ::opendir(folder_.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<timespec, std::string>> files;
  const time_t now = ::time(nullptr);
  while (dirent* entry = ::readdir(dir)) {
    const bool ours = ourFileName(entry->d_name);
    const bool temporary =
        std::strncmp(entry->d_name, kTemporaryPrefix, std::strlen(kTemporaryPrefix)) == 0;
    if (!ours && !temporary) continue;
    struct stat info {};
    // A symbolic link is judged as itself, not by its target, so the check for regular files below
    // skips it.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    if (temporary) {
      // A younger temporary file may belong to another process that is still saving.
      if (now - info.st_mtime > kStaleTemporarySeconds) ::unlinkat(::dirfd(dir), entry->d_name, 0);
      continue;
    }
    files.emplace_back(info.st_mtim, entry->d_name);
  }
  if (files.size() > maxFiles_) {
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
      if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
      return a.first.tv_nsec < b.first.tv_nsec;
    });
    // Oldest first, until maxFiles_ remain: with 34 files and a limit of 32, entries 0 and 1 go.
    for (size_t i = 0; i + maxFiles_ < files.size(); ++i) {
      ::unlinkat(::dirfd(dir), files[i].second.c_str(), 0);
    }
  }
  ::closedir(dir);
}

bool plausibleMeans(const CepstralMeans& means) {
  // c0 is the log energy: PocketSphinx skips frames below 0, and 16-bit
  // audio at full scale stays far below 100. The other coefficients of
  // speech stay within a few tens.
  if (!std::isfinite(means[0]) || means[0] < 0 || means[0] > 100) return false;
  for (size_t i = 1; i < means.size(); ++i) {
    // The finite check is needed beside the range, since a NaN compares false with 50 and would
    // pass.
    if (!std::isfinite(means[i]) || std::fabs(means[i]) > 50) return false;
  }
  return true;
}

std::string acousticModelIdentity(const std::string& folder) {
  std::vector<std::string> parts;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      struct stat info {};
      // Links are followed here, unlike in removeOldest, so a linked model file counts with its
      // target's size and time.
      if (::fstatat(::dirfd(dir), entry->d_name, &info, 0) != 0 || !S_ISREG(info.st_mode)) {
        continue;
      }
      char line[64];
      std::snprintf(line, sizeof line, ":%lld:%lld.%09ld", static_cast<long long>(info.st_size),
                    static_cast<long long>(info.st_mtim.tv_sec), info.st_mtim.tv_nsec);
      parts.push_back(std::string(entry->d_name) + line);
    }
    ::closedir(dir);
  }
  // readdir gives no fixed order; without sorting, an unchanged model could get a different
  // identity. A folder that cannot be opened has no parts, and its path alone is the identity.
  std::sort(parts.begin(), parts.end());
  std::string identity = folder;
  for (const std::string& part : parts) identity += " " + part;
  return identity;
}

}  // namespace halvora
