// The synchroniser against the real ipset and iptables, inside network
// namespaces that each test makes and deletes: the host's firewall is never
// touched.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NetNs.h"
#include "RunningService.h"
#include "TestSupport.h"
#include "base/ListFile.h"

using namespace testsupport;

namespace {

const std::string kSet = "ZedArAvIdu_Block";

std::string firewall_config(int port) {
  return "{\"server\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
         "}, \"features\": {\"enable_firewall_sync\": true, \"enable_dynamic_shield\": false},"
         " \"firewall\": {\"sync_interval_seconds\": 10}}";
}

std::set<std::string> members(const NetNs& ns) {
  std::istringstream in(ns.sh_output("ipset list " + kSet));
  std::set<std::string> out;
  std::string line;
  bool listing = false;
  while (std::getline(in, line)) {
    if (listing && !line.empty()) out.insert(line);
    if (line == "Members:") listing = true;
  }
  return out;
}

size_t dropping_rules(const NetNs& ns) {
  return count_of(ns.sh_output("iptables -S INPUT"), "--match-set " + kSet + " src -j DROP");
}

// Connects from `source` to 127.0.0.1:port inside the namespace and sends a
// request; true when an HTTP answer comes back within the time-out.
bool answered_from(const NetNs& ns, const char* source, int port) {
  bool answered = false;
  ns.run_inside([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) == 0) {
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      if (::poll(&p, 1, 1500) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        const std::string req = "GET /check HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        p = {fd, POLLIN, 0};
        char buf[16] = {};
        answered = ::poll(&p, 1, 1500) == 1 && ::recv(fd, buf, sizeof(buf) - 1, 0) > 0 &&
                   std::string(buf).rfind("HTTP/1.1 ", 0) == 0;
      }
    }
    ::close(fd);
  });
  return answered;
}

// Documentation addresses put on the namespace's loopback device, so that a
// connection can come from an address that the firewall may drop.
const char* const kDropped = "192.0.2.7";
const char* const kAllowed = "192.0.2.8";

bool add_sources(const NetNs& ns) {
  return ns.sh(std::string("ip addr add ") + kDropped + "/32 dev lo && ip addr add " + kAllowed + "/32 dev lo") == 0;
}

// The service's port answers inside the namespace (its own wait_for_port
// looks from outside).
bool wait_until_answered(const NetNs& ns, RunningService& service) {
  bool answered = false;
  wait_until([&] { return !service.running() || (answered = answered_from(ns, "127.0.0.1", service.port())); },
             std::chrono::seconds(20));
  return answered;
}

}  // namespace

