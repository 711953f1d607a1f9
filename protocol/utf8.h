#pragma once

// The protocol's UTF-8 repair: the host's lines, the process's arguments and
// the locale's name all become valid UTF-8 the same way before JSON sees them.

#include <string>
#include <string_view>

namespace halvora {

// Each maximal invalid subsequence becomes one U+FFFD; valid UTF-8 is kept.
std::string repairUtf8(std::string_view bytes);

}  // namespace halvora
