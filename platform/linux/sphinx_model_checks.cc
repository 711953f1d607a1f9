#include "platform/linux/sphinx_model_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace halvora {
namespace {

// The first bytes of a file, up to count; empty when it cannot be read.
std::string head(const std::string& path, size_t count) {
  const int fd = openModelFile(path);
  if (fd < 0) return {};
  std::string bytes(count, '\0');
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes.data() + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

std::optional<uintmax_t> fileSize(const std::string& path) {
  std::error_code ec;
  uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// SphinxTrain's binary parameter files: a text header from "s3\n" to
// "endhdr\n", a byte-order word, the array's dimensions, the count of values,
// the 32-bit values and, with "chksum0 yes", a checksum. A file cut short (an
// upgrade in progress) is a file whose size is not the one its header gives.
// Gaussian files (means, variances) list one vector length per feature stream
// between the dimensions and the count.
bool s3FileWhole(const std::string& path, bool gaussians) {
  constexpr size_t kHead = 1024;
  std::string bytes = head(path, kHead);
  if (!bytes.starts_with("s3\n")) return false;
  size_t end = bytes.find("endhdr\n");
  if (end == std::string::npos) return false;
  const bool checksum = bytes.substr(0, end).find("chksum0 yes") != std::string::npos;
  size_t at = end + 7;
  auto word = [&](uint32_t& value, bool swap) {
    if (at + 4 > bytes.size()) return false;
    std::memcpy(&value, bytes.data() + at, 4);
    if (swap) value = __builtin_bswap32(value);
    at += 4;
    return true;
  };
  uint32_t magic = 0;
  if (!word(magic, false)) return false;
  if (magic != 0x11223344u && magic != 0x44332211u) return false;
  const bool swap = magic != 0x11223344u;
  std::array<uint32_t, 3> dims{};
  for (uint32_t& dim : dims) {
    if (!word(dim, swap)) return false;
  }
  if (gaussians) {
    // dims[1] is the number of feature streams, each with its vector length.
    if (dims[1] == 0 || dims[1] > 16) return false;
    for (uint32_t i = 0; i < dims[1]; ++i) {
      uint32_t length = 0;
      if (!word(length, swap)) return false;
    }
  }
  uint32_t count = 0;
  if (!word(count, swap) || count == 0) return false;
  std::optional<uintmax_t> size = fileSize(path);
  return size && *size == at + uintmax_t{4} * count + (checksum ? 4 : 0);
}

bool acousticModelPlausible(const std::string& folder) {
  std::string mdef = head(folder + "/mdef", 16);
  // Binary ("BMDF") or text (version "0.3") model definition.
  if (!mdef.starts_with("BMDF") && !mdef.starts_with("0.3")) return false;
  if (!s3FileWhole(folder + "/means", true) || !s3FileWhole(folder + "/variances", true) ||
      !s3FileWhole(folder + "/transition_matrices", false)) {
    return false;
  }
  // Mixture weights come whole or compressed (sendump), whose header is text.
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder + "/mixture_weights", ec)) {
    return s3FileWhole(folder + "/mixture_weights", false);
  }
  std::optional<uintmax_t> sendump = fileSize(folder + "/sendump");
  return sendump && *sendump > 1024 &&
         head(folder + "/sendump", 64).find("BEGIN FILE FORMAT") != std::string::npos;
}

// The NUL bytes in [data, data + size), eight at a time: a byte-wise count of
// the en-us model's 870 kB of words took the probe a third of its
// instructions.
size_t countNuls(const char* data, size_t size) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  size_t count = 0;
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data + at, 8);
    // The high bit of each byte that is zero, exactly; moved down to one per
    // byte and summed into the top byte (std::popcount is a library call
    // without the instruction set's own).
    const uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
    count += static_cast<size_t>(((zeros >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; at < size; ++at) count += data[at] == '\0' ? 1 : 0;
  return count;
}

bool readAt(int fd, char* data, size_t length, uintmax_t offset) {
  while (length > 0) {
    const ssize_t got = ::pread(fd, data, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    length -= static_cast<size_t>(got);
    offset += static_cast<uintmax_t>(got);
  }
  return true;
}

// Where the n-th NUL from the end of the file is, within its last `limit`
// bytes. Read backwards a block at a time into one buffer: reading the
// en-us model's 870 kB of words whole into a fresh one (zeroed, then copied
// into) was a sixth of the probe's time.
std::optional<uintmax_t> nthNulFromEnd(int fd, uintmax_t size, uint32_t n, uintmax_t limit) {
  constexpr size_t kBlock = 64 << 10;
  std::vector<char> block(kBlock);
  const uintmax_t floor = size > limit ? size - limit : 0;
  size_t seen = 0;
  for (uintmax_t end = size; end > floor;) {
    const auto length = static_cast<size_t>(std::min<uintmax_t>(kBlock, end - floor));
    const uintmax_t begin = end - length;
    if (!readAt(fd, block.data(), length, begin)) return std::nullopt;
    const size_t count = countNuls(block.data(), length);
    if (seen + count >= n) {
      for (size_t at = length; at-- > 0;) {
        if (block[at] == '\0' && ++seen == n) return begin + at;
      }
    }
    seen += count;
    end = begin;
  }
  return std::nullopt;
}

// A binary trie model ends with its vocabulary: the byte length of the words,
// then that many bytes of NUL-terminated words, one per unigram (the count is
// in the header). PocketSphinx reads past its buffer on a file cut short
// there, so a cut is looked for before any load: the first word must start
// right after a length that reaches exactly to the end of the file.
bool trieLanguageModelWhole(const std::string& path, const std::string& header) {
  constexpr size_t kMagic = sizeof("Trie Language Model") - 1;
  // The magic, the order (one byte), then one 32-bit count per order.
  if (header.size() < kMagic + 1 + 4) return false;
  uint32_t unigrams = 0;
  std::memcpy(&unigrams, header.data() + kMagic + 1, 4);
  if (unigrams == 0) return false;
  const int fd = openModelFile(path);
  if (fd < 0) return false;
  struct stat st;
  bool whole = false;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<uintmax_t>(st.st_size);
    char last = 1;
    // About ten bytes a word: 16 MB of them is far beyond any model.
    constexpr uintmax_t kMaxWords = 16 << 20;
    std::optional<uintmax_t> at;
    if (readAt(fd, &last, 1, size - 1) && last == '\0') {
      // The terminator of the first word: the unigrams-th NUL from the end.
      at = nthNulFromEnd(fd, size, unigrams, kMaxWords);
    }
    if (at && *at > 0) {
      // The first word is shorter than 64 bytes; the length is just before it.
      const uintmax_t from = *at >= 67 ? *at - 67 : 0;
      std::string before(static_cast<size_t>(*at - from), '\0');
      if (readAt(fd, before.data(), before.size(), from)) {
        for (uintmax_t start = *at; !whole && start + 64 > *at && start >= from + 4; --start) {
          uint32_t length = 0;
          std::memcpy(&length, before.data() + (start - 4 - from), 4);
          if (length == size - start) whole = true;
        }
      }
    }
  }
  ::close(fd);
  return whole;
}

// A binary trie ("Trie Language Model"), the older binary DMP format, or an
// ARPA text model, whose first non-blank line is "\data\".
bool languageModelPlausible(const std::string& path) {
  std::string bytes = head(path, 64);
  if (bytes.starts_with("Trie Language Model")) return trieLanguageModelWhole(path, bytes);
  if (bytes.find("Darpa Trigram LM") != std::string::npos) return true;
  size_t text = bytes.find_first_not_of(" \t\r\n");
  return text != std::string::npos && bytes.compare(text, 6, "\\data\\") == 0;
}

// The words of a line, split at blanks.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while ((at = line.find_first_not_of(" \t\r", at)) != std::string_view::npos) {
    const size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    out.push_back(line.substr(at, end - at));
    at = end;
  }
  return out;
}

