#pragma once

// The state a recognition task shares: with its request (the audio), with
// the other tasks of its recogniser (one dictation's), and with the task
// object the capture holds (the handler).
//
// A request is a queue of audio shared by the request object (filled on the
// audio thread) and its task (emptied by the engine's worker). All handler
// calls come from the worker, under the task's handler lock, which cancel()
// also takes: once cancel() returns, no call starts. The worker holds
// everything it uses by shared pointer, so releasing a request, task or
// recogniser never waits for it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/audio_queue.h"
#include "platform/speech.h"
#include "text/transcript_format.h"

namespace halvora {

struct Carry;

// Audio of one request, shared by the request object and its task.
struct RequestState {
  RequestState();

  std::mutex mu;
  std::condition_variable cv;
  AudioQueue queue;              // GUARDED_BY(mu)
  bool audioEnded = false;       // GUARDED_BY(mu): endAudio(), or the request was released
  bool closed = false;           // GUARDED_BY(mu): appends are ignored
  bool finishRequested = false;  // GUARDED_BY(mu)
  bool taken = false;            // GUARDED_BY(mu): a task recognises this request
  // GUARDED_BY(mu): audio the worker holds, too short for a decoder call.
  double heldSeconds = 0;
  // The task was cancelled: its audio is not decoded. Written under mu.
  std::atomic<bool> decodingCancelled{false};
  std::atomic<bool> reportPartials{true};
  std::atomic<bool> reportTentative{false};

  // All audio is in: the task was asked to finish, or the request ended.
  // REQUIRES: mu held.
  bool finishing() const { return finishRequested || audioEnded; }
};

// Takes no more audio and drops what is queued.
void closeRequest(RequestState& request);

// What the tasks of one recogniser share. The capture makes a recogniser per
// start, so this is one dictation's state.
struct RecognizerState {
  RecognizerState(TranscriptFormatter format, UnsettledTail unsettledTail);
  ~RecognizerState();

  // The rules of the model's language, applied to every text delivered.
  const TranscriptFormatter format;
  const UnsettledTail unsettledTail;

  // Some task of this recogniser delivered words.
  std::atomic<bool> heardWords{false};
  // A task of this recogniser ended because recognition could not go on (the
  // model did not load, or the decoder fell too far behind): the recogniser
  // is no longer available.
  std::atomic<bool> unavailable{false};
  // For this recogniser's next task only. Worker thread only.
  std::unique_ptr<Carry> carry;

  // Tells dictations apart on the engine's decoder, which outlives them.
  const uint64_t serial;
  // The uid of the microphone the dictation records from, once the capture
  // has handed it over; the worker picks it up between decoder calls.
  std::mutex microphoneMu;
  std::string microphone;  // GUARDED_BY(microphoneMu)
  std::atomic<bool> microphoneChanged{false};
};

struct TaskState {
  TaskState(std::shared_ptr<RecognizerState> recognizer, std::shared_ptr<RequestState> request,
            ResultHandler handler);

  // Calls the handler unless the task was cancelled. Worker thread only.
  void deliver(std::optional<RecognitionResult> result, bool error);
  // Lets go of the handler (and what it holds) once the task is over.
  void releaseHandler();

  const std::shared_ptr<RecognizerState> recognizer;
  // Null when the request cannot be recognised (not ours, or already taken).
  const std::shared_ptr<RequestState> request;
  // Recursive so that a handler may cancel its own task.
  std::recursive_mutex handlerMu;
  // The task was cancelled: no handler call starts. GUARDED_BY(handlerMu)
  bool handlerCancelled = false;
  ResultHandler handler;  // GUARDED_BY(handlerMu)
};

}  // namespace halvora
