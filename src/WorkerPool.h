#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

// The HTTP server's task queue. Every accepted connection is one task that
// holds its thread while the connection stays open (kept alive, it may sit
// idle for seconds), so a fixed pool lets a few idle connections stall every
// new one. This pool keeps `min_threads` ready and starts another thread
// whenever a task arrives and none is idle, up to `max_threads`; beyond that
// tasks wait in order. Threads above the minimum end after `idle_timeout`
// without work. shutdown() runs the tasks already queued, then joins.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(60));
  ~WorkerPool() override;

  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // Threads currently started (for tests and diagnostics).
  std::size_t thread_count();

  // The library's own pool size: max(8, hardware threads - 1).
  static std::size_t default_min_threads();

 private:
  void start_thread_locked();
  void worker();
  void join_finished_locked(std::vector<std::thread>& out);

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;

  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended threads not yet joined
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};
