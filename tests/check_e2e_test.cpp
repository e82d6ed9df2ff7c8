#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RunningService.h"
#include "TestSupport.h"

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kLists = {
    {"BadUrlKeyWord.txt", "wp-login\n/.env\n"},
    {"NotAllowed.txt", "sqlmap\nnikto\n"},
    {"BadIPs.txt", "203.0.113.66\n"},
    {"GoodIPs.txt", "192.0.2.10\n"},
};

// The service with the list files above, firewall sync off; `features` and
// `extra` as for service_config().
ServiceSettings with_lists(const std::string& features = "", const std::string& extra = "") {
  return {features, extra, kLists};
}

// A decision-log line: stamp, address, tag, User-Agent.
bool is_log_line(const std::string& line, const std::string& ip, const std::string& tag, const std::string& agent) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} IP: )");
  return std::regex_search(line, stamp) && line.substr(19) == " IP: " + ip + " " + tag + " User-Agent: " + agent;
}

}  // namespace

// One table over the pipeline's outcomes: status and body on the wire, the
// decision-log line (or none), and the blacklist afterwards.
TEST(CheckE2ETest, DecidesEachRequestWithItsTag) {
  RunningService service(with_lists());
  ASSERT_TRUE(service.ready()) << service.err();
  struct Case {
    std::string name, ip, uri, agent;
    int status;
    std::string tag;  // "" = no log line
    bool blacklisted_after;
  };
  const Case cases[] = {
      {"clean", "198.51.100.1", "/index.html", "Mozilla/5.0", 200, "[OK] 200", false},
      {"bad URL keyword", "198.51.100.2", "/wp-login.php?x=1", "Mozilla/5.0", 401, "[Block-URL阻止] 401", true},
      {"bad keyword percent-encoded", "198.51.100.3", "/%2Eenv", "Mozilla/5.0", 401, "[Block-URL阻止] 401", true},
      {"keyword in other case", "198.51.100.4", "/WP-LOGIN", "Mozilla/5.0", 401, "[Block-URL阻止] 401", true},
      {"blacklisted at start", "203.0.113.66", "/", "Mozilla/5.0", 401, "", true},
      {"refused agent", "198.51.100.5", "/", "Mozilla SQLMap/1.5", 401, "[非法Agent阻止] 401", false},
      {"always allowed, bad URL", "192.0.2.10", "/wp-login.php", "sqlmap", 200, "", false},
      {"no address, bad URL", "", "/wp-login.php", "", 401, "[Block-URL阻止] 401", false},
      {"no address, crawler-like", "", "/", "examplebot", 200, "[OK] 200", false},
      {"no address", "", "/", "", 200, "[OK] 200", false},
  };
  for (const auto& c : cases) {
    HttpResponse res = service.check(c.ip, c.uri, c.agent);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.status == 200 ? "OK" : "Blocked By Error Handler") << c.name;
    if (c.status == 200) {
      // Kept-alive answers carry the keep-alive terms (this request asked to close).
      EXPECT_EQ(res.header("content-type"), "text/plain") << c.name;
    } else {
      EXPECT_EQ(res.header("connection"), "close") << c.name;
    }
  }
  // A blacklisted address stays refused with a clean URL, without a log line.
  EXPECT_EQ(service.check("198.51.100.2", "/", "Mozilla/5.0").status, 401);
  ASSERT_TRUE(service.stop());

  const auto log = service.log_lines();
  size_t next = 0;
  for (const auto& c : cases) {
    if (c.tag.empty()) continue;
    ASSERT_LT(next, log.size()) << c.name;
    EXPECT_TRUE(is_log_line(log[next], c.ip, c.tag, c.agent)) << c.name << ": " << log[next];
    ++next;
  }
  EXPECT_EQ(next, log.size()) << "no other decision is logged";

  const auto bad = read_lines(service.path("config/BadIPs.txt"));
  for (const auto& c : cases) {
    const bool listed = std::find(bad.begin(), bad.end(), c.ip) != bad.end();
    EXPECT_EQ(listed, c.blacklisted_after) << c.name;
  }
  EXPECT_EQ(bad.size(), 4u) << "the start entry plus three new ones, each once";

  const std::string out = service.out();
  EXPECT_NE(out.find("[当前请求] IP:198.51.100.1 URL:/index.html\n"), std::string::npos);
  EXPECT_NE(out.find("[当前请求] IP: URL:/\n"), std::string::npos);
  EXPECT_NE(out.find("[恶意访问]:Bad IP 198.51.100.3 containing URLkeyword: /.env\n"), std::string::npos);
  EXPECT_EQ(count_of(out, "[恶意访问]:Bad IP 198.51.100.2 "), 1u);
  // Every refusal prints the error handler's line: six in the table, one after.
  EXPECT_EQ(count_of(service.err(), "[Error-Handler] 401 for IP: "), 7u);
}

