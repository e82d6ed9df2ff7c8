// How long an ordinary /check waits while the behaviour shield keeps house,
// against the real service (a copy of sample/ with the console log and the
// firewall off). A probe sends one check every 5 ms from a fresh address on a
// kept-alive connection and records how long each answer took, while
// FLOOD_THREADS clients send one check from each of many distinct
// X-Real-IP values, 100 pipelined per connection. Scenarios:
//   limit    3,000,000 distinct addresses: the shield fills to its limit of
//            2,000,000 profiles, then keeps dropping at the limit; the flood
//            stops and the probe goes on for IDLE seconds, past the windows
//            in which the idle profiles are swept;
//   idle1m   1,000,000 addresses, then IDLE seconds of the probe alone;
//   blocked  as limit with score_threshold 0, so that every address is
//            blocked at its first request (and appended to BadIPs.txt) and the
//            limit has only blocked profiles to drop; one check per
//            connection, since a refusal closes it; 10 s of probe after;
//   refused  the control for blocked: as many checks, one per connection, the
//            probe's too, all refused for their User-Agent before the shield
//            is asked; so the same connections and decision-log lines, but no
//            profile and no BadIPs.txt line.
// Printed per phase: the probe's answers, their longest wait, p99 and median
// (and, after the flood, when the longest began); the flood's rate; the service's peak RSS (VmHWM) and its RSS at the
// end.
//
// Usage: pause_bench BINARY [SCENARIO...]   (limit idle1m blocked by default)
// Environment: IDLE (seconds, 135), FLOOD_THREADS (8).
// Run it under `flock /tmp/veltrap-bench.lock` on a shared machine.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;
using Real = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBatch = 100;  // the service's per-connection request limit
constexpr auto kProbePeriod = 5ms;
const char* const kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";
const char* const kRefusedAgent = "python-requests/2.31.0";  // in sample/'s NotAllowed.txt

struct Sample {
  Real::time_point sent;
  double ms;
};

// One check every kProbePeriod from a fresh address (100.64.0.0 on) until
// destroyed; a late answer delays the next check, as a client would wait.
class Probe {
 public:
  Probe(int port, const char* agent) {
    thread_ = std::thread([this, port, agent] {
      std::unique_ptr<Connection> conn;
      Real::time_point next = Real::now();
      for (std::size_t n = 0; !stop_; ++n) {
        std::this_thread::sleep_until(next);
        next = std::max(next + kProbePeriod, Real::now());
        if (!conn) conn = std::make_unique<Connection>(port);
        const Real::time_point sent = Real::now();
        HttpResponse res;
        if (conn->send(check_request(nth_address(100, (64 << 16) + n), "/index.html", agent))) {
          res = conn->read_response(60s);
        }
        const double ms = std::chrono::duration<double, std::milli>(Real::now() - sent).count();
        if (!res.complete || res.header("connection") == "close") conn.reset();
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back({sent, ms});
        if (!res.complete) ++failed_;
      }
    });
  }
  ~Probe() {
    stop_ = true;
    thread_.join();
  }
  // The samples sent in [from, to).
  std::vector<double> between(Real::time_point from, Real::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> ms;
    for (const Sample& s : samples_) {
      if (s.sent >= from && s.sent < to) ms.push_back(s.ms);
    }
    return ms;
  }
  // Seconds from `from` to the sending of the slowest sample sent in [from, to).
  double slowest_at(Real::time_point from, Real::time_point to) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Sample* slowest = nullptr;
    for (const Sample& s : samples_) {
      if (s.sent >= from && s.sent < to && (slowest == nullptr || s.ms > slowest->ms)) slowest = &s;
    }
    return slowest == nullptr ? 0 : std::chrono::duration<double>(slowest->sent - from).count();
  }
  int failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Sample> samples_;
  int failed_ = 0;
  std::thread thread_;
};

// One check from each of addresses [from, to) of 10.0.0.0 on, from `threads`
// clients, `batch` checks per connection (a refusal closes the connection);
// returns the count answered 200 or 401.
std::size_t flood(int port, std::size_t from, std::size_t to, int threads, std::size_t batch, const char* agent) {
  std::atomic<std::size_t> next{from}, answered{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::string requests;
      for (std::size_t first; (first = next.fetch_add(batch)) < to;) {
        const std::size_t last = std::min(to, first + batch);
        requests.clear();
        for (std::size_t i = first; i < last; ++i) {
          requests += check_request(nth_address(10, i), "/index.html", agent, i + 1 == last);
        }
        std::size_t good = 0;
        for (int status : response_statuses(raw_exchange(port, requests, 60s))) good += status == 200 || status == 401;
        answered += good;
      }
    });
  }
  for (auto& t : pool) t.join();
  return answered;
}

