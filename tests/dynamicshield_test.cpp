#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AppConfigTestPeer.h"
#include "ConsoleCapture.h"
#include "DynamiceShield.h"
#include "HashCollisions.h"
#include "LoadSupport.h"
#include "SimulatedClock.h"
#include "TestSupport.h"
#include "base/SafeText.h"

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testsupport::read_file;
using testsupport::ScopedConsoleCapture;
using testsupport::SimulatedClock;
using testsupport::TempDir;
using testsupport::write_file;
using TimePoint = std::chrono::steady_clock::time_point;

class DynamicShieldTestPeer {
 public:
  static std::size_t profile_count(DynamicShield& shield) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < shield.shard_count; ++i) {
      std::lock_guard<std::mutex> lock(shield.shards[i].mutex);
      count += shield.shards[i].profiles.size();
    }
    return count;
  }
  static std::optional<IpProfile> profile(DynamicShield& shield, const std::string& ip) {
    std::string storage;
    const std::string& key = shield.profile_key(ip, storage);
    auto& shard = shard_of_key(shield, key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    const auto it = shard.profiles.find(key);
    if (it == shard.profiles.end()) return std::nullopt;
    return it->second;
  }
  static void set_score(DynamicShield& shield, const std::string& ip, int score) {
    std::string storage;
    const std::string& key = shield.profile_key(ip, storage);
    auto& shard = shard_of_key(shield, key);
    std::lock_guard<std::mutex> lock(shard.mutex);
    shard.profiles[key].score = score;
  }
  // The number of the shard that holds, or would hold, the profile of `ip`.
  static std::size_t shard_index(DynamicShield& shield, const std::string& ip) {
    std::string storage;
    return static_cast<std::size_t>(&shard_of_key(shield, shield.profile_key(ip, storage)) - shield.shards.get());
  }
  // The length of the longest key of `shield`'s profiles.
  static std::size_t longest_key(DynamicShield& shield) {
    std::size_t longest = 0;
    for (std::size_t i = 0; i < shield.shard_count; ++i) {
      std::lock_guard<std::mutex> lock(shield.shards[i].mutex);
      for (const auto& entry : shield.shards[i].profiles) longest = std::max(longest, entry.first.size());
    }
    return longest;
  }
  static std::size_t largest_shard(DynamicShield& shield) {
    std::size_t largest = 0;
    for (std::size_t i = 0; i < shield.shard_count; ++i) {
      std::lock_guard<std::mutex> lock(shield.shards[i].mutex);
      largest = std::max(largest, shield.shards[i].profiles.size());
    }
    return largest;
  }
  // Gives a shield that has assessed nothing `shards` shards sharing `max_profiles`.
  static void set_limit(DynamicShield& shield, std::size_t max_profiles, std::size_t shards) {
    std::lock_guard<std::mutex> lock(shield.housekeeping_mutex);
    shield.make_shards(shards, max_profiles);
  }
  // Holds the housekeeping thread off while the lock lives (release it before
  // the shield goes), so that every limit line comes from an assessment.
  static std::unique_lock<std::mutex> hold_housekeeping(DynamicShield& shield) {
    return std::unique_lock<std::mutex>(shield.housekeeping_mutex);
  }

 private:
  static DynamicShield::Shard& shard_of_key(DynamicShield& shield, const std::string& key) {
    return shield.shard_of(shield.address_hash(key));
  }
};

namespace {
using Peer = DynamicShieldTestPeer;

const std::string kIp = "192.0.2.10";
const TimePoint kStart{1000s};

struct Settings {
  int qps = 10;
  int burst = 300;
  int threshold = 100;
};

std::string settings_json(const Settings& s) {
  return R"({"shield": {"limit_qps": )" + std::to_string(s.qps) + R"(, "limit_burst_1min": )" +
         std::to_string(s.burst) + R"(, "score_threshold": )" + std::to_string(s.threshold) + "}}";
}

// A settings object of the test's own, holding every shield setting.
std::unique_ptr<AppConfig> settings(const Settings& s) { return AppConfigTestPeer::from_json(settings_json(s)); }

// Makes `dir`/config, with GoodIPs.txt when given; returns its path.
std::string make_config_dir(const TempDir& dir, const std::optional<std::string>& good_ips = std::nullopt) {
  const std::string config = dir / "config";
  std::filesystem::create_directory(config);
  if (good_ips) write_file(config + "/GoodIPs.txt", *good_ips);
  return config;
}

std::string rate_line(long count, const std::string& ip) {
  return "[动态行为监测] High QPS(" + std::to_string(count) + ") detected for " + ip + "\n";
}
std::string regularity_line(const std::string& stdev, const std::string& ip) {
  return "[Dynamic] Robotic behavior detected (Stdev=" + stdev + "ms) IP: " + ip + "\n";
}
std::string score_line(int score, const std::string& ip) {
  return "IP增分: " + ip + " Current Score: " + std::to_string(score) + "\n";
}
std::string blocking_line(const std::string& ip) {
  return "[DynamicShield] BLOCKING MALICIOUS IP: " + ip + " (Score exceeded threshold)\n";
}

struct Outcome {
  bool refused;
  std::string out;
  std::string err;
};

Outcome assess_captured(DynamicShield& shield, const std::string& ip, const std::string& user_agent = "agent") {
  ScopedConsoleCapture console;
  const bool refused = shield.assess(ip, user_agent);
  return {refused, console.out(), console.err()};
}

std::vector<nanoseconds> repeated(int n, nanoseconds gap, std::vector<nanoseconds> head = {}) {
  head.insert(head.end(), n, gap);
  return head;
}

// Address number `i` (below 2^24) of a flood: 10.x.y.z.
std::string flood_address(int i) {
  char text[32];
  std::snprintf(text, sizeof text, "10.%d.%d.%d", i >> 16, (i >> 8) & 255, i & 255);
  return text;
}

// Bytes the allocator has handed out and not yet got back (0 where a
// sanitizer replaces the allocator).
long heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long>(info.uordblks + info.hblkhd);
}

// `bytes` shared out among `count` items, shown and recorded as `name`.
double bytes_each(const char* name, long bytes, long count) {
  const double each = static_cast<double>(bytes) / static_cast<double>(count);
  std::cout << "[memory] " << name << " " << each << "\n";
  testing::Test::RecordProperty(name, static_cast<int>(each));
  return each;
}