// The acoustic model's base phones, as its model definition lists them:
// binary ("BMDF", a version, a text header, ten counts beginning with the
// number of base phones, then their NUL-terminated names) or text (after the
// counts, one row per base phone, its left and right contexts "-").
std::set<std::string, std::less<>> basePhones(const std::string& mdef) {
  std::set<std::string, std::less<>> phones;
  const std::string bytes = head(mdef, 64 << 10);
  if (bytes.starts_with("BMDF")) {
    auto word = [&](size_t at) -> std::optional<uint32_t> {
      if (at + 4 > bytes.size()) return std::nullopt;
      uint32_t value = 0;
      std::memcpy(&value, bytes.data() + at, 4);
      return value;
    };
    std::optional<uint32_t> version = word(4);
    if (!version) return phones;
    // Written in the byte order of the machine that made it.
    const bool swap = *version > 0xffff;
    auto native = [swap](uint32_t value) { return swap ? __builtin_bswap32(value) : value; };
    std::optional<uint32_t> headerLength = word(8);
    if (!headerLength) return phones;
    const size_t counts = size_t{12} + native(*headerLength);
    std::optional<uint32_t> count = word(counts);
    if (!count || native(*count) > 1000) return phones;
    size_t at = counts + 40;
    for (uint32_t i = 0; i < native(*count) && at < bytes.size(); ++i) {
      const size_t end = bytes.find('\0', at);
      if (end == std::string::npos) return {};
      phones.emplace(bytes.substr(at, end - at));
      at = end + 1;
    }
    return phones;
  }
  std::string_view text(bytes);
  if (!text.starts_with("0.3")) return phones;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::vector<std::string_view> row = fields(text.substr(at, end - at));
    at = end + 1;
    if (row.size() < 4 || row[0].starts_with('#')) continue;
    if (row[1] != "-" || row[2] != "-") {
      if (!phones.empty()) break;  // the context-dependent rows follow the base ones
      continue;
    }
    phones.emplace(row[0]);
  }
  return phones;
}

// Whether some word of the dictionary ("word PHONE PHONE ...") is made only
// of the acoustic model's phones: the recogniser drops every word that is
// not, and a dictionary with none left hears nothing at all.
bool dictionaryHasAWord(const std::string& path, const std::set<std::string, std::less<>>& phones) {
  const int fd = openModelFile(path);
  if (fd < 0) return false;
  auto known = [&](std::string_view phone) { return phones.find(phone) != phones.end(); };
  bool found = false;
  std::string text;
  std::vector<char> block(64 << 10);
  for (bool more = true; more && !found;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    more = n > 0;
    if (more) {
      text.append(block.data(), static_cast<size_t>(n));
    } else {
      text += '\n';  // the last line may lack its line feed
    }
    size_t from = 0;
    for (size_t end; !found && (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      const std::vector<std::string_view> entry =
          fields(std::string_view(text).substr(from, end - from));
      found = entry.size() >= 2 && std::all_of(entry.begin() + 1, entry.end(), known);
    }
    text.erase(0, from);
  }
  ::close(fd);
  return found;
}

}  // namespace

bool sphinxModelPlausible(const SphinxModel& model) {
  return sphinxModelReadable(model) && acousticModelPlausible(model.acousticModel) &&
         languageModelPlausible(model.languageModel) &&
         dictionaryHasAWord(model.dictionary, basePhones(model.acousticModel + "/mdef"));
}

}  // namespace halvora
