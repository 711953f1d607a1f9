#pragma once

// Test doubles of the speech recognition service. They record what the code
// under test asked for; answers that the platform gives on threads of its own
// (authorization, recognition results) are held back until the test releases
// them, and are then delivered from a thread of their own, which the test's
// call waits for. Everything but FakeRecognitionRequest::append() is used on
// the test's thread, which plays the main thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace halvora {

// One append() as the request saw it.
struct AppendedBuffer {
  uint32_t frames = 0;
  bool hasFloatData = false;

  bool operator==(const AppendedBuffer&) const = default;
};

class FakeRecognitionRequest final : public RecognitionRequest {
 public:
  void setShouldReportPartialResults(bool report) override;
  void setRequiresOnDeviceRecognition(bool required) override;
  void setShouldReportTentativeWords(bool report) override;
  // Audio thread.
  void append(const AudioBuffer& buffer) override;
  void endAudio() override;

  // Empty until the setting was made.
  std::optional<bool> reportsPartialResults() const;
  std::optional<bool> requiresOnDeviceRecognition() const;
  std::optional<bool> reportsTentativeWords() const;
  std::vector<AppendedBuffer> appended() const;
  uint64_t appendedFrames() const;
  int endAudioCalls() const;
  // Buffers appended after endAudio().
  size_t appendedAfterEnd() const;
  // Waits until at least this many buffers were appended, or the timeout
  // passed; says whether they were.
  bool waitForAppended(size_t buffers, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable appendedChanged_;
  std::optional<bool> reportPartial_;     // GUARDED_BY(mutex_)
  std::optional<bool> requireOnDevice_;   // GUARDED_BY(mutex_)
  std::optional<bool> reportTentative_;   // GUARDED_BY(mutex_)
  std::vector<AppendedBuffer> appended_;  // GUARDED_BY(mutex_)
  int endAudioCalls_ = 0;                 // GUARDED_BY(mutex_)
  size_t appendedAfterEnd_ = 0;           // GUARDED_BY(mutex_)
};

class FakeRecognitionTask final : public RecognitionTask {
 public:
  FakeRecognitionTask(std::shared_ptr<FakeRecognitionRequest> request, ResultHandler handler);

  void finish() override { ++finishCalls_; }
  void cancel() override { ++cancelCalls_; }

  // Calls the result handler once from a thread of its own, as the platform's
  // callback thread would, and waits for that call to return. A cancelled task
  // calls nothing and gives false.
  bool deliver(std::optional<RecognitionResult> result, bool error);
  bool deliverPartial(const std::string& text) {
    return deliver(RecognitionResult{text, false}, false);
  }
  bool deliverFinal(const std::string& text) {
    return deliver(RecognitionResult{text, true}, false);
  }
  bool deliverError() { return deliver(std::nullopt, true); }

  const std::shared_ptr<FakeRecognitionRequest>& request() const { return request_; }
  int finishCalls() const { return finishCalls_; }
  int cancelCalls() const { return cancelCalls_; }

 private:
  const std::shared_ptr<FakeRecognitionRequest> request_;
  const ResultHandler handler_;
  int finishCalls_ = 0;
  int cancelCalls_ = 0;
};

class FakeSpeechRecognizer final : public SpeechRecognizer {
 public:
  explicit FakeSpeechRecognizer(bool available = true, bool onDevice = true)
      : available_(available), onDevice_(onDevice) {}

  void setAvailable(bool available) { available_ = available; }
  void setLackedResources(bool lacked) { lackedResources_ = lacked; }
  void setOnDevice(bool onDevice) { onDevice_ = onDevice; }

  bool isAvailable() override { return available_; }
  bool lackedResources() override { return lackedResources_; }
  bool supportsOnDeviceRecognition() override { return onDevice_; }
  void setInputDeviceUid(const std::string& uid) override { inputDeviceUids_.push_back(uid); }
  std::shared_ptr<RecognitionRequest> makeRequest() override;
  // The request must be one this recogniser made.
  std::shared_ptr<RecognitionTask> recognitionTask(std::shared_ptr<RecognitionRequest> request,
                                                   ResultHandler handler) override;

  // In the order they were made.
  const std::vector<std::shared_ptr<FakeRecognitionRequest>>& requests() const { return requests_; }
  const std::vector<std::shared_ptr<FakeRecognitionTask>>& tasks() const { return tasks_; }
  // Every uid handed over, in order.
  const std::vector<std::string>& inputDeviceUids() const { return inputDeviceUids_; }

 private:
  bool available_;
  bool lackedResources_ = false;
  bool onDevice_;
  std::vector<std::shared_ptr<FakeRecognitionRequest>> requests_;
  std::vector<std::shared_ptr<FakeRecognitionTask>> tasks_;
  std::vector<std::string> inputDeviceUids_;
};

class FakeSpeechService final : public SpeechService {
 public:
  // From now on the identifier gives this recogniser, the same object at
  // every call, so the test can steer and inspect it. The service must
  // outlive whoever holds a recogniser it made.
  std::shared_ptr<FakeSpeechRecognizer> supportLanguage(const std::string& localeIdentifier,
                                                        bool available = true,
                                                        bool onDevice = true);
  void setAuthorizationStatus(int status) { status_ = status; }

  std::shared_ptr<SpeechRecognizer> makeRecognizer(const std::string& localeIdentifier) override;
  int authorizationStatus() override { return status_; }
  // Holds the completion back until answerAuthorization().
  void requestAuthorization(std::function<void(int status)> completion) override;

  // Calls the oldest held-back completion with the status from a thread of its
  // own and waits for it. False when no request is pending.
  bool answerAuthorization(int status);

  // Every identifier makeRecognizer() was asked for, in order.
  const std::vector<std::string>& recognizerLocales() const { return recognizerLocales_; }
  int authorizationRequests() const { return authorizationRequests_; }

 private:
  std::map<std::string, std::shared_ptr<FakeSpeechRecognizer>> recognizers_;
  int status_ = kAuthorizationNotDetermined;
  std::vector<std::string> recognizerLocales_;
  std::deque<std::function<void(int)>> pendingAuthorizations_;
  int authorizationRequests_ = 0;
};

}  // namespace halvora
