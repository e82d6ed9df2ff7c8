#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "WorkerPool.h"

namespace {
// Polls `pred` for up to two seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
}  // namespace

// Blocked tasks get threads of their own up to the maximum; the rest wait in
// order; extra threads end once idle; shutdown runs what is queued.
TEST(WorkerPoolTest, GrowsForBlockedTasksAndShrinksWhenIdle) {
  WorkerPool pool(2, 6, std::chrono::milliseconds(100));
  EXPECT_EQ(pool.thread_count(), 2u);

  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 8; ++i) {
    pool.enqueue([&] {
      ++running;
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return release; });
      ++done;
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 6; }));
  EXPECT_EQ(pool.thread_count(), 6u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running.load(), 6) << "two tasks wait for a free thread";

  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return done.load() == 8; }));
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 2; }));

  std::atomic<int> late{0};
  for (int i = 0; i < 20; ++i) pool.enqueue([&] { ++late; });
  pool.shutdown();
  EXPECT_EQ(late.load(), 20);
}
