#include "platform/main_queue.h"

#include <system_error>
#include <utility>

namespace halvora {

void MainQueue::post(Work work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(work));
  }
  ready_.notify_one();
}

bool MainQueue::popFront(Work* work, bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) ready_.wait(lock, [this] { return !items_.empty(); });
  if (items_.empty()) return false;
  *work = std::move(items_.front());
  items_.pop_front();
  return true;
}

void MainQueue::run() {
  Work work;
  while (popFront(&work, /*wait=*/true)) {
    work();
    work = nullptr;  // release what the item captured before waiting again
  }
}

size_t MainQueue::runUntilIdle() {
  size_t count = 0;
  Work work;
  while (popFront(&work, /*wait=*/false)) {
    work();
    work = nullptr;
    ++count;
  }
  return count;
}

void ThreadWorker::post(Work work) {
  bool runHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { queue_.run(); }).detach();
      } catch (const std::system_error&) {
        inline_ = true;
      }
    }
    runHere = inline_;
  }
  if (runHere) {
    work();
  } else {
    queue_.post(std::move(work));
  }
}

}  // namespace halvora
