// 64 kept-alive connections for 30 s against the real service, mixing every
// kind of visitor: clean ones, bad URL keywords, refused agents, self-declared
// crawlers from text that is not an address (so no DNS is asked) and fast
// clients that the shield blocks. Afterwards every decision-log line and
// every BadIPs.txt line must be whole and accounted for, and resident memory
// must have stayed flat once the fixed address set had been seen.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoadSupport.h"
#include "RunningService.h"
#include "TestSupport.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kThreads = 64;
constexpr auto kRunTime = std::chrono::seconds(kSanitizedBuild ? 8 : 30);
constexpr auto kMinWarmUp = std::chrono::seconds(kSanitizedBuild ? 2 : 10);
// Growth allowed once no new address comes: the shield's windows still fill
// (one 8-byte time per request it records, twice that with a vector's spare
// room; the run is shorter than a window), plus allocator slack. A leak per
// request or per connection shows above that.
constexpr long kSteadySlackKib = 12 * 1024;
constexpr long kWindowBytesPerRequest = 16;

// Each kind's fixed address set. Clean, agent and fast addresses belong to one
// thread each; bad-URL addresses and crawler names are shared by all threads,
// so that several threads add the same new entry at once.
constexpr int kCleanPerThread = 256;  // visited in shuffled rounds: no rate, burst or rhythm
constexpr int kAgentPerThread = 16;
constexpr int kFastPerThread = 4;
constexpr int kBadShared = 512;
constexpr int kCrawlerShared = 1024;
constexpr int kMaxBurst = 60;  // a fast burst stops at the first refusal, or here

enum Kind { kClean, kBadUrl, kAgent, kCrawler, kFast, kKinds };

const char* const kKindNames[kKinds] = {"clean", "bad URL", "refused agent", "crawler", "fast"};
const char* const kAgents[kKinds] = {"Mozilla/5.0 (load)", "Mozilla/5.0 (load)", "sqlmap/1.7 (load)",
                                     "Mozilla/5.0 (compatible; examplebot/2.1)", "Mozilla/5.0 (load)"};

const std::string kOkTag = "[OK] 200";
const std::string kUrlTag = "[Block-URL阻止] 401";
const std::string kAgentTag = "[非法Agent阻止] 401";
const std::string kShieldTag = "[Block-动态评估阻止] 401";

std::string address(Kind kind, int thread, int k) {
  char text[32];
  // clang-format off
  switch (kind) {
    case kClean: std::snprintf(text, sizeof text, "10.1.%d.%d", thread, k); break;
    case kBadUrl: std::snprintf(text, sizeof text, "10.2.%d.%d", k >> 8, k & 255); break;
    case kAgent: std::snprintf(text, sizeof text, "10.3.%d.%d", thread, k); break;
    case kCrawler: std::snprintf(text, sizeof text, "crawler-%d", k); break;
    default: std::snprintf(text, sizeof text, "10.4.%d.%d", thread, k); break;
  }
  // clang-format on
  return text;
}

Kind kind_of(const std::string& ip) {
  if (ip.compare(0, 8, "crawler-") == 0) return kCrawler;
  if (ip.compare(0, 5, "10.1.") == 0) return kClean;
  if (ip.compare(0, 5, "10.2.") == 0) return kBadUrl;
  if (ip.compare(0, 5, "10.3.") == 0) return kAgent;
  if (ip.compare(0, 5, "10.4.") == 0) return kFast;
  return kKinds;
}

struct Tally {
  std::array<size_t, kKinds> ok{}, refused{}, wrong{};
  size_t failed = 0;       // no complete answer
  size_t connections = 0;  // opened by the clients
  std::set<std::string> fast_refused;

  void add(const Tally& other) {
    for (int k = 0; k < kKinds; ++k) {
      ok[k] += other.ok[k];
      refused[k] += other.refused[k];
      wrong[k] += other.wrong[k];
    }
    failed += other.failed;
    connections += other.connections;
    fast_refused.insert(other.fast_refused.begin(), other.fast_refused.end());
  }
};

// One client connection's traffic until `end`: first one visit of each of its
// share of every set (so that the whole address set is seen early), then a
// weighted random mix. Answers are tallied by kind.
class Visitor {
 public:
  Visitor(int port, int thread, Clock::time_point end) : client_(port), thread_(thread), end_(end), rng_(thread) {
    for (int k = 0; k < kCleanPerThread; ++k) clean_order_.push_back(k);
    std::shuffle(clean_order_.begin(), clean_order_.end(), rng_);
  }

