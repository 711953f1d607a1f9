/*
 * Turns a child's output lines into parsed events and checks the form of each as it is read.
 * next(), until() and untilOrLast() take one line at a time, while rest() drains what is left and
 * checks the exit, so it comes last. Every line passes through keep(), which stores text and event
 * together, so the transcript in a failure message also shows lines that did not parse.
 */
#include "tests/support/host_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

namespace halvora::test {

namespace {

// No whitespace outside strings. (Comparing with a fresh dump would not do:
// a number may be written with fewer digits than the library writes.)
bool isCompact(const std::string& line) {
  bool inString = false;
  bool escaped = false;
  for (char c : line) {
    // Inside a string only its closing quote matters. In "a\" b" the backslash sets escaped, the
    // quote after it is skipped, and the space still counts as string content.
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

}  // namespace

Json parseEventLine(const std::string& line) {
  EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  // Without exceptions a malformed line gives a discarded value, which is not an object: the next
  // check records the failure and the test goes on.
  Json event = Json::parse(line, nullptr, /*allow_exceptions=*/false);
  EXPECT_TRUE(event.is_object()) << "not one JSON object: " << line;
  EXPECT_TRUE(isCompact(line)) << "whitespace between tokens: " << line;
  return event;
}

std::unique_ptr<HostSession> HostSession::start(const std::string& path,
                                                ChildProcess::Options options) {
  std::unique_ptr<ChildProcess> child = ChildProcess::start(path, std::move(options));
  if (!child) return nullptr;
  return std::unique_ptr<HostSession>(new HostSession(std::move(child)));
}

bool HostSession::send(const Json& command) { return child_->write(command.dump() + "\n"); }

void HostSession::keep(const std::string& line) {
  lines_.push_back(line);
  events_.push_back(parseEventLine(line));
}

std::optional<Json> HostSession::next(std::chrono::milliseconds bound) {
  std::optional<std::string> line = child_->readLine(bound);
  if (!line) {
    ADD_FAILURE() << (child_->outputEnded() ? "the output ended" : "no line within the bound")
                  << "; so far:\n"
                  << transcript();
    return std::nullopt;
  }
  keep(*line);
  return events_.back();
}

std::optional<Json> HostSession::until(const Predicate& wanted, std::chrono::milliseconds bound) {
  std::optional<Json> event = untilOrLast(wanted, bound);
  // untilOrLast() also stops at a last line, so the event is tested again to tell the two cases
  // apart.
  if (event && !wanted(*event)) {
    ADD_FAILURE() << "the capture ended first:\n" << transcript();
    return std::nullopt;
  }
  return event;
}

std::optional<Json> HostSession::untilOrLast(const Predicate& wanted,
                                             std::chrono::milliseconds bound) {
  // One deadline covers the whole search; a steady flow of other events, such as levels, cannot
  // extend it.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    std::optional<Json> event = next(std::chrono::milliseconds(remainingMilliseconds(deadline)));
    // wanted is asked before isLast(), so a caller can also wait for the "end" event itself.
    if (!event || wanted(*event) || isLast(*event)) return event;
  }
}

std::vector<Json> HostSession::rest(std::chrono::milliseconds bound) {
  // Events read before this call stay in events_ but are left out of the result.
  const size_t from = events_.size();
  std::optional<std::string> tail = child_->readToEnd(bound);
  EXPECT_TRUE(tail.has_value()) << "the output did not end; so far:\n" << transcript();
  const std::string text = tail.value_or("");
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "an unterminated last line: " << text;
  for (size_t start = 0; start < text.size();) {
    // Without a final LF, find() gives npos and min() cuts it to the size, so the fragment is
    // still kept: in "{}\n{}" the ends are 2 and 5.
    const size_t end = std::min(text.find('\n', start), text.size());
    keep(text.substr(start, end - start));
    start = end + 1;
  }
  // The exit gets the full bound again, whatever reading the output took.
  expectCleanExit(*child_, bound, "; so far:\n" + transcript());
  return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

std::string HostSession::transcript() const {
  std::string text;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

void expectOneLastLine(const std::vector<Json>& events, const std::string& transcript) {
  const auto last = std::count_if(events.begin(), events.end(), isLast);
  EXPECT_EQ(last, 1) << "not exactly one last line:\n" << transcript;
  EXPECT_TRUE(!events.empty() && isLast(events.back()))
      << "the output does not end with \"end\" or \"error\":\n"
      << transcript;
}

}  // namespace halvora::test
