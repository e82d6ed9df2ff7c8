#include "http/WorkerPool.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "ConsoleCapture.h"
#include "SimulatedClock.h"
#include "TestSupport.h"

namespace {

using testsupport::wait_until;

// Tasks that block until released, counting how many started and ended.
class Gate {
 public:
  std::function<void()> task() {
    return [this] {
      ++started;
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait(lock, [this] { return open_; });
      ++ended;
    };
  }
  void open() {
    {
      std::lock_guard<std::mutex> lock(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  std::atomic<int> started{0};
  std::atomic<int> ended{0};

  // Opens the gate when it goes out of scope: declared after a pool, it lets
  // the pool's destructor join its threads even when an assertion returned.
  struct OpenOnExit {
    explicit OpenOnExit(Gate& g) : gate(g) {}
    ~OpenOnExit() { gate.open(); }
    Gate& gate;
  };

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Starts real threads until `fail` is set, then refuses as the system does
// under a process limit.
struct ThreadSwitch {
  WorkerPool::ThreadStarter starter() {
    return [this](std::function<void()> body) {
      if (fail) throw std::system_error(EAGAIN, std::generic_category());
      return std::thread(std::move(body));
    };
  }
  std::atomic<bool> fail{false};
};

// A task that runs, on its pool thread, the functions that run() hands it,
// until the object is destroyed. A task started after that ends at once.
class RemoteTask {
 public:
  RemoteTask() : state_(std::make_shared<State>()) {}
  ~RemoteTask() {
    {
      std::lock_guard<std::mutex> lock(state_->m);
      state_->end = true;
    }
    state_->cv.notify_all();
  }
  RemoteTask(const RemoteTask&) = delete;
  RemoteTask& operator=(const RemoteTask&) = delete;

  std::function<void()> task() {
    return [state = state_] {
      std::unique_lock<std::mutex> lock(state->m);
      for (;;) {
        state->cv.wait(lock, [&] { return state->end || !state->calls.empty(); });
        if (state->calls.empty()) return;
        auto call = std::move(state->calls.front());
        state->calls.pop_front();
        lock.unlock();
        call();
        lock.lock();
      }
    };
  }

  // Runs `f` in the task and returns its result; the task must be running
  // or about to.
  template <class F>
  auto run(F f) -> decltype(f()) {
    auto call = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto result = call->get_future();
    {
      std::lock_guard<std::mutex> lock(state_->m);
      state_->calls.push_back([call] { (*call)(); });
    }
    state_->cv.notify_all();
    return result.get();
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> calls;
    bool end = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

// Blocked tasks get threads of their own up to the maximum; the rest wait in
// order; extra threads end once idle; shutdown runs what is queued.
TEST(WorkerPoolTest, GrowsForBlockedTasksAndShrinksWhenIdle) {
  Gate gate;
  WorkerPool pool(2, 6, std::chrono::milliseconds(100));
  Gate::OpenOnExit release(gate);
  EXPECT_EQ(pool.thread_count(), 2u);

  for (int i = 0; i < 8; ++i) pool.enqueue(gate.task());
  ASSERT_TRUE(wait_until([&] { return gate.started.load() == 6; }));
  EXPECT_EQ(pool.thread_count(), 6u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(gate.started.load(), 6) << "two tasks wait for a free thread";

  gate.open();
  ASSERT_TRUE(wait_until([&] { return gate.ended.load() == 8; }));
  ASSERT_TRUE(wait_until([&] { return pool.thread_count() == 2; }));

  std::atomic<int> late{0};
  for (int i = 0; i < 20; ++i) pool.enqueue([&] { ++late; });
  pool.shutdown();
  EXPECT_EQ(late.load(), 20);
}

// A thread the system refuses leaves the task queued for the running thread:
// nothing is thrown, every task still runs, one line at most once a minute,
// and the pool grows again once threads can be started.
TEST(WorkerPoolTest, ThreadStartFailureQueuesTheTaskAndReportsOncePerMinute) {
  testsupport::SimulatedClock clock;
  ThreadSwitch threads;
  Gate gate;
  testsupport::ScopedConsoleCapture console;
  const std::string first_line =
      "[Server] Cannot start another worker thread (Resource temporarily unavailable); 1 connection waits.\n";
  const std::string second_line =
      "[Server] Cannot start another worker thread (Resource temporarily unavailable); 4 connections wait.\n";
  {
    WorkerPool pool(1, 8, std::chrono::seconds(60), WorkerPool::kUnlimited, clock, threads.starter());
    Gate::OpenOnExit release(gate);
    // Every thread busy (one may have started for the first task before the
    // first thread was idle).
    int tasks = 0;
    do {
      pool.enqueue(gate.task());
      ++tasks;
      ASSERT_TRUE(wait_until([&] { return gate.started.load() == tasks; }));
    } while (static_cast<std::size_t>(tasks) < pool.thread_count());
    const std::size_t busy = pool.thread_count();

    threads.fail = true;
    ASSERT_NO_THROW(pool.enqueue(gate.task()));
    ASSERT_NO_THROW(pool.enqueue(gate.task()));
    clock.advance(std::chrono::seconds(59));
    ASSERT_NO_THROW(pool.enqueue(gate.task()));
    EXPECT_EQ(console.err(), first_line);
    clock.advance(std::chrono::seconds(1));
    ASSERT_NO_THROW(pool.enqueue(gate.task()));
    EXPECT_EQ(console.err(), first_line + second_line);
    EXPECT_EQ(pool.thread_count(), busy);
    EXPECT_EQ(gate.started.load(), tasks) << "the queued tasks wait for the running threads";

    threads.fail = false;
    pool.enqueue(gate.task());
    EXPECT_EQ(pool.thread_count(), busy + 1);
    EXPECT_TRUE(wait_until([&] { return gate.started.load() == tasks + 1; }));

    gate.open();
    EXPECT_TRUE(wait_until([&] { return gate.ended.load() == tasks + 5; }));
  }
  EXPECT_EQ(console.err(), first_line + second_line);
}

// With the connection budget spent, enqueue() (the server's accept loop) does
// not return until a task ends, or the pool shuts down.
TEST(WorkerPoolTest, EnqueueWaitsWhileTheConnectionBudgetIsSpent) {
  Gate gate;
  Gate held;
  WorkerPool pool(2, 8, std::chrono::seconds(60), 3);
  std::future<void> third, waiting, stopping;
  Gate::OpenOnExit release(gate);
  Gate::OpenOnExit release_held(held);
  pool.enqueue(gate.task());
  pool.enqueue(gate.task());
  third = std::async(std::launch::async, [&] { pool.enqueue(gate.task()); });
  ASSERT_TRUE(wait_until([&] { return gate.started.load() == 3; })) << "the third task runs while enqueue waits";
  EXPECT_EQ(third.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

  // Tasks ending make room.
  gate.open();
  EXPECT_EQ(third.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_TRUE(wait_until([&] { return gate.ended.load() == 3; }));

  // A shutdown ends the wait even while every task still runs.
  pool.enqueue(held.task());
  pool.enqueue(held.task());
  waiting = std::async(std::launch::async, [&] { pool.enqueue(held.task()); });
  ASSERT_TRUE(wait_until([&] { return held.started.load() == 3; }));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  stopping = std::async(std::launch::async, [&] { pool.shutdown(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  held.open();
  stopping.get();
  EXPECT_EQ(held.ended.load(), 3);
}

// The budget leaves the fixed reserve and one descriptor for each connection
// a thread serves, and gives every other descriptor to connections.
TEST(WorkerPoolTest, ConnectionCapacityKeepsTheReserve) {
  struct Case {
    std::uint64_t limit;
    std::size_t base;
    std::size_t threads;
  };
  const Case cases[] = {{1024, 8, 512},    {1024, 40, 512}, {4096, 8, 512}, {8192, 12, 512},
                        {1 << 20, 8, 512}, {256, 8, 512},   {100, 8, 8},    {60, 8, 512}};
  for (const auto& c : cases) {
    const std::size_t cap = WorkerPool::connection_capacity(c.limit, c.base, c.threads);
    const std::uint64_t used = c.base + cap + std::min(cap, c.threads);
    EXPECT_LE(used + WorkerPool::kFixedReserve, c.limit) << c.limit << "/" << c.base;
    EXPECT_GE(used + WorkerPool::kFixedReserve + 2, c.limit) << c.limit << "/" << c.base;
  }
  EXPECT_EQ(WorkerPool::connection_capacity(40, 8, 512), 1u) << "never below one connection";
  EXPECT_EQ(WorkerPool::connection_capacity(RLIM_INFINITY, 8, 512), WorkerPool::kUnlimited);
}

// waiting() counts the queued tasks that no thread is free for, never one
// that a thread is starting for; each running task that gives way covers one
// of them, once, until it ends and its thread takes a queued task.
TEST(WorkerPoolTest, WaitingCountsTasksWithoutAThreadLessThoseMadeWayFor) {
  WorkerPool pool(1, 2);
  auto a = std::make_unique<RemoteTask>();
  auto b = std::make_unique<RemoteTask>();
  auto c = std::make_unique<RemoteTask>();
  RemoteTask d, e;
  const auto give_way = [&] { return pool.give_way(); };
  EXPECT_FALSE(pool.give_way()) << "not a task of the pool";

  pool.enqueue(a->task());
  EXPECT_EQ(pool.waiting(), 0u);
  pool.enqueue(b->task());
  EXPECT_EQ(pool.waiting(), 0u) << "a second thread is starting for it";
  b->run([] {});
  EXPECT_FALSE(a->run(give_way)) << "nothing waits";

  pool.enqueue(c->task());
  pool.enqueue(d.task());
  pool.enqueue(e.task());
  EXPECT_EQ(pool.waiting(), 3u);
  EXPECT_TRUE(a->run(give_way));
  EXPECT_EQ(pool.waiting(), 2u);
  EXPECT_TRUE(a->run(give_way)) << "the same task again";
  EXPECT_EQ(pool.waiting(), 2u) << "counted once";
  EXPECT_TRUE(b->run(give_way));
  EXPECT_EQ(pool.waiting(), 1u);

  // A task that gave way ends and its thread takes the next one.
  a.reset();
  c->run([] {});
  EXPECT_EQ(pool.waiting(), 1u) << "e: d is covered by b";
  EXPECT_TRUE(c->run(give_way));
  EXPECT_EQ(pool.waiting(), 0u);
  b.reset();
  d.run([] {});
  EXPECT_FALSE(d.run(give_way)) << "e is covered by c";
  c.reset();
  e.run([] {});
  EXPECT_EQ(pool.waiting(), 0u);
}

// A task may give way only to a task queued for a given time: the first
// waiting one that no running task has made way for is the one timed.
TEST(WorkerPoolTest, GivesWayToATaskQueuedLongEnough) {
  using std::chrono::milliseconds;
  testsupport::SimulatedClock clock;
  WorkerPool pool(2, 2, std::chrono::seconds(60), WorkerPool::kUnlimited, clock);
  RemoteTask a, b, c, d;
  const auto after_a_second = [&] { return pool.give_way(std::chrono::seconds(1)); };
  pool.enqueue(a.task());
  pool.enqueue(b.task());
  a.run([] {});
  b.run([] {});

  pool.enqueue(c.task());
  clock.advance(milliseconds(500));
  pool.enqueue(d.task());
  EXPECT_FALSE(a.run(after_a_second)) << "c has waited 0.5 s";
  clock.advance(milliseconds(500));
  EXPECT_TRUE(a.run(after_a_second)) << "c has waited 1 s";
  EXPECT_FALSE(b.run(after_a_second)) << "c is made way for; d has waited 0.5 s";
  EXPECT_EQ(pool.waiting(), 1u);
  clock.advance(milliseconds(500));
  EXPECT_TRUE(b.run(after_a_second));
  EXPECT_EQ(pool.waiting(), 0u);
}
