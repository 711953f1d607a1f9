/*
 * Queues work under a mutex and runs it oldest first, one item at a time, each on a fresh thread
 * joined before the next.
 */
#include "platform/fake/fake_worker.h"

#include <thread>
#include <utility>

namespace halvora {

void FakeWorker::post(Work work) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(work));
}

bool FakeWorker::runNext() {
  Work work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.empty()) return false;
    // Moved out so the lock is free while the item runs; an item may then post() more.
    work = std::move(items_.front());
    items_.pop_front();
  }
  std::thread workerThread([&work] {
    work();
    work = nullptr;  // what the item held is released on its own thread too
  });
  workerThread.join();
  return true;
}

size_t FakeWorker::runUntilIdle() {
  size_t count = 0;
  while (runNext()) ++count;
  return count;
}

size_t FakeWorker::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

}  // namespace halvora