TEST(CheckE2ETest, OnlyLowerCaseCrawlerWordsTriggerAVerification) {
  RunningService service(with_lists());
  ASSERT_TRUE(service.ready()) << service.err();
  // Text that is not an address is a fake crawler at once, without DNS; the
  // triggering request itself may already meet the blacklist.
  const int a = service.check("crawler-a", "/", "examplebot/2.1").status;
  EXPECT_TRUE(a == 200 || a == 401) << a;
  EXPECT_EQ(service.check("crawler-b", "/", "ExampleBOT/2.1 Spider").status, 200);
  const int c = service.check("crawler-c", "/", "some spider").status;
  EXPECT_TRUE(c == 200 || c == 401) << c;
  ASSERT_TRUE(service.wait_for_output("[BotGuard] FAKE BOT DETECTED: crawler-c -> Blocked immediately!"));
  ASSERT_TRUE(service.wait_for_output("[BotGuard] FAKE BOT DETECTED: crawler-a -> Blocked immediately!"));
  // From then on the fakes are refused by the in-memory blacklist.
  EXPECT_EQ(service.check("crawler-a", "/", "Mozilla/5.0").status, 401);
  EXPECT_EQ(service.check("crawler-b", "/", "Mozilla/5.0").status, 200);
  ASSERT_TRUE(service.stop());
  EXPECT_EQ(service.out().find("crawler-b -> "), std::string::npos);
  const auto bad = read_lines(service.path("config/BadIPs.txt"));
  EXPECT_EQ(std::count(bad.begin(), bad.end(), "crawler-a"), 1);
  EXPECT_EQ(std::count(bad.begin(), bad.end(), "crawler-b"), 0);
}

TEST(CheckE2ETest, ConsoleLoggingOffKeepsRefusalsOnly) {
  RunningService service(with_lists(R"("enable_console_log": false)"));
  ASSERT_TRUE(service.ready()) << service.err();
  EXPECT_EQ(service.check("198.51.100.1", "/", "Mozilla/5.0").status, 200);
  EXPECT_EQ(service.check("198.51.100.2", "/", "nikto").status, 401);
  ASSERT_TRUE(service.stop());
  const auto log = service.log_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(is_log_line(log[0], "198.51.100.2", "[非法Agent阻止] 401", "nikto")) << log[0];
  EXPECT_EQ(service.out().find("[当前请求]"), std::string::npos);
  EXPECT_EQ(service.err(), "[Error-Handler] 401 for IP: 198.51.100.2\n");
}

// HEAD is decided like GET; the query string is not part of the path; other
// paths and methods never reach the pipeline.
TEST(CheckE2ETest, RoutesOnlyGetAndHeadOfCheck) {
  RunningService service(with_lists());
  ASSERT_TRUE(service.ready()) << service.err();
  struct Case {
    std::string name, method, target, uri;
    int status;
    bool pipeline;
  };
  const Case cases[] = {
      {"HEAD clean", "HEAD", "/check", "/a", 200, true},
      {"HEAD bad URL", "HEAD", "/check", "/wp-login", 401, true},
      {"query string", "GET", "/check?a=1", "/b", 200, true},
      {"trailing slash", "GET", "/check/", "/c", 401, false},
      {"other case", "GET", "/Check", "/d", 401, false},
      {"POST", "POST", "/check", "/e", 401, false},
  };
  int ip = 1;
  for (const auto& c : cases) {
    const std::string addr = "198.51.100." + std::to_string(ip++);
    std::vector<std::string> headers = {"X-Real-IP: " + addr, "X-Original-URI: " + c.uri, "User-Agent: t"};
    if (c.method == "POST") headers.push_back("Content-Length: 0");
    HttpResponse res = http_get(service.port(), c.target, headers, c.method);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.method == "HEAD") {
      EXPECT_EQ(res.body, "") << c.name;
      EXPECT_EQ(res.header("content-length"), c.status == 200 ? "2" : "24") << c.name;
    }
  }
  ASSERT_TRUE(service.stop());
  const std::string out = service.out();
  ip = 1;
  for (const auto& c : cases) {
    const std::string line = "[当前请求] IP:198.51.100." + std::to_string(ip++) + " URL:" + c.uri + "\n";
    EXPECT_EQ(out.find(line) != std::string::npos, c.pipeline) << c.name;
  }
  EXPECT_EQ(service.log_lines().size(), 3u);  // the requests that ran the pipeline
}

