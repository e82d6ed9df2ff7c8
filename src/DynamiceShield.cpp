#include "DynamiceShield.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "AppConfig.h"
#include "ConsoleLine.h"
#include "ListFile.h"
#include "SafeText.h"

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
// Smallest map size that triggers a sweep, so small maps aren't scanned often.
constexpr std::size_t kMinSweepMark = 1024;

// A double as std::cout writes it by default (6 significant digits).
std::string format_double(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
}  // namespace

DynamicShield::DynamicShield(const std::string& config_dir) : DynamicShield(config_dir, ShieldClock::steady()) {}

DynamicShield::DynamicShield(const std::string& config_dir, ShieldClock& clock)
    : config_dir(config_dir), clock(clock), sweep_mark(kMinSweepMark) {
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
  ConsoleLine::out("[DynamicShield] Loaded " + std::to_string(local_whitelist.size()) + " IPs into local whitelist.");
}

bool DynamicShield::assess(const std::string& ip, const std::string& /*user_agent*/) {
  std::lock_guard<std::mutex> lock(profiles_mutex);
  // All requests without an address share it: blocking it would refuse them all.
  if (ip.empty()) return false;
  const AppConfig& config = AppConfig::getInstance();
  const int limit_qps = config.get_limit_qps();
  const int limit_burst = config.get_limit_burst();
  const int threshold = config.get_score_threshold();

  const TimePoint now = clock.now();
  if (profiles.size() >= sweep_mark || now - last_sweep >= kWindow) sweep(now);

  IpProfile& profile = profiles[ip];
  if (profile.is_blocked) return true;

  auto& times = profile.request_times;
  times.push_back(now);
  while (now - times.front() >= kWindow) times.pop_front();
  const std::uint64_t window_size = times.size();

  std::int64_t rate_count = 0;
  for (auto it = times.rbegin(); it != times.rend() && now - *it <= kRateAge; ++it) ++rate_count;

  int increment = 0;
  if (rate_count > limit_qps) {
    ConsoleLine::out("[动态行为监测] High QPS(" + std::to_string(rate_count) + ") detected for " + SafeText::escape(ip));
    increment += kRatePoints;
  }
  // A negative limit converts to a huge unsigned one: the test never passes.
  if (window_size > static_cast<std::uint64_t>(static_cast<std::int64_t>(limit_burst))) increment += kBurstPoints;

  if (profile.last_request_time.time_since_epoch().count() > 0) {
    const auto gap_ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - profile.last_request_time).count());
    if (gap_ms > kMinRecordedGapMs) {
      auto& gaps = profile.intervals;
      gaps.push_back(gap_ms);
      if (gaps.size() > kMaxGaps) gaps.erase(gaps.begin());
      if (gaps.size() >= kMinGapsForRegularity) {
        const double n = static_cast<double>(gaps.size());
        double sum = 0.0, sum_sq = 0.0;
        for (double g : gaps) {
          sum += g;
          sum_sq += g * g;
        }
        const double mean = sum / n;
        const double stdev = std::sqrt(sum_sq / n - mean * mean);
        if (stdev < kRegularStdevMs && mean > kRegularMeanMs) {
          ConsoleLine::out("[Dynamic] Robotic behavior detected (Stdev=" + format_double(stdev) +
                        "ms) IP: " + SafeText::escape(ip));
          gaps.clear();
          increment += kRegularityPoints;
        }
      }
    }
  }
  profile.last_request_time = now;

  if (increment != 0) {
    profile.score = profile.score > INT_MAX - increment ? INT_MAX : profile.score + increment;
    ConsoleLine::out("IP增分: " + SafeText::escape(ip) + " Current Score: " + std::to_string(profile.score));
  }

  if (profile.score >= threshold) {
    profile.is_blocked = true;
    block_ip(ip);
    if (profile.is_blocked) {
      // Refused at once from now on: its times and gaps are never read again.
      profile.request_times.release();
      decltype(profile.intervals)().swap(profile.intervals);
    }
    return true;
  }
  return false;
}

void DynamicShield::block_ip(const std::string& ip) {
  append_to_blacklist(ip);
  ConsoleLine::out("[DynamicShield] BLOCKING MALICIOUS IP: " + SafeText::escape(ip) + " (Score exceeded threshold)");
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
      ConsoleLine::err("[DynamicShield] Error writing to " + path);
      break;
    case ListFile::AppendResult::kControlRefused:
      // Such a line could split or forge entries; the address stays blocked here.
      ConsoleLine::err("[DynamicShield] Not writing to " + path + " an address holding a control byte: " +
                    SafeText::escape(ip));
      break;
  }
}

void DynamicShield::sweep(TimePoint now) {
  for (auto it = profiles.begin(); it != profiles.end();) {
    IpProfile& profile = it->second;
    // An idle unscored profile has an empty window; dropping it loses only its
    // gaps, so the address's next request starts afresh as a first one.
    if (!profile.is_blocked && profile.score == 0 && now - profile.last_request_time >= kWindow) {
      it = profiles.erase(it);
      continue;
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
  if (profiles.bucket_count() > 4 * std::max(profiles.size(), kMinSweepMark)) profiles.rehash(0);
  // Doubling keeps the scans amortised: each sweep is paid for by the
  // profiles created since the one before.
  sweep_mark = std::max(kMinSweepMark, 2 * profiles.size());
  last_sweep = now;
}
