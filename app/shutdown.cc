#include "app/shutdown.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "protocol/messages.h"

namespace halvora {

namespace {

sigset_t endingSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  return signals;
}

// Whoever sets it first, the probe's line or a signal, decides how it ends.
std::atomic<bool> oneShotClaimed{false};

// Set once, before any thread that could call exit() runs the library. The
// lines are serialised then: the exit may follow an allocation that failed,
// where making a line would throw and abort the process.
LineWriter* exitOutput = nullptr;
struct ExitLines {
  std::string unavailable;
  std::string outOfMemory;
  std::string interrupted;
};
const ExitLines* exitLines = nullptr;

void writeLastLineAndEnd() {
  // Read before anything here can change it: the library's failed
  // allocation left it.
  const bool outOfMemory = errno == ENOMEM;
  const std::string& line = exitOutput->wordsDelivered() ? exitLines->interrupted
                            : outOfMemory                ? exitLines->outOfMemory
                                                         : exitLines->unavailable;
  exitOutput->writeLastLine(line);
  std::_Exit(0);
}

}  // namespace

void blockEndingSignalsAtLoad(int, char**, char**) {
  // The kernel's own mask, one bit per signal, by the raw call: this runs
  // before the C library's and the sanitizers' set-up is done, where their
  // wrappers (which a sanitizer may intercept) are not safe to call yet.
  const uint64_t mask = (uint64_t{1} << (SIGTERM - 1)) | (uint64_t{1} << (SIGINT - 1)) |
                        (uint64_t{1} << (SIGHUP - 1));
  ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &mask, nullptr, sizeof mask);
}

bool watchEndingSignals(std::function<void()> onSignal) {
  try {
    std::thread([onSignal = std::move(onSignal)] {
      const sigset_t signals = endingSignals();
      int taken = 0;
      while (::sigwait(&signals, &taken) != 0) {
      }
      onSignal();
      // Later signals stay pending: the capture is already on its way out.
    }).detach();
    return true;
  } catch (const std::system_error&) {
    const sigset_t signals = endingSignals();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return false;
  }
}

void endOneShotOnSignal() {
  watchEndingSignals([] {
    if (!oneShotClaimed.exchange(true)) std::_Exit(0);
  });
}

void claimOneShotOutput() {
  if (!oneShotClaimed.exchange(true)) return;
  for (;;) ::pause();  // the watcher is ending the process
}

Json libraryExitLine(bool wordsDelivered, bool outOfMemory) {
  if (wordsDelivered) return errorEvent(code::kUnknown, message::kRecognitionInterrupted);
  if (outOfMemory) return errorEvent(code::kUnknown, message::kDefault);
  return errorEvent(code::kNetwork, message::kRecognitionUnavailable);
}

void endCaptureOnLibraryExit(LineWriter& output) {
  exitOutput = &output;
  exitLines = new ExitLines{*serializeLine(libraryExitLine(false, false)),
                            *serializeLine(libraryExitLine(false, true)),
                            *serializeLine(libraryExitLine(true, false))};
  std::atexit(writeLastLineAndEnd);
}

}  // namespace halvora
