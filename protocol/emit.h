#pragma once

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace halvora {

using Json = nlohmann::json;

// The exact bytes of one output line: compact JSON, raw UTF-8, one LF at the
// end. Empty when the JSON writer rejects the value (a string that is not
// valid UTF-8, say).
std::optional<std::string> serializeLine(const Json& event);

// Writes all of bytes to fd: continues short writes, waits with poll() while a
// non-blocking descriptor is full, retries interrupted calls. Blocks for as
// long as the reader does not read. False when the reader has gone (EPIPE) or
// the descriptor fails otherwise; bytes may then be partly written.
bool writeWhole(int fd, std::string_view bytes);

// The lines of one output descriptor, from any thread. Each line goes out
// whole (a lock keeps other threads' lines from cutting in), unbuffered, so it
// is out before any exit that follows; its first write() carries all of it.
//
// The last line of a capture ("end" or "error") is written once per writer:
// the first one to arrive, from whichever thread, is written and every line
// after it (a second last line included) is dropped. So a capture ending on
// the main thread and a library's exit() on another cannot both have the
// last word. Once the reader has gone (EPIPE) nothing more is attempted.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // A value the JSON writer rejects writes nothing and is not reported.
  void write(const Json& event);

  // A last line already serialised (serializeLine()). Allocates nothing, so
  // that an exit handler running after a failed allocation can still end the
  // output.
  void writeLastLine(std::string_view line);

  // Whether an "utterance" line with text has been written: the host has
  // been given words.
  bool wordsDelivered() const { return wordsDelivered_.load(); }

 private:
  friend class LineWriterTestPeer;  // the tests read whether a last line was taken

  // REQUIRES: mutex_ held. False when the reader has gone.
  bool put(std::string_view line);

  const int fd_;
  std::mutex mutex_;
  bool closed_ = false;             // GUARDED_BY(mutex_): the reader has gone
  std::atomic<bool> ended_{false};  // a last line has been taken
  std::atomic<bool> wordsDelivered_{false};
};

// The process's standard output (descriptor 1). Never destroyed, so exit
// handlers may still write through it.
LineWriter& standardOutput();

// standardOutput().write(event). Returns nothing: the caller is not told
// whether the line was written.
void emit(const Json& event);

// Whether the event is the last line of a capture: "end" or "error".
bool isLastLine(const Json& event);

// A single-precision value as the JSON number that reads back as the same
// float in the fewest digits when written by serializeLine(): 0.5f gives 0.5,
// not 0.500000029802322.
Json floatValue(float value);

}  // namespace halvora
