#include "app/command_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "protocol/messages.h"
#include "protocol/utf8.h"

namespace halvora {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether the text is one number in JSON's grammar.
bool isJsonNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t first = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i > first;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == text.size();
}

}  // namespace

std::string withoutHugeNumbers(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    size_t end = i + 1;
    if (c == '"') {
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, json.size());
    } else if (c == '-' || isDigit(c)) {
      while (end < json.size() &&
             (isDigit(json[end]) ||
              std::string_view("+-.eE").find(json[end]) != std::string_view::npos)) {
        ++end;
      }
      const std::string_view token = json.substr(i, end - i);
      double value = 0;
      // Out of range either way: beyond a double, or so small that it is 0.
      if (isJsonNumber(token) &&
          std::from_chars(token.data(), token.data() + token.size(), value).ec ==
              std::errc::result_out_of_range) {
        out += "null";
        i = end;
        continue;
      }
    }
    out.append(json.substr(i, end - i));
    i = end;
  }
  return out;
}

namespace {

// A JSON object, or nothing for a line that is not a command.
std::optional<Json> parseCommand(const std::string& line) {
  const std::string repaired = repairUtf8(line);
  if (repaired.size() > kMaxCommandLineBytes) return std::nullopt;
  // The JSON reader takes a NUL byte for the end of its input and would accept
  // what came before it. A raw NUL is never valid JSON (inside a string it
  // must be escaped), so the whole line is invalid.
  if (repaired.find('\0') != std::string::npos) return std::nullopt;
  // Without exceptions, a parse failure gives a discarded value.
  Json value = Json::parse(withoutHugeNumbers(repaired), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

// Collects one line at a time. Once a line holds more bytes than any accepted
// line could (repair never shrinks a line), its bytes are no longer kept: the
// line is read to its end but is already known to be invalid.
class LineBuffer {
 public:
  void append(std::string_view bytes) {
    pending_ = true;
    if (tooLong_) return;
    // One byte of room for the CR of a CR LF terminator.
    if (line_.size() + bytes.size() > kMaxCommandLineBytes + 1) {
      tooLong_ = true;
      line_.clear();
      return;
    }
    line_.append(bytes);
  }

  bool pending() const { return pending_; }

  // The finished line, or nothing when it is too long to be a command.
  // Resets for the next line.
  std::optional<std::string> take(bool terminatedByLineFeed) {
    std::optional<std::string> line;
    if (!tooLong_) {
      if (terminatedByLineFeed && !line_.empty() && line_.back() == '\r') line_.pop_back();
      line = std::move(line_);
    }
    line_.clear();
    pending_ = false;
    tooLong_ = false;
    return line;
  }

 private:
  std::string line_;
  bool pending_ = false;  // a byte arrived since the last line feed
  bool tooLong_ = false;
};

// Posts the line's work; false after an invalid line, which ends the reading.
bool deliver(const std::optional<std::string>& line, const CommandSink& sink) {
  std::optional<Json> command;
  if (line) command = parseCommand(*line);
  if (!command) {
    sink.terminal(code::kUnknown, message::kInvalidRequest);
    return false;
  }
  sink.handle(std::move(*command));
  return true;
}

// Bytes read into buffer; 0 at the end of input. Any error but an interrupted
// call counts as the end of input.
size_t readSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) return static_cast<size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The host handed over a non-blocking descriptor: wait for data instead
      // of taking "nothing yet" for the end.
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return 0;
  }
}

}  // namespace

void readCommands(int fd, const CommandSink& sink) {
  std::vector<char> buffer(64 * 1024);
  LineBuffer line;
  for (;;) {
    const size_t count = readSome(fd, buffer.data(), buffer.size());
    if (count == 0) break;
    std::string_view chunk(buffer.data(), count);
    for (size_t lineFeed = chunk.find('\n'); lineFeed != std::string_view::npos;
         lineFeed = chunk.find('\n')) {
      line.append(chunk.substr(0, lineFeed));
      if (!deliver(line.take(/*terminatedByLineFeed=*/true), sink)) {
        sink.terminal(std::nullopt, std::nullopt);
        return;
      }
      chunk.remove_prefix(lineFeed + 1);
    }
    if (!chunk.empty()) line.append(chunk);
  }
  // An invalid last line posts its error before the end.
  if (line.pending()) deliver(line.take(/*terminatedByLineFeed=*/false), sink);
  sink.terminal(std::nullopt, std::nullopt);
}

}  // namespace halvora
