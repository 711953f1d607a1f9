#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace halvora {

// The main thread's serial work queue. post() may be called from any thread;
// the work runs on whichever thread drains the queue, one item at a time, in
// posting order. Work items are never withdrawn.
class MainQueue {
 public:
  using Work = std::function<void()>;

  void post(Work work);

  // Runs posted work for ever; the process exits from inside a work item.
  // Blocks while the queue is empty.
  void run();

  // Runs work until the queue is empty, including work posted meanwhile.
  // Returns how many items ran. For tests and one-shot drains.
  size_t runUntilIdle();

 private:
  bool popFront(Work* work, bool wait);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> items_;  // GUARDED_BY(mutex_)
};

}  // namespace halvora
