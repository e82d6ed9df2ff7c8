/*
 * Provides the single process-wide real ShieldClock, whose now() reads std::chrono::steady_clock
 * on every call.
 */
#include "ShieldClock.h"

namespace {
class SteadyShieldClock : public ShieldClock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};
}  // namespace

ShieldClock& ShieldClock::steady() {
  static SteadyShieldClock clock;
  return clock;
}
