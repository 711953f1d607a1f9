#pragma once

// What a test process holds, read from /proc, so that a test can tell whether
// running many children left anything behind; and the resource usage of a
// child at its exit.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace halvora::test {

// Open file descriptors of this process.
size_t openDescriptorCount();
// Threads of this process.
size_t threadCount();
// Processes whose parent is this process, zombies included, in pid order.
std::vector<pid_t> childProcesses();
// Processes, anywhere on the machine, that run the executable at this path
// and that this process started, itself or through its children (they carry
// ChildProcess::kOwnerVariable): not those of other tests beside it.
std::vector<pid_t> processesRunning(const std::string& executable);

// Waits until the child has exited and returns its resource usage (that of
// the children it reaped included), without reaping it: its owner still
// does. Nothing when it has not exited within the timeout or is no child of
// this process that is still unreaped.
std::optional<rusage> usageAtExit(pid_t child, std::chrono::milliseconds timeout);

}  // namespace halvora::test