TEST(CheckE2ETest, ShieldIsConsultedOnlyWhenEnabled) {
  // Every request over the rate limit of 0 adds 10; the threshold is 30.
  const std::string shield = R"("shield": {"limit_qps": 0, "score_threshold": 30})";
  {
    RunningService service(with_lists(R"("enable_dynamic_shield": false)", shield));
    ASSERT_TRUE(service.ready()) << service.err();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(service.check("198.51.100.1", "/", "t").status, 200) << i;
    ASSERT_TRUE(service.stop());
    EXPECT_EQ(service.out().find("[动态行为监测]"), std::string::npos);
  }
  {
    RunningService service(with_lists("", shield));
    ASSERT_TRUE(service.ready()) << service.err();
    EXPECT_EQ(service.check("198.51.100.1", "/", "t").status, 200);
    EXPECT_EQ(service.check("198.51.100.1", "/", "t").status, 200);
    EXPECT_EQ(service.check("198.51.100.1", "/", "t").status, 401);
    EXPECT_EQ(service.check("198.51.100.1", "/", "t").status, 401);
    ASSERT_TRUE(service.stop());
    const auto log = service.log_lines();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(is_log_line(log[2], "198.51.100.1", "[Block-动态评估阻止] 401", "t")) << log[2];
    EXPECT_TRUE(is_log_line(log[3], "198.51.100.1", "[Block-动态评估阻止] 401", "t")) << log[3];
    EXPECT_EQ(read_lines(service.path("config/BadIPs.txt")),
              (std::vector<std::string>{"203.0.113.66", "198.51.100.1"}));
    EXPECT_EQ(
        count_of(service.out(), "[DynamicShield] BLOCKING MALICIOUS IP: 198.51.100.1 (Score exceeded threshold)\n"),
        1u);
  }
}

// A standard exception while deciding refuses the request: here the log
// directory is a symbolic link that loops, so its existence test throws, in
// the pipeline and again in the fallback, which leaves the handler.
TEST(CheckE2ETest, ExceptionWhileDecidingIsRefused) {
  RunningService service(with_lists());
  ASSERT_TRUE(service.ready()) << service.err();
  fs::create_symlink("logs", service.path("logs"));
  HttpResponse res = service.check("198.51.100.1", "/", "Mozilla/5.0");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, "Blocked By Error Handler");
  EXPECT_NE(res.header("exception_what").find("logs"), std::string::npos);
  ASSERT_TRUE(service.stop());
  const std::string err = service.err();
  EXPECT_EQ(err.rfind("Exception: ", 0), 0u) << err;
  EXPECT_NE(err.find("\n[Error-Handler] 401 for IP: 198.51.100.1\n"), std::string::npos) << err;
}

