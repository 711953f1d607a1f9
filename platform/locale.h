#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvora {

// The user's current locale identifier from the process locale (LC_ALL, then
// LC_MESSAGES, then LANG), reduced to language_REGION: "de_DE.UTF-8" gives
// "de_DE". The POSIX or C locale, or none at all, gives "en_US_POSIX".
std::string currentLocaleIdentifier();

// The same reduction of one locale name.
std::string localeIdentifierFrom(const std::string& localeName);

// The language and region of a locale identifier, lower case; region is
// empty when the identifier names none.
struct LocaleKey {
  std::string language;
  std::string region;
};

// Parses "en", "en_US", "en-US", "en_US_POSIX", "zh_Hans_CN", "en_IN.UTF-8",
// "en_US@posix" and the like: a script is skipped, variants after the region,
// a codeset and a modifier are ignored. Anything else with characters other
// than letters, digits, '_' and '-', empty parts, or more than 32 characters
// is refused: identifiers come from the host and parts of them become file
// names.
std::optional<LocaleKey> parseLocaleIdentifier(std::string_view identifier);

// ASCII letters and digits, whatever the process locale says.
bool isAsciiLetter(char c);
bool isAsciiDigit(char c);
// ASCII letters lowered, other bytes as they are.
std::string asciiLower(std::string_view s);

}  // namespace halvora
