#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/TimeWindow.h"

class AppConfig;

// What the shield knows of one client address. Created value-initialised:
// score 0, not blocked, no times, no gaps, last_request_time at the clock's
// epoch (meaning "no request yet"). The flag sits beside the score so that
// the profile has no padding: one map node per address is most of its cost.
struct IpProfile {
  int score = 0;  // penalty points; saturates at INT_MAX
  bool is_blocked = false;
  TimeWindow request_times;       // arrival times of the last 61 s, oldest first
  std::vector<double> intervals;  // gaps over 100 ms, whole ms, at most 20, oldest first
  std::chrono::steady_clock::time_point last_request_time;
};

// The behaviour shield: scores each client address by its request rate, its
// burst within about a minute and the regularity of its timing, and refuses an
// address once its score reaches the score_threshold setting, appending it to
// BadIPs.txt of the configuration directory. The limits are read from the
// settings object at every assessment. assess() may be called from any number
// of threads.
//
// Memory: an address with no score and no block is forgotten once idle for
// more than 20 minutes, so a client requesting at a period up to that long is
// still measured. Before that, its profile, if it holds no gaps, is dropped
// after 61 s idle and only its last request time is kept. At most
// kMaxProfiles profiles are held.
class DynamicShield {
 public:
  // The most profiles held at once.
  static constexpr std::size_t kMaxProfiles = 2'000'000;

  // Keeps `config_dir` and reads its GoodIPs.txt (both ends of each line
  // trimmed) into the local whitelist. The limits are read from `config` and
  // request times from `clock`; both must outlive the shield.
  DynamicShield(const std::string& config_dir, const AppConfig& config, Clock& clock = Clock::Default());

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
  using TimePoint = Clock::TimePoint;
  using Profiles = std::unordered_map<std::string, IpProfile>;
  using Candidate = std::pair<TimePoint, Profiles::iterator>;  // a profile's last request time, and the profile

  void load_whitelist();
  // The profile of `ip`: created if missing (with the last request time a sweep
  // kept for it), emptied if unscored and idle for over 20 min. Sweeps first
  // when a sweep is due. Called by assess() with profiles_mutex held.
  IpProfile& profile_of(const std::string& ip, TimePoint now);
  // Appends `ip` to BadIPs.txt (or resets a whitelisted profile), then prints
  // the blocking line. Called by assess() with profiles_mutex held.
  void block_ip(const std::string& ip);
  void append_to_blacklist(const std::string& ip);
  // Drops expired window entries and last_seen times, unscored profiles idle
  // for over 20 min, and gapless ones idle for 61 s (their time kept in last_seen);
  // then, if the map had reached max_profiles, the longest-idle profiles down
  // to 7/8 of it: unscored ones first, then scored, then blocked. Run by
  // assess() when the map has doubled since the last sweep or reached
  // max_profiles, or a window has passed.
  void sweep(TimePoint now);
  // Erases from `profiles` the `count` candidates of oldest time (all of them
  // if fewer); returns how many it erased.
  std::size_t erase_idlest(std::vector<Candidate>& candidates, std::size_t count);

  Profiles profiles;
  // The last request time of each address whose gapless profile the sweep
  // dropped, by the address's hash, for at most max_profiles addresses. Two
  // addresses of one hash share an entry, which lends one of them a gap.
  std::unordered_map<std::size_t, TimePoint> last_seen;
  std::mutex profiles_mutex;  // guards profiles, last_seen and the sweep's state below
  std::filesystem::path config_dir;
  std::unordered_set<std::string> local_whitelist;
  const AppConfig& config;
  Clock& clock;
  std::size_t sweep_mark;  // map size that triggers the next sweep
  TimePoint last_sweep{};
  TimePoint last_seen_sweep{};              // when last_seen was last rid of expired times
  std::size_t max_profiles = kMaxProfiles;  // lowered by tests only
  std::size_t unreported_drops = 0;         // profiles dropped at the limit since its last console line
  std::optional<TimePoint> last_limit_line;
};
