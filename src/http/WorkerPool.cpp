#include "http/WorkerPool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <utility>

#include "base/ConsoleLine.h"

namespace {
constexpr auto kStartFailureReportInterval = std::chrono::minutes(1);

// enqueue() is woken when a task ends; the timed wait only bounds a missed
// wake-up.
constexpr auto kRoomWait = std::chrono::milliseconds(100);

// The task this thread runs now: its pool, and whether it gave way.
struct RunningTask {
  const WorkerPool* pool = nullptr;
  bool gave_way = false;
};
thread_local RunningTask t_task;
}  // namespace

WorkerPool::WorkerPool(std::size_t min_threads, std::size_t max_threads, std::chrono::milliseconds idle_timeout,
                       std::size_t max_connections, Clock& clock, ThreadStarter start_thread)
    : min_threads_(std::max<std::size_t>(1, min_threads)),
      max_threads_(std::max(max_threads, std::max<std::size_t>(1, min_threads))),
      idle_timeout_(idle_timeout),
      max_connections_(std::max<std::size_t>(1, max_connections)),
      clock_(clock),
      start_thread_(start_thread ? std::move(start_thread)
                                 : [](std::function<void()> body) { return std::thread(std::move(body)); }) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Threads that can't be started now are started by enqueue() when needed.
  for (std::size_t i = 0; i < min_threads_; ++i) {
    if (!start_thread_locked()) break;
  }
}

WorkerPool::~WorkerPool() { shutdown(); }

std::size_t WorkerPool::default_min_threads() {
  const unsigned hw = std::thread::hardware_concurrency();
  return std::max<std::size_t>(8, hw > 0 ? hw - 1 : 0);
}

WorkerPool* WorkerPool::for_listener(std::size_t max_threads) {
  rlimit limit{};
  const std::uint64_t soft = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
  return new WorkerPool(default_min_threads(), max_threads, std::chrono::seconds(60),
                        connection_capacity(soft, open_descriptors(), max_threads));
}

// kFixedReserve covers what is neither a connection nor a request's file: the
// verifier's lookups (resolver sockets and files, its list appends), the
// firewall watcher's read of the blacklist, and the libraries' own, with room
// to spare.
std::size_t WorkerPool::connection_capacity(std::uint64_t limit, std::size_t base, std::size_t max_threads) {
  if (limit == RLIM_INFINITY) return kUnlimited;
  const std::uint64_t taken = static_cast<std::uint64_t>(base) + kFixedReserve;
  if (limit <= taken) return 1;
  const std::uint64_t left = limit - taken;
  // Up to max_threads connections cost two descriptors each (the socket and
  // the file its request may have open); beyond that one each.
  const std::uint64_t capacity = left >= 2 * static_cast<std::uint64_t>(max_threads) ? left - max_threads : left / 2;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(capacity, 1, kUnlimited));
}

std::size_t WorkerPool::open_descriptors() {
  if (DIR* dir = opendir("/proc/self/fd")) {
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count > 0 ? count - 1 : 0;  // the directory's own descriptor
  }
  // Without /proc: probe each number below the limit.
  rlimit limit{};
  const rlim_t end = getrlimit(RLIMIT_NOFILE, &limit) == 0 ? std::min<rlim_t>(limit.rlim_cur, 65536) : 1024;
  std::size_t count = 0;
  for (rlim_t fd = 0; fd < end; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++count;
  }
  return count;
}

// False when the system refuses the thread; the caller's task stays queued.
bool WorkerPool::start_thread_locked() {
  // Room first: a push_back failing after the start would drop a running thread.
  threads_.reserve(threads_.size() + 1);
  try {
    threads_.push_back(start_thread_([this] { worker(); }));
    ++live_;
    return true;
  } catch (const std::system_error& e) {
    start_failure_ = e.code().message();
    return false;
  }
}