// How many of flood addresses [from, to) `shield` holds, checking that they
// are the newest ones.
std::size_t newest_held(DynamicShield& shield, int from, int to) {
  int held_from = to;
  while (held_from > from && Peer::profile(shield, flood_address(held_from - 1))) --held_from;
  for (int i = from; i < held_from; ++i) EXPECT_FALSE(Peer::profile(shield, flood_address(i))) << "flood address " << i;
  return static_cast<std::size_t>(to - held_from);
}

// Runs `body` with the working directory at `dir`, so that "config" is the
// shield's usual relative configuration directory.
void in_directory(const std::string& dir, const std::function<void()>& body) {
  const std::string previous = std::filesystem::current_path().string();
  std::filesystem::current_path(dir);
  body();
  std::filesystem::current_path(previous);
}
}  // namespace

TEST(DynamicShieldTest, LoadsTheLocalWhitelistTrimmedAtBothEnds) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string out;
    std::vector<std::string> listed, unlisted;
  } const cases[] = {
      {"missing file", std::nullopt, "", {}, {"192.0.2.1", ""}},
      {"empty file", "", "[DynamicShield] Loaded 0 IPs into local whitelist.\n", {}, {""}},
      {"padded, blank and repeated lines",
       " 192.0.2.1\t\r\n\n   \n192.0.2.1\n198.51.100.7\n203.0.113.5 extra",
       "[DynamicShield] Loaded 3 IPs into local whitelist.\n",
       {"192.0.2.1", "198.51.100.7", "203.0.113.5 extra"},
       {" 192.0.2.1", "203.0.113.5", ""}},
  };
  const auto defaults = AppConfigTestPeer::fresh();
  for (const auto& c : cases) {
    TempDir dir;
    const std::string config = make_config_dir(dir, c.file);
    ScopedConsoleCapture console;
    DynamicShield shield(config, *defaults);
    EXPECT_EQ(console.out(), c.out) << c.name;
    for (const auto& ip : c.listed) EXPECT_TRUE(shield.is_whitelisted(ip)) << c.name << ": " << ip;
    for (const auto& ip : c.unlisted) EXPECT_FALSE(shield.is_whitelisted(ip)) << c.name << ": " << ip;
    EXPECT_EQ(shield.get_config_file_path("BadIPs.txt"), config + "/BadIPs.txt");
  }
  EXPECT_EQ(DynamicShield("config", *defaults).get_config_file_path("BadIPs.txt"), "config/BadIPs.txt");
}

// One address requesting at a fixed period, with the default settings.
TEST(DynamicShieldTest, ReproducesTheWorkedExamples) {
  const std::string ip = kIp;
  const auto regular = [ip](int k) {
    std::string out = k > 1 && (k - 1) % 5 == 0 ? regularity_line("0", ip) + score_line(30 * (k - 1) / 5, ip) : "";
    return k == 21 ? out + blocking_line(ip) : out;
  };
  // clang-format off
  struct Case {
    const char* name;
    std::chrono::milliseconds period;
    int requests;
    bool whitelisted;
    std::function<std::string(int)> out;  // standard output of request k (from 1)
    std::function<bool(int)> refused;
    int last_recorded;  // the last request whose time was recorded
    int score;
    bool blocked;
    std::size_t window;  // entries left in request_times
    std::vector<double> intervals;
  } const cases[] = {
      {"every 50 ms", 50ms, 22, false,
       [ip](int k) {
         std::string out = k >= 11 && k <= 20 ? rate_line(k, ip) + score_line(10 * (k - 10), ip) : "";
         return k == 20 ? out + blocking_line(ip) : out;
       },
       [](int k) { return k >= 20; }, 20, 100, true, 0, {}},
      {"every 600 ms", 600ms, 22, false, regular, [](int k) { return k >= 21; }, 21, 120, true, 0, {}},
      // A slow client is as regular: its gaps outlive the window.
      {"every 120 s", 120s, 22, false, regular, [](int k) { return k >= 21; }, 21, 120, true, 0, {}},
      {"every 20 min", 20min, 22, false, regular, [](int k) { return k >= 21; }, 21, 120, true, 0, {}},
      // Gaps are kept for 20 min idle, so a slower client starts afresh each time.
      {"every 21 min", 21min, 22, false, [](int) { return std::string(); }, [](int) { return false; }, 22, 0, false,
       1, {}},
      {"every 200 ms", 200ms, 306, false,
       [ip](int k) {
         std::string out = k >= 301 && k <= 305 ? score_line(20 * (k - 300), ip) : "";
         return k == 305 ? out + blocking_line(ip) : out;
       },
       [](int k) { return k >= 305; }, 305, 100, true, 0, {}},
      // The threshold-reaching request is refused, but the profile is reset and
      // keeps its times; nothing reaches BadIPs.txt.
      {"every 600 ms, whitelisted", 600ms, 22, true, regular, [](int k) { return k == 21; }, 22, 0, false, 22,
       {600}},
  };
  // clang-format on
  for (const auto& c : cases) {
    TempDir dir;
    const auto defaults = settings(Settings{});
    const std::string config =
        make_config_dir(dir, c.whitelisted ? std::optional<std::string>(ip + "\n") : std::nullopt);
    SimulatedClock clock(kStart);
    ScopedConsoleCapture quiet;
    DynamicShield shield(config, *defaults, clock);
    for (int k = 1; k <= c.requests; ++k) {
      clock.advance_to(kStart + (k - 1) * c.period);
      // The user-agent has no say: one profile per address.
      const Outcome o = assess_captured(shield, ip, k % 2 ? "Mozilla/5.0" : "curl/8.0");
      EXPECT_EQ(o.refused, c.refused(k)) << c.name << ", request " << k;
      EXPECT_EQ(o.out, c.out(k)) << c.name << ", request " << k;
      EXPECT_EQ(o.err, "") << c.name << ", request " << k;
    }
    const auto profile = Peer::profile(shield, ip);
    ASSERT_TRUE(profile) << c.name;
    EXPECT_EQ(profile->score, c.score) << c.name;
    EXPECT_EQ(profile->is_blocked, c.blocked) << c.name;
    EXPECT_EQ(profile->request_times.size(), c.window) << c.name;
    EXPECT_EQ(profile->intervals, c.intervals) << c.name;
    EXPECT_EQ(profile->last_request_time, kStart + (c.last_recorded - 1) * c.period) << c.name;
    EXPECT_EQ(read_file(config + "/BadIPs.txt"), c.blocked ? ip + "\n" : "") << c.name;
  }
}

