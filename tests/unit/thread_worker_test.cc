// The process's worker: work runs off the posting thread, one item at a time
// in posting order, and a slow item does not hold up the poster.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/main_queue.h"

namespace halvora {
namespace {

TEST(ThreadWorkerTest, RunsInOrderOffThePostingThread) {
  // Like the process's, it lives until the process exits: its thread is
  // never joined.
  static ThreadWorker& worker = *new ThreadWorker;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  // The first item blocks until the test lets it go: post() must not wait.
  worker.post([released] { released.wait(); });
  for (int i = 0; i < 3; ++i) {
    worker.post([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  worker.post([&done] { done.set_value(); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(order.empty());
  }
  release.set_value();
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  for (std::thread::id id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front()) << "one thread, one item at a time";
  }
}

}  // namespace
}  // namespace halvora
