// An address flood through /check: one request from each of 1,000,000
// distinct addresses, twice, a shield window apart. Memory must stay bounded
// (the shield keeps one small profile per address of its window, and once the
// window has passed only the last request time of each idle address) and the
// service must keep deciding correctly meanwhile.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoadSupport.h"
#include "RunningService.h"
#include "TestSupport.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Requests pipelined on one connection, the last asking to close it; at most
// the service's per-connection request limit (100).
constexpr size_t kBatch = 100;
constexpr int kFloodThreads = 16;
// The shield forgets an idle profile once it is this old; one more second of slack.
constexpr auto kShieldWindow = std::chrono::seconds(62);

// Bounds a sound service meets: each flooded address costs one small profile
// (key, score, one time point, map node), and a second flood after the window
// mostly reuses the memory that the first one's dropped profiles left (the
// allocator's per-thread pools keep some apart); a service that kept them
// would need twice as much.
constexpr long kMaxBytesPerAddress = 400;
constexpr double kMaxSecondFloodRatio = 1.5;

struct FloodResult {
  size_t ok = 0;     // 200 "OK"
  size_t wrong = 0;  // any other answer, or none
  double seconds = 0;
};

// The text of distinct address number `i` (< 2^20) of flood `flood`.
std::string flood_address(int flood, size_t i) {
  char text[32];
  std::snprintf(text, sizeof text, "10.%d.%zu.%zu", flood * 16 + static_cast<int>(i >> 16), (i >> 8) & 255, i & 255);
  return text;
}

// One clean request from each of `count` new addresses, pipelined in batches
// of kBatch per connection.
FloodResult flood(int port, int flood_no, size_t count) {
  std::atomic<size_t> next_batch{0}, ok{0}, wrong{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kFloodThreads; ++t) {
    threads.emplace_back([&] {
      std::string requests;
      for (size_t b; (b = next_batch.fetch_add(1)) * kBatch < count;) {
        const size_t first = b * kBatch, last = std::min(count, first + kBatch);
        requests.clear();
        for (size_t i = first; i < last; ++i) {
          requests += check_request(flood_address(flood_no, i), "/index.html", "Mozilla/5.0 (X11; Linux x86_64)",
                                    i + 1 == last);
        }
        const auto statuses = response_statuses(raw_exchange(port, requests, std::chrono::seconds(30)));
        size_t good = 0;
        for (int s : statuses) good += s == 200;
        ok += good;
        wrong += (last - first) - good;
      }
    });
  }
  for (auto& t : threads) t.join();
  return {ok.load(), wrong.load(), std::chrono::duration<double>(Clock::now() - start).count()};
}

// Asks one clean and one refused question, as the front server would; true
// when both are answered as decided.
bool answers_correctly(int port, int probe_no) {
  char clean_ip[32];
  std::snprintf(clean_ip, sizeof clean_ip, "198.18.%d.%d", (probe_no >> 8) & 255, probe_no & 255);
  const HttpResponse clean =
      http_get(port, "/check", {std::string("X-Real-IP: ") + clean_ip, "X-Original-URI: /", "User-Agent: probe"});
  const HttpResponse bad =
      http_get(port, "/check", {"X-Real-IP: 203.0.113.9", "X-Original-URI: /wp-login.php", "User-Agent: probe"});
  return clean.status == 200 && clean.body == "OK" && bad.status == 401;
}

// Runs answers_correctly every 200 ms on a thread of its own until destroyed.
class Prober {
 public:
  Prober(int port, std::atomic<int>& probe_no) {
    thread_ = std::thread([this, port, &probe_no] {
      while (!stop_.load()) {
        ++asked_;
        if (!answers_correctly(port, probe_no++)) ++failed_;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~Prober() {
    stop_.store(true);
    thread_.join();
  }
  int asked() const { return asked_.load(); }
  int failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> asked_{0}, failed_{0};
  std::thread thread_;
};

}  // namespace

TEST(LoadFlood, MillionAddressesKeepMemoryBoundedAndAnswersRight) {
  const size_t count = kSanitizedBuild ? 20'000 : 1'000'000;
  RunningService service(
      {R"("enable_console_log": false, "enable_dynamic_shield": true)", "", {{"BadUrlKeyWord.txt", "wp-login\n"}}});
  ASSERT_TRUE(service.ready()) << service.err();
  const int port = service.port();

  std::atomic<int> probe_no{0};
  ASSERT_TRUE(answers_correctly(port, probe_no++));
  const long base_kib = resident_kib(service.pid());
  RssMonitor rss(service.pid());

  long peak_kib[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    rss.reset_peak();
    FloodResult result;
    {
      Prober prober(port, probe_no);
      result = flood(port, round, count);
      EXPECT_EQ(prober.failed(), 0) << "of " << prober.asked() << " probes during flood " << round;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peak_kib[round] = rss.peak_kib();
    const auto flood_end = Clock::now();
    EXPECT_EQ(result.ok, count) << "flood " << round;
    EXPECT_EQ(result.wrong, 0u) << "flood " << round;
    EXPECT_TRUE(answers_correctly(port, probe_no++)) << "after flood " << round;
    std::printf("[ flood %d ] %zu addresses in %.1f s (%.0f/s); RSS base %ld KiB, peak %ld KiB (%.0f bytes/address)\n",
                round, count, result.seconds, count / result.seconds, base_kib, peak_kib[round],
                (peak_kib[round] - base_kib) * 1024.0 / count);
    if (round == 1 || kSanitizedBuild) break;

    // No request until the window has passed, so that the next one finds every
    // flooded profile idle for a whole window.
    std::this_thread::sleep_until(flood_end + kShieldWindow);
    EXPECT_TRUE(answers_correctly(port, probe_no++)) << "after the window";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("[ flood %d ] RSS one window later %ld KiB\n", round, resident_kib(service.pid()));
  }
  ASSERT_TRUE(service.running()) << last_chars(service.err(), 3000);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << last_chars(service.err(), 3000);
  EXPECT_EQ(service.err().find("Exception"), std::string::npos) << last_chars(service.err(), 3000);
  if (kSanitizedBuild) return;

  EXPECT_LE((peak_kib[0] - base_kib) * 1024, kMaxBytesPerAddress * static_cast<long>(count))
      << "peak RSS " << peak_kib[0] << " KiB from " << base_kib << " KiB";
  EXPECT_LE(peak_kib[1] - base_kib, kMaxSecondFloodRatio * (peak_kib[0] - base_kib))
      << "second flood peak " << peak_kib[1] << " KiB vs first " << peak_kib[0] << " KiB from " << base_kib << " KiB";
}