// Hostile header values never split a decision-log line, a list line or a
// console line.
TEST(CheckE2ETest, ControlBytesNeverReachFilesOrConsoleRaw) {
  RunningService service(with_lists());
  ASSERT_TRUE(service.ready()) << service.err();
  const std::string ip = "10.0.0.1%0A10.0.0.2";
  HttpResponse res = service.check(ip, "/wp-login%0D%0A2024-01-01 00:00:00 IP: 1.1.1.1 [OK] 200", "a%1B[2Jb");
  EXPECT_EQ(res.status, 401);
  // Still refused from memory although it was never written to the file.
  EXPECT_EQ(service.check(ip, "/", "x").status, 401);
  ASSERT_TRUE(service.stop());
  const auto log = service.log_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(is_log_line(log[0], "10.0.0.1\\x0a10.0.0.2", "[Block-URL阻止] 401", "a\\x1b[2Jb")) << log[0];
  EXPECT_EQ(read_lines(service.path("config/BadIPs.txt")), std::vector<std::string>{"203.0.113.66"});
  const std::string out = service.out();
  EXPECT_NE(out.find("[当前请求] IP:10.0.0.1\\x0a10.0.0.2 URL:/wp-login\\x0d\\x0a2024-01-01"), std::string::npos);
  for (char c : out + service.err()) {
    EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) << static_cast<int>(c);
  }
}

// 64 clients at once, mixed requests from many addresses: every answer is the
// one decided, and every line of the files is whole.
TEST(CheckE2ETest, ManyClientsAtOnce) {
  RunningService service(with_lists(R"("enable_dynamic_shield": false)"));
  ASSERT_TRUE(service.ready()) << service.err();
  constexpr int kClients = 64, kEach = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string ip = "10." + std::to_string(t) + "." + std::to_string(i % 4) + "." + std::to_string(i);
        std::string uri = "/page", agent = "Mozilla/5.0";
        int want = 200;
        // clang-format off
        switch (i % 4) {
          case 1: uri = "/wp-login.php"; want = 401; break;
          case 2: agent = "nikto"; want = 401; break;
          case 3:
            // Crawler-like from text that is no address: a fake, found in the
            // background, so this very request may already be refused.
            ip = "bot-" + std::to_string(t) + "-" + std::to_string(i);
            agent = "spiderman";
            want = 0;
            break;
          default: break;
        }
        // clang-format on
        HttpResponse res = service.check(ip, uri, agent);
        if (want == 0 ? (res.status != 200 && res.status != 401) : res.status != want) {
          ++wrong;
          ADD_FAILURE() << ip << " got " << res.status;
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_TRUE(service.stop());

  const std::regex bad_line(R"(^(203\.0\.113\.66|10\.\d+\.1\.\d+|bot-\d+-\d+)$)");
  const auto bad = read_lines(service.path("config/BadIPs.txt"));
  EXPECT_EQ(bad.size(), 1u + kClients * kEach / 2);  // URL blocks and fake crawlers, once each
  for (const auto& line : bad) EXPECT_TRUE(std::regex_match(line, bad_line)) << line;
  const auto log = service.log_lines();
  EXPECT_GE(log.size(), static_cast<size_t>(kClients * kEach * 3 / 4)) << "every OK, URL and agent decision";
  EXPECT_LE(log.size(), static_cast<size_t>(kClients * kEach));
  static const std::regex log_line(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d IP: (10\.\d+\.\d\.\d+|bot-\d+-\d+) \[(OK\] 200|Block-URL阻止\] 401|非法Agent阻止\] 401) User-Agent: (Mozilla/5\.0|nikto|spiderman)$)");
  for (const auto& line : log) EXPECT_TRUE(std::regex_match(line, log_line)) << line;
}

// Verifications still queued when the service stops are carried out during
// the teardown: every fake reaches BadIPs.txt before the process exits.
TEST(CheckE2ETest, StopCompletesQueuedVerifications) {
  RunningService service(with_lists(R"("enable_console_log": false)"));
  ASSERT_TRUE(service.ready()) << service.err();
  constexpr int kCrawlers = 200;
  for (int i = 0; i < kCrawlers; ++i) {
    // Refused already when the verifier was quicker than the screens.
    const int status = service.check("fake-" + std::to_string(i), "/", "examplebot").status;
    ASSERT_TRUE(status == 200 || status == 401) << i;
  }
  ASSERT_TRUE(service.stop());
  const auto bad = read_lines(service.path("config/BadIPs.txt"));
  std::set<std::string> listed(bad.begin(), bad.end());
  for (int i = 0; i < kCrawlers; ++i) EXPECT_EQ(listed.count("fake-" + std::to_string(i)), 1u) << i;
}