struct ScriptCase {
  const char* name;
  Settings settings;
  std::vector<nanoseconds> gaps;  // between consecutive requests of kIp
  // After the last request:
  bool refused;
  std::string out;  // its standard output
  int score;
  std::vector<double> intervals;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class DynamicShieldScriptTest : public testing::TestWithParam<ScriptCase> {};

TEST_P(DynamicShieldScriptTest, LastRequestOfTheScript) {
  const ScriptCase& c = GetParam();
  TempDir dir;
  const auto limits = settings(c.settings);
  const std::string config = make_config_dir(dir);
  SimulatedClock clock(kStart);
  DynamicShield shield(config, *limits, clock);
  {
    ScopedConsoleCapture quiet;
    for (const auto gap : c.gaps) {
      shield.assess(kIp, "agent");
      clock.advance(gap);
    }
  }
  const Outcome o = assess_captured(shield, kIp);
  EXPECT_EQ(o.refused, c.refused);
  EXPECT_EQ(o.out, c.out);
  EXPECT_EQ(o.err, "");
  const auto profile = Peer::profile(shield, kIp);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->score, c.score);
  EXPECT_EQ(profile->intervals, c.intervals);
  EXPECT_EQ(read_file(config + "/BadIPs.txt"), c.refused ? kIp + "\n" : "");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Boundaries, DynamicShieldScriptTest,
    testing::Values(
        ScriptCase{"GapsOf100_9And101_2ms", {}, {100'900'000ns, 101'200'000ns}, false, "", 0, {101}},
        // [700, 600 x 19] is too uneven; the 21st gap pushes the 700 out.
        ScriptCase{"TwentyFirstGapPushesOutTheFirst", {}, repeated(20, 600ms, {700ms}), false,
                   regularity_line("0", kIp) + score_line(30, kIp), 30, {}},
        ScriptCase{"UnevenRegularGaps", {}, {600ms, 605ms, 610ms, 600ms, 605ms}, false,
                   regularity_line("3.74166", kIp) + score_line(30, kIp), 30, {}},
        // Rate limit 0 scores every request, so the profile is kept while idle.
        ScriptCase{"EntryOf60_999sStaysInTheWindow", {0, 1, 1000}, {60'999ms}, false,
                   rate_line(1, kIp) + score_line(40, kIp), 40, {60999}},
        ScriptCase{"EntryOf61sLeavesTheWindow", {0, 1, 1000}, {61'000ms}, false,
                   rate_line(1, kIp) + score_line(20, kIp), 20, {61000}},
        // An unscored address is remembered for 20 minutes idle, gaps or not.
        ScriptCase{"FirstRequestRememberedFor20Min", {}, {20min}, false, "", 0, {1'200'000}},
        ScriptCase{"FirstRequestForgottenPast20Min", {}, {20min + 1ns}, false, "", 0, {}},
        ScriptCase{"GapsRememberedFor20Min", {}, {1s, 20min}, false, "", 0, {1000, 1'200'000}},
        ScriptCase{"GapsForgottenPast20Min", {}, {1s, 20min + 1ns}, false, "", 0, {}},
        ScriptCase{"EleventhRequestWithinOneSecond", {}, repeated(10, 99'999'999ns), false,
                   rate_line(11, kIp) + score_line(10, kIp), 10, {}},
        ScriptCase{"EleventhRequestAtOneSecond", {}, repeated(10, 100ms), false, "", 0, {}},
        ScriptCase{"RateLimitZero", {0, 300, 100}, {}, false, rate_line(1, kIp) + score_line(10, kIp), 10, {}},
        ScriptCase{"RateLimitNegative", {-1, 300, 100}, {}, false, rate_line(1, kIp) + score_line(10, kIp), 10, {}},
        ScriptCase{"BurstLimitZero", {10, 0, 100}, {}, false, score_line(20, kIp), 20, {}},
        ScriptCase{"BurstLimitNegativeNeverPasses", {10, -1, 100}, repeated(2, 1ms), false, "", 0, {}},
        // 5 x 30 points, then rate, burst and regularity together.
        ScriptCase{"AllThreeSignsInOneRequest", {0, 0, 1000}, repeated(5, 600ms), false,
                   rate_line(2, kIp) + regularity_line("0", kIp) + score_line(210, kIp), 210, {}},
        ScriptCase{"ThresholdZeroBlocksTheFirstRequest", {10, 300, 0}, {}, true, blocking_line(kIp), 0, {}},
        ScriptCase{"ThresholdNegativeBlocksTheFirstRequest", {10, 300, -5}, {}, true, blocking_line(kIp), 0, {}}),
    [](const testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(DynamicShieldTest, BlocksInMemoryWhateverHappensToTheFile) {
  struct Case {
    const char* name;
    std::string ip;
    bool config_dir_exists;
    std::string err;
    std::optional<std::string> file;  // BadIPs.txt afterwards; nullopt = absent
  } const cases[] = {
      {"missing configuration directory", kIp, false, "[DynamicShield] Error writing to config/BadIPs.txt\n",
       std::nullopt},
      {"control byte in the address", "192.0.2.10\nforged", true,
       "[DynamicShield] Not writing to config/BadIPs.txt an address holding a control byte: 192.0.2.10\\x0aforged\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Every request adds 10 and the first one blocks.
    const auto first_blocks = settings(Settings{0, 300, 10});
    if (c.config_dir_exists) make_config_dir(dir);
    in_directory(dir.path(), [&] {
      DynamicShield shield("config", *first_blocks);
      const std::string shown = SafeText::escape(c.ip);
      const Outcome first = assess_captured(shield, c.ip);
      EXPECT_TRUE(first.refused) << c.name;
      EXPECT_EQ(first.out, rate_line(1, shown) + score_line(10, shown) + blocking_line(shown)) << c.name;
      EXPECT_EQ(first.err, c.err) << c.name;
      const Outcome again = assess_captured(shield, c.ip);
      EXPECT_TRUE(again.refused) << c.name;
      EXPECT_EQ(again.out + again.err, "") << c.name;
      const std::string bad_ips = "config/BadIPs.txt";
      const auto content =
          testsupport::file_exists(bad_ips) ? std::optional<std::string>(read_file(bad_ips)) : std::nullopt;
      EXPECT_EQ(content, c.file) << c.name;
    });
  }
}

// Requests without an address all share the empty one: blocking it would
// refuse every one of them, so it is never recorded. An address sending the
// same requests alongside is blocked.
TEST(DynamicShieldTest, EmptyAddressIsNeverScoredNorBlocked) {
  struct Case {
    const char* name;
    Settings settings;
    nanoseconds gap;
  } const cases[] = {
      {"threshold 0", {10, 300, 0}, 1s},
      {"every request scores", {0, 0, 10}, 1ms},
      {"regular timing", {}, 600ms},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto limits = settings(c.settings);
    const std::string config = make_config_dir(dir);
    SimulatedClock clock(kStart);
    DynamicShield shield(config, *limits, clock);
    bool other_refused = false;
    for (int k = 1; k <= 25; ++k, clock.advance(c.gap)) {
      const Outcome o = assess_captured(shield, "");
      EXPECT_FALSE(o.refused) << c.name << ", request " << k;
      EXPECT_EQ(o.out + o.err, "") << c.name << ", request " << k;
      other_refused = assess_captured(shield, kIp).refused;
    }
    EXPECT_TRUE(other_refused) << c.name;
    EXPECT_EQ(Peer::profile_count(shield), 1u) << c.name;
    EXPECT_EQ(read_file(config + "/BadIPs.txt"), kIp + "\n") << c.name;
  }
}

TEST(DynamicShieldTest, ScoreSaturatesAtTheLargestInt) {
  TempDir dir;
  const auto config = settings(Settings{0, 0, INT_MAX});  // 30 points per request
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *config, clock);
  Peer::set_score(shield, kIp, INT_MAX - 40);
  const Outcome below = assess_captured(shield, kIp);
  EXPECT_FALSE(below.refused);
  EXPECT_EQ(below.out, rate_line(1, kIp) + score_line(INT_MAX - 10, kIp));
  clock.advance(1ms);
  const Outcome saturated = assess_captured(shield, kIp);
  EXPECT_TRUE(saturated.refused);
  EXPECT_EQ(saturated.out, rate_line(2, kIp) + score_line(INT_MAX, kIp) + blocking_line(kIp));
  EXPECT_EQ(Peer::profile(shield, kIp)->score, INT_MAX);
}

// The limits come from the settings object the shield was given, read anew at
// every assessment: values loaded into it later count from the next request.
TEST(DynamicShieldTest, ReadsEachLimitFromItsSettingsAtEveryAssessment) {
  TempDir dir;
  const auto config = settings(Settings{});
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *config, clock);
  const Outcome before = assess_captured(shield, kIp);
  EXPECT_FALSE(before.refused);
  EXPECT_EQ(before.out, "");

  // Rate 10 and burst 20 points reach the threshold of 30 only if all three are read.
  write_file(dir / "config.json", settings_json(Settings{0, 0, 30}));
  ASSERT_TRUE(config->load(dir / "config.json"));
  clock.advance(1s);
  const Outcome after = assess_captured(shield, kIp);
  EXPECT_TRUE(after.refused);
  EXPECT_EQ(after.out, rate_line(1, kIp) + score_line(30, kIp) + blocking_line(kIp));
}

TEST(DynamicShieldTest, ConcurrentAssessmentsBlockEachAddressOnce) {
  TempDir dir;
  const auto third_blocks = settings(Settings{0, 300, 30});  // 10 points per request: the third one blocks
  const std::string config = make_config_dir(dir);
  DynamicShield shield(config, *third_blocks);  // the real clock
  constexpr int kThreads = 16, kAddresses = 500, kRounds = 4;
  std::vector<std::string> addresses;
  for (int i = 0; i < kAddresses; ++i)
    addresses.push_back("198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  std::vector<std::atomic<int>> allowed(kAddresses);
  ScopedConsoleCapture console;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kAddresses; ++i) {
          const int a = (i * 7 + t * 31 + r) % kAddresses;  // a different order in every thread
          if (!shield.assess(addresses[a], "agent")) ++allowed[a];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = console.out();

  for (int a = 0; a < kAddresses; ++a) EXPECT_EQ(allowed[a].load(), 2) << addresses[a];
  auto lines = testsupport::read_lines(config + "/BadIPs.txt");
  std::sort(lines.begin(), lines.end());
  auto expected = addresses;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  // Every console line whole: three scored requests and a block per address.
  const std::regex line_re(
      R"(\[动态行为监测\] High QPS\([1-3]\) detected for 198\.51\.\d+\.\d+|)"
      R"(IP增分: 198\.51\.\d+\.\d+ Current Score: [123]0|)"
      R"(\[DynamicShield\] BLOCKING MALICIOUS IP: 198\.51\.\d+\.\d+ \(Score exceeded threshold\))");
  std::istringstream in(out);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    ++count;
  }
  EXPECT_EQ(count, kAddresses * 7);
  EXPECT_EQ(testsupport::count_of(out, "BLOCKING MALICIOUS IP"), static_cast<std::size_t>(kAddresses));
}

TEST(DynamicShieldTest, AddressFloodIsReleasedOnceIdleWhileDecisionsStay) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  const std::string config = make_config_dir(dir);
  SimulatedClock clock(kStart);
  DynamicShield shield(config, *defaults, clock);
  const long heap_base = heap_in_use();

  // Addresses that matter: blocked ones (20 requests 50 ms apart) and scored
  // ones (11 requests within a second: 10 points).
  constexpr int kKept = 1000;
  const auto kept = [](const char* prefix, int i) {
    return prefix + std::to_string(i / 256) + "." + std::to_string(i % 256);
  };
  {
    ScopedConsoleCapture quiet;
    for (int i = 0; i < kKept; ++i) {
      for (int k = 0; k < 20; ++k, clock.advance(50ms)) shield.assess(kept("198.51.", i), "agent");
      for (int k = 0; k < 11; ++k, clock.advance(50ms)) shield.assess(kept("203.0.", i), "agent");
    }
  }
  ASSERT_EQ(Peer::profile_count(shield), 2u * kKept);
  const long heap_kept = heap_in_use();

  constexpr int kFlood = 1'000'000;
  const TimePoint flood_start = clock.now();
  for (int i = 0; i < kFlood; ++i, clock.advance(10us)) ASSERT_FALSE(shield.assess(flood_address(i), "agent"));
  EXPECT_EQ(Peer::profile_count(shield), 2u * kKept + kFlood);
  const long heap_flood = heap_in_use();

  // Past the window a housekeeping pass sweeps the idle flood's profiles away,
  // keeping each address's last request time.
  clock.advance(61s);
  shield.housekeep();
  EXPECT_TRUE(shield.assess(kept("198.51.", 0), "agent"));
  EXPECT_EQ(Peer::profile_count(shield), 2u * kKept);
  const long heap_after = heap_in_use();

  for (int i = 0; i < kKept; ++i) {
    const auto blocked = Peer::profile(shield, kept("198.51.", i));
    ASSERT_TRUE(blocked);
    EXPECT_TRUE(blocked->is_blocked);
    EXPECT_EQ(blocked->score, 100);
    EXPECT_TRUE(blocked->request_times.empty());
    const auto scored = Peer::profile(shield, kept("203.0.", i));
    ASSERT_TRUE(scored);
    EXPECT_EQ(scored->score, 10);
    EXPECT_TRUE(scored->request_times.empty());  // expired entries released by the sweep
  }
  const Outcome blocked = assess_captured(shield, kept("198.51.", 7));
  EXPECT_TRUE(blocked.refused);
  EXPECT_EQ(blocked.out, "");
  // A scored address goes on from its score; a flood address from its last request.
  for (int k = 0; k < 10; ++k, clock.advance(50ms)) shield.assess(kept("203.0.", 7), "agent");
  EXPECT_EQ(assess_captured(shield, kept("203.0.", 7)).out,
            rate_line(11, kept("203.0.", 7)) + score_line(20, kept("203.0.", 7)));
  EXPECT_EQ(assess_captured(shield, flood_address(1)).out, "");
  const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - (flood_start + 10us));
  EXPECT_EQ(Peer::profile(shield, flood_address(1))->intervals, std::vector<double>{static_cast<double>(gap.count())});

  // Idle for more than 20 minutes, the flood is forgotten altogether.
  clock.advance(20min + 1s);
  shield.housekeep();
  EXPECT_TRUE(shield.assess(kept("198.51.", 0), "agent"));
  EXPECT_EQ(Peer::profile_count(shield), 2u * kKept);
  const long heap_forgotten = heap_in_use();

  if (heap_base > 0) {
    bytes_each("bytes_per_kept_profile", heap_kept - heap_base, 2 * kKept);
    EXPECT_LE(bytes_each("bytes_per_flood_profile", heap_flood - heap_kept, kFlood), 192);
    EXPECT_LE(bytes_each("bytes_per_idle_flood_address", heap_after - heap_kept, kFlood), 56);
    bytes_each("bytes_per_retained_profile", heap_forgotten - heap_base, 2 * kKept);
    EXPECT_LT(heap_forgotten - heap_base, (heap_flood - heap_base) / 100);
  }
}

// Two requests a second apart from each of a million addresses: each profile
// keeps its one gap for 20 minutes idle, its time window given back once the
// window has passed, and is dropped after that.
TEST(DynamicShieldTest, TwoRequestFloodIsKeptCompactFor20Minutes) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  SimulatedClock clock(kStart - 50ms);
  DynamicShield shield(make_config_dir(dir), *defaults, clock);
  const long heap_base = heap_in_use();
  // Requests 10 ms apart record no gap.
  const std::string gapless = "192.0.2.3";
  for (int k = 5; k > 0; --k) {
    clock.advance_to(kStart - k * 10ms);
    ASSERT_FALSE(shield.assess(gapless, "agent"));
  }