  void run(std::atomic<int>& warmed_up) {
    std::vector<std::pair<Kind, int>> first_visits;
    for (int k = thread_; k < kBadShared; k += kThreads) first_visits.emplace_back(kBadUrl, k);
    for (int k = thread_; k < kCrawlerShared; k += kThreads) first_visits.emplace_back(kCrawler, k);
    for (int k = 0; k < kAgentPerThread; ++k) first_visits.emplace_back(kAgent, k);
    for (int k = 0; k < kFastPerThread; ++k) first_visits.emplace_back(kFast, k);
    for (int k = 0; k < kCleanPerThread; ++k) first_visits.emplace_back(kClean, -1);
    std::shuffle(first_visits.begin(), first_visits.end(), rng_);
    for (const auto& [kind, k] : first_visits) {
      if (Clock::now() >= end_) break;
      visit(kind, k);
    }
    ++warmed_up;

    // Percent of visits per kind: clean, bad URL, refused agent, crawler, fast.
    std::discrete_distribution<int> mix({70, 8, 7, 10, 5});
    while (Clock::now() < end_) {
      const Kind kind = static_cast<Kind>(mix(rng_));
      const int k = kind == kBadUrl    ? static_cast<int>(rng_() % kBadShared)
                    : kind == kAgent   ? static_cast<int>(rng_() % kAgentPerThread)
                    : kind == kCrawler ? static_cast<int>(rng_() % kCrawlerShared)
                                       : -1;
      visit(kind, k);
    }
    tally_.connections = client_.connections();
  }

  const Tally& tally() const { return tally_; }

 private:
  // One request, or for a fast client a burst on its current address until
  // the shield refuses it (then the next address is its current one).
  void visit(Kind kind, int k) {
    if (kind == kClean) {
      if (clean_next_ == clean_order_.size()) {
        std::shuffle(clean_order_.begin(), clean_order_.end(), rng_);
        clean_next_ = 0;
      }
      k = clean_order_[clean_next_++];
    }
    if (kind != kFast) {
      const std::string uri = kind == kBadUrl ? "/wp-login.php?id=" + std::to_string(k) : "/page/" + std::to_string(k);
      record(kind, client_.check(address(kind, thread_, k), uri, kAgents[kind]).status);
      return;
    }
    if (k >= 0) fast_current_ = k;
    const std::string ip = address(kFast, thread_, fast_current_);
    for (int n = 0; n < kMaxBurst && Clock::now() < end_; ++n) {
      const int status = client_.check(ip, "/api/items", kAgents[kFast]).status;
      record(kFast, status);
      if (status != 200) {
        if (status == 401) tally_.fast_refused.insert(ip);
        fast_current_ = (fast_current_ + 1) % kFastPerThread;
        break;
      }
    }
  }

  void record(Kind kind, int status) {
    const bool may_pass = kind == kClean || kind == kCrawler || kind == kFast;
    const bool may_refuse = kind != kClean;
    if (status == 0) {
      ++tally_.failed;
    } else if (status == 200 && may_pass) {
      ++tally_.ok[kind];
    } else if (status == 401 && may_refuse) {
      ++tally_.refused[kind];
    } else {
      ++tally_.wrong[kind];
    }
  }

  CheckClient client_;
  int thread_;
  Clock::time_point end_;
  std::mt19937 rng_;
  std::vector<int> clean_order_;
  size_t clean_next_ = 0;
  int fast_current_ = 0;
  Tally tally_;
};

// Checks that `line` is "<stamp> IP: <ip> <tag> User-Agent: <agent>" with a
// local-time stamp and a tag and agent that fit the address's kind; returns
// the kind and the tag, or kKinds when the line is not such a line.
std::pair<Kind, std::string> parse_log_line(const std::string& line) {
  static const std::string kStampShape = "dddd-dd-dd dd:dd:dd IP: ";
  if (line.size() < kStampShape.size()) return {kKinds, ""};
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : line[i] != kStampShape[i]) return {kKinds, ""};
  }
  const size_t ip_end = line.find(' ', kStampShape.size());
  if (ip_end == std::string::npos) return {kKinds, ""};
  const std::string ip = line.substr(kStampShape.size(), ip_end - kStampShape.size());
  const Kind kind = kind_of(ip);
  if (kind == kKinds) return {kKinds, ""};
  for (const std::string* tag : {&kOkTag, &kUrlTag, &kAgentTag, &kShieldTag}) {
    if (line.compare(ip_end + 1, std::string::npos, *tag + " User-Agent: " + kAgents[kind]) == 0) {
      return {kind, *tag};
    }
  }
  return {kKinds, ""};
}

