// What long X-Real-IP values cost the service in memory, against the real
// service (a copy of sample/ with the console log and the firewall off). One
// check from each of N distinct values of L bytes, over CLIENTS kept-alive
// connections: each value a counter address followed by a chain of proxy
// addresses, cut at L; sent once, so nothing is blocked. Prints the service's
// RSS at start, its peak during the flood (sampled every 20 ms), at the
// flood's end and SETTLE seconds later, the flood's rate, and the checks not
// answered 200. The header line, "X-Real-IP: " and value and line end, must
// stay within the server's 8,192 bytes: L at most 8,179.
//
// Usage: long_address_rss BINARY [N=160000] [L=7000]
// Environment: CLIENTS (4), SETTLE (seconds, 5).
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "LoadSupport.h"
#include "TestSupport.h"

using namespace testsupport;
using Real = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxValue = 8'179;  // 8,192 less "X-Real-IP: " and the line end
const char* const kUri = "/index.html";
const char* const kAgent = "Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BINARY [N=160000] [L=7000]\n", argv[0]);
    return 2;
  }
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 160'000;
  const std::size_t length = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 7'000;
  const int client_count = std::getenv("CLIENTS") ? std::max(1, std::atoi(std::getenv("CLIENTS"))) : 4;
  const int settle_s = std::getenv("SETTLE") ? std::atoi(std::getenv("SETTLE")) : 5;
  if (length < 16 || length > kMaxValue) {
    std::fprintf(stderr, "L must lie between 16 and %zu\n", kMaxValue);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  // The chain after each counter address; "," alone between hops, so a cut
  // never leaves a trailing blank that the server would trim.
  std::string chain;
  for (std::size_t hop = 0; chain.size() < length; ++hop) chain += "," + nth_address(172, (16 << 16) + hop);

  TempDir dir;
  int port = 0;
  const std::unique_ptr<ChildProcess> service =
      start_sample_service(dir, std::filesystem::absolute(argv[1]).string(), port);
  if (!service) return 1;
  const long start_kib = resident_kib(service->pid());
  std::printf("%s: %zu distinct X-Real-IP values of %zu bytes, %d clients\n", argv[1], count, length, client_count);
  std::fflush(stdout);

  std::atomic<std::size_t> not_ok{0};
  std::deque<CheckClient> clients;
  for (int c = 0; c < client_count; ++c) clients.emplace_back(port);
  const Real::time_point t0 = Real::now();
  long peak_kib = 0;
  {
    RssMonitor rss(service->pid());
    spread(clients, count, [&](CheckClient& client, std::size_t i) {
      std::string value = nth_address(10, i);
      value.append(chain, 0, length - value.size());
      if (client.check(value, kUri, kAgent).status != 200) ++not_ok;
    });
    peak_kib = rss.peak_kib();
  }
  const double flood_s = std::chrono::duration<double>(Real::now() - t0).count();
  const long end_kib = resident_kib(service->pid());
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  const long settled_kib = resident_kib(service->pid());
  std::size_t connections = 0;
  for (const CheckClient& client : clients) connections += client.connections();

  std::printf("  flood: %.1f s, %.0f checks/s, %zu connections; %zu checks not answered 200\n", flood_s,
              count / flood_s, connections, not_ok.load());
  std::printf("  RSS: %ld MiB at start, peak %ld MiB, %ld MiB at the flood's end, %ld MiB %d s later\n",
              start_kib / 1024, std::max(peak_kib, end_kib) / 1024, end_kib / 1024, settled_kib / 1024, settle_s);
  std::printf("  growth per value at the flood's end: %.0f bytes\n", (end_kib - start_kib) * 1024.0 / count);
  service->signal(SIGTERM);
  service->wait();
  return 0;
}
