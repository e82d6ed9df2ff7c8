#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/Clock.h"

// The HTTP server's task queue. Every accepted connection is one task that
// holds its thread while the connection stays open (kept alive, it may sit
// idle for seconds), so a fixed pool lets a few idle connections stall every
// new one. This pool keeps `min_threads` ready and starts another thread
// whenever a task arrives and none is idle, up to `max_threads`; beyond that
// tasks wait in order. Threads above the minimum end after `idle_timeout`
// without work. shutdown() runs the tasks already queued, then joins.
//
// Each task owns one connection (its socket) until it ends. With at most
// `max_connections` tasks in flight, enqueue() waits before it returns: the
// server's accept loop calls it, so further connections stay in the listen
// backlog instead of using the descriptors the service keeps for its files.
//
// A thread that the system refuses to start leaves its task queued for the
// running threads; that is reported on standard error at most once a minute.
//
// Tasks queued with no thread free for them are counted (waiting()), so that
// a running task that may end early (a kept-alive connection) can make way
// for them (give_way()).
class WorkerPool : public httplib::TaskQueue {
 public:
  static constexpr std::size_t kUnlimited = SIZE_MAX;
  // Descriptors connection_capacity() keeps besides one per served connection.
  static constexpr std::size_t kFixedReserve = 32;

  // Starts a thread running `body`; throws std::system_error when the system
  // refuses. The real one is std::thread's constructor.
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  // `clock` times the once-a-minute report; `start_thread` starts every
  // thread (null: std::thread).
  WorkerPool(std::size_t min_threads, std::size_t max_threads,
             std::chrono::milliseconds idle_timeout = std::chrono::seconds(60),
             std::size_t max_connections = kUnlimited, Clock& clock = Clock::Default(),
             ThreadStarter start_thread = nullptr);
  ~WorkerPool() override;

  // Queues `fn` (on the server's accepting thread); returns once fewer than
  // `max_connections` tasks are in flight, or at shutdown.
  void enqueue(std::function<void()> fn) override;
  void shutdown() override;

  // Threads currently started (for tests and diagnostics).
  std::size_t thread_count();

  // Queued tasks that no thread is free for and no running task has made way
  // for. A lock-free read, for any thread.
  std::size_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

  // For a task this pool runs: when a waiting task (see waiting()) has been
  // queued for `waited` or longer, counts this task as ending for it and
  // returns true (the caller then ends soon); true again on later calls by the
  // same task. Cheap while none waits.
  bool give_way(std::chrono::nanoseconds waited = std::chrono::nanoseconds(0));

  // The library's own pool size: max(8, hardware threads - 1).
  static std::size_t default_min_threads();

  // The server's pool, made when listening begins: the default minimum,
  // `max_threads`, and a connection budget from the descriptor limit and the
  // descriptors open now (connection_capacity). Owned by the caller.
  static WorkerPool* for_listener(std::size_t max_threads);

  // How many connections may be open at once under a descriptor limit of
  // `limit` with `base` descriptors in use, keeping a reserve for the files
  // and lookups of the service: kFixedReserve, and one descriptor for each
  // connection a thread serves (a request opens at most one file at a time).
  // At least 1; kUnlimited for an unlimited `limit`.
  static std::size_t connection_capacity(std::uint64_t limit, std::size_t base, std::size_t max_threads);

  // Descriptors this process has open now.
  static std::size_t open_descriptors();

 private:
  bool start_thread_locked();
  void run_next_locked(std::unique_lock<std::mutex>& lock);
  void worker();
  void join_finished_locked(std::vector<std::thread>& out);
  void count_waiting_locked();

  const std::size_t min_threads_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  const std::size_t max_connections_;
  Clock& clock_;
  const ThreadStarter start_thread_;

  std::mutex mutex_;
  std::condition_variable cond_;  // a task was queued, or shutdown
  std::condition_variable room_;  // a task ended, or shutdown
  struct Job {
    std::function<void()> fn;
    Clock::TimePoint queued;
  };
  std::deque<Job> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> finished_;  // ended threads not yet joined
  std::size_t idle_ = 0;
  std::size_t in_flight_ = 0;   // tasks queued or running
  std::size_t live_ = 0;        // threads started and not ended
  std::size_t running_ = 0;     // tasks running
  std::size_t giving_way_ = 0;  // running tasks that will end for a waiting one
  std::atomic<std::size_t> waiting_{0};
  std::atomic<Clock::TimePoint::rep> oldest_waiting_{0};  // when the first waiting task was queued
  bool shutdown_ = false;
  std::string start_failure_;  // the system's text for the last refused thread
  std::optional<Clock::TimePoint> last_start_failure_report_;
};
