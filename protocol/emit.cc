#include "protocol/emit.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace halvora {

namespace {

// A double in the fewest digits that read back as the same value; nlohmann's
// own writer sometimes prints 17 digits (0.012070000000000001 for 0.01207).
// Whole values keep a ".0" so they still read as floating point.
void writeFloat(double value, std::string& out) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
  std::string_view digits(text, static_cast<size_t>(result.ptr - text));
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// Compact JSON, keys in the object's own order; strings, integers and the
// rest are written by the library, which also rejects invalid UTF-8.
void write(const Json& value, std::string& out) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(key).dump();
        out += ':';
        write(member, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        write(element, out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float:
      writeFloat(value.get<double>(), out);
      return;
    default:
      out += value.dump();
      return;
  }
}

}  // namespace

std::optional<std::string> serializeLine(const Json& event) {
  try {
    std::string line;
    write(event, line);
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