// How often each "<prefix><ip><suffix>" appears in `out`, by ip.
std::map<std::string, int> announced(const std::string& out, const std::string& prefix, const std::string& suffix) {
  std::map<std::string, int> seen;
  for (size_t pos = out.find(prefix); pos != std::string::npos; pos = out.find(prefix, pos + 1)) {
    const size_t start = pos + prefix.size();
    const size_t end = out.find(suffix, start);
    if (end != std::string::npos && out.find('\n', start) > end) ++seen[out.substr(start, end - start)];
  }
  return seen;
}

// Lines of `out` that are empty or in which a console line begins after the
// start (two lines mixed into one); the first one goes to `example`.
size_t mixed_console_lines(const std::string& out, std::string& example) {
  static const char* const kStarts[] = {"[当前请求]", "[恶意访问]", "[DynamicShield]", "[动态行为监测]",
                                        "IP增分: ",   "[BotGuard]", "[FPCheck]",       "[Dynamic]"};
  size_t mixed = 0;
  for (size_t begin = 0, end; begin < out.size(); begin = end + 1) {
    end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + begin, end - begin);
    bool bad = line.empty();
    for (const char* start : kStarts) bad = bad || line.find(start, 1) != std::string_view::npos;
    if (bad && mixed++ == 0) example = out.substr(begin, std::min<size_t>(end - begin, 300));
  }
  return mixed;
}

// Lines in `counts` whose count is not what `expected` says (0 when absent
// there); the first such line goes to `example`.
size_t count_mismatches(const std::map<std::string, int>& counts, const std::map<std::string, int>& expected,
                        std::string& example) {
  size_t mismatches = 0;
  auto note = [&](const std::string& key, int got, int want) {
    if (got != want && mismatches++ == 0) {
      example = "\"" + key + "\" " + std::to_string(got) + " times, not " + std::to_string(want);
    }
  };
  for (const auto& [key, want] : expected) note(key, counts.count(key) ? counts.at(key) : 0, want);
  for (const auto& [key, got] : counts) {
    if (!expected.count(key)) note(key, got, 0);
  }
  return mismatches;
}

// BadIPs.txt: whole lines only, and each address that had to be listed
// exactly once; nothing else.
void expect_blacklist(const std::string& path, const Tally& total) {
  const std::string text = read_file(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "BadIPs.txt ends in a torn line";
  std::map<std::string, int> listed, expected;
  for (const auto& line : read_lines(path)) ++listed[line];
  for (const auto& ip : total.fast_refused) expected[ip] = 1;
  for (int k = 0; k < kBadShared; ++k) expected[address(kBadUrl, 0, k)] = 1;
  for (int k = 0; k < kCrawlerShared; ++k) expected[address(kCrawler, 0, k)] = 1;
  std::string example;
  EXPECT_EQ(count_mismatches(listed, expected, example), 0u) << "BadIPs.txt entries, e.g. " << example;
}

// The decision log: every line well formed and every logged answer there,
// [OK] 200 for each pass and the kind's tag for each logged refusal.
void expect_decision_log(const fs::path& logs, const Tally& total) {
  std::map<std::pair<Kind, std::string>, size_t> logged;
  size_t malformed = 0;
  std::string example;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string text = read_file(entry.path());
    EXPECT_TRUE(text.empty() || text.back() == '\n') << entry.path() << " ends in a torn line";
    for (const auto& line : read_lines(entry.path())) {
      const auto parsed = parse_log_line(line);
      if (parsed.first != kKinds) {
        ++logged[parsed];
      } else if (malformed++ == 0) {
        example = line;
      }
    }
  }
  EXPECT_EQ(malformed, 0u) << "malformed decision-log lines, e.g. \"" << example << "\"";
  const std::map<std::pair<Kind, std::string>, size_t> answered = {
      {{kClean, kOkTag}, total.ok[kClean]},         {{kCrawler, kOkTag}, total.ok[kCrawler]},
      {{kFast, kOkTag}, total.ok[kFast]},           {{kBadUrl, kUrlTag}, total.refused[kBadUrl]},
      {{kAgent, kAgentTag}, total.refused[kAgent]}, {{kFast, kShieldTag}, total.refused[kFast]},
  };
  for (const auto& [key, n] : answered) {
    EXPECT_EQ(logged.count(key) ? logged.at(key) : 0, n) << kKindNames[key.first] << " " << key.second;
  }
  EXPECT_EQ(logged.size(), answered.size()) << "a kind logged with a tag it never gets";
}

