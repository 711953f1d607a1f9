#pragma once

// A worker the test drives by hand: posted work waits until the test runs
// it, each item on a thread of its own that the test waits for, as the real
// worker's thread would run it beside the main thread.

#include <cstddef>
#include <deque>
#include <mutex>

#include "platform/main_queue.h"

namespace halvora {

class FakeWorker final : public Worker {
 public:
  void post(Work work) override;

  // Runs the oldest item and waits for it; false when none is pending.
  bool runNext();
  // Runs items until none is pending, also those posted meanwhile; returns
  // how many ran.
  size_t runUntilIdle();
  size_t pending() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Work> items_;  // GUARDED_BY(mutex_)
};

}  // namespace halvora
