// The crawler verifier against the system resolver. Each test re-runs itself in
// a private mount namespace whose /etc/hosts and /etc/nsswitch.conf are test
// files bind-mounted over the real ones, so lookups are real but local.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "BotGuard.h"
#include "FPCheck.h"
#include "TestSupport.h"

using testsupport::count_of;
using testsupport::read_lines;
using testsupport::TempDir;

namespace {

constexpr const char* kChildEnv = "VELTRAP_BOTGUARD_DNS_DIR";

// Names of loopback and documentation addresses; nothing is sent to them.
const char* const kHosts =
    "127.0.0.5 crawl-127-0-0-5.googlebot.com\n"
    "2001:db8::5 crawl-v6.googlebot.com\n"
    "127.0.0.6 Host-6.Example.NET\n"
    // The reverse name of 127.0.0.7 leads forward to 127.0.0.8 only (host.conf
    // "multi off": a name resolves to its first line).
    "127.0.0.8 spoof.googlebot.com\n"
    "127.0.0.7 spoof.googlebot.com\n";

// In the child: verify every address of the file "addresses" with the real
// resolver, then let the destructor finish the queue.
void run_child(const std::string& dir) {
  FPCheck fpcheck(dir + "/config");
  BotGuard guard(&fpcheck, dir + "/config");
  for (const auto& ip : read_lines(dir + "/addresses")) {
    if (!ip.empty()) guard.trigger_async_verify(ip, "Mozilla/5.0 (compatible; Googlebot/2.1)");
  }
}

// In the child, in its own network namespace: a name server on the loopback
// that takes queries and never answers, and the real service with a crawler
// check queued for every address of "addresses"; then a stop, whose exit
// status and duration in milliseconds go to the file "stop".
void run_service_child(const std::string& dir) {
  const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(dns, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  const int port = testsupport::free_port();
  testsupport::write_file(dir + "/config.json", testsupport::service_config(port, R"("enable_console_log": false)"));
  testsupport::ServiceProcess service(dir);
  ASSERT_TRUE(service.wait_for_port(port)) << service.err();
  for (const auto& ip : read_lines(dir + "/addresses")) {
    if (ip.empty()) continue;
    const auto res =
        testsupport::http_get(port, "/check", {"X-Real-IP: " + ip, "X-Original-URI: /", "User-Agent: examplebot/1.0"});
    ASSERT_EQ(res.status, 200) << ip;
  }
  const auto start = std::chrono::steady_clock::now();
  service.signal(SIGTERM);
  const int status = service.wait(std::chrono::seconds(120));
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  testsupport::write_file(dir + "/stop", std::to_string(status) + " " + std::to_string(took));
  ::close(dns);
}

struct NamespaceSetup {
  std::string nsswitch;
  std::string resolv_conf;   // bind-mounted over /etc/resolv.conf when not empty
  bool own_network = false;  // unshare the network too: no DNS server is reachable
  bool loopback_up = false;  // with own_network: bring its loopback up
};

struct ChildRun {
  int status = -1;
  std::string out;
  std::string good_ips;
  std::vector<std::string> bad_ips;
};

// Runs the current test again as a child in the namespace and collects what
// the verification left behind.
ChildRun run_in_namespace(const TempDir& dir, const NamespaceSetup& setup, const std::vector<std::string>& addresses) {
  testsupport::WorkDirSpec spec;
  spec.lists["GoodSpiderDomainKey.txt"] = "googlebot.com\n";
  testsupport::prepare_workdir(dir, spec);
  testsupport::write_file(dir / "hosts", kHosts);
  testsupport::write_file(dir / "nsswitch.conf", setup.nsswitch);
  testsupport::write_file(dir / "host.conf", "multi off\n");
  std::string list;
  for (const auto& ip : addresses) list += ip + "\n";
  testsupport::write_file(dir / "addresses", list);

  std::string mounts = "mount --bind '" + (dir / "hosts") + "' /etc/hosts && mount --bind '" + (dir / "nsswitch.conf") +
                       "' /etc/nsswitch.conf";
  if (!setup.resolv_conf.empty()) {
    testsupport::write_file(dir / "resolv.conf", setup.resolv_conf);
    mounts += " && mount --bind '" + (dir / "resolv.conf") + "' /etc/resolv.conf";
  }
  if (setup.loopback_up) mounts += " && ip link set lo up";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kChildEnv) + "='" + dir.path() + "' RESOLV_HOST_CONF='" +
                              (dir / "host.conf") + "' unshare -m " + (setup.own_network ? "-n " : "") + "sh -c '" +
                              mounts + " && exec \"$0\" --gtest_filter=" + filter + "' '" + self + "' >'" +
                              (dir / "child.out") + "' 2>&1";
  ChildRun run;
  run.status = std::system(command.c_str());
  run.out = testsupport::read_file(dir / "child.out");
  run.good_ips = testsupport::read_file(dir / "config/GoodIPs.txt");
  run.bad_ips = read_lines(dir / "config/BadIPs.txt");
  if (!run.bad_ips.empty() && run.bad_ips.back().empty()) run.bad_ips.pop_back();
  return run;
}

// True in the child run of a test, after `body` ran there.
bool in_child(void (*body)(const std::string&) = run_child) {
  if (const char* dir = std::getenv(kChildEnv)) {
    body(dir);
    return true;
  }
  return false;
}

std::string fake_line(const std::string& ip) {
  return "[BotGuard] FAKE BOT DETECTED: " + ip + " -> Blocked immediately!\n";
}

TEST(BotGuardDnsTest, GenuineFakeAndNamelessThroughSystemResolver) {
  if (in_child()) return;
  if (!testsupport::can_use_namespaces()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  TempDir dir;
  const ChildRun run = run_in_namespace(dir, {"hosts: files\n", "", false},
                                        {"127.0.0.5", "2001:db8::5", "127.0.0.6", "127.0.0.7", "127.0.0.9"});
  ASSERT_EQ(run.status, 0) << run.out;

  EXPECT_EQ(run.good_ips, "127.0.0.5\n2001:db8::5\n") << run.out;
  EXPECT_EQ(run.bad_ips, (std::vector<std::string>{"127.0.0.6", "127.0.0.7", "127.0.0.9"})) << run.out;
  EXPECT_EQ(count_of(run.out, "[BotGuard] VERIFIED VALID BOT: 127.0.0.5\n"), 1u) << run.out;
  EXPECT_EQ(count_of(run.out, "[BotGuard] VERIFIED VALID BOT: 2001:db8::5\n"), 1u) << run.out;
  EXPECT_EQ(count_of(run.out, "[DNS反查] DNS check failed for 127.0.0.6: host-6.example.net\n"), 1u) << run.out;
  EXPECT_EQ(count_of(run.out, "[DNS反查] Forward check failed for 127.0.0.7: spoof.googlebot.com\n"), 1u) << run.out;
  EXPECT_EQ(count_of(run.out, " for 127.0.0.9: "), 0u) << "an address without a name gets no DNS line\n" << run.out;
  for (const char* ip : {"127.0.0.6", "127.0.0.7", "127.0.0.9"}) EXPECT_EQ(count_of(run.out, fake_line(ip)), 1u) << ip;
}

TEST(BotGuardDnsTest, UnreachableDnsServerGivesNoVerdict) {
  if (in_child()) return;
  if (!testsupport::can_use_namespaces()) GTEST_SKIP() << "needs root and unshare for private namespaces";
  TempDir dir;
  // A fresh network namespace has its loopback down: the DNS query cannot be sent.
  const ChildRun run =
      run_in_namespace(dir, {"hosts: files dns\n", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", true},
                       {"127.0.0.9", "127.0.0.5"});
  ASSERT_EQ(run.status, 0) << run.out;

  EXPECT_EQ(run.good_ips, "127.0.0.5\n") << run.out;
  EXPECT_TRUE(run.bad_ips.empty()) << run.out;
  EXPECT_EQ(count_of(run.out, "[DNS反查] DNS check inconclusive for 127.0.0.9: Temporary failure in name resolution\n"),
            1u)
      << run.out;
  EXPECT_EQ(count_of(run.out, "FAKE BOT DETECTED"), 0u) << run.out;
}

// A stop with crawler checks queued behind a name server that never answers
// ends in bounded time: the checks not started within the grace period are
// dropped, with one line saying how many.
TEST(BotGuardDnsTest, StopWithSilentNameServerEndsInBoundedTime) {
  if (in_child(run_service_child)) return;
  if (!testsupport::can_use_namespaces()) GTEST_SKIP() << "needs root and unshare for private namespaces";
  TempDir dir;
  constexpr int kQueued = 30;
  std::vector<std::string> addresses;
  for (int i = 1; i <= kQueued; ++i) addresses.push_back("198.51.100." + std::to_string(i));
  const ChildRun run = run_in_namespace(
      dir, {"hosts: dns\n", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", true, true}, addresses);
  ASSERT_EQ(run.status, 0) << run.out;

  int status = -1;
  long took_ms = -1;
  std::istringstream(testsupport::read_file(dir / "stop")) >> status >> took_ms;
  RecordProperty("stop_ms", std::to_string(took_ms));
  const std::string out = testsupport::read_file(dir / "stdout.txt");
  EXPECT_EQ(status, 0) << out;
  // The grace period, the one lookup (1 s here) under way at its end, and a
  // margin for a loaded machine; finishing all 30 lookups would take 30 s.
  EXPECT_LT(took_ms, 20000) << out;

  std::smatch dropped;
  const std::regex line(R"(\[BotGuard\] Stopped with (\d+) crawler checks not started; they are dropped\.\n)");
  ASSERT_TRUE(std::regex_search(out, dropped, line)) << out;
  RecordProperty("dropped", dropped[1].str());
  EXPECT_EQ(count_of(out, "[BotGuard] Stopped with "), 1u) << out;
  // Each check either ran, and gave no verdict, or was dropped.
  EXPECT_EQ(count_of(out, "[DNS反查] DNS check inconclusive for ") + std::stoul(dropped[1]), size_t{kQueued}) << out;
  EXPECT_EQ(run.good_ips, "") << out;
  EXPECT_TRUE(run.bad_ips.empty()) << out;
}

}  // namespace
