#pragma once

// The command reader: the host's lines on standard input turned into work for
// the capture object.
//
// It runs on a worker thread of its own and never touches capture state: it
// hands every line to a sink, which in the process posts it to the main
// queue. Its story ends in one of two ways:
//  - end of input (or a read error): terminal(none, none);
//  - the first invalid line: terminal("unknown", "无效的语音请求"), then
//    terminal(none, none), and nothing after that line is looked at.
// It is never stopped from outside; the process exits from the main thread
// while the reader may still be blocked in read().

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/emit.h"

namespace halvora {

// Longest accepted line in bytes of UTF-8, terminator excluded, measured after
// invalid UTF-8 has been repaired.
inline constexpr size_t kMaxCommandLineBytes = 65536;

// Where the reader's work goes, in reading order.
struct CommandSink {
  // A line that holds a JSON object.
  std::function<void(Json command)> handle;
  std::function<void(std::optional<std::string> code, std::optional<std::string> message)> terminal;
};

// The line with every number that a double cannot hold (1e99999, ten
// thousand digits; also 1e-99999) replaced by null, and everything else as it
// was, invalid JSON included. The JSON reader refuses such numbers, and no
// command uses a number: a member no command uses must never make a line
// invalid.
std::string withoutHugeNumbers(std::string_view json);

// Reads fd until the end of input or the first invalid line; see above.
// Lines end in LF or CR LF; a last line without a terminator still counts.
// Memory stays bounded whatever the length of a line.
void readCommands(int fd, const CommandSink& sink);

}  // namespace halvora
