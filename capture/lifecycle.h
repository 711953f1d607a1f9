#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace halvora {

// The verdict on one recognition result.
enum class RecognitionResultAction {
  ignore,  // stale task, or capture closed
  update,  // partial result of the current task
  rotate,  // final result while the capture goes on: begin the next task
  finish,  // final result after a stop: end the capture normally
};

// Decides which recognition results still count and whether a new task may
// begin. Open -> Stopping (stop) -> Closed (cancel); never back. Main thread
// only.
class RecognitionTaskLifecycle {
 public:
  struct Task {
    int64_t epoch;
    std::string id;  // upper-case canonical UUID text
  };

  // newId makes the id of each begun task; the default draws a random UUID.
  explicit RecognitionTaskLifecycle(std::function<std::string()> newId = nullptr);

  // Nothing once stopping or closed.
  std::optional<Task> beginTask();
  // Reads only.
  RecognitionResultAction result(int64_t epoch, bool final) const;
  void stop() { stopping_ = true; }
  void cancel();

  bool stopping() const { return stopping_; }

 private:
  friend class LifecycleTestPeer;  // the tests read the epoch

  void raiseEpoch();

  std::function<std::string()> newId_;
  int64_t epoch_ = 0;
  bool stopping_ = false;
  bool closed_ = false;
};

// A fresh random (version 4) UUID as 36 upper-case characters with hyphens.
std::string newTaskId();

}  // namespace halvora