  constexpr int kFlood = 1'000'000;
  for (int i = 0; i < kFlood; ++i) {
    clock.advance_to(kStart + i * 1us);
    ASSERT_FALSE(shield.assess(flood_address(i), "agent"));
  }
  for (int i = 0; i < kFlood; ++i) {
    clock.advance_to(kStart + 1s + i * 1us);
    ASSERT_FALSE(shield.assess(flood_address(i), "agent"));
  }
  const TimePoint last = clock.now();
  ASSERT_EQ(Peer::profile_count(shield), kFlood + 1u);
  const long heap_peak = heap_in_use();

  clock.advance_to(last + 61s);
  shield.housekeep();
  EXPECT_FALSE(shield.assess("192.0.2.1", "agent"));
  EXPECT_EQ(Peer::profile_count(shield), kFlood + 1u);
  EXPECT_FALSE(Peer::profile(shield, gapless));
  const auto kept = Peer::profile(shield, flood_address(0));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->request_times.empty());
  EXPECT_EQ(kept->intervals, std::vector<double>{1000});
  const long heap_kept = heap_in_use();

  // Idle for exactly 20 minutes is still kept; the others have been idle longer.
  clock.advance_to(last + 20min);
  shield.housekeep();
  EXPECT_FALSE(shield.assess("192.0.2.2", "agent"));
  EXPECT_EQ(Peer::profile_count(shield), 2u);
  EXPECT_TRUE(Peer::profile(shield, flood_address(kFlood - 1)));
  const long heap_after = heap_in_use();

  if (heap_base > 0) {
    EXPECT_LE(bytes_each("bytes_per_two_request_profile", heap_peak - heap_base, kFlood), 240);
    EXPECT_LE(bytes_each("bytes_per_kept_two_request_profile", heap_kept - heap_base, kFlood), 192);
    EXPECT_LT(heap_after - heap_base, (heap_peak - heap_base) / 100);
  }
}

