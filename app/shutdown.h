#pragma once

// How the process ends, whatever ends it.
//
//  - A capture's own end: terminal() on the main thread writes "end" or
//    "error" and calls std::_Exit(0) (no exit handlers, no static
//    destructors racing the reader, audio and decoder threads).
//  - End of input, a bad line, "cancel": the reader posts terminal() (above).
//  - SIGTERM, SIGINT, SIGHUP: blocked in every thread from the moment the
//    loader hands over, before any library's initialiser runs (before that
//    they keep their default action: a host that signals a process it has
//    just started may see it killed; the host guide says so); in capture mode one watcher thread
//    takes the first of them and posts the same terminal() as the end of input, so the host reads
//    "end" (unless a last line was already written) and status 0. Since nothing on the main
//    queue waits on the sound server, that is at once in every state. The probe's watcher ends
//    the process at once with status 0 and writes nothing, however long the probe would still
//    wait on the sound server or the model; once the probe has begun writing its line, the line
//    goes out whole and the probe exits as usual. The self-check, which waits on nothing, never
//    takes them: its line is written and it exits with 0, the signal still pending.
//  - A library's own exit() (PocketSphinx on a fatal error, on any thread):
//    the exit handler writes the capture's last line in its place and ends
//    with _Exit(0). The line writer takes only the first last line, so when
//    the main thread has already written one, or writes one meanwhile, the
//    host still reads exactly one.
//  - The host's reader gone (EPIPE): nothing more is written; the capture
//    goes on to one of the ends above.

#include <functional>

#include "protocol/emit.h"

namespace halvora {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, which every thread
// it starts inherits. It is an entry of the executable's .preinit_array: the
// earliest code a program runs, after the loader and before every
// initialiser of the shared libraries and of the program itself. What is left
// of the window in which a signal still kills the process is the loader's
// (bench/signal_window_bench.cc: about 9 ms on a quiet machine, as long as a
// program that only links libpulse; calling this from main() instead cost
// no measurable time more).
void blockEndingSignalsAtLoad(int argc, char** argv, char** envp);

// Starts a thread that waits for the first of the blocked ending signals and
// calls onSignal once, on that thread. When no thread can be started, the
// signals are unblocked again (their default action ends the process, as
// before) and false is returned.
bool watchEndingSignals(std::function<void()> onSignal);

// For the probe: from here on the first ending signal ends the process at
// once with status 0, writing nothing, unless claimOneShotOutput() came
// first. Without a thread for the watcher, the signals take their default
// action again.
void endOneShotOnSignal();

// Called right before the one-shot line is written: from then on a signal no
// longer ends the process. Returns only when the line may be written; when a
// signal came first, waits for the process to end.
void claimOneShotOutput();

// The last line a capture writes when a library ends the process from under
// it: nothing the user said has reached the host yet, so the service was
// unavailable ("network"), or the machine was out of memory (the library
// exits when an allocation fails: "unknown", as any start that lacks memory);
// or words have, so recognition was interrupted ("unknown").
Json libraryExitLine(bool wordsDelivered, bool outOfMemory = false);

// From here on, an exit() anywhere in the process writes
// libraryExitLine(output.wordsDelivered(), errno == ENOMEM) through output
// (dropped when a last line was written already) and ends the process with
// status 0, allocating nothing on the way. Call
// once, in capture mode only: the one-shot modes end through exit() on
// purpose. The capture's own end bypasses it (std::_Exit).
void endCaptureOnLibraryExit(LineWriter& output);

}  // namespace halvora
