/*
 * Runs each task on a pool that grows and shrinks. enqueue() queues the task and starts a thread
 * when queued tasks outnumber idle workers. Each worker takes tasks in arrival order and, above
 * the minimum, ends after an idle time-out; later enqueue() calls join the ended threads. All
 * state sits under one mutex.
 */
#include "WorkerPool.h"

#include <algorithm>

// Both bounds are at least one and the maximum is never below the minimum: (0, 0) gives 1 and 1,
// and (4, 2) gives 4 and 4.
WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : min_threads_(std::max<std::size_t>(1, min_threads)),
      max_threads_(std::max(max_threads, std::max<std::size_t>(1, min_threads))),
      idle_timeout_(idle_timeout) {
  // Held while the minimum threads start, so no worker runs its loop before every one is in
  // threads_.
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < min_threads_; ++i) start_thread_locked();
}

WorkerPool::~WorkerPool() { shutdown(); }

std::size_t WorkerPool::default_min_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  // An unknown hardware count (0) gives 8; 16 hardware threads give 15.
  return std::max<std::size_t>(8, hw > 0 ? hw - 1 : 0);
}

void WorkerPool::start_thread_locked() { threads_.emplace_back(&WorkerPool::worker, this); }

void WorkerPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(fn));
    // Every idle thread will take one queued task; start one more only when
    // the queue outgrows them.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_) start_thread_locked();
    join_finished_locked(done);
  }
  cond_.notify_one();
  // Ended threads are joined after the lock is released, and only here or in shutdown().
  for (auto& t : done) t.join();
}

void WorkerPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_ && threads_.empty()) return;
    shutdown_ = true;
    all.swap(threads_);
    finished_.clear();
  }
  cond_.notify_all();
  for (auto& t : all) t.join();
}

std::size_t WorkerPool::thread_count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size() - finished_.size();
}

// Moves the threads that have ended out of the pool so the caller can join
// them without the lock.
void WorkerPool::join_finished_locked(std::vector<std::thread>& out) {
  for (const auto& id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(), [&](const std::thread& t) { return t.get_id() == id; });
    if (it != threads_.end()) {
      out.push_back(std::move(*it));
      threads_.erase(it);
    }
  }
  finished_.clear();
}

void WorkerPool::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    // woke is false only when the time-out passed with no task queued and no shutdown.
    const bool woke = cond_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) {
      if (shutdown_) return;
      // Idle past the time-out: extra threads end; the minimum stays.
      if (!woke && threads_.size() - finished_.size() > min_threads_) {
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    std::function<void()> fn = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    fn();
    lock.lock();
  }
}
