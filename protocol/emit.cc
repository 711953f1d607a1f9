#include "protocol/emit.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace halvora {

std::optional<std::string> serializeLine(const Json& event) {
  try {
    std::string line = event.dump();
    line.push_back('\n');
    return line;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void emit(const Json& event) {
  std::optional<std::string> line = serializeLine(event);
  if (!line) return;
  // One write() call per line. Interrupted writes are retried so a signal
  // cannot cut a line short; any other failure (the host closed its end) is
  // not examined.
  ssize_t written;
  do {
    written = ::write(STDOUT_FILENO, line->data(), line->size());
  } while (written < 0 && errno == EINTR);
}

Json floatValue(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char text[32];
  std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
  // The double nearest the float's shortest decimal prints as that decimal.
  return Json(std::strtod(std::string(text, result.ptr).c_str(), nullptr));
}

}  // namespace halvora
