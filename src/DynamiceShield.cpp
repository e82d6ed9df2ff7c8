#include "DynamiceShield.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "AppConfig.h"
#include "base/ConsoleLine.h"
#include "base/ListFile.h"

namespace {
using std::chrono::nanoseconds;

// A window entry this old or older is dropped.
constexpr nanoseconds kWindow = std::chrono::seconds(61);
// The greatest age the rate count includes.
constexpr nanoseconds kRateAge{999'999'999};
constexpr double kMinRecordedGapMs = 100.0;
constexpr std::size_t kMaxGaps = 20;
constexpr std::size_t kMinGapsForRegularity = 5;
constexpr double kRegularStdevMs = 10.0;
constexpr double kRegularMeanMs = 500.0;
constexpr int kRatePoints = 10;
constexpr int kBurstPoints = 20;
constexpr int kRegularityPoints = 30;
// An address with no score and no block is forgotten once idle longer than
// this, so that a client requesting at a period up to this long is still measured.
constexpr nanoseconds kGapMemory = std::chrono::minutes(20);
// Smallest map size that triggers a sweep, so small maps aren't scanned often.
constexpr std::size_t kMinSweepMark = 1024;
// A swept map with more than four buckets per entry, counting at least this
// many entries, gives its bucket array back: hundreds of shards would
// otherwise keep one sized for their largest population.
constexpr std::size_t kMinShrinkSize = 64;
// Least time between two console lines about the profile limit.
constexpr nanoseconds kLimitLinePeriod = std::chrono::minutes(1);
// How often the housekeeping thread looks for shards due a sweep, in real time.
constexpr std::chrono::seconds kHousekeepingPeriod{1};
// Memory is given back to the system after every this many freed profiles
// and last_seen entries. A trim holds each allocator arena's lock (requests
// allocate there too) while it merges what was freed since the last trim and
// madvises every free run again: too rare, it has much to merge; too often, it
// goes over the same runs again and again. This keeps a trim to a few
// milliseconds at 2,000,000 profiles.
constexpr std::size_t kTrimAfterDrops = 16'384;

bool unscored(const IpProfile& profile) { return !profile.is_blocked && profile.score == 0; }

// The window's requests younger than one second, counted back from the newest
// (the current one, so at least 1) to the first older one.
std::int64_t rate_count(const TimeWindow& times, Clock::TimePoint now) {
  std::int64_t count = 0;
  for (auto it = times.rbegin(); it != times.rend() && now - *it <= kRateAge; ++it) ++count;
  return count;
}

// Appends the whole milliseconds since the profile's previous request to its
// gaps when there was one and the gap is over 100 ms, dropping the oldest gap
// past 20. True when it appended.
bool record_gap(IpProfile& profile, Clock::TimePoint now) {
  if (profile.last_request_time.time_since_epoch().count() <= 0) return false;
  const auto gap_ms = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - profile.last_request_time).count());
  if (gap_ms <= kMinRecordedGapMs) return false;
  auto& gaps = profile.intervals;
  gaps.push_back(gap_ms);
  if (gaps.size() > kMaxGaps) gaps.erase(gaps.begin());
  return true;
}

struct GapStatistics {
  double mean;
  double stdev;  // NaN when rounding makes the variance negative: then no test passes
};

// The mean and the population standard deviation of `gaps` (not empty), their
// sums taken from the oldest gap on.
GapStatistics gap_statistics(const std::vector<double>& gaps) {
  const double n = static_cast<double>(gaps.size());
  double sum = 0.0, sum_sq = 0.0;
  for (double g : gaps) {
    sum += g;
    sum_sq += g * g;
  }
  const double mean = sum / n;
  return {mean, std::sqrt(sum_sq / n - mean * mean)};
}

// `score` + `increment` (which is positive), or INT_MAX where that would overflow.
int saturating_add(int score, int increment) { return score > INT_MAX - increment ? INT_MAX : score + increment; }
}  // namespace

