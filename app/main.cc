// The entry point: picks the run mode from the command line.
//
// Self-check and probe run on the main thread, write one line and exit (a
// signal ends the probe at once, see app/shutdown.h). In
// capture mode the command reader runs on a thread of its own and the main
// thread drains the main queue, where every capture operation runs; the
// capture ends the process from there with std::_Exit(0) right after its last
// line, so the reader (blocked in read()) and the audio and decoder threads
// never race static destructors. app/shutdown.h tells the whole story of how
// the process ends.

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_reader.h"
#include "app/process_setup.h"
#include "app/run_modes.h"
#include "app/shutdown.h"
#include "capture/capture.h"
#include "platform/linux/linux_platform.h"
#include "platform/locale.h"
#include "platform/main_queue.h"
#include "platform/platform.h"
#include "probe/probe.h"
#include "protocol/emit.h"
#include "protocol/messages.h"
#include "protocol/utf8.h"

namespace halvora {
namespace {

int runSelfCheck() {
  if (!lifecycleVerified()) return EXIT_FAILURE;
  emit(selfCheckLine());
  return EXIT_SUCCESS;
}

// The environment's locale may hold any bytes; what leaves the process is
// UTF-8.
std::string currentLocale() { return repairUtf8(currentLocaleIdentifier()); }

int runProbe(const std::vector<std::string>& arguments) {
  // The probe may wait on the sound server for seconds: a signal ends it now.
  endOneShotOnSignal();
  std::unique_ptr<SpeechService> speech = makeSphinxSpeechService();
  std::unique_ptr<DeviceList> devices = makePulseDeviceList();
  Platform platform{.speech = speech.get(),
                    .audio = nullptr,
                    .devices = devices.get(),
                    .currentLocale = currentLocale()};
  Json report = probeReport(platform, probeLanguage(arguments, platform.currentLocale));
  claimOneShotOutput();
  emit(report);
  return EXIT_SUCCESS;
}

[[noreturn]] void runCapture() {
  std::unique_ptr<SpeechService> speech = makeSphinxSpeechService();
  std::unique_ptr<AudioSystem> audio = makePulseAudioSystem();
  std::unique_ptr<DeviceList> devices = makePulseDeviceList();
  ThreadWorker worker;
  const Platform platform{.speech = speech.get(),
                          .audio = audio.get(),
                          .devices = devices.get(),
                          .currentLocale = currentLocale(),
                          .worker = &worker};
  MainQueue queue;
  Capture capture(
      platform, queue,
      Capture::Hooks{.emit = emit, .exit = [] { std::_Exit(0); }, .newTaskId = nullptr});

  // Everything here lives until the process exits, so the reader may hold
  // references to it.
  CommandSink sink{
      .handle =
          [&queue, &capture](Json command) {
            queue.post([&capture, command = std::move(command)] { capture.handle(command); });
          },
      .terminal =
          [&queue, &capture](std::optional<std::string> code, std::optional<std::string> message) {
            queue.post([&capture, code = std::move(code), message = std::move(message)] {
              capture.terminal(code, message);
            });
          },
  };
  endCaptureOnLibraryExit(standardOutput());
  // A signal ends the capture as the end of input does; without a watcher the
  // signals keep their default action.
  watchEndingSignals([end = sink.terminal] { end(std::nullopt, std::nullopt); });
  try {
    std::thread([sink = std::move(sink)] { readCommands(STDIN_FILENO, sink); }).detach();
  } catch (const std::system_error&) {
    // Without a reader no command can arrive: end the capture as a failure.
    capture.terminal(code::kUnknown, std::nullopt);
  }
  queue.run();
  std::_Exit(0);
}

}  // namespace
}  // namespace halvora

// Ending signals are blocked before anything else of the program runs (see
// app/shutdown.h); only an executable's .preinit_array runs that early.
[[gnu::used, gnu::section(".preinit_array")]] static void (*blockEndingSignalsFirst)(
    int, char**, char**) = halvora::blockEndingSignalsAtLoad;

int main(int argc, char** argv) {
  halvora::prepareProcess();
  // Arguments may hold any bytes; invalid UTF-8 is repaired as on standard
  // input, so the probe's language can still be reported.
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(halvora::repairUtf8(argv[i]));
  switch (halvora::selectMode(arguments)) {
    case halvora::RunMode::selfCheck:
      return halvora::runSelfCheck();
    case halvora::RunMode::probe:
      return halvora::runProbe(arguments);
    case halvora::RunMode::capture:
      halvora::runCapture();
  }
  return EXIT_SUCCESS;
}
