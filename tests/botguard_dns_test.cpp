// The crawler verifier against the system resolver. Each test re-runs itself in
// a private mount namespace whose /etc/hosts and /etc/nsswitch.conf are test
// files bind-mounted over the real ones, so lookups are real but local.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

struct NamespaceSetup {
  std::string nsswitch;
  std::string resolv_conf;  // bind-mounted over /etc/resolv.conf when not empty
  bool own_network = false;  // unshare the network too: no DNS server is reachable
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

  std::string mounts = "mount --bind '" + (dir / "hosts") + "' /etc/hosts && mount --bind '" +
                       (dir / "nsswitch.conf") + "' /etc/nsswitch.conf";
  if (!setup.resolv_conf.empty()) {
    testsupport::write_file(dir / "resolv.conf", setup.resolv_conf);
    mounts += " && mount --bind '" + (dir / "resolv.conf") + "' /etc/resolv.conf";
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kChildEnv) + "='" + dir.path() + "' RESOLV_HOST_CONF='" +
                              (dir / "host.conf") + "' unshare -m " + (setup.own_network ? "-n " : "") +
                              "sh -c '" + mounts + " && exec \"$0\" --gtest_filter=" + filter + "' '" + self +
                              "' >'" + (dir / "child.out") + "' 2>&1";
  ChildRun run;
  run.status = std::system(command.c_str());
  run.out = testsupport::read_file(dir / "child.out");
  run.good_ips = testsupport::read_file(dir / "config/GoodIPs.txt");
  run.bad_ips = read_lines(dir / "config/BadIPs.txt");
  if (!run.bad_ips.empty() && run.bad_ips.back().empty()) run.bad_ips.pop_back();
  return run;
}

bool in_child() {
  if (const char* dir = std::getenv(kChildEnv)) {
    run_child(dir);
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
  const ChildRun run = run_in_namespace(
      dir, {"hosts: files dns\n", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n", true},
      {"127.0.0.9", "127.0.0.5"});
  ASSERT_EQ(run.status, 0) << run.out;

  EXPECT_EQ(run.good_ips, "127.0.0.5\n") << run.out;
  EXPECT_TRUE(run.bad_ips.empty()) << run.out;
  EXPECT_EQ(count_of(run.out, "[DNS反查] DNS check inconclusive for 127.0.0.9: Temporary failure in name resolution\n"),
            1u)
      << run.out;
  EXPECT_EQ(count_of(run.out, "FAKE BOT DETECTED"), 0u) << run.out;
}

}  // namespace
