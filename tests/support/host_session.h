#pragma once

// One capture-mode process driven as the host drives it: commands go out as
// lines, and every line that comes back is kept in order and checked to be
// one compact JSON object on its own line, so a torn or interleaved line
// fails the test wherever it shows up.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/emit.h"
#include "tests/support/child_process.h"
#include "tests/support/events.h"

namespace halvora::test {

// One line of output as an event, with a failure unless it is exactly one
// compact JSON object without a carriage return. Null when it does not parse.
Json parseEventLine(const std::string& line);

class HostSession {
 public:
  using Predicate = std::function<bool(const Json&)>;

  // Starts the executable; null, with a failure, when it cannot be started.
  static std::unique_ptr<HostSession> start(const std::string& path,
                                            ChildProcess::Options options = {});

  ChildProcess& child() { return *child_; }

  // Writes the command as one line. False when the process no longer reads.
  bool send(const Json& command);

  // The next event; none, with a failure, when no line comes within the
  // bound or the output ends first.
  std::optional<Json> next(std::chrono::milliseconds bound);
  // Reads on until an event satisfies wanted and returns it; none, with a
  // failure, when a last line or the end of output comes first.
  std::optional<Json> until(const Predicate& wanted, std::chrono::milliseconds bound);
  // Reads on until an event satisfies wanted or is a last line, and returns
  // it; none, with a failure, when the output ends first.
  std::optional<Json> untilOrLast(const Predicate& wanted, std::chrono::milliseconds bound);

  // Reads to the end of the output, then waits for the exit, expecting
  // status 0, nothing on standard error and no sanitizer report. Returns the
  // events this call read.
  std::vector<Json> rest(std::chrono::milliseconds bound);

  const std::vector<Json>& events() const { return events_; }
  // Every line read so far, for failure messages.
  std::string transcript() const;

 private:
  explicit HostSession(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}

  void keep(const std::string& line);

  std::unique_ptr<ChildProcess> child_;
  std::vector<std::string> lines_;
  std::vector<Json> events_;
};

// A whole run's events end in exactly one last line, and nothing follows it.
void expectOneLastLine(const std::vector<Json>& events, const std::string& transcript);

}  // namespace halvora::test