DynamicShield::DynamicShield(const std::string& config_dir, const AppConfig& config, Clock& clock)
    : config_dir(config_dir), config(config), clock(clock) {
  make_shards(kShards, kMaxProfiles);
  load_whitelist();
  try {
    housekeeper = std::thread([this] { run_housekeeping(); });
  } catch (const std::system_error& e) {
    ConsoleLine::err("[DynamicShield] Cannot start the housekeeping thread (", Untrusted{e.what()},
                     "); idle profiles are dropped only as their count grows.");
  }
}

DynamicShield::~DynamicShield() {
  {
    std::lock_guard<std::mutex> lock(wake_mutex);
    stopping = true;
  }
  wake.notify_all();
  if (housekeeper.joinable()) housekeeper.join();
}

void DynamicShield::make_shards(std::size_t count, std::size_t max) {
  shard_count = count;
  max_profiles = max;
  shard_limit = std::max<std::size_t>(1, max / count);
  shards = std::make_unique<Shard[]>(count);
  const TimePoint now = clock.now();
  for (std::size_t i = 0; i < count; ++i) {
    shards[i].sweep_mark = kMinSweepMark;
    shards[i].last_sweep = shards[i].last_seen_sweep = now;
  }
}

const std::string& DynamicShield::profile_key(const std::string& ip, std::string& storage) const {
  if (ip.size() <= kMaxAddressLength) return ip;
  const auto digest = address_hash.digest(ip);
  storage.assign(reinterpret_cast<const char*>(digest.data()), kDigestKeyLength);
  return storage;
}

DynamicShield::Shard& DynamicShield::shard_of(std::size_t hash) const {
  // The high half of the hash: the maps pick their buckets from the whole of it.
  return shards[((hash >> 32) * shard_count) >> 32];
}

std::string DynamicShield::get_config_file_path(const std::string& filename) const {
  return (config_dir / filename).string();
}

void DynamicShield::warn_of_limits_blocking_everyone(const AppConfig& config, bool firewall_on) {
  const int threshold = config.get_score_threshold();
  if (threshold <= 0) {
    ConsoleLine::err("[DynamicShield] Warning: shield.score_threshold is ", threshold,
                     ", not above 0: every visitor is blocked at its first request and appended to BadIPs.txt",
                     firewall_on ? ", and the firewall drops every IPv4 one." : ".");
  }
  // Each request of every address adds `points`: the requests it takes to reach the threshold.
  const auto blocks_all = [threshold](const char* key, int value, const char* condition, int points) {
    const long requests = threshold <= points ? 1 : (static_cast<long>(threshold) + points - 1) / points;
    ConsoleLine::err("[DynamicShield] Warning: shield.", key, " is ", value, condition, ": every request adds ", points,
                     " points, so every visitor is blocked ",
                     requests == 1 ? std::string("at its first request")
                                   : "within its first " + std::to_string(requests) + " requests",
                     ".");
  };
  if (config.get_limit_qps() <= 0) blocks_all("limit_qps", config.get_limit_qps(), ", not above 0", kRatePoints);
  if (config.get_limit_burst() == 0) blocks_all("limit_burst_1min", 0, "", kBurstPoints);
}

bool DynamicShield::is_whitelisted(const std::string& ip) const { return local_whitelist.count(ip) != 0; }

void DynamicShield::load_whitelist() {
  const bool opened = ListFile::read(get_config_file_path("GoodIPs.txt"), ListFile::Trim::kBoth,
                                     [this](std::string&& entry) { local_whitelist.insert(std::move(entry)); });
  if (!opened) return;
  ConsoleLine::out("[DynamicShield] Loaded ", local_whitelist.size(), " IPs into local whitelist.");
}

