#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ShieldClock.h"
#include "TimeWindow.h"

// What the shield knows of one client address. Created value-initialised:
// score 0, no times, no gaps, last_request_time at the clock's epoch (meaning
// "no request yet"), not blocked.
struct IpProfile {
  int score = 0;  // penalty points; saturates at INT_MAX
  TimeWindow request_times;  // arrival times of the last 61 s, oldest first
  std::vector<double> intervals;  // gaps over 100 ms, whole ms, at most 20, oldest first
  std::chrono::steady_clock::time_point last_request_time;
  bool is_blocked = false;
};

// The behaviour shield: scores each client address by its request rate, its
// burst within about a minute and the regularity of its timing, and refuses an
// address once its score reaches the score_threshold setting, appending it to
// BadIPs.txt of the configuration directory. Settings are read from AppConfig
// at every assessment. assess() may be called from any number of threads.
class DynamicShield {
 public:
  // Keeps `config_dir` and reads its GoodIPs.txt (both ends of each line
  // trimmed) into the local whitelist; times come from std::chrono::steady_clock.
  explicit DynamicShield(const std::string& config_dir);
  // The same, with request times read from `clock`, which must outlive it.
  DynamicShield(const std::string& config_dir, ShieldClock& clock);

  DynamicShield(const DynamicShield&) = delete;
  DynamicShield& operator=(const DynamicShield&) = delete;

  // Records one request of `ip` (compared byte for byte) and scores it. True
  // means refuse it: the address is blocked, now or before. An address in the
  // local whitelist is refused only by the assessment that reaches the
  // threshold, which resets its score. The empty address (a request without
  // one) is never recorded: false. `user_agent` is not read.
  bool assess(const std::string& ip, const std::string& user_agent);

  // `config_dir` joined with `filename`: "config/BadIPs.txt" for "config".
  std::string get_config_file_path(const std::string& filename) const;

  // True when the local whitelist holds exactly `ip`. Lock-free; any thread.
  bool is_whitelisted(const std::string& ip) const;

 private:
  friend class DynamicShieldTestPeer;
  using TimePoint = std::chrono::steady_clock::time_point;

  void load_whitelist();
  // Appends `ip` to BadIPs.txt (or resets a whitelisted profile), then prints
  // the blocking line. Called by assess() with profiles_mutex held.
  void block_ip(const std::string& ip);
  void append_to_blacklist(const std::string& ip);
  // Drops idle unscored profiles and expired window entries; run by assess()
  // when the map has doubled since the last sweep or a window has passed.
  void sweep(TimePoint now);

  std::unordered_map<std::string, IpProfile> profiles;
  std::mutex profiles_mutex;
  std::filesystem::path config_dir;
  std::unordered_set<std::string> local_whitelist;
  ShieldClock& clock;
  std::size_t sweep_mark;  // map size that triggers the next sweep
  TimePoint last_sweep{};
};