TEST(FirewallNetnsTest, BlacklistIsEnforcedAndFollowed) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("fw");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(add_sources(ns));
  // A twin left behind by a run cut short, smaller than the default set.
  ASSERT_EQ(ns.sh("ipset create " + kSet + "_tmp hash:ip maxelem 16 && ipset add " + kSet + "_tmp 4.4.4.4"), 0);

  const int port = free_port();
  WorkDirSpec spec;
  spec.config_json = firewall_config(port);
  // Loopback, 0.0.0.0 and always-allowed lines stay in the file but are held
  // back from the set: dropping them would cut the host off from itself.
  spec.lists["BadIPs.txt"] = "127.0.0.1\n" + std::string(kDropped) + "\n10.0.0\nabcdefg\n0.0.0.0\n127.9.9.9\n" +
                             kAllowed + "\n  1.2.3.4 \r\n1.2.3.4\n2001:db8::1\n5.6.7.8 # note\n9.9.9.9\n";
  spec.lists["GoodIPs.txt"] = std::string(kAllowed) + "\n";
  RunningService service(spec, port);
  const std::string bad_ips = service.path("config/BadIPs.txt");
  const std::set<std::string> loaded = {kDropped, "1.2.3.4", "9.9.9.9"};
  const std::string held_back =
      "[Firewall] BadIPs.txt lines held back from the firewall: 3 loopback (127.0.0.0/8) or 0.0.0.0, 1 always allowed "
      "(GoodIPs.txt).\n";

  for (int start = 1; start <= 2; ++start) {
    service.start(ns.exec_prefix());
    ASSERT_TRUE(wait_until_answered(ns, service)) << "start " << start << "\n" << service.err();
    EXPECT_EQ(members(ns), loaded) << "start " << start;
    EXPECT_EQ(dropping_rules(ns), 1u) << "start " << start;
    EXPECT_EQ(ns.sh_output("ipset list -n"), kSet + "\n") << "no twin stays";
    EXPECT_NE(service.out().find("[Firewall-Linux] IPSet synced. Total IPs: 4\n"), std::string::npos) << service.out();
    EXPECT_EQ(service.err(), held_back) << "start " << start;
    if (start == 1) {
      service.signal(SIGTERM);
      EXPECT_EQ(service.wait(), 0);
      continue;
    }

    // The rule drops the blacklisted source and nothing else.
    EXPECT_TRUE(answered_from(ns, "127.0.0.1", port));
    EXPECT_TRUE(answered_from(ns, "127.9.9.9", port));
    EXPECT_TRUE(answered_from(ns, kAllowed, port));
    EXPECT_FALSE(answered_from(ns, kDropped, port));

    // An appended line is loaded at the end of the interval.
    ASSERT_EQ(ListFile::append_line(bad_ips, "6.6.6.6"), ListFile::AppendResult::kWritten);
    ASSERT_TRUE(service.wait_for_output("Total IPs: 5\n", std::chrono::seconds(15))) << service.out();
    std::set<std::string> grown = loaded;
    grown.insert("6.6.6.6");
    EXPECT_EQ(members(ns), grown);

    // An emptied file is seen but leaves the set as it was.
    write_file(bad_ips, "");
    const std::string detected = "[Firewall] Detected BadIPs.txt change. Syncing rules.....\n";
    wait_until([&] { return count_of(service.out(), detected) >= 2; }, std::chrono::seconds(15));
    ASSERT_EQ(count_of(service.out(), detected), 2u) << service.out();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(members(ns), grown);
    EXPECT_EQ(count_of(service.out(), "IPSet synced"), 2u) << service.out();

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0);
  }
  // Set and rule outlive the service.
  EXPECT_EQ(dropping_rules(ns), 1u);
  EXPECT_EQ(members(ns).size(), 4u);
}

TEST(FirewallNetnsTest, HundredThousandLinesLoadWhole) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("fw100k");
  ASSERT_TRUE(ns.ok());
  const int port = free_port();
  WorkDirSpec spec;
  spec.config_json = firewall_config(port);
  std::string lines;
  std::set<std::string> want;
  for (int i = 0; i < 100000; ++i) {
    const std::string ip =
        "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
    lines += ip + "\n";
    want.insert(ip);
  }
  spec.lists["BadIPs.txt"] = lines;
  RunningService service(spec, port);
  service.start(ns.exec_prefix());
  ASSERT_TRUE(wait_until_answered(ns, service)) << service.err();
  EXPECT_NE(service.out().find("[Firewall-Linux] IPSet synced. Total IPs: 100000\n"), std::string::npos);
  EXPECT_EQ(members(ns), want);
  EXPECT_EQ(service.err().find("ipset"), std::string::npos) << service.err();
}

TEST(FirewallNetnsTest, SetOfAnotherTypeIsReportedAndRetried) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("fwtype");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(ns.sh("ipset create " + kSet + " hash:net"), 0);

  const int port = free_port();
  WorkDirSpec spec;
  spec.config_json = firewall_config(port);
  spec.lists["BadIPs.txt"] = "1.2.3.4\n";
  RunningService service(spec, port);
  service.start(ns.exec_prefix());
  ASSERT_TRUE(wait_until_answered(ns, service)) << service.err();
  EXPECT_EQ(service.out().find("IPSet synced"), std::string::npos) << service.out();
  const std::string err = service.err();
  EXPECT_NE(err.find("[Firewall] Set-up of set " + kSet + " failed at create (exit status 1); will retry.\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[Firewall] Sync of set " + kSet + " failed at swap (exit status 1); will retry.\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(ns.sh_output("ipset list -n"), kSet + "\n") << "no twin stays";

  // Once the operator has removed the stranger, the next interval sets up and
  // loads the set, though the file did not change.
  ASSERT_EQ(ns.sh("iptables -D INPUT -m set --match-set " + kSet + " src -j DROP && ipset destroy " + kSet), 0);
  ASSERT_TRUE(service.wait_for_output("[Firewall-Linux] IPSet synced. Total IPs: 1\n", std::chrono::seconds(25)))
      << service.out() << service.err();
  EXPECT_EQ(members(ns), std::set<std::string>{"1.2.3.4"});
  EXPECT_EQ(dropping_rules(ns), 1u);
  EXPECT_TRUE(answered_from(ns, "127.0.0.1", port));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
}