bool DynamicShield::assess(const std::string& ip, const std::string& /*user_agent*/) {
  // All requests without an address share it: blocking it would refuse them all.
  if (ip.empty()) return false;
  std::string digest;
  const std::string& key = profile_key(ip, digest);
  const std::size_t hash = address_hash(key);
  Shard& shard = shard_of(hash);
  std::lock_guard<std::mutex> lock(shard.mutex);
  const int limit_qps = config.get_limit_qps();
  const int limit_burst = config.get_limit_burst();
  const int threshold = config.get_score_threshold();
  const TimePoint now = clock.now();

  IpProfile& profile = profile_of(shard, key, hash, now);
  if (profile.is_blocked) return true;

  auto& times = profile.request_times;
  times.push_back(now);
  while (now - times.front() >= kWindow) times.pop_front();
  const std::uint64_t window_size = times.size();

  int increment = 0;
  const std::int64_t rate = rate_count(times, now);
  if (rate > limit_qps) {
    ConsoleLine::out("[动态行为监测] High QPS(", rate, ") detected for ", Untrusted{ip});
    increment += kRatePoints;
  }
  // A negative limit converts to a huge unsigned one: the test never passes.
  if (window_size > static_cast<std::uint64_t>(static_cast<std::int64_t>(limit_burst))) increment += kBurstPoints;

  if (record_gap(profile, now) && profile.intervals.size() >= kMinGapsForRegularity) {
    const GapStatistics gaps = gap_statistics(profile.intervals);
    if (gaps.stdev < kRegularStdevMs && gaps.mean > kRegularMeanMs) {
      ConsoleLine::out("[Dynamic] Robotic behavior detected (Stdev=", gaps.stdev, "ms) IP: ", Untrusted{ip});
      profile.intervals.clear();
      increment += kRegularityPoints;
    }
  }
  profile.last_request_time = now;

  if (increment != 0) {
    profile.score = saturating_add(profile.score, increment);
    ConsoleLine::out("IP增分: ", Untrusted{ip}, " Current Score: ", profile.score);
  }
  if (profile.score < threshold) return false;

  profile.is_blocked = true;
  block_ip(ip, profile);
  if (profile.is_blocked) {
    // Refused at once from now on: its times and gaps are never read again.
    profile.request_times.release();
    decltype(profile.intervals)().swap(profile.intervals);
  }
  return true;
}

IpProfile& DynamicShield::profile_of(Shard& shard, const std::string& key, std::size_t hash, TimePoint now) {
  if (shard.profiles.size() >= std::min(shard.sweep_mark, shard_limit)) sweep(shard, now);

  const auto [slot, created] = shard.profiles.try_emplace(key);
  IpProfile& profile = slot->second;
  if (created && !shard.last_seen.empty()) {
    const auto seen = shard.last_seen.find(hash);
    if (seen != shard.last_seen.end()) {
      profile.last_request_time = seen->second;
      shard.last_seen.erase(seen);
    }
  }
  // Forgotten after 20 min idle, whether or not a sweep has dropped it yet.
  if (unscored(profile) && now - profile.last_request_time > kGapMemory) profile = IpProfile{};
  return profile;
}

void DynamicShield::block_ip(const std::string& ip, IpProfile& profile) {
  append_to_blacklist(ip, profile);
  ConsoleLine::out("[DynamicShield] BLOCKING MALICIOUS IP: ", Untrusted{ip}, " (Score exceeded threshold)");
}

void DynamicShield::append_to_blacklist(const std::string& ip, IpProfile& profile) {
  if (local_whitelist.count(ip) != 0) {
    profile.is_blocked = false;
    profile.score = 0;
    return;
  }
  const std::string path = get_config_file_path("BadIPs.txt");
  switch (ListFile::append_line(path, ip)) {
    case ListFile::AppendResult::kWritten:
      break;
    case ListFile::AppendResult::kOpenFailed:
    case ListFile::AppendResult::kWriteFailed:
      ConsoleLine::err("[DynamicShield] Error writing to ", path);
      break;
    case ListFile::AppendResult::kControlRefused:
      // Such a line could split or forge entries; the address stays blocked here.
      ConsoleLine::err("[DynamicShield] Not writing to ", path, " an address holding a control byte: ", Untrusted{ip});
      break;
  }
}