// A sustained flood of new addresses never holds more profiles than the limit:
// at the limit the longest-idle unscored profiles go, while what is scored,
// blocked or still active stays, and a line at most once a minute says so.
TEST(DynamicShieldTest, AddressFloodNeverHoldsMoreThanTheProfileLimit) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *defaults, clock);
  constexpr std::size_t kLimit = 1000;
  Peer::set_limit(shield, kLimit, 1);
  const auto no_housekeeping = Peer::hold_housekeeping(shield);

  // The oldest profiles: blocked ones (20 requests 50 ms apart) and scored
  // ones (11 requests within a second: 10 points).
  const auto kept = [](const char* prefix, int i) { return prefix + std::to_string(i); };
  {
    ScopedConsoleCapture quiet;
    for (int i = 0; i < 10; ++i) {
      for (int k = 0; k < 20; ++k, clock.advance(50ms)) shield.assess(kept("198.51.100.", i), "agent");
      for (int k = 0; k < 11; ++k, clock.advance(50ms)) shield.assess(kept("203.0.113.", i), "agent");
    }
  }

  // 100 new addresses a second for 200 s, and a client whose gaps (2 s and
  // 3 s in turn) are too uneven to score it.
  const std::string active = "192.0.2.50";
  const std::regex line_re(
      R"(\[DynamicShield\] Profile limit of 1000 reached: dropped (\d+) idle profiles \((\d+) unscored, 0 scored, 0 blocked\)\.\n)");
  std::vector<TimePoint> line_times;
  constexpr int kFlood = 20'000;
  for (int i = 0; i < kFlood; ++i) {
    clock.advance(10ms);
    const Outcome o = assess_captured(shield, flood_address(i));
    ASSERT_FALSE(o.refused);
    if (!o.err.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(o.err, m, line_re)) << o.err;
      // Each limit sweep drops 1/8 of the limit; the first line tells of one.
      EXPECT_EQ(std::stoul(m[1]) % (kLimit / 8), 0u) << o.err;
      EXPECT_EQ(m[2], m[1]) << o.err;
      if (line_times.empty()) {
        EXPECT_EQ(std::stoul(m[1]), kLimit / 8);
      }
      line_times.push_back(clock.now());
    }
    if (i % 500 == 0 || i % 500 == 200) {
      ASSERT_FALSE(shield.assess(active, "agent"));
    }
    ASSERT_LE(Peer::profile_count(shield), kLimit) << "after flood address " << i;
  }
  // A limit sweep comes every 1.25 s, so the lines are a little over a minute apart.
  ASSERT_FALSE(line_times.empty());
  for (std::size_t n = 1; n < line_times.size(); ++n) {
    EXPECT_GE(line_times[n] - line_times[n - 1], 60s) << "line " << n;
    EXPECT_LT(line_times[n] - line_times[n - 1], 62s) << "line " << n;
  }
  EXPECT_LT(clock.now() - line_times.back(), 62s);

  for (int i = 0; i < 10; ++i) {
    const Outcome blocked = assess_captured(shield, kept("198.51.100.", i));
    EXPECT_TRUE(blocked.refused) << i;
    EXPECT_EQ(blocked.out, "") << i;
    const auto scored = Peer::profile(shield, kept("203.0.113.", i));
    ASSERT_TRUE(scored) << i;
    EXPECT_EQ(scored->score, 10) << i;
  }
  const auto steady = Peer::profile(shield, active);
  ASSERT_TRUE(steady);
  EXPECT_EQ(steady->intervals.size(), 20u);
  EXPECT_EQ(steady->score, 0);
  EXPECT_GE(newest_held(shield, 0, kFlood), kLimit - kLimit / 8 - 21);
}

