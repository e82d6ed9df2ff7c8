// What X-Real-IP values that share one std::hash<std::string> value cost the
// real service (a copy of sample/ with the console log and the firewall off),
// against values of the same length that don't. For each kind in turn: N
// checks of a bad URL keyword, one from each value, over CLIENTS kept-alive
// connections, each refused and its value added to the blacklist and
// BadIPs.txt; meanwhile a probe sends a normal check from an address of its
// own every 50 ms. Then the service is stopped and started again in the same
// directory, on the BadIPs.txt the flood left. Prints the service's CPU time
// for the flood, the flood's rate, its resident memory before and after, the
// sizes of BadIPs.txt and the decision log, the probe's median and longest
// answer, and the time from the restart to a port that accepts connections.
// A third kind, "addresses", sends N distinct IPv6 addresses of one /64
// instead, as nginx would pass them on: what each refused address costs.
//
// Usage: collision_flood BINARY [N=8000] [L=7001]
// Environment: CLIENTS (4), KINDS ("colliding ordinary"; "addresses" too).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HashCollisions.h"
#include "LoadSupport.h"
#include "TestSupport.h"

using namespace testsupport;
using namespace std::chrono_literals;
using Real = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxValue = 8'179;  // 8,192 less "X-Real-IP: " and the line end
const char* const kBadUri = "/wp-login.php";
const char* const kUri = "/index.html";
const char* const kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";

// User and system CPU seconds of process `pid` so far.
double cpu_seconds(pid_t pid) {
  std::istringstream stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The name, field 2, holds no blank here ("(veltrap)").
  unsigned long utime = 0, stime = 0;
  for (int i = 1; i <= 15 && stat >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) stime = std::stoul(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Address `i` of 2001:db8:1:2::/64: i times an odd constant, so that they
// look random yet never repeat.
std::string ipv6_address(std::size_t i) {
  const std::uint64_t id = (static_cast<std::uint64_t>(i) + 1) * 0x9e3779b97f4a7c15ULL;
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:1:2:%x:%x:%x:%x", static_cast<unsigned>(id >> 48),
                static_cast<unsigned>((id >> 32) & 0xffff), static_cast<unsigned>((id >> 16) & 0xffff),
                static_cast<unsigned>(id & 0xffff));
  return text;
}

double seconds_since(Real::time_point t) { return std::chrono::duration<double>(Real::now() - t).count(); }

void run(const std::string& binary, const std::string& kind, const std::vector<std::string>& values,
         int client_count) {
  TempDir dir;
  int port = 0;
  std::unique_ptr<ChildProcess> service = start_sample_service(dir, binary, port);
  if (!service) return;

  std::atomic<std::size_t> not_refused{0};
  std::atomic<bool> flooding{true};
  std::vector<double> probe_ms;
  std::size_t probe_not_ok = 0;
  const double cpu_before = cpu_seconds(service->pid());
  const long rss_before = resident_kib(service->pid());
  const Real::time_point t0 = Real::now();
  {
    std::thread probe([&] {
      CheckClient client(port);
      for (std::size_t i = 0; flooding; ++i) {
        const Real::time_point start = Real::now();
        if (client.check(nth_address(198, i), kUri, kAgent).status != 200) ++probe_not_ok;
        probe_ms.push_back(seconds_since(start) * 1000);
        std::this_thread::sleep_until(start + 50ms);
      }
    });
    std::deque<CheckClient> clients;
    for (int c = 0; c < client_count; ++c) clients.emplace_back(port);
    spread(clients, values.size(), [&](CheckClient& client, std::size_t i) {
      if (client.check(values[i], kBadUri, kAgent).status != 401) ++not_refused;
    });
    flooding = false;
    probe.join();
  }
  const double flood_s = seconds_since(t0);
  const double cpu_s = cpu_seconds(service->pid()) - cpu_before;
  const long rss_after = resident_kib(service->pid());
  service->signal(SIGTERM);
  service->wait();
  const std::size_t listed = read_lines(dir / "config/BadIPs.txt").size();
  std::uintmax_t log_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) log_bytes += entry.file_size();
  const std::uintmax_t list_bytes = std::filesystem::file_size(dir / "config/BadIPs.txt");

  const Real::time_point restart = Real::now();
  service = std::make_unique<ChildProcess>(dir.path(), std::vector<std::string>{binary});
  const bool listening = service->wait_for_port(port, 600s);
  const double listen_s = seconds_since(restart);
  service->signal(SIGTERM);
  service->wait();

  std::sort(probe_ms.begin(), probe_ms.end());
  std::printf("  %s: flood %.1f s (%.0f checks/s), service CPU %.2f s; %zu not refused; BadIPs.txt %zu lines\n",
              kind.c_str(), flood_s, values.size() / flood_s, cpu_s, not_refused.load(), listed);
  if (!probe_ms.empty()) {
    std::printf("    probe: %zu checks, median %.1f ms, longest %.1f ms, %zu not 200\n", probe_ms.size(),
                probe_ms[probe_ms.size() / 2], probe_ms.back(), probe_not_ok);
  }
  std::printf("    RSS %ld -> %ld MiB (%.0f bytes a value); BadIPs.txt %.1f MiB, decision log %.1f MiB\n",
              rss_before / 1024, rss_after / 1024, (rss_after - rss_before) * 1024.0 / values.size(),
              list_bytes / 1048576.0, log_bytes / 1048576.0);
  std::printf("    restart on that BadIPs.txt: %s after %.2f s\n", listening ? "listening" : "NOT listening", listen_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BINARY [N=8000] [L=7001]\n", argv[0]);
    return 2;
  }
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8'000;
  const std::size_t length = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 7'001;
  const int client_count = std::getenv("CLIENTS") ? std::max(1, std::atoi(std::getenv("CLIENTS"))) : 4;
  const std::string kinds = std::getenv("KINDS") ? std::getenv("KINDS") : "colliding ordinary";
  // Enough 8-byte blocks that `count` strings differ in them: 2^(blocks - 1) at least.
  if (length < 8 * 24 || length > kMaxValue) {
    std::fprintf(stderr, "L must lie between %d and %zu\n", 8 * 24, kMaxValue);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string binary = std::filesystem::absolute(argv[1]).string();
  const std::string tail(length % 8, 'x');
  std::printf("%s: %zu refused X-Real-IP values (%zu bytes but for addresses), %d clients\n", argv[1], count, length,
              client_count);
  std::istringstream words(kinds);
  for (std::string kind; words >> kind;) {
    if (kind == "colliding") run(binary, kind, std_hash_collisions(count, length / 8, tail), client_count);
    if (kind == "ordinary") run(binary, kind, ordinary_values(count, length / 8, tail), client_count);
    if (kind == "addresses") {
      std::vector<std::string> addresses;
      for (std::size_t i = 0; i < count; ++i) addresses.push_back(ipv6_address(i));
      run(binary, kind, addresses, client_count);
    }
  }
  return 0;
}
