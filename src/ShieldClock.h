#pragma once

#include <chrono>

// Where the behaviour shield reads the arrival time of each assessed request.
// The real clock (steady()) is std::chrono::steady_clock; tests substitute one
// that returns exact time points. The shield calls now() with its lock held.
class ShieldClock {
 public:
  virtual ~ShieldClock() = default;

  virtual std::chrono::steady_clock::time_point now() = 0;

  // The process-wide real clock.
  static ShieldClock& steady();
};