// When every profile is scored, the limit drops scored ones, the longest idle
// first, before any blocked one, however old.
TEST(DynamicShieldTest, ProfileLimitDropsBlockedProfilesLast) {
  TempDir dir;
  const auto second_blocks = settings(Settings{0, 300, 20});  // 10 points per request: the second one blocks
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *second_blocks, clock);
  constexpr std::size_t kLimit = 100;
  Peer::set_limit(shield, kLimit, 1);

  for (int i = 0; i < 10; ++i) {
    for (int k = 0; k < 2; ++k, clock.advance(1ms)) {
      ASSERT_EQ(assess_captured(shield, flood_address(i)).refused, k == 1);
    }
  }
  std::string err;
  constexpr int kFlood = 1000;
  for (int i = 10; i < 10 + kFlood; ++i, clock.advance(10ms)) {
    const Outcome o = assess_captured(shield, flood_address(i));
    ASSERT_FALSE(o.refused);
    err += o.err;
    ASSERT_LE(Peer::profile_count(shield), kLimit) << "after flood address " << i;
  }
  // The first limit sweep finds the 10 blocked and 90 scored profiles.
  EXPECT_EQ(err,
            "[DynamicShield] Profile limit of 100 reached: dropped 12 idle profiles (0 unscored, 12 scored, 0 "
            "blocked).\n");

  for (int i = 0; i < 10; ++i) EXPECT_TRUE(shield.assess(flood_address(i), "agent")) << i;
  // A limit sweep leaves 7/8 of the limit: the blocked ones and the newest scored ones.
  EXPECT_GE(newest_held(shield, 10, 10 + kFlood), kLimit - kLimit / 8 - 10);

  // When every profile is blocked, the longest-idle blocked ones go, and the
  // line says how many: the shield has forgotten that it refused those addresses.
  const auto first_blocks = settings(Settings{10, 300, 0});
  DynamicShield all_blocked(make_config_dir(dir), *first_blocks, clock);
  Peer::set_limit(all_blocked, kLimit, 1);
  err.clear();
  for (int i = 0; i < 101; ++i, clock.advance(10ms)) err += assess_captured(all_blocked, flood_address(i)).err;
  EXPECT_EQ(err,
            "[DynamicShield] Profile limit of 100 reached: dropped 12 idle profiles (0 unscored, 0 scored, 12 "
            "blocked).\n");
  EXPECT_EQ(newest_held(all_blocked, 0, 101), 101u - 12);
}

// With the profiles in shards, each shard holds at most its share of the limit
// and drops its own longest-idle profiles; the line still names the whole
// limit, comes at most once a minute and counts what every shard dropped since
// the line before.
TEST(DynamicShieldTest, ShardsShareTheProfileLimitAndItsLine) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *defaults, clock);
  constexpr std::size_t kLimit = 4000, kShards = 8, kShare = kLimit / kShards;
  Peer::set_limit(shield, kLimit, kShards);
  const auto no_housekeeping = Peer::hold_housekeeping(shield);

  // 100 new addresses a second for 200 s: each shard reaches its share within a minute.
  const std::regex line_re(
      R"(\[DynamicShield\] Profile limit of 4000 reached: dropped (\d+) idle profiles \((\d+) unscored, 0 scored, 0 blocked\)\.\n)");
  std::vector<TimePoint> line_times;
  std::size_t reported = 0;
  constexpr int kFlood = 20'000;
  for (int i = 0; i < kFlood; ++i) {
    clock.advance(10ms);
    const Outcome o = assess_captured(shield, flood_address(i));
    ASSERT_FALSE(o.refused);
    ASSERT_LE(Peer::largest_shard(shield), kShare) << "after flood address " << i;
    const std::size_t dropped = i + 1 - Peer::profile_count(shield);
    if (o.err.empty()) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(o.err, m, line_re)) << o.err;
    reported += std::stoul(m[1]);
    EXPECT_EQ(m[2], m[1]) << o.err;
    // Each line tells of every profile dropped since the one before: the
    // first of one shard's eighth.
    EXPECT_EQ(reported, dropped) << o.err;
    if (line_times.empty()) {
      EXPECT_EQ(std::stoul(m[1]), kShare / 8);
    }
    line_times.push_back(clock.now());
  }
  ASSERT_GE(line_times.size(), 3u);
  // A line comes with the first limit sweep a minute after the last: each
  // shard sweeps about every 5 s (an eighth of its share, at 12.5 new
  // addresses a second), at phases that the random shard choice sets.
  for (std::size_t n = 1; n < line_times.size(); ++n) {
    EXPECT_GE(line_times[n] - line_times[n - 1], 60s) << "line " << n;
    EXPECT_LT(line_times[n] - line_times[n - 1], 68s) << "line " << n;
  }
  // Shards fill unevenly, so the whole stays between 7/8 of the limit and the limit.
  EXPECT_GT(Peer::profile_count(shield), kLimit - kLimit / 8);
}

