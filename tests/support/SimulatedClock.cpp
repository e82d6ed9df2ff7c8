/*
 * A manual clock whose state sits behind one mutex and one condition variable. Every change to the
 * time or to a counter notifies all waiters, so sleepers re-check their wake time and test threads
 * re-check the counts they wait for.
 */
#include "SimulatedClock.h"

namespace testsupport {

SimulatedClock::SimulatedClock(TimePoint start, CalendarTime calendar)
    : start_(start), calendar_start_(calendar), now_(start) {}

Clock::TimePoint SimulatedClock::now() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counting and notifying here lets wait_for_now_calls tell a test when the code under test has
  // read the time.
  ++now_calls_;
  changed_.notify_all();
  return now_;
}

Clock::CalendarTime SimulatedClock::calendar_now() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Calendar time is the starting calendar value plus the elapsed simulated time: advancing by 90
  // s moves both by 90 s.
  return calendar_start_ + std::chrono::duration_cast<CalendarTime::duration>(now_ - start_);
}

void SimulatedClock::sleep_for(std::chrono::nanoseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wake time is fixed on entry, so advancing to exactly now_ + duration releases the sleeper,
  // and a zero duration returns at once.
  const TimePoint wake = now_ + duration;
  ++sleepers_;
  ++sleeps_begun_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= wake; });
  --sleepers_;
  changed_.notify_all();
}

void SimulatedClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += by;
  changed_.notify_all();
}

void SimulatedClock::advance_to(TimePoint when) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (when > now_) now_ = when;
  changed_.notify_all();
}

bool SimulatedClock::advance_to_next_sleep(std::chrono::nanoseconds by, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return sleepers_ > 0; })) return false;
  // The release alone is not enough: this returns true only once a sleep begins after the advance,
  // for example when the woken thread sleeps again.
  const std::size_t begun = sleeps_begun_;
  now_ += by;
  changed_.notify_all();
  return changed_.wait_for(lock, timeout, [&] { return sleeps_begun_ > begun; });
}

std::size_t SimulatedClock::sleeps_begun() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_begun_;
}

bool SimulatedClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return sleepers_ >= count; });
}

bool SimulatedClock::wait_for_now_calls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return now_calls_ >= count; });
}

}  // namespace testsupport
