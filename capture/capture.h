#pragma once

// The one capture of a capture-mode process.
//
// How a capture ends. Every end goes through terminal(), on the main thread:
// it raises the generation, closes the lifecycle, stops the audio, ends the
// request, cancels the task, writes exactly one "error" or "end" line and
// exits the process with status 0. Work that other threads posted earlier is
// never withdrawn; each continuation carries the generation (start,
// permissions, levels) or the task epoch (results) it was created under and
// does nothing once that is stale. So:
//  - "cancel", a bad line or the end of input: terminal() at once in every
//    state, even while the worker waits on the sound server for the capture
//    or a stop waits for its final result.
//  - "stop": "transcribing" at once; the worker reads what the server still
//    holds and stops the audio; then the request is ended, and with audio in
//    the current utterance the task is asked to finish and the capture waits,
//    with no time limit, for its final result or error.
//  - A failure anywhere: terminal() with its code and message.
//  - The microphone or the sound server goes away (the engine ends capture
//    on its own): the words heard are kept. The capture stops as "stop"
//    would ("transcribing"; the worker reads what the server still holds,
//    nothing once the stream has ended, and stops the audio; the current
//    utterance's final, or an empty final when it had no audio), then ends
//    with "audio-capture" instead of "end", also when the recogniser fails
//    instead of delivering that final. A stop, cancel or end of input
//    handled first wins, and one handled after acts as it would during any
//    stop.
//  - The sound server dropped audio the process did not take in time (it was
//    frozen or starved longer than the server's buffer holds): the same, the
//    held audio read too, but the end is reported as an interrupted
//    recognition, "no-speech" before any text and "unknown" after, never
//    "end": words are missing. A capture on the default microphone is not
//    ended when that microphone goes away while another remains: the sound
//    server moves it to the new default and it goes on listening. With no
//    microphone left, it ends as above.
//
// Waits on the outside world. Nothing on the main thread waits on the sound
// server: listing the devices, binding the input, reading its format,
// starting it and reading what it still holds at a stop or a captured end
// (both go through stop()) run on the platform's worker, which posts the
// outcome back. An engine the worker holds is not the main thread's (engine_
// is empty meanwhile); when the outcome comes back stale, the engine goes
// back to the worker to be stopped and released there, so terminal() never
// waits for the worker. Buffers may flow before the start's outcome reaches
// the main thread; their levels are not reported, since "listening" must
// come first.
//
// Threads. The main thread owns every field. The audio thread shares only
// input_ (and its frame count), under inputLock_, and posts level reports.
// Permission completions, result handlers and the worker only post
// continuations. The audio thread never waits on the main thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/level_meter.h"
#include "capture/lifecycle.h"
#include "capture/recognition_input.h"
#include "platform/main_queue.h"
#include "platform/platform.h"
#include "protocol/emit.h"

namespace halvora {

class Capture {
 public:
  struct Hooks {
    // Writes one event line; emit() in the process.
    std::function<void(const Json& event)> emit;
    // Ends the process with status 0 right after the last line; tests record it.
    std::function<void()> exit;
    // Makes task ids; a random UUID when empty.
    std::function<std::string()> newTaskId;
  };

  // The platform services and the queue outlive the capture.
  Capture(const Platform& platform, MainQueue& mainQueue, Hooks hooks);
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Main thread. A decoded command object.
  void handle(const Json& command);
  // Main thread. The only way a capture ends; only the first call acts.
  void terminal(std::optional<std::string> code, std::optional<std::string> message);

 private:
  struct StartContext;
  struct Opening;

  void stop();
  void heldAudioTaken(int64_t generation);
  void captureEnded(int64_t generation, CaptureEnd why);
  void endStopped();
  void shutdownAudio();
  void transcript(const std::string& utteranceId, const char* phase, const std::string& text,
                  const std::string& tentative = "");
  bool stale(int64_t generation) const;

  void start(const Json& command);
  void devicesListed(int64_t generation, const std::shared_ptr<SpeechRecognizer>& recognizer,
                     const std::string& uid,
                     const PlatformResult<std::vector<InputDevice>>& listing);
  void announce(StartContext context);
  void speechAuthorizationAnswered(const StartContext& context, int status);
  void microphoneAccessAnswered(const StartContext& context, bool granted);

  void record(const std::shared_ptr<SpeechRecognizer>& recognizer,
              const std::optional<InputDevice>& device, bool deviceListed, int64_t generation);
  void inputOpened(const std::shared_ptr<Opening>& opening,
                   const std::shared_ptr<SpeechRecognizer>& recognizer, int64_t generation);
  void inputStarted(const std::shared_ptr<Opening>& opening,
                    const std::shared_ptr<SpeechRecognizer>& recognizer, int64_t generation);
  void release(const std::shared_ptr<Opening>& opening);
  void tap(const AudioBuffer& buffer, LevelMeter& meter, int64_t generation);

  void startUtterance(const std::shared_ptr<SpeechRecognizer>& recognizer);
  void resultArrived(int64_t epoch, const std::string& id,
                     const std::shared_ptr<SpeechRecognizer>& recognizer,
                     const std::optional<RecognitionResult>& result, bool error);

  const Platform platform_;
  MainQueue& mainQueue_;
  const Hooks hooks_;
  std::unique_ptr<Worker> ownWorker_;  // when the platform gives none
  Worker& worker_;

  int64_t generation_ = 0;
  std::unique_ptr<AudioEngine> engine_;
  std::mutex inputLock_;
  std::shared_ptr<RecognitionInput> input_;  // GUARDED_BY(inputLock_)
  RecognitionTaskLifecycle lifecycle_;
  int64_t transcriptSequence_ = 0;
  std::shared_ptr<RecognitionTask> task_;
  bool tapped_ = false;
  bool finished_ = false;
  bool hasText_ = false;
  bool tentative_ = false;       // the start asked for the tentative words in partials
  bool microphoneLost_ = false;  // the engine ended capture on its own
  bool audioLost_ = false;       // the engine said audio was dropped
};

}  // namespace halvora