// The console: each new entry announced once, and no line mixed into another.
void expect_console(const std::string& out, const Tally& total) {
  std::map<std::string, int> expected;
  for (int k = 0; k < kBadShared; ++k) expected[address(kBadUrl, 0, k)] = 1;
  std::string example;
  EXPECT_EQ(
      count_mismatches(announced(out, "[恶意访问]:Bad IP ", " containing URLkeyword: wp-login"), expected, example), 0u)
      << "bad-URL announcements, e.g. " << example;
  expected.clear();
  for (const auto& ip : total.fast_refused) expected[ip] = 1;
  EXPECT_EQ(count_mismatches(announced(out, "[DynamicShield] BLOCKING MALICIOUS IP: ", " (Score exceeded threshold)"),
                             expected, example),
            0u)
      << "shield announcements, e.g. " << example;
  EXPECT_EQ(mixed_console_lines(out, example), 0u) << "console lines mixed with others, e.g. \"" << example << "\"";
}

}  // namespace

TEST(LoadMixed, SixtyFourConnectionsKeepFilesWholeAndMemoryFlat) {
  RunningService service({R"("enable_dynamic_shield": true, "enable_console_log": true)",
                          "",
                          {{"BadUrlKeyWord.txt", "wp-login\n/.env\n"}, {"NotAllowed.txt", "sqlmap\nnikto\n"}}});
  ASSERT_TRUE(service.ready()) << service.err();
  const int port = service.port();

  const auto start = Clock::now();
  const auto end = start + kRunTime;
  std::atomic<int> warmed_up{0};
  std::vector<std::unique_ptr<Visitor>> visitors;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) visitors.push_back(std::make_unique<Visitor>(port, t, end));
  for (auto& v : visitors) threads.emplace_back([&v, &warmed_up] { v->run(warmed_up); });

  // The address set is complete once every client has made its first visits;
  // from the later of that and the minimum warm-up on, memory must stay flat.
  long steady_base_kib = -1, steady_peak_kib = -1;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long now_kib = resident_kib(service.pid());
    if (steady_base_kib < 0 && warmed_up.load() == kThreads && Clock::now() - start >= kMinWarmUp) {
      steady_base_kib = steady_peak_kib = now_kib;
    } else if (steady_base_kib >= 0) {
      steady_peak_kib = std::max(steady_peak_kib, now_kib);
    }
  }
  for (auto& t : threads) t.join();
  const auto warm_up_done = steady_base_kib >= 0;

  Tally total;
  for (const auto& v : visitors) total.add(v->tally());
  size_t requests = total.failed;
  for (int k = 0; k < kKinds; ++k) requests += total.ok[k] + total.refused[k] + total.wrong[k];
  std::printf("[ mixed ] %zu requests on %zu connections in %lld s; RSS steady from %ld KiB, peak %ld KiB\n", requests,
              total.connections,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kRunTime).count()),
              steady_base_kib, steady_peak_kib);

  ASSERT_TRUE(service.running()) << last_chars(service.err(), 3000);
  // The verifier finishes every queued crawler before the process ends.
  service.signal(SIGTERM);
  const int exit_code = service.wait(std::chrono::seconds(60));
  ASSERT_NE(exit_code, -1) << "still running a minute after SIGTERM";
  EXPECT_EQ(exit_code, 0) << last_chars(service.err(), 3000);

  EXPECT_EQ(total.failed, 0u);
  for (int k = 0; k < kKinds; ++k) EXPECT_EQ(total.wrong[k], 0u) << kKindNames[k] << " answered wrongly";
  EXPECT_GT(total.ok[kClean], 0u);
  EXPECT_GT(total.refused[kBadUrl], 0u);
  EXPECT_FALSE(total.fast_refused.empty()) << "the shield never refused a fast client";

  expect_blacklist(service.path("config/BadIPs.txt"), total);
  expect_decision_log(service.path("logs"), total);
  expect_console(service.out(), total);
  EXPECT_EQ(service.err().find("Exception"), std::string::npos);

  if (kSanitizedBuild) return;
  ASSERT_TRUE(warm_up_done) << "the clients never finished their first visits";
  const size_t recorded = total.ok[kClean] + total.ok[kCrawler] + total.ok[kFast];
  EXPECT_LE(steady_peak_kib - steady_base_kib,
            kSteadySlackKib + static_cast<long>(recorded) * kWindowBytesPerRequest / 1024)
      << "RSS grew from " << steady_base_kib << " KiB to " << steady_peak_kib << " KiB with no new address";
}