// Profiles dropped within a minute of the limit line are told by the first
// housekeeping pass a minute after it, though no shard reaches its share
// again: a dropped blocked address is no longer refused by the shield.
TEST(DynamicShieldTest, DropsHeldBackFromTheLimitLineAreToldWithinAboutAMinute) {
  TempDir dir;
  const auto first_blocks = settings(Settings{10, 300, 0});
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *first_blocks, clock);
  Peer::set_limit(shield, 100, 1);
  const std::string line =
      "[DynamicShield] Profile limit of 100 reached: dropped 12 idle profiles (0 unscored, 0 scored, 12 blocked).\n";

  ScopedConsoleCapture console;
  int next = 0;
  const auto block_new_addresses = [&](int count) {
    for (int end = next + count; next < end; ++next, clock.advance(10ms)) {
      ASSERT_TRUE(shield.assess(flood_address(next), "agent"));
    }
  };
  block_new_addresses(101);  // the 101st finds the shard at its share
  ASSERT_EQ(console.err(), line);
  const TimePoint first_line = clock.now();
  clock.advance(10s);
  block_new_addresses(12);  // back at the share: 12 more dropped, held back
  EXPECT_EQ(console.err(), line);

  // The housekeeping thread runs too; what it prints is told here all the same.
  for (; clock.now() - first_line < 60s; clock.advance(1s)) {
    shield.housekeep();
    ASSERT_EQ(console.err(), line) << "a line within a minute of the last";
  }
  shield.housekeep();
  EXPECT_EQ(console.err(), line + line);
  for (int pass = 0; pass < 2 * 3600; ++pass, clock.advance(1s)) shield.housekeep();
  EXPECT_EQ(console.err(), line + line) << "each drop is told once";
}

// Limits under which the shield blocks every visitor are each said in one
// line at start; limits that leave someone unblocked are not.
TEST(DynamicShieldTest, WarnsOfLimitsThatBlockEveryone) {
  const std::string threshold_line =
      "[DynamicShield] Warning: shield.score_threshold is 0, not above 0: every visitor is blocked at its first "
      "request and appended to BadIPs.txt";
  struct Case {
    const char* name;
    Settings settings;
    bool firewall_on;
    std::string err;
  } const cases[] = {
      {"defaults", {}, true, ""},
      {"negative burst limit never scores", {10, -1, 100}, true, ""},
      {"threshold 0", {10, 300, 0}, false, threshold_line + ".\n"},
      {"threshold 0, firewall on", {10, 300, 0}, true, threshold_line + ", and the firewall drops every IPv4 one.\n"},
      {"negative threshold",
       {10, 300, -5},
       false,
       "[DynamicShield] Warning: shield.score_threshold is -5, not above 0: every visitor is blocked at its first "
       "request and appended to BadIPs.txt.\n"},
      {"rate limit 0",
       {0, 300, 100},
       true,
       "[DynamicShield] Warning: shield.limit_qps is 0, not above 0: every request adds 10 points, so every visitor "
       "is blocked within its first 10 requests.\n"},
      {"negative rate limit and burst limit 0",
       {-1, 0, 30},
       true,
       "[DynamicShield] Warning: shield.limit_qps is -1, not above 0: every request adds 10 points, so every visitor "
       "is blocked within its first 3 requests.\n"
       "[DynamicShield] Warning: shield.limit_burst_1min is 0: every request adds 20 points, so every visitor is "
       "blocked within its first 2 requests.\n"},
      {"rate limit 0 and threshold 0",
       {0, 300, 0},
       false,
       threshold_line + ".\n" +
           "[DynamicShield] Warning: shield.limit_qps is 0, not above 0: every request adds 10 points, so every "
           "visitor is blocked at its first request.\n"},
  };
  for (const Case& c : cases) {
    const auto limits = settings(c.settings);
    ScopedConsoleCapture console;
    DynamicShield::warn_of_limits_blocking_everyone(*limits, c.firewall_on);
    EXPECT_EQ(console.err(), c.err) << c.name;
    EXPECT_EQ(console.out(), "") << c.name;
  }
}

// A client that knows which shard an address lands in could crowd the shard
// of a blocked address with addresses of its own until the shard, at its
// share of the limit, drops that address's profile: the address would pass
// again. The shard choice is keyed at random, so addresses picked to share a
// shard under the plain string hash land in many, and the address stays refused.
TEST(DynamicShieldTest, AddressesPickedToCrowdOneShardAreSpreadOut) {
  TempDir dir;
  const auto second_blocks = settings(Settings{0, 300, 20});  // 10 points per request: the second one blocks
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *second_blocks, clock);
  constexpr std::size_t kShards = 50, kShare = 100;
  Peer::set_limit(shield, kShards * kShare, kShards);

  const std::string target = "192.0.2.66";
  const auto plain_shard = [](const std::string& ip) { return ((std::hash<std::string>{}(ip) >> 32) * kShards) >> 32; };
  std::vector<std::string> crowd;
  for (int i = 0; crowd.size() < kShare + kShare / 4; ++i) {
    if (plain_shard(flood_address(i)) == plain_shard(target)) crowd.push_back(flood_address(i));
  }

  ScopedConsoleCapture quiet;
  for (int k = 0; k < 2; ++k, clock.advance(1ms)) shield.assess(target, "agent");
  ASSERT_TRUE(shield.assess(target, "agent"));
  // Most of a share blocked, then single requests from the rest.
  const std::size_t blocked = kShare * 9 / 10;
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    for (std::size_t k = 0; k < (i < blocked ? 2 : 1); ++k, clock.advance(1ms)) shield.assess(crowd[i], "agent");
  }
  EXPECT_TRUE(shield.assess(target, "agent"));

  std::set<std::size_t> shards_used;
  for (const std::string& ip : crowd) shards_used.insert(Peer::shard_index(shield, ip));
  EXPECT_GT(shards_used.size(), kShards / 2);
}