std::size_t DynamicShield::sweep(Shard& shard, TimePoint now, Dropped* idle_profiles) {
  Profiles& profiles = shard.profiles;
  auto& last_seen = shard.last_seen;
  const std::size_t profiles_before = profiles.size(), seen_before = last_seen.size();
  const std::size_t set_aside_before = idle_profiles == nullptr ? 0 : idle_profiles->size();
  const bool at_limit = profiles.size() >= shard_limit;
  // Once a window: a lookup checks the age anyway, so this only frees room.
  if (now - shard.last_seen_sweep >= kWindow) {
    for (auto it = last_seen.begin(); it != last_seen.end();) {
      it = now - it->second > kGapMemory ? last_seen.erase(it) : std::next(it);
    }
    shard.last_seen_sweep = now;
  }
  const std::size_t seen_dropped = seen_before - last_seen.size();
  std::vector<Candidate> unscored_left;  // gathered at the limit only, to spare a second scan
  if (at_limit) unscored_left.reserve(profiles.size());
  // Entered in last_seen only after the scan: a thread's allocator cache hands
  // the chunks just freed straight back, and entries placed among the dropped
  // profiles' memory would keep all of it from the system.
  std::vector<std::pair<std::size_t, TimePoint>> kept_times;
  for (auto it = profiles.begin(); it != profiles.end();) {
    IpProfile& profile = it->second;
    if (unscored(profile)) {
      const nanoseconds idle = now - profile.last_request_time;
      // A gapless profile idle for a window holds nothing but its last time.
      const bool gapless_idle = profile.intervals.empty() && idle >= kWindow;
      if (gapless_idle && idle <= kGapMemory) {
        kept_times.emplace_back(address_hash(it->first), profile.last_request_time);
      }
      if (gapless_idle || idle > kGapMemory) {
        if (idle_profiles == nullptr) {
          it = profiles.erase(it);
        } else {
          const auto next = std::next(it);
          Profiles::node_type node = profiles.extract(it);
          const void* where = &node.key();
          idle_profiles->emplace_back(where, std::move(node));
          it = next;
        }
        continue;
      }
      if (at_limit) unscored_left.emplace_back(profile.last_request_time, it);
    }
    auto& times = profile.request_times;
    if (!times.empty() && now - times.front() >= kWindow) {
      do {
        times.pop_front();
      } while (!times.empty() && now - times.front() >= kWindow);
      times.shrink_to_fit();
    }
    ++it;
  }
  for (const auto& [hash, time] : kept_times) {
    if (last_seen.size() >= shard_limit) break;
    last_seen[hash] = time;
  }
  decltype(kept_times)().swap(kept_times);
  // Going well below the limit makes the next limit sweep wait for an eighth
  // of the shard's share in new profiles, which pay for its scan.
  const std::size_t target = shard_limit - shard_limit / 8;
  if (at_limit && profiles.size() > target) {
    // Unscored profiles go first; scored ones, then blocked ones, only if that is not enough.
    LimitDrops dropped;
    dropped.unscored = erase_idlest(profiles, unscored_left, profiles.size() - target);
    decltype(unscored_left)().swap(unscored_left);
    for (const bool blocked : {false, true}) {
      if (profiles.size() <= target) break;
      std::vector<Candidate> candidates;
      for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it->second.is_blocked == blocked) candidates.emplace_back(it->second.last_request_time, it);
      }
      (blocked ? dropped.blocked : dropped.scored) += erase_idlest(profiles, candidates, profiles.size() - target);
    }
    report_limit_drops(dropped, now);
  }
  if (profiles.bucket_count() > 4 * std::max(profiles.size(), kMinShrinkSize)) profiles.rehash(0);
  if (last_seen.bucket_count() > 4 * std::max(last_seen.size(), kMinShrinkSize)) last_seen.rehash(0);
  // Doubling keeps the scans amortised: each sweep is paid for by the
  // profiles created since the one before.
  shard.sweep_mark = std::min(shard_limit, std::max(kMinSweepMark, 2 * profiles.size()));
  shard.last_sweep = now;
  const std::size_t set_aside = idle_profiles == nullptr ? 0 : idle_profiles->size() - set_aside_before;
  return profiles_before - profiles.size() - set_aside + seen_dropped;
}

