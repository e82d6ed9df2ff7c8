// Time to load a blacklist of N usable lines into the firewall set, with the
// batch fill of FirewallUpdater ("after") and with one shell per entry
// ("before"). Runs as root in a network namespace of its own (made with
// unshare, gone when the process ends): the host's firewall is never touched.
//
// Usage: firewall_sync_bench [ENTRIES=100000] [BEFORE_ENTRIES=ENTRIES]
// (BEFORE_ENTRIES 0 skips the slow per-entry run). Exits 1 when the batch
// misses 2 s or leaves an entry out.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "AppConfig.h"
#include "FirewallUpdater.h"
#include "TestSupport.h"
#include "base/CommandRunner.h"

namespace {

const std::string kSet = "ZedArAvIdu_Block";

std::vector<std::string> addresses(size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
  }
  return out;
}

// "Number of entries" of a set, or -1.
long set_size(const std::string& set) {
  FILE* p = popen(("ipset list -t " + set + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return -1;
  long n = -1;
  char line[256];
  while (fgets(line, sizeof(line), p) != nullptr) {
    std::sscanf(line, "Number of entries: %ld", &n);
  }
  pclose(p);
  return n;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The batch path: construction sets up the set and rule and loads the file,
// with the built-in settings (the default set name).
double time_batch(const std::string& config_dir) {
  const auto start = std::chrono::steady_clock::now();
  auto* updater = new FirewallUpdater(config_dir, AppConfig::getInstance());
  const double took = seconds_since(start);
  delete updater;
  return took;
}

// One shell per entry into a default-sized twin, then swap and destroy.
double time_per_entry(const std::vector<std::string>& ips, const std::string& set) {
  CommandRunner& run = CommandRunner::Default();
  // ipset's complaints past its default capacity would flood the terminal.
  const int saved_err = dup(2);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 2);
  const auto start = std::chrono::steady_clock::now();
  run.run_shell("ipset create " + set + " hash:ip -exist");
  run.run_shell("ipset create " + set + "_tmp hash:ip -exist");
  run.run_shell("ipset flush " + set + "_tmp");
  for (const std::string& ip : ips) run.run_shell("ipset add " + set + "_tmp " + ip + " -exist");
  run.run_shell("ipset swap " + set + "_tmp " + set);
  run.run_shell("ipset destroy " + set + "_tmp");
  const double took = seconds_since(start);
  dup2(saved_err, 2);
  close(saved_err);
  close(null_fd);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const size_t before_entries = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : entries;
  if (unshare(CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNET) (run as root)");
    return 2;
  }

  const testsupport::TempDir dir;
  const std::vector<std::string> ips = addresses(entries);
  std::string lines;
  for (const std::string& ip : ips) lines += ip + '\n';
  testsupport::write_file(dir / "BadIPs.txt", lines);

  std::cout << "Loading " << entries << " usable lines into the firewall set" << std::endl;
  double best = 1e9;
  for (int run = 1; run <= 3; ++run) {
    const double took = time_batch(dir.path());
    best = std::min(best, took);
    std::cout << "after  (batch fill), run " << run << ": " << took << " s" << std::endl;
  }
  const long batch_members = set_size(kSet);
  std::cout << "after  (batch fill): best " << best << " s, set holds " << batch_members << std::endl;

  if (before_entries > 0) {
    const std::vector<std::string> sample(ips.begin(), ips.begin() + std::min(before_entries, ips.size()));
    const std::string set = "Bench_PerEntry";
    const double took = time_per_entry(sample, set);
    std::cout << "before (one shell per entry): " << took << " s for " << sample.size() << " lines ("
              << took * 1000.0 / static_cast<double>(sample.size()) << " ms each), set holds " << set_size(set)
              << std::endl;
  }

  const bool ok = best < 2.0 && batch_members == static_cast<long>(entries);
  std::cout << (ok ? "target met: " : "TARGET MISSED: ") << "under 2 s with every line loaded" << std::endl;
  return ok ? 0 : 1;
}
