#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/KeyedHash.h"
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
// of threads; assessments of one address run one at a time.
//
// Memory: an address with no score and no block is forgotten once idle for
// more than 20 minutes, so a client requesting at a period up to that long is
// still measured. Before that, its profile, if it holds no gaps, is dropped
// after 61 s idle and only its last request time is kept. At most
// kMaxProfiles profiles are held. The profiles are split by address into
// shards, each locked and swept on its own, so that housekeeping holds up
// only the requests of one shard at a time, each for a sweep of one shard.
// The shard of an address, and its place in its shard's map, come from a hash
// keyed at random for each shield, so that a client can't pick addresses that
// crowd one shard. A profile's key is the address text up to the longest
// address text, and a fixed-size keyed digest of anything longer, so that a
// profile's size does not grow with what a client sends.
class DynamicShield {
 public:
  // The most profiles held at once; each shard holds at most its share.
  static constexpr std::size_t kMaxProfiles = 2'000'000;
  // Enough shards that a full one (4,000 profiles) is swept in a few milliseconds.
  static constexpr std::size_t kShards = 500;
  // The longest address text: an IPv6 address with an IPv4 tail, as
  // "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255". Longer values are keyed
  // by a digest of kDigestKeyLength bytes.
  static constexpr std::size_t kMaxAddressLength = 45;
  // 120 bits of a keyed digest: short enough to be held in the key's own
  // string object, with no allocation.
  static constexpr std::size_t kDigestKeyLength = 15;

  // Keeps `config_dir` and reads its GoodIPs.txt (both ends of each line
  // trimmed) into the local whitelist, then starts the housekeeping thread. The
  // limits are read from `config` and request times from `clock`; both must
  // outlive the shield.
  DynamicShield(const std::string& config_dir, const AppConfig& config, Clock& clock = Clock::Default());
  // Stops the housekeeping thread without waiting for the clock.
  ~DynamicShield();

  DynamicShield(const DynamicShield&) = delete;
  DynamicShield& operator=(const DynamicShield&) = delete;

  // Records one request of `ip` (compared byte for byte) and scores it. True
  // means refuse it: the address is blocked, now or before. An address in the
  // local whitelist is refused only by the assessment that reaches the
  // threshold, which resets its score. The empty address (a request without
  // one) is never recorded: false. `user_agent` is not read.
  bool assess(const std::string& ip, const std::string& user_agent);

  // One housekeeping pass: sweeps each shard not swept for a window, one at a
  // time, prints the limit line for drops not yet told once a minute has
  // passed since the last, then frees the idle profiles dropped, giving memory
  // back to the system as it goes. The housekeeping thread runs it about once
  // a second; any thread.
  void housekeep();

  // `config_dir` joined with `filename`: "config/BadIPs.txt" for "config".
  std::string get_config_file_path(const std::string& filename) const;

  // True when the local whitelist holds exactly `ip`. Lock-free; any thread.
  bool is_whitelisted(const std::string& ip) const;

  // Writes one warning line on standard error for each limit in `config`
  // that makes the shield block every visitor: a score_threshold or limit_qps
  // of 0 or less, a limit_burst_1min of 0. `firewall_on`: blocked addresses
  // reach the host firewall. For start-up, once the settings are loaded.
  static void warn_of_limits_blocking_everyone(const AppConfig& config, bool firewall_on);

 private:
  friend class DynamicShieldTestPeer;
  using TimePoint = Clock::TimePoint;
  // Each map hashes with a key of its own (KeyedHash's default).
  using Profiles = std::unordered_map<std::string, IpProfile, KeyedHash>;
  using Candidate = std::pair<TimePoint, Profiles::iterator>;  // a profile's last request time, and the profile
  // Profiles taken out of their shard, with where each lies in memory.
  using Dropped = std::deque<std::pair<const void*, Profiles::node_type>>;

  // The profiles of the addresses whose keyed hash picks this shard. Aligned so that
  // two shards' locks never share a cache line.
  struct alignas(64) Shard {
    std::mutex mutex;  // held for a whole assessment of one of its addresses, and for a sweep
    Profiles profiles;
    // The last request time of each address whose gapless profile the sweep
    // dropped, by the keyed hash of its profile key, for at most the shard's
    // share of max_profiles addresses. Two addresses of one hash (a chance of
    // about 2^-64 a pair) share an entry, which lends one of them a gap.
    std::unordered_map<std::size_t, TimePoint> last_seen;
    std::size_t sweep_mark;  // map size that triggers the next sweep
    TimePoint last_sweep{};
    TimePoint last_seen_sweep{};  // when last_seen was last rid of expired times
  };

