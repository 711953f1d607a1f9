#pragma once

// Speech recognition as the capture uses it.
//
// What a recogniser relies on from its caller:
//  - One recogniser per dictation. Its tasks run one after another: the
//    caller begins a task only once the previous one has delivered its final
//    result or error, or was cancelled.
//  - Audio goes to one request at a time, from one thread. At a rotation the
//    caller swaps the next request in (so the audio thread appends to it)
//    before it begins the next task; from the moment that task begins, the
//    previous request receives no more audio. A recogniser may therefore keep
//    the previous request's audio after the pause that ended its task and
//    hand it to the next task in order.
//  - After a task's error the caller asks isAvailable(): false means the
//    error was recognition itself being unable to go on (a model that would
//    not load, a decoder too far behind to keep the audio), not something
//    about what was said.
//
// Lock order on the audio path, outermost first: the sound server's thread
// (its stream callback) calls the capture's tap, which takes the capture's
// input lock, then append() takes the request's lock, under which the
// request's audio queue is touched. Nothing on this path waits for the main
// thread or the decoder, and no lock is taken in the other order: the decoder
// takes the request's lock alone.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/audio.h"

namespace halvora {

// Speech authorization status values as the platform reports them.
inline constexpr int kAuthorizationNotDetermined = 0;
inline constexpr int kAuthorizationDenied = 1;
inline constexpr int kAuthorizationRestricted = 2;
inline constexpr int kAuthorizationAuthorized = 3;

struct RecognitionResult {
  RecognitionResult() = default;
  RecognitionResult(std::string text, bool isFinal, std::string tentative = "")
      : text(std::move(text)), isFinal(isFinal), tentative(std::move(tentative)) {}

  // The whole text of the utterance so far, not a delta.
  std::string text;
  bool isFinal = false;
  // Partials of a request asked for them: the words the recogniser now
  // guesses beyond text, written as text would write them; they may change
  // in any later partial.
  std::string tentative;
};

// Called on any thread, any number of times per task, with a result, an
// error, both or neither. The error's content is never passed on.
using ResultHandler = std::function<void(std::optional<RecognitionResult> result, bool error)>;

// Audio for one utterance.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;

  virtual void setShouldReportPartialResults(bool report) = 0;
  virtual void setRequiresOnDeviceRecognition(bool required) = 0;
  // Partials also carry the tentative words. A recogniser that has none
  // leaves them empty.
  virtual void setShouldReportTentativeWords(bool /*report*/) {}

  // Called on the audio thread. Copies what it needs and returns at once.
  virtual void append(const AudioBuffer& buffer) = 0;
  // No more audio will come for this request.
  virtual void endAudio() = 0;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;

  // Take no more audio and deliver the final result of what was heard, or an
  // error.
  virtual void finish() = 0;
  // Abandon the task: no handler call starts after cancel() returns.
  virtual void cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;

  // Whether recognition can run now. Becomes false when a task ended with an
  // error because recognition cannot go on (see above).
  virtual bool isAvailable() = 0;
  // Once isAvailable() is false: whether recognition could not run for want
  // of memory or a thread in this process, rather than anything of the
  // recogniser's own.
  virtual bool lackedResources() { return false; }
  virtual bool supportsOnDeviceRecognition() = 0;

  // The uid of the input device the dictation records from, handed over
  // once the capture knows it; empty when it is not known. A recogniser may
  // adapt to the device, and remember it for the next dictation on it.
  virtual void setInputDeviceUid(const std::string& uid) = 0;

  virtual std::shared_ptr<RecognitionRequest> makeRequest() = 0;
  // Starts recognising the request's audio. Releasing the returned task
  // neither cancels nor finishes it.
  virtual std::shared_ptr<RecognitionTask> recognitionTask(
      std::shared_ptr<RecognitionRequest> request, ResultHandler handler) = 0;
};

class SpeechService {
 public:
  virtual ~SpeechService() = default;

  // A recogniser for the locale with this identifier, or null when the
  // language is not supported. Cheap: loads no model.
  virtual std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string& localeIdentifier) = 0;

  // The current status, without asking the user.
  virtual int authorizationStatus() = 0;
  // Calls completion exactly once, on any thread, with the status.
  virtual void requestAuthorization(std::function<void(int status)> completion) = 0;
};

}  // namespace halvora
