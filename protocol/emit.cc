#include "protocol/emit.h"

#include <poll.h>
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

bool writeWhole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<size_t>(written));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // A non-blocking descriptor whose reader is behind: wait for room. POLLERR
    // or POLLHUP wake us too, and the next write() then reports the failure.
    pollfd writable{fd, POLLOUT, 0};
    if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

namespace {

bool memberIs(const Json& event, const char* key, const char* value) {
  if (!event.is_object()) return false;
  Json::const_iterator member = event.find(key);
  return member != event.end() && *member == value;
}

bool carriesWords(const Json& event) {
  if (!memberIs(event, "type", "utterance")) return false;
  Json::const_iterator text = event.find("text");
  return text != event.end() && text->is_string() && !text->get_ref<const std::string&>().empty();
}

}  // namespace

bool isLastLine(const Json& event) {
  return memberIs(event, "type", "end") || memberIs(event, "type", "error");
}

void LineWriter::write(const Json& event) {
  const std::optional<std::string> line = serializeLine(event);
  const bool last = isLastLine(event);
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load()) return;
  // A last line the JSON writer rejects still ends the output: nothing is
  // written in its place.
  if (last) ended_.store(true);
  if (!line || !put(*line)) return;
  if (carriesWords(event)) wordsDelivered_.store(true);
}

void LineWriter::writeLastLine(std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (ended_.load()) return;
  ended_.store(true);
  put(line);
}

bool LineWriter::put(std::string_view line) {
  if (closed_) return false;
  if (!writeWhole(fd_, line)) {
    closed_ = true;
    return false;
  }
  return true;
}

LineWriter& standardOutput() {
  static LineWriter* const writer = new LineWriter(STDOUT_FILENO);
  return *writer;
}

void emit(const Json& event) { standardOutput().write(event); }

Json floatValue(float value) {
  if (!std::isfinite(value)) return Json(static_cast<double>(value));
  char text[32];
  std::to_chars_result result = std::to_chars(text, text + sizeof(text), value);
  // The double nearest the float's shortest decimal prints as that decimal.
  return Json(std::strtod(std::string(text, result.ptr).c_str(), nullptr));
}

}  // namespace halvora