std::size_t DynamicShield::erase_idlest(Profiles& profiles, std::vector<Candidate>& candidates, std::size_t count) {
  const auto by_time = [](const Candidate& a, const Candidate& b) { return a.first < b.first; };
  if (candidates.size() > count) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                     by_time);
    candidates.resize(count);
  }
  for (const Candidate& candidate : candidates) profiles.erase(candidate.second);
  return candidates.size();
}

void DynamicShield::report_limit_drops(const LimitDrops& dropped, TimePoint now) {
  std::lock_guard<std::mutex> lock(limit_mutex);
  unreported_drops += dropped;
  if (unreported_drops.total() == 0) return;
  if (last_limit_line && now - *last_limit_line < kLimitLinePeriod) return;
  // A dropped blocked address is no longer refused by the shield: the
  // operator must see how many there were.
  const LimitDrops& d = unreported_drops;
  ConsoleLine::err("[DynamicShield] Profile limit of ", max_profiles, " reached: dropped ", d.total(),
                   " idle profiles (", d.unscored, " unscored, ", d.scored, " scored, ", d.blocked, " blocked).");
  unreported_drops = LimitDrops{};
  last_limit_line = now;
}

void DynamicShield::housekeep() {
  std::lock_guard<std::mutex> pass(housekeeping_mutex);
  // The idle profiles of every shard are freed together once the shards are
  // swept: profiles created one after the other lie side by side, whatever
  // their shard, so that freed in the order they lie in memory they leave
  // whole pages free, which the allocator can give back cheaply.
  Dropped idle_profiles;
  for (std::size_t i = 0; i < shard_count && !stopping; ++i) {
    Shard& shard = shards[i];
    std::size_t freed = 0;
    {
      std::lock_guard<std::mutex> lock(shard.mutex);
      const TimePoint now = clock.now();
      if (now - shard.last_sweep >= kWindow) freed = sweep(shard, now, &idle_profiles);
    }
    count_freed(freed);
  }
  // Drops made within a minute of the last limit line would otherwise wait
  // for the next drop, which may never come.
  report_limit_drops(LimitDrops{}, clock.now());
  release(idle_profiles);
}

void DynamicShield::release(Dropped& dropped) {
  std::sort(dropped.begin(), dropped.end(),
            [](const auto& a, const auto& b) { return std::less<const void*>()(a.first, b.first); });
  for (auto& entry : dropped) {
    entry.second = Profiles::node_type();
    if (!stopping) count_freed(1);
  }
  dropped.clear();
}

void DynamicShield::count_freed(std::size_t freed) {
  untrimmed_drops += freed;
  if (untrimmed_drops < kTrimAfterDrops) return;
  // The allocator keeps freed memory for reuse; without this a forgotten
  // flood would stay resident for the life of the process.
  malloc_trim(0);
  untrimmed_drops = 0;
}

void DynamicShield::run_housekeeping() {
  std::unique_lock<std::mutex> lock(wake_mutex);
  while (!wake.wait_for(lock, kHousekeepingPeriod, [this] { return stopping.load(); })) {
    lock.unlock();
    try {
      housekeep();
    } catch (const std::exception& e) {
      // Out of memory, most likely: a shard not swept is tried again next time.
      ConsoleLine::err("[DynamicShield] Housekeeping failed (", Untrusted{e.what()}, "); retrying in a second.");
    }
    lock.lock();
  }
}
