/*
 * Turns locale names into short identifiers, and identifiers into lower-case language and region
 * keys. The two directions differ in strictness: localeIdentifierFrom() cuts at the first '.' or
 * '@' without checking what remains, while parseLocaleIdentifier() checks every character and
 * refuses malformed input. No state is kept, and the environment is read again on each call to
 * currentLocaleIdentifier().
 */
#include "platform/locale.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace halvora {
namespace {

constexpr size_t kMaxIdentifierLength = 32;

// The emptiness test matters: std::all_of() is true for an empty range, which would let "en." pass
// as having a codeset.
bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

}  // namespace

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string localeIdentifierFrom(const std::string& localeName) {
  // language[_territory][.codeset][@modifier]
  std::string name = localeName.substr(0, localeName.find_first_of(".@"));
  // The suffix is already cut, so "C.UTF-8" matches here as "C", and ".UTF-8" as an empty name.
  if (name.empty() || name == "C" || name == "POSIX") return "en_US_POSIX";
  return name;
}

std::string currentLocaleIdentifier() {
  // The first of these that is set and not empty decides, as for setlocale().
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return localeIdentifierFrom(value);
  }
  return "en_US_POSIX";
}

namespace {

bool isSuffixCharacter(char c) {
  return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '_';
}

// Strips a locale name's ".codeset" and "@modifier" from the end: each at
// most once, in either order, as the environment's names come ("en_GB@euro.UTF-8"
// too); false when one is empty or malformed.
bool stripCodesetAndModifier(std::string_view& identifier) {
  const size_t from = identifier.find_first_of(".@");
  if (from == std::string_view::npos) return true;
  std::string_view suffix = identifier.substr(from);
  identifier = identifier.substr(0, from);
  bool codeset = false;
  bool modifier = false;
  while (!suffix.empty()) {
    bool& seen = suffix[0] == '.' ? codeset : modifier;
    if (seen) return false;
    seen = true;
    const size_t next = suffix.find_first_of(".@", 1);
    // next counts from the separator, so the body is next - 1 long: in ".UTF-8@euro" next is 6 and
    // the body is "UTF-8".
    if (!allOf(suffix.substr(1, next == std::string_view::npos ? next : next - 1),
               isSuffixCharacter)) {
      return false;
    }
    suffix = next == std::string_view::npos ? std::string_view() : suffix.substr(next);
  }
  return true;
}

}  // namespace

std::optional<LocaleKey> parseLocaleIdentifier(std::string_view identifier) {
  // Checked before stripping, so a codeset and modifier count towards the limit.
  if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return std::nullopt;
  if (!stripCodesetAndModifier(identifier)) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end to push the last part, so parts is never empty and parts[0] below
  // exists. "en_" gives "en" and "", which is then refused.
  for (size_t i = 0; i <= identifier.size(); ++i) {
    if (i == identifier.size() || identifier[i] == '_' || identifier[i] == '-') {
      parts.push_back(identifier.substr(start, i - start));
      start = i + 1;
    } else if (!isAsciiLetter(identifier[i]) && !isAsciiDigit(identifier[i])) {
      return std::nullopt;
    }
  }
  for (std::string_view part : parts) {
    if (part.empty()) return std::nullopt;
  }
  if (parts[0].size() < 2 || parts[0].size() > 8 || !allOf(parts[0], isAsciiLetter)) {
    return std::nullopt;
  }
  LocaleKey key{asciiLower(parts[0]), ""};
  size_t next = 1;
  if (next < parts.size() && parts[next].size() == 4 && allOf(parts[next], isAsciiLetter)) ++next;
  if (next < parts.size()) {
    std::string_view region = parts[next];
    // A part of any other shape leaves the region empty rather than failing: "en_POSIX" gives "en"
    // and "".
    if ((region.size() == 2 && allOf(region, isAsciiLetter)) ||
        (region.size() == 3 && allOf(region, isAsciiDigit))) {
      key.region = asciiLower(region);
    }
  }
  return key;
}

}  // namespace halvora
