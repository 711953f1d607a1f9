#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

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

// Runs work that may wait on the outside world (the sound server, a file)
// off the main thread, one item at a time in posting order, so that the main
// queue never waits on it. Work reports back by posting to the main queue.
// post() may be called from any thread; work items are never withdrawn.
class Worker {
 public:
  using Work = MainQueue::Work;
  virtual ~Worker() = default;
  virtual void post(Work work) = 0;
};

// A Worker on one thread of its own, started by the first post(). Lives until
// the process exits (the thread is never joined). When no thread can be
// started, each item runs on the posting thread: still bounded, only no longer
// beside the main queue.
class ThreadWorker final : public Worker {
 public:
  void post(Work work) override;

 private:
  std::mutex mutex_;
  bool started_ = false;  // GUARDED_BY(mutex_)
  bool inline_ = false;   // GUARDED_BY(mutex_)
  MainQueue queue_;
};

}  // namespace halvora
