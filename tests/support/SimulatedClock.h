#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/Clock.h"

namespace testsupport {

// A clock that moves only when the test says so. sleep_for() blocks until the
// test has advanced the time past the sleeper's wake-up time; the calendar
// time moves with the monotonic one. Any thread.
class SimulatedClock : public Clock {
 public:
  // Starts at `start` (an hour past the steady clock's epoch by default, so
  // that no time point reads as "never") and at the calendar time `calendar`.
  explicit SimulatedClock(TimePoint start = TimePoint(std::chrono::hours(1)),
                          CalendarTime calendar = CalendarTime(std::chrono::hours(24 * 365 * 50)));

  TimePoint now() override;
  CalendarTime calendar_now() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

  // Moves the time forward by `by` (or to `when`, never backwards) and wakes
  // the sleepers whose time has come.
  void advance(std::chrono::nanoseconds by);
  void advance_to(TimePoint when);

  // Lets a sleeping thread run on to its next sleep: waits (in real time, up
  // to `timeout` each) until a thread sleeps, moves the time forward by `by`,
  // then waits until a sleep has begun after that; false on time-out.
  bool advance_to_next_sleep(std::chrono::nanoseconds by, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // How many sleeps have begun since construction.
  std::size_t sleeps_begun() const;
  // Waits (in real time, up to `timeout`) until at least `count` threads sleep.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits (in real time) until now() has been called at least `count` times.
  bool wait_for_now_calls(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  const TimePoint start_;
  const CalendarTime calendar_start_;
  TimePoint now_;
  std::size_t sleepers_ = 0;
  std::size_t sleeps_begun_ = 0;
  std::size_t now_calls_ = 0;
};

}  // namespace testsupport
