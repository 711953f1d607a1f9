/*
 * Records the audio buffers, settings and tasks the speech code asks for, and hands back results
 * only when the test calls deliver() or answerAuthorization(). The service looks a recogniser up
 * by locale, the recogniser ties each new task to a request, and the task keeps the result
 * handler. Requests lock a mutex around their state because audio arrives on another thread.
 * Tasks, recognisers and the service take no lock: a callback runs on a short-lived thread while
 * the caller is blocked in join(), so the two never overlap.
 */
#include "platform/fake/fake_speech.h"

#include <cstdlib>
#include <thread>
#include <utility>

namespace halvora {

void FakeRecognitionRequest::setShouldReportPartialResults(bool report) {
  std::lock_guard<std::mutex> lock(mutex_);
  reportPartial_ = report;
}

void FakeRecognitionRequest::setRequiresOnDeviceRecognition(bool required) {
  std::lock_guard<std::mutex> lock(mutex_);
  requireOnDevice_ = required;
}

void FakeRecognitionRequest::setShouldReportTentativeWords(bool report) {
  std::lock_guard<std::mutex> lock(mutex_);
  reportTentative_ = report;
}

void FakeRecognitionRequest::append(const AudioBuffer& buffer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Keeps the length and whether float data was present, not the samples, so nothing here points
    // into the caller's buffer afterwards.
    appended_.push_back({buffer.frameLength, buffer.floatChannelData != nullptr});
    // A late buffer is counted as well as listed, so appendedFrames() includes it.
    if (endAudioCalls_ > 0) ++appendedAfterEnd_;
  }
  appendedChanged_.notify_all();
}

void FakeRecognitionRequest::endAudio() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++endAudioCalls_;
}

std::optional<bool> FakeRecognitionRequest::reportsPartialResults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reportPartial_;
}

std::optional<bool> FakeRecognitionRequest::requiresOnDeviceRecognition() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requireOnDevice_;
}

std::optional<bool> FakeRecognitionRequest::reportsTentativeWords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reportTentative_;
}

std::vector<AppendedBuffer> FakeRecognitionRequest::appended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appended_;
}

uint64_t FakeRecognitionRequest::appendedFrames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t frames = 0;
  for (const AppendedBuffer& buffer : appended_) frames += buffer.frames;
  return frames;
}

bool FakeRecognitionRequest::waitForAppended(size_t buffers,
                                             std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping and after each wake, so buffers that arrived earlier
  // count and asking for 0 returns true at once.
  return appendedChanged_.wait_for(lock, timeout, [&] { return appended_.size() >= buffers; });
}

int FakeRecognitionRequest::endAudioCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return endAudioCalls_;
}

size_t FakeRecognitionRequest::appendedAfterEnd() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return appendedAfterEnd_;
}

FakeRecognitionTask::FakeRecognitionTask(std::shared_ptr<FakeRecognitionRequest> request,
                                         ResultHandler handler)
    : request_(std::move(request)), handler_(std::move(handler)) {}

bool FakeRecognitionTask::deliver(std::optional<RecognitionResult> result, bool error) {
  // Read once before the call, so a handler that cancels its own task still finishes and this
  // returns true; the next delivery gives false.
  if (cancelCalls_ > 0) return false;
  std::thread platformThread([this, &result, error] { handler_(std::move(result), error); });
  platformThread.join();
  return true;
}

std::shared_ptr<RecognitionRequest> FakeSpeechRecognizer::makeRequest() {
  requests_.push_back(std::make_shared<FakeRecognitionRequest>());
  return requests_.back();
}

std::shared_ptr<RecognitionTask> FakeSpeechRecognizer::recognitionTask(
    std::shared_ptr<RecognitionRequest> request, ResultHandler handler) {
  auto fakeRequest = std::dynamic_pointer_cast<FakeRecognitionRequest>(request);
  // A foreign request means the code under test mixed up its objects; no test
  // could make sense of what follows.
  if (fakeRequest == nullptr) std::abort();
  tasks_.push_back(
      std::make_shared<FakeRecognitionTask>(std::move(fakeRequest), std::move(handler)));
  return tasks_.back();
}

std::shared_ptr<FakeSpeechRecognizer> FakeSpeechService::supportLanguage(
    const std::string& localeIdentifier, bool available, bool onDevice) {
  auto recognizer = std::make_shared<FakeSpeechRecognizer>(available, onDevice);
  // Naming a locale again replaces its recogniser. Pointers from makeRecognizer() don't keep the
  // old one alive, so whoever still uses it needs the owning pointer returned here.
  recognizers_[localeIdentifier] = recognizer;
  return recognizer;
}

std::shared_ptr<SpeechRecognizer> FakeSpeechService::makeRecognizer(
    const std::string& localeIdentifier) {
  // Noted before the lookup, so locales that get no recogniser are listed too.
  recognizerLocales_.push_back(localeIdentifier);
  auto found = recognizers_.find(localeIdentifier);
  if (found == recognizers_.end()) return nullptr;
  // The service keeps its recognisers; the pointer handed out does not own
  // one. Result handlers hold the recogniser and the recogniser keeps its
  // tasks (with their handlers) for the test, so an owning pointer would make
  // a cycle that outlives the test.
  return std::shared_ptr<SpeechRecognizer>(found->second.get(), [](SpeechRecognizer*) {});
}

void FakeSpeechService::requestAuthorization(std::function<void(int status)> completion) {
  ++authorizationRequests_;
  pendingAuthorizations_.push_back(std::move(completion));
}

bool FakeSpeechService::answerAuthorization(int status) {
  if (pendingAuthorizations_.empty()) return false;
  // Taken off the queue before it runs, so a completion that asks again queues a new entry for the
  // next answer. The status goes to the completion only; authorizationStatus() keeps its own
  // value.
  std::function<void(int)> completion = std::move(pendingAuthorizations_.front());
  pendingAuthorizations_.pop_front();
  std::thread platformThread([&completion, status] { completion(status); });
  platformThread.join();
  return true;
}

}  // namespace halvora