void report(const char* phase, std::vector<double> ms, double seconds, std::size_t flooded) {
  if (ms.empty()) {
    std::printf("  %-34s no probe answers\n", phase);
    return;
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-34s %6zu probes  longest %8.1f ms  p99 %7.1f ms  median %5.2f ms", phase, ms.size(), ms.back(),
              ms[ms.size() * 99 / 100], ms[ms.size() / 2]);
  if (flooded != 0) std::printf("  (flood %.0f/s)", flooded / seconds);
  std::printf("\n");
  std::fflush(stdout);
}

double seconds(Real::time_point from, Real::time_point to) { return std::chrono::duration<double>(to - from).count(); }

int run(const std::string& binary, const std::string& scenario, int idle_s, int threads) {
  std::size_t count = 3'000'000, fill = 2'000'000;
  int threshold = 100;
  const char* agent = kAgent;
  if (scenario == "idle1m") {
    count = fill = 1'000'000;
  } else if (scenario == "blocked") {
    threshold = 0;
    idle_s = 10;
  } else if (scenario == "refused") {
    agent = kRefusedAgent;
    idle_s = 10;
  } else if (scenario != "limit") {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  TempDir dir;
  int port = 0;
  const std::unique_ptr<ChildProcess> service = start_sample_service(dir, binary, port, threshold);
  if (!service) return 1;
  const long base_kib = resident_kib(service->pid());
  std::printf("%s: %s, %zu distinct addresses, score_threshold %d, %d flood clients\n", scenario.c_str(),
              binary.c_str(), count, threshold, threads);
  Probe probe(port, agent);
  std::this_thread::sleep_for(500ms);
  const Real::time_point start = Real::now();
  // A refusal closes its connection: one check per connection when all are refused.
  const std::size_t batch = threshold > 0 && agent == kAgent ? kBatch : 1;
  const std::size_t filled = flood(port, 0, fill, threads, batch, agent);
  const Real::time_point full = Real::now();
  const std::size_t past = count > fill ? flood(port, fill, count, threads, batch, agent) : 0;
  const Real::time_point end = Real::now();
  const long peak_flood_kib = status_field(service->pid(), "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(idle_s));
  const Real::time_point idle_end = Real::now();
  report("flood to the limit (or to its end)", probe.between(start, full), seconds(start, full), filled);
  if (count > fill) report("flood past the limit", probe.between(full, end), seconds(full, end), past);
  report("idle, flood over", probe.between(end, idle_end), 0, 0);
  std::printf("  (its longest wait began %.0f s after the flood)\n", probe.slowest_at(end, idle_end));
  const long peak_kib = status_field(service->pid(), "VmHWM:"), end_kib = resident_kib(service->pid());
  std::printf("  RSS: %ld MiB at start, peak %ld MiB (%ld MiB at the flood's end), %ld MiB after %d s idle\n",
              base_kib / 1024, peak_kib / 1024, peak_flood_kib / 1024, end_kib / 1024, idle_s);
  if (filled + past != count || probe.failed() != 0) {
    std::printf("  unanswered: %zu flood checks, %d probes\n", count - filled - past, probe.failed());
  }
  service->signal(SIGTERM);
  service->wait();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BINARY [limit|idle1m|blocked|refused]...\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const int idle_s = std::getenv("IDLE") ? std::atoi(std::getenv("IDLE")) : 135;
  const int threads = std::getenv("FLOOD_THREADS") ? std::atoi(std::getenv("FLOOD_THREADS")) : 8;
  std::vector<std::string> scenarios(argv + 2, argv + argc);
  if (scenarios.empty()) scenarios = {"limit", "idle1m", "blocked"};
  for (const auto& s : scenarios) {
    if (const int status = run(std::filesystem::absolute(argv[1]).string(), s, idle_s, threads); status != 0) {
      return status;
    }
  }
  return 0;
}