void WorkerPool::enqueue(std::function<void()> fn) {
  std::vector<std::thread> done;
  bool report = false;  // a refused start, reported outside the lock
  std::string failure;
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(Job{std::move(fn), clock_.now()});
    ++in_flight_;
    // Every idle thread will take one queued task; start one more only when
    // the queue outgrows them.
    if (jobs_.size() > idle_ && threads_.size() < max_threads_ && !start_thread_locked()) {
      const auto now = clock_.now();
      if (!last_start_failure_report_ || now - *last_start_failure_report_ >= kStartFailureReportInterval) {
        last_start_failure_report_ = now;
        report = true;
        failure = start_failure_;
        waiting = jobs_.size() - idle_;
      }
    }
    count_waiting_locked();
    join_finished_locked(done);
  }
  cond_.notify_one();
  if (report) {
    ConsoleLine::err("[Server] Cannot start another worker thread (", Untrusted{failure}, "); ", waiting,
                     waiting == 1 ? " connection waits." : " connections wait.");
  }
  for (auto& t : done) t.join();

  std::unique_lock<std::mutex> lock(mutex_);
  while (in_flight_ >= max_connections_ && !shutdown_) room_.wait_for(lock, kRoomWait);
}

void WorkerPool::shutdown() {
  std::vector<std::thread> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (shutdown_ && threads_.empty() && jobs_.empty()) return;
    shutdown_ = true;
    all.swap(threads_);
    finished_.clear();
  }
  cond_.notify_all();
  room_.notify_all();
  for (auto& t : all) t.join();

  // Tasks left only when no thread could be started to run them: each owns a
  // connection that must still be closed.
  std::unique_lock<std::mutex> lock(mutex_);
  while (!jobs_.empty()) run_next_locked(lock);
}

// Runs the first queued task without the lock; a connection ended makes room.
void WorkerPool::run_next_locked(std::unique_lock<std::mutex>& lock) {
  std::function<void()> fn = std::move(jobs_.front().fn);
  jobs_.pop_front();
  ++running_;
  count_waiting_locked();
  lock.unlock();
  const RunningTask outer = t_task;
  t_task = RunningTask{this, false};
  fn();
  const bool gave_way = t_task.gave_way;
  t_task = outer;
  lock.lock();
  --running_;
  if (gave_way) --giving_way_;
  --in_flight_;
  count_waiting_locked();
  room_.notify_one();
}

bool WorkerPool::give_way(std::chrono::nanoseconds waited) {
  if (t_task.pool != this) return false;
  if (t_task.gave_way) return true;
  const auto long_enough = [&] {
    if (waiting_.load(std::memory_order_relaxed) == 0) return false;
    if (waited <= std::chrono::nanoseconds(0)) return true;
    const Clock::TimePoint oldest{Clock::TimePoint::duration(oldest_waiting_.load(std::memory_order_relaxed))};
    return clock_.now() - oldest >= waited;
  };
  if (!long_enough()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!long_enough()) return false;
  ++giving_way_;
  t_task.gave_way = true;
  count_waiting_locked();
  return true;
}

// A queued task waits when every live thread runs a task, except as many as
// running tasks have made way for. Threads take tasks in order, so the ones
// covered are at the front. Threads that are starting or about to take a task
// count as free.
void WorkerPool::count_waiting_locked() {
  const std::size_t free = live_ > running_ ? live_ - running_ : 0;
  const std::size_t covered = free + giving_way_;
  const std::size_t waiting = jobs_.size() > covered ? jobs_.size() - covered : 0;
  if (waiting > 0) {
    oldest_waiting_.store(jobs_[covered].queued.time_since_epoch().count(), std::memory_order_relaxed);
  }
  waiting_.store(waiting, std::memory_order_relaxed);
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
    const bool woke = cond_.wait_for(lock, idle_timeout_, [this] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) {
      if (shutdown_) {
        --live_;
        return;
      }
      // Idle past the time-out: extra threads end; the minimum stays.
      if (!woke && threads_.size() - finished_.size() > min_threads_) {
        finished_.push_back(std::this_thread::get_id());
        --live_;
        return;
      }
      continue;
    }
    run_next_locked(lock);
  }
}