  // Profiles dropped at the limit, by kind.
  struct LimitDrops {
    std::size_t unscored = 0;
    std::size_t scored = 0;
    std::size_t blocked = 0;
    std::size_t total() const { return unscored + scored + blocked; }
    LimitDrops& operator+=(const LimitDrops& more) {
      unscored += more.unscored;
      scored += more.scored;
      blocked += more.blocked;
      return *this;
    }
  };

  void load_whitelist();
  // The key of `ip`'s profile: `ip` itself when it is at most
  // kMaxAddressLength bytes long, else its keyed digest, held in `storage`.
  const std::string& profile_key(const std::string& ip, std::string& storage) const;
  // Makes `count` empty shards sharing `max_profiles` (a fresh shield only).
  void make_shards(std::size_t count, std::size_t max_profiles);
  // The shard of the profile key whose keyed hash is `hash`.
  Shard& shard_of(std::size_t hash) const;
  // The profile of `key` (of keyed hash `hash`) in its `shard`: created if missing
  // (with the last request time a sweep kept for it), emptied if unscored and
  // idle for over 20 min. Sweeps the shard first when it has doubled since its
  // last sweep or reached its share of max_profiles. Called by assess() with
  // the shard's mutex held.
  IpProfile& profile_of(Shard& shard, const std::string& key, std::size_t hash, TimePoint now);
  // Appends `ip` to BadIPs.txt (or resets a whitelisted `profile`), then
  // prints the blocking line. Called by assess() with the shard's mutex held.
  void block_ip(const std::string& ip, IpProfile& profile);
  void append_to_blacklist(const std::string& ip, IpProfile& profile);
  // Drops from `shard` expired window entries and last_seen times, unscored
  // profiles idle for over 20 min, and gapless ones idle for 61 s (their time
  // kept in last_seen), these moved to `idle_profiles` when given; then, if the
  // shard had reached its share of max_profiles, the longest-idle profiles down
  // to 7/8 of that share: unscored ones first, then scored, then blocked.
  // Returns how many profiles and last_seen entries it freed. Called with the
  // shard's mutex held.
  std::size_t sweep(Shard& shard, TimePoint now, Dropped* idle_profiles = nullptr);
  // Frees `dropped` in the order they lie in memory, giving memory back to the
  // system as it goes. Called with housekeeping_mutex held.
  void release(Dropped& dropped);
  // Gives memory back to the system once kTrimAfterDrops profiles and
  // last_seen entries have been freed since it last did. Called with
  // housekeeping_mutex held.
  void count_freed(std::size_t freed);
  // Erases from `profiles` the `count` candidates of oldest time (all of them
  // if fewer); returns how many it erased.
  static std::size_t erase_idlest(Profiles& profiles, std::vector<Candidate>& candidates, std::size_t count);
  // Adds `dropped` to the profiles dropped at the limit, and prints the limit
  // line, which counts those not yet told by kind, when there are some and no
  // line was printed for a minute.
  void report_limit_drops(const LimitDrops& dropped, TimePoint now);
  void run_housekeeping();

  std::filesystem::path config_dir;
  KeyedTextSet local_whitelist;
  const AppConfig& config;
  Clock& clock;
  // Picks the shards, keys last_seen and makes the digests of long values.
  const KeyedHash address_hash;
  std::size_t max_profiles = kMaxProfiles;  // lowered by tests only
  std::size_t shard_limit = 0;              // the most profiles a shard holds: max_profiles / shard_count
  std::size_t shard_count = 0;
  std::unique_ptr<Shard[]> shards;

  std::mutex limit_mutex;       // guards the two below
  LimitDrops unreported_drops;  // profiles dropped at the limit since its last console line
  std::optional<TimePoint> last_limit_line;

  std::mutex housekeeping_mutex;    // held for a whole housekeeping pass; guards the one below
  std::size_t untrimmed_drops = 0;  // profiles and last_seen entries freed by passes since the last trim
  std::mutex wake_mutex;            // taken to set stopping, so that the thread's wait can't miss it
  std::condition_variable wake;
  std::atomic<bool> stopping{false};  // also read between shards by a pass
  std::thread housekeeper;
};
