// What it costs to push one blocked address out of the behaviour shield when
// the shard choice can't be predicted, in process: the client blocks fresh
// addresses (20 requests within a second each, the fewest that block with the
// default settings, more where its profile is dropped on the way) until the target's profile is dropped at the profile
// limit, i.e. until the target's check passes again. Printed: the addresses
// blocked and requests made by then, with the profiles held, every
// CHECK_EVERY blocked addresses.
//
// Usage: blind_crowding_bench [CAP=4000000] [CHECK_EVERY=50000]
// Shield time comes from a simulated clock; console lines are discarded.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "AppConfigTestPeer.h"
#include "ConsoleCapture.h"
#include "DynamiceShield.h"
#include "SimulatedClock.h"
#include "TestSupport.h"

using namespace std::chrono_literals;

namespace {
// Address `i` of the client's own: IPv6 addresses of one /64, as one client holds.
std::string client_address(long i) {
  char text[64];
  std::snprintf(text, sizeof text, "2001:db8:1:2:%lx:%lx::1", (i >> 16) & 0xffff, i & 0xffff);
  return text;
}
}  // namespace

int main(int argc, char** argv) {
  const long cap = argc > 1 ? std::atol(argv[1]) : 4'000'000;
  const long check_every = argc > 2 ? std::atol(argv[2]) : 50'000;
  testsupport::TempDir dir;
  const std::string config = dir / "config";
  std::filesystem::create_directory(config);
  const auto defaults = AppConfigTestPeer::from_json("{}");
  testsupport::SimulatedClock clock(std::chrono::steady_clock::time_point(1000s));
  testsupport::ScopedConsoleSilence quiet;
  DynamicShield shield(config, *defaults, clock);

  const std::string target = "198.51.100.7";
  long requests = 0;
  // Requests 1 ms apart until the address is refused: 20, unless a full
  // shard drops its profile, still only scored, on the way.
  const auto block = [&](const std::string& ip) {
    bool refused = false;
    for (int k = 0; k < 100 && !refused; ++k, clock.advance(1ms), ++requests) refused = shield.assess(ip, "agent");
    return refused;
  };
  if (!block(target)) {
    std::fprintf(stderr, "the target was not blocked\n");
    return 1;
  }
  std::printf("target %s blocked; blocking addresses of one /64 until its check passes (cap %ld)\n", target.c_str(),
              cap);
  for (long i = 0; i < cap; ++i) {
    if (!block(client_address(i))) {
      std::fprintf(stderr, "address %ld was not blocked by 100 requests\n", i);
      return 1;
    }
    if ((i + 1) % check_every != 0) continue;
    const bool refused = shield.assess(target, "agent");
    std::printf("%9ld blocked, %10ld requests: target %s\n", i + 1, requests, refused ? "refused" : "PASSES");
    std::fflush(stdout);
    if (!refused) return 0;
  }
  std::printf("target still refused after %ld blocked addresses\n", cap);
  return 0;
}
