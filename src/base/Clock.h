#pragma once

#include <chrono>

// Where the service reads time and waits. Default() is the system's: the
// monotonic steady_clock for arrival times, intervals and deadlines, the
// calendar clock for local-time stamps, and real sleeps. Tests substitute a
// simulated clock that moves only when told, so nothing waits in real time.
// Any thread may call any member.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using CalendarTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // The monotonic time: never goes back.
  virtual TimePoint now() = 0;
  // The calendar time, for stamps and names in local time.
  virtual CalendarTime calendar_now() = 0;
  // Returns once `duration` has passed on this clock.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;

  // The process-wide system clock.
  static Clock& Default();
};
