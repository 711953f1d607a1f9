#include "protocol/utf8.h"

namespace halvora {

std::string repairUtf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string repaired;
  repaired.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      repaired.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Continuation bytes needed, and the range the first of them must fall in
    // (narrower after E0, ED, F0 and F4: no overlongs, surrogates or values
    // above U+10FFFF).
    size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;
    } else {
      repaired.append(kReplacement);
      ++i;
      continue;
    }
    size_t end = i + 1;
    size_t seen = 0;
    while (seen < needed && end < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[end]);
      if (next < lower || next > upper) break;
      lower = 0x80;
      upper = 0xBF;
      ++end;
      ++seen;
    }
    if (seen == needed) {
      repaired.append(bytes.substr(i, end - i));
    } else {
      // The truncated prefix is one error; the byte that broke it starts over.
      repaired.append(kReplacement);
    }
    i = end;
  }
  return repaired;
}

}  // namespace halvora
