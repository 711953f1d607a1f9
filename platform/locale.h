#pragma once

#include <string>

namespace halvora {

// The user's current locale identifier from the process locale (LC_ALL, then
// LC_MESSAGES, then LANG), reduced to language_REGION: "de_DE.UTF-8" gives
// "de_DE". The POSIX or C locale, or none at all, gives "en_US_POSIX".
std::string currentLocaleIdentifier();

// The same reduction of one locale name.
std::string localeIdentifierFrom(const std::string& localeName);

}  // namespace halvora
