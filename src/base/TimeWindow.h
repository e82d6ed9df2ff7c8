#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

// The arrival times of one address's recent requests, oldest first: a queue
// that appends at the back and drops at the front. Kept in one vector with a
// moving start, so a profile with a single request costs one small
// allocation (a std::deque would take more than half a kilobyte even empty).
class TimeWindow {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using const_reverse_iterator = std::vector<TimePoint>::const_reverse_iterator;

  void push_back(TimePoint t) { times_.push_back(t); }

  // Drops the oldest entry; the dropped space is reclaimed once it is at
  // least half of the vector, so each entry is moved O(1) times on average.
  void pop_front() {
    ++start_;
    if (start_ == times_.size()) {
      times_.clear();
      start_ = 0;
    } else if (start_ >= 32 && start_ * 2 >= times_.size()) {
      times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }

  TimePoint front() const { return times_[start_]; }
  std::size_t size() const { return times_.size() - start_; }
  bool empty() const { return size() == 0; }

  const_reverse_iterator rbegin() const { return times_.rbegin(); }
  const_reverse_iterator rend() const { return times_.rend() - static_cast<std::ptrdiff_t>(start_); }

  // Gives back the memory of dropped and unused entries.
  void shrink_to_fit() {
    if (start_ > 0) {
      times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    times_.shrink_to_fit();
  }

  // Empties the window and frees its memory.
  void release() {
    std::vector<TimePoint>().swap(times_);
    start_ = 0;
  }

 private:
  std::vector<TimePoint> times_;
  std::size_t start_ = 0;
};
