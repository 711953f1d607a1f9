#include "platform/locale.h"

#include <cstdlib>

namespace halvora {

std::string localeIdentifierFrom(const std::string& localeName) {
  // language[_territory][.codeset][@modifier]
  std::string name = localeName.substr(0, localeName.find_first_of(".@"));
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

}  // namespace halvora
