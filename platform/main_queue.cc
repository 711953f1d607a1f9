#include "platform/main_queue.h"

#include <pthread.h>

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
  // The predicate covers spurious wakeups and items posted before the wait began.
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

namespace {

// The worker only waits on the sound server's client library: a small stack
// keeps the address space a capture needs (a limit the host may set) as it
// was before the worker.
constexpr size_t kWorkerStack = 512 * 1024;

}  // namespace

void ThreadWorker::post(Work work) {
  bool runHere = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) {
      started_ = true;
      pthread_attr_t attributes;
      pthread_t thread;
      inline_ = ::pthread_attr_init(&attributes) != 0;
      if (!inline_) {
        ::pthread_attr_setstacksize(&attributes, kWorkerStack);
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        inline_ = ::pthread_create(
                      &thread, &attributes,
                      [](void* queue) -> void* {
                        static_cast<MainQueue*>(queue)->run();
                        return nullptr;
                      },
                      &queue_) != 0;
        ::pthread_attr_destroy(&attributes);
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
