// How long the behaviour shield's housekeeping holds up an assessment, in
// process. A pool of worker threads (standing for the service's connection
// workers, whose allocator arenas hold the profiles) first floods the shield
// to its profile limit, then as many new addresses again past it; then, a
// window later, the workers assess a fresh address every 100 µs each while the
// main thread runs a housekeeping pass: every shard swept one at a time, then
// the dropped profiles freed and their memory given back. Printed: the
// longest assessment of each phase, the longest sweep of one shard (wall and
// CPU time), the pass's time, and the process's RSS: after the flood, after
// the pass, and after a pass 20 minutes later, once the last request times the
// first pass kept are forgotten too. A second run repeats the flood with
// score_threshold 0, so that every profile is blocked (the limit's last
// resort).
//
// Usage: shield_sweep_bench [SHARDS=DynamicShield::kShards] [PROFILES=kMaxProfiles] [WORKERS=8]
// Environment: SKIP_BLOCKED (any value) skips the second run.
// Shield time comes from a simulated clock; only the measurement is real time.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AppConfigTestPeer.h"
#include "ConsoleCapture.h"
#include "DynamiceShield.h"
#include "LoadSupport.h"
#include "SimulatedClock.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using Real = std::chrono::steady_clock;

namespace {
double ms_since(Real::time_point start) {
  return std::chrono::duration<double, std::milli>(Real::now() - start).count();
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Longest {
  double wall = 0, cpu = 0;
  std::vector<double> all;
  double p99() {
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    return all[all.size() * 99 / 100];
  }
};
}  // namespace

class DynamicShieldTestPeer {
 public:
  static void set_limit(DynamicShield& shield, std::size_t max_profiles, std::size_t shards) {
    std::lock_guard<std::mutex> lock(shield.housekeeping_mutex);
    shield.make_shards(shards, max_profiles);
  }
  // housekeep() with each shard's sweep timed into `sweep`: sweeps every shard
  // one at a time at the clock's time, calls `swept`, then frees what the
  // sweeps dropped. Returns the time of the sweeps, in milliseconds.
  static double housekeep(DynamicShield& shield, Longest& sweep, const std::function<void()>& swept) {
    std::lock_guard<std::mutex> pass(shield.housekeeping_mutex);
    const auto start = Real::now();
    DynamicShield::Dropped idle;
    for (std::size_t i = 0; i < shield.shard_count; ++i) {
      auto& shard = shield.shards[i];
      const auto shard_start = Real::now();
      const double cpu = thread_cpu_ms();
      std::size_t freed;
      {
        std::lock_guard<std::mutex> lock(shard.mutex);
        freed = shield.sweep(shard, shield.clock.now(), &idle);
      }
      const double wall = ms_since(shard_start);
      sweep.wall = std::max(sweep.wall, wall);
      sweep.cpu = std::max(sweep.cpu, thread_cpu_ms() - cpu);
      sweep.all.push_back(wall);
      shield.count_freed(freed);
    }
    const double sweeps = ms_since(start);
    swept();
    shield.release(idle);
    return sweeps;
  }
};

namespace {
using Peer = DynamicShieldTestPeer;

// Worker threads that flood a range of addresses on demand and otherwise
// assess a fresh address every 100 µs, keeping the longest assessment of each
// phase.
class Workers {
 public:
  Workers(DynamicShield& shield, int count) : longest_(count) {
    for (int t = 0; t < count; ++t) {
      threads_.emplace_back([this, &shield, t] {
        std::size_t probe = 0;
        while (!stop_) {
          const std::size_t i = next_.fetch_add(1);
          const bool flooding = i < end_.load();
          const std::string ip =
              flooding ? testsupport::nth_address(net_, i) : testsupport::nth_address(200 + t, probe++);
          const int phase = phase_.load();
          const auto start = Real::now();
          shield.assess(ip, "agent");
          const double ms = ms_since(start);
          {
            std::lock_guard<std::mutex> lock(mutex_);
            longest_[t][phase] = std::max(longest_[t][phase], ms);
          }
          if (flooding) {
            if (i + 1 == end_.load()) done_ = true;
          } else {
            std::this_thread::sleep_for(100us);
          }
        }
      });
    }
  }
  ~Workers() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  // Addresses `net`.0.0.0 on, `count` of them, as phase `phase`; returns when assessed.
  void flood(int phase, int net, std::size_t count) {
    phase_ = phase;
    net_ = net;
    done_ = false;
    end_ = count;
    next_ = 0;
    while (!done_) std::this_thread::sleep_for(1ms);
    end_ = 0;
  }
  void set_phase(int phase) { phase_ = phase; }
  double longest(int phase) {
    std::lock_guard<std::mutex> lock(mutex_);
    double m = 0;
    for (const auto& l : longest_) m = std::max(m, l[phase]);
    return m;
  }

