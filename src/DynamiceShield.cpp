#include "DynamiceShield.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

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
// Least time between two console lines about the profile limit.
constexpr nanoseconds kLimitLinePeriod = std::chrono::minutes(1);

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
    : config_dir(config_dir), config(config), clock(clock), sweep_mark(kMinSweepMark) {
  load_whitelist();
}

std::string DynamicShield::get_config_file_path(const std::string& filename) const {
  return (config_dir / filename).string();
}

bool DynamicShield::is_whitelisted(const std::string& ip) const { return local_whitelist.count(ip) != 0; }

void DynamicShield::load_whitelist() {
  const bool opened = ListFile::read(get_config_file_path("GoodIPs.txt"), ListFile::Trim::kBoth,
                                     [this](std::string&& entry) { local_whitelist.insert(std::move(entry)); });
  if (!opened) return;
  ConsoleLine::out("[DynamicShield] Loaded ", local_whitelist.size(), " IPs into local whitelist.");
}

bool DynamicShield::assess(const std::string& ip, const std::string& /*user_agent*/) {
  std::lock_guard<std::mutex> lock(profiles_mutex);
  // All requests without an address share it: blocking it would refuse them all.
  if (ip.empty()) return false;
  const int limit_qps = config.get_limit_qps();
  const int limit_burst = config.get_limit_burst();
  const int threshold = config.get_score_threshold();
  const TimePoint now = clock.now();

  IpProfile& profile = profile_of(ip, now);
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
  block_ip(ip);
  if (profile.is_blocked) {
    // Refused at once from now on: its times and gaps are never read again.
    profile.request_times.release();
    decltype(profile.intervals)().swap(profile.intervals);
  }
  return true;
}

IpProfile& DynamicShield::profile_of(const std::string& ip, TimePoint now) {
  if (profiles.size() >= std::min(sweep_mark, max_profiles) || now - last_sweep >= kWindow) sweep(now);

  const auto [slot, created] = profiles.try_emplace(ip);
  IpProfile& profile = slot->second;
  if (created && !last_seen.empty()) {
    const auto seen = last_seen.find(std::hash<std::string>{}(ip));
    if (seen != last_seen.end()) {
      profile.last_request_time = seen->second;
      last_seen.erase(seen);
    }
  }
  // Forgotten after 20 min idle, whether or not a sweep has dropped it yet.
  if (unscored(profile) && now - profile.last_request_time > kGapMemory) profile = IpProfile{};
  return profile;
}

void DynamicShield::block_ip(const std::string& ip) {
  append_to_blacklist(ip);
  ConsoleLine::out("[DynamicShield] BLOCKING MALICIOUS IP: ", Untrusted{ip}, " (Score exceeded threshold)");
}

void DynamicShield::append_to_blacklist(const std::string& ip) {
  if (local_whitelist.count(ip) != 0) {
    const auto it = profiles.find(ip);
    if (it != profiles.end()) {
      it->second.is_blocked = false;
      it->second.score = 0;
    }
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

void DynamicShield::sweep(TimePoint now) {
  const bool at_limit = profiles.size() >= max_profiles;
  // Once a window: a lookup checks the age anyway, so this only frees room.
  if (now - last_seen_sweep >= kWindow) {
    for (auto it = last_seen.begin(); it != last_seen.end();) {
      it = now - it->second > kGapMemory ? last_seen.erase(it) : std::next(it);
    }
    last_seen_sweep = now;
  }
  std::vector<Candidate> unscored_left;  // gathered at the limit only, to spare a second scan
  if (at_limit) unscored_left.reserve(profiles.size());
  for (auto it = profiles.begin(); it != profiles.end();) {
    IpProfile& profile = it->second;
    if (unscored(profile)) {
      const nanoseconds idle = now - profile.last_request_time;
      // A gapless profile idle for a window holds nothing but its last time.
      const bool gapless_idle = profile.intervals.empty() && idle >= kWindow;
      if (gapless_idle && idle <= kGapMemory && last_seen.size() < max_profiles) {
        last_seen[std::hash<std::string>{}(it->first)] = profile.last_request_time;
      }
      if (gapless_idle || idle > kGapMemory) {
        it = profiles.erase(it);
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
  // Going well below the limit makes the next limit sweep wait for max_profiles / 8
  // new profiles, which pay for its scan.
  const std::size_t target = max_profiles - max_profiles / 8;
  if (at_limit && profiles.size() > target) {
    // Unscored profiles go first; scored ones, then blocked ones, only if that is not enough.
    std::size_t dropped = erase_idlest(unscored_left, profiles.size() - target);
    decltype(unscored_left)().swap(unscored_left);
    for (const bool blocked : {false, true}) {
      if (profiles.size() <= target) break;
      std::vector<Candidate> candidates;
      for (auto it = profiles.begin(); it != profiles.end(); ++it) {
        if (it->second.is_blocked == blocked) candidates.emplace_back(it->second.last_request_time, it);
      }
      dropped += erase_idlest(candidates, profiles.size() - target);
    }
    unreported_drops += dropped;
    if (!last_limit_line || now - *last_limit_line >= kLimitLinePeriod) {
      ConsoleLine::err("[DynamicShield] Profile limit of ", max_profiles, " reached: dropped ", unreported_drops,
                       " idle profiles.");
      unreported_drops = 0;
      last_limit_line = now;
    }
  }
  if (profiles.bucket_count() > 4 * std::max(profiles.size(), kMinSweepMark)) profiles.rehash(0);
  if (last_seen.bucket_count() > 4 * std::max(last_seen.size(), kMinSweepMark)) last_seen.rehash(0);
  // Doubling keeps the scans amortised: each sweep is paid for by the
  // profiles created since the one before.
  sweep_mark = std::min(max_profiles, std::max(kMinSweepMark, 2 * profiles.size()));
  last_sweep = now;
}

std::size_t DynamicShield::erase_idlest(std::vector<Candidate>& candidates, std::size_t count) {
  const auto by_time = [](const Candidate& a, const Candidate& b) { return a.first < b.first; };
  if (candidates.size() > count) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                     by_time);
    candidates.resize(count);
  }
  for (const Candidate& candidate : candidates) profiles.erase(candidate.second);
  return candidates.size();
}
