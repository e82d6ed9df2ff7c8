/*
 * Supplies the process-wide system Clock: steady_clock for now(), system_clock for calendar time,
 * and real thread sleeps.
 */
#include "base/Clock.h"

#include <thread>

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  CalendarTime calendar_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& Clock::Default() {
  static SystemClock clock;
  return clock;
}