// A client may send any X-Real-IP value, thousands of bytes long. A value
// longer than any address text is keyed by a fixed-size digest, so a flood of
// long values holds no more memory than one of addresses, while each value is
// still scored and blocked on its own and written out in full.
TEST(DynamicShieldTest, LongValuesCostNoMoreThanAddresses) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  const std::string config = make_config_dir(dir);
  SimulatedClock clock(kStart);
  DynamicShield shield(config, *defaults, clock);
  const auto long_value = [](int i, std::size_t length = 7000) {
    std::string value = flood_address(i);
    value.resize(length, 'x');
    return value;
  };

  const long heap_base = heap_in_use();
  constexpr int kFlood = 20'000;
  for (int i = 0; i < kFlood; ++i, clock.advance(10us)) ASSERT_FALSE(shield.assess(long_value(i), "agent"));
  EXPECT_EQ(Peer::profile_count(shield), static_cast<std::size_t>(kFlood));
  EXPECT_LE(Peer::longest_key(shield), DynamicShield::kMaxAddressLength);
  if (heap_base > 0) {
    EXPECT_LE(bytes_each("bytes_per_long_value_profile", heap_in_use() - heap_base, kFlood), 256);
  }

  // Values that differ only past the longest address text are told apart.
  const std::string blocked = long_value(kFlood);
  const std::string neighbour = blocked.substr(0, blocked.size() - 1) + "y";
  std::string out;
  for (int k = 0; k < 20; ++k, clock.advance(50ms)) out += assess_captured(shield, blocked).out;
  EXPECT_TRUE(shield.assess(blocked, "agent"));
  EXPECT_FALSE(shield.assess(neighbour, "agent"));
  EXPECT_NE(out.find(blocking_line(blocked)), std::string::npos);
  EXPECT_EQ(read_file(config + "/BadIPs.txt"), blocked + "\n");

  // The longest address text is its own key.
  const std::string longest = "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255";
  ASSERT_EQ(longest.size(), DynamicShield::kMaxAddressLength);
  EXPECT_FALSE(shield.assess(longest, "agent"));
  EXPECT_EQ(Peer::longest_key(shield), longest.size());
}

// Values that share one standard string hash, as anyone can build them, cost
// the shield's copy of the always-allowed list what other values cost: at
// start, from a GoodIPs.txt of them, and at every lookup.
TEST(DynamicShieldTest, CollidingWhitelistValuesCostWhatOtherValuesCost) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  constexpr std::size_t kListed = 8000;
  const auto colliding = testsupport::std_hash_collisions(2 * kListed, 16);
  const auto ordinary = testsupport::ordinary_values(2 * kListed, 16);
  const auto config_of = [&](const char* name, const std::vector<std::string>& values) {
    const std::string config = dir / name;
    std::filesystem::create_directory(config);
    write_file(config + "/GoodIPs.txt", testsupport::as_lines(values, 0, kListed));
    return config;
  };
  const std::string colliding_config = config_of("colliding", colliding);
  const std::string ordinary_config = config_of("ordinary", ordinary);
  const auto start_and_look_up = [&](const std::string& config, const std::vector<std::string>& values) {
    testsupport::ScopedConsoleSilence quiet;
    DynamicShield shield(config, *defaults);
    std::size_t allowed = 0;
    for (const std::string& value : values) allowed += shield.is_whitelisted(value);
    EXPECT_EQ(allowed, kListed);
  };
  const testsupport::CostComparison costs =
      testsupport::compare_costs([&] { start_and_look_up(colliding_config, colliding); },
                                 [&] { start_and_look_up(ordinary_config, ordinary); });
  EXPECT_TRUE(costs.alike()) << costs;
}

// While a housekeeping pass sweeps a flood of idle profiles, other addresses
// are assessed meanwhile, each held up by one shard's sweep or one memory
// trim at most: never by the whole pass. The memory the flood held goes back to the system.
TEST(DynamicShieldTest, AssessmentsGoOnWhileHousekeepingSweeps) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *defaults, clock);
  const int flood = testsupport::kSanitizedBuild ? 200'000 : static_cast<int>(DynamicShield::kMaxProfiles);
  {
    ScopedConsoleCapture quiet;  // the fullest shards reach their share
    for (int i = 0; i < flood; ++i) ASSERT_FALSE(shield.assess(flood_address(i), "agent"));
  }
  clock.advance(61s);
  const long resident_full = testsupport::resident_kib(getpid());

  using Real = std::chrono::steady_clock;
  std::atomic<bool> swept{false};
  const Real::time_point start = Real::now();
  std::thread pass([&] {
    shield.housekeep();
    swept = true;
  });
  const auto ms_since = [](Real::time_point t) {
    return std::chrono::duration<double, std::milli>(Real::now() - t).count();
  };
  double longest_ms = 0;
  int assessed = 0;
  while (!swept) {
    const Real::time_point before = Real::now();
    EXPECT_FALSE(
        shield.assess("198.18." + std::to_string(assessed / 256) + "." + std::to_string(assessed % 256), "agent"));
    longest_ms = std::max(longest_ms, ms_since(before));
    ++assessed;
    std::this_thread::sleep_for(100us);  // paced, so that the sweep has the lead
  }
  pass.join();
  const double pass_ms = ms_since(start);
  std::cout << "[pass] " << flood << " idle profiles swept in " << pass_ms << " ms; longest of " << assessed
            << " assessments meanwhile " << longest_ms << " ms\n";
  EXPECT_EQ(Peer::profile_count(shield), static_cast<std::size_t>(assessed));
  EXPECT_GE(assessed, 100);
  // One shard's sweep takes a few milliseconds; an assessment can also wait
  // for a trim that gives memory back (it holds the allocator's arena), which
  // in a process whose earlier tests left a large heap took up to a tenth of
  // the pass. A wait for the whole pass is what must never happen.
  EXPECT_LT(longest_ms, pass_ms / 4);
  // What stays is mostly each idle address's last request time (about 40 bytes
  // of the 160 its profile took) and the pages the new profiles hold.
  const long resident_after = testsupport::resident_kib(getpid());
  std::cout << "[memory] resident " << resident_full / 1024 << " MiB before the pass, " << resident_after / 1024
            << " MiB after\n";
  if (!testsupport::kSanitizedBuild) {
    EXPECT_LT(resident_after, resident_full * 3 / 4);
  }
}

// Nobody calls housekeep(): the shield's own thread sweeps each shard once a
// window has passed since its last sweep, keeping the last request times.
TEST(DynamicShieldTest, HousekeepingThreadSweepsOnItsOwn) {
  TempDir dir;
  const auto defaults = settings(Settings{});
  SimulatedClock clock(kStart);
  DynamicShield shield(make_config_dir(dir), *defaults, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(shield.assess(flood_address(i), "agent"));
  clock.advance(61s);
  EXPECT_TRUE(testsupport::wait_until([&] { return Peer::profile_count(shield) == 0; }));
  EXPECT_FALSE(shield.assess(flood_address(7), "agent"));
  EXPECT_EQ(Peer::profile(shield, flood_address(7))->intervals, std::vector<double>{61000});
}