 private:
  std::atomic<bool> stop_{false}, done_{false};
  std::atomic<std::size_t> next_{~std::size_t{0} >> 1}, end_{0};
  std::atomic<int> phase_{0}, net_{10};
  std::mutex mutex_;
  std::vector<std::array<double, 5>> longest_;
  std::vector<std::thread> threads_;
};

void run(const char* name, int threshold, std::size_t shards, std::size_t profiles, int workers) {
  testsupport::TempDir dir;
  const std::string config = dir / "config";
  std::filesystem::create_directory(config);
  const auto settings =
      AppConfigTestPeer::from_json(R"({"shield": {"score_threshold": )" + std::to_string(threshold) + "}}");
  testsupport::SimulatedClock clock(Real::time_point(1000s));
  DynamicShield shield(config, *settings, clock);
  Peer::set_limit(shield, profiles, shards);
  Workers pool(shield, workers);
  pool.flood(0, 10, profiles);
  pool.flood(1, 20, profiles);
  const long flooded_kib = testsupport::resident_kib(getpid());
  std::printf("%-8s %4zu shards of %zu: longest assessment: flood to the limit %.1f ms, past it %.1f ms", name, shards,
              profiles / shards, pool.longest(0), pool.longest(1));
  if (threshold <= 0) {
    std::printf("\n");
    return;
  }
  pool.set_phase(2);
  clock.advance(61s);
  Longest sweep;
  const auto start = Real::now();
  const double sweeps_ms = Peer::housekeep(shield, sweep, [&] { pool.set_phase(3); });
  const double pass_ms = ms_since(start);
  std::this_thread::sleep_for(10ms);
  std::printf(", while the shards are swept %.1f ms, while the profiles are freed %.1f ms\n", pool.longest(2),
              pool.longest(3));
  std::printf(
      "         one shard's sweep: longest %.1f ms (CPU %.1f ms), p99 %.1f ms; all sweeps %.0f ms, pass %.0f ms\n",
      sweep.wall, sweep.cpu, sweep.p99(), sweeps_ms, pass_ms);
  const long swept_kib = testsupport::resident_kib(getpid());
  // The probes' own profiles and every kept time are idle for over 20 min now.
  pool.set_phase(4);
  clock.advance(20min + 1s);
  const auto forget_start = Real::now();
  shield.housekeep();
  const double forget_ms = ms_since(forget_start);
  std::this_thread::sleep_for(10ms);
  std::printf("         20 min later: pass %.0f ms, longest assessment meanwhile %.1f ms\n", forget_ms,
              pool.longest(4));
  std::printf("         RSS: after the flood %ld MiB, after the pass %ld MiB, 20 min later %ld MiB\n",
              flooded_kib / 1024, swept_kib / 1024, testsupport::resident_kib(getpid()) / 1024);
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t shards = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : DynamicShield::kShards;
  const std::size_t profiles = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : DynamicShield::kMaxProfiles;
  const int workers = argc > 3 ? std::atoi(argv[3]) : 8;
  testsupport::ScopedConsoleSilence quiet;  // the blocked run would print millions of lines
  run("unscored", 100, shards, profiles, workers);
  if (std::getenv("SKIP_BLOCKED") == nullptr) run("blocked", 0, shards, profiles, workers);
  return 0;
}
