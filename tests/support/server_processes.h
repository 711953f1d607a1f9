#pragma once

// What the private sound servers take to start and stop their processes and
// to find their sockets and modules. Used by tests/support's sound-server
// files only.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/spawn.h"

namespace halvora::test::server {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kStartTimeout{10000};
inline constexpr std::chrono::milliseconds kStopTimeout{3000};
inline constexpr std::chrono::milliseconds kCommandTimeout{5000};

// A fresh folder under the temporary one; empty when it cannot be made.
std::string makeFolder(const char* prefix);
// A fresh folder for a server, with the HOME and the runtime folder (private,
// as the servers demand) it gets; empty when it cannot be made.
std::string makeServerFolder(const char* prefix);
// The program's path along PATH; empty when it is not there.
std::string findProgram(const std::string& name);

// Waits for the child until the deadline; returns its exit status, or
// nothing when it is still running.
std::optional<int> reap(pid_t pid, Clock::time_point deadline);
void killAndReap(pid_t pid);
// SIGTERM, then SIGKILL when it has not gone within kStopTimeout.
void stop(pid_t pid);

bool writeFile(const std::string& path, const std::string& text, mode_t mode);
std::optional<User> nobody();

// Waits until a unix socket at path takes connections, the process exits or
// the timeout passes.
bool waitForSocket(const std::string& path, pid_t process, std::chrono::milliseconds timeout);

// The number a line of pactl's output starts with.
std::optional<uint32_t> leadingNumber(const std::string& line);

// A module argument giving a test microphone its description and a session
// priority, as a desktop's session manager gives real microphones:
// WirePlumber 0.5 picks the default source by priority.session, and without
// one a null sink's monitor would outrank every test microphone.
inline constexpr int kMainPriority = 2000;  // virtual_mic, the default
inline constexpr int kSparePriority = 1000;
std::string microphoneProperties(const std::string& description, int priority = kSparePriority);

}  // namespace halvora::test::server
