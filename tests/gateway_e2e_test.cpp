#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LoadSupport.h"
#include "NetNs.h"
#include "RunningService.h"
#include "TestSupport.h"
#include "http/WorkerPool.h"

using namespace testsupport;

namespace {

std::string banner(const std::string& listen, const char* shield, const char* firewall) {
  const std::string rule(50, '-');
  return rule + "\n Veltrap V2.1 Running...\n Listening on  : " + listen + "\n Dynamic Shield: " + shield +
         "\n Firewall Sync : " + firewall + "\n" + rule + "\n";
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// Without config.json the service runs on its defaults: 127.0.0.1:5000 with
// the shield and the firewall sync on. It runs in a namespace of its own, so
// neither the port nor any firewall state touches the host.
TEST(GatewayE2ETest, RunsOnDefaultsWithoutConfigFile) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("defaults");
  ASSERT_TRUE(ns.ok());
  WorkDirSpec spec;
  spec.write_config_json = false;
  RunningService service(spec, 5000);
  service.start(ns.exec_prefix());

  HttpResponse res;
  ns.run_inside([&] {
    wait_until([&] {
      res = http_get(5000, "/check", {"X-Real-IP: 192.0.2.1"});
      return res.complete;
    });
  });
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "OK");

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const std::string err = service.err();
  EXPECT_EQ(err.rfind("[Config] Failed to open config.json. Using defaults.\n"
                      "[Warning] Config load failed, using default values.\n",
                      0),
            0u)
      << err;
  EXPECT_NE(service.out().find(banner("127.0.0.1:5000", "ON", "ON")), std::string::npos) << service.out();
}

// When listening can't begin, the process says why in one line, tears down
// (the banner, flushed only at exit, is all there) and exits 1. A port outside
// 1-65535 is refused before any socket is made (the system would take 70000
// as 4464 and 0 as any free port).
TEST(GatewayE2ETest, CannotListenExitsOneWithTheReason) {
  PortHolder holder;
  struct Case {
    std::string name;
    std::string host;
    std::string host_shown;  // in the error line
    int port;
    std::string reason;
    bool files_only_resolver;  // host names resolve from /etc/hosts alone
  };
  const Case cases[] = {
      {"port taken", "127.0.0.1", "127.0.0.1", holder.port(), "Address already in use", false},
      {"port 0", "127.0.0.1", "127.0.0.1", 0, "port must be between 1 and 65535", false},
      {"port 70000", "127.0.0.1", "127.0.0.1", 70000, "port must be between 1 and 65535", false},
      {"port -1", "127.0.0.1", "127.0.0.1", -1, "port must be between 1 and 65535", false},
      {"unknown host", "no-such-host.invalid", "no-such-host.invalid", 5000, "Name or service not known", true},
      {"control bytes in host", "bad\n[Error] x\x1b", "bad\\x0a[Error] x\\x1b", 5000, "Name or service not known",
       true},
  };
  for (const auto& c : cases) {
    if (c.files_only_resolver && !can_use_namespaces()) {
      std::cout << c.name << ": skipped, needs root and unshare\n";
      continue;
    }
    WorkDirSpec spec;
    spec.config_json = R"({"server": {"host": )" + nlohmann::json(c.host).dump() + R"(, "port": )" +
                       std::to_string(c.port) +
                       R"(}, "features": {"enable_firewall_sync": false, "enable_dynamic_shield": false}})";
    RunningService service(spec, c.port);
    std::vector<std::string> prefix;
    if (c.files_only_resolver) {
      // No lookup leaves the machine: a private mount namespace whose
      // resolver reads /etc/hosts only.
      write_file(service.path("nsswitch.conf"), "hosts: files\n");
      prefix = {"unshare", "-m", "sh", "-c", "mount --bind nsswitch.conf /etc/nsswitch.conf && exec \"$0\""};
    }
    service.start(prefix);
    EXPECT_EQ(service.wait(), 1) << c.name;
    EXPECT_TRUE(ends_with(service.out(), banner(c.host + ":" + std::to_string(c.port), "OFF", "OFF"))) << c.name << "\n"
                                                                                                       << service.out();
    EXPECT_EQ(service.err(),
              "[Error] Cannot listen on " + c.host_shown + ":" + std::to_string(c.port) + ": " + c.reason + "\n")
        << c.name;
  }
}

// A second copy started on the port the service listens on is refused (the
// kernel would otherwise split the connections between two processes that
// keep separate blacklists and scores); the first one serves on.
TEST(GatewayE2ETest, SecondCopyOnTheSamePortExitsOne) {
  RunningService first({{}, {}, {{"BadUrlKeyWord.txt", "wp-login\n"}}});
  ASSERT_TRUE(first.ready());
  WorkDirSpec spec;
  spec.config_json = service_config(first.port());
  RunningService second(spec, first.port());
  second.start();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_EQ(second.err(),
            "[Error] Cannot listen on 127.0.0.1:" + std::to_string(first.port()) + ": Address already in use\n");

  // One process decides every request: a refused address stays refused.
  EXPECT_EQ(first.check("192.0.2.7", "/wp-login.php", "Mozilla/5.0").status, 401);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(first.check("192.0.2.7", "/", "Mozilla/5.0").status, 401) << i;
  EXPECT_EQ(first.check("192.0.2.8", "/", "Mozilla/5.0").status, 200);
  EXPECT_TRUE(first.stop());
}

// Standard output (and error) into a pipe whose reader has gone, from the
// first line on: the console lines are lost, but the service starts, answers,
// writes its files and stops in order.
TEST(GatewayE2ETest, KeepsServingWhenTheConsolePipeIsClosed) {
  // The shell opens the pipe's reading end only to open its writing end
  // without waiting, then closes it for the service.
  const struct {
    const char* name;
    const char* redirect;
  } cases[] = {
      {"standard output", "exec 3<>out.fifo; exec \"$@\" >out.fifo 3<&-"},
      {"standard output and error", "exec 3<>out.fifo; exec \"$@\" >out.fifo 2>&1 3<&-"},
  };
  for (const auto& c : cases) {
    const int port = free_port();
    WorkDirSpec spec;
    spec.config_json = service_config(port);  // console log on
    spec.lists["BadUrlKeyWord.txt"] = "wp-login\n";
    spec.lists["GoodIPs.txt"] = "192.0.2.200\n";  // one more start-up line
    RunningService service(spec, port);
    ASSERT_EQ(mkfifo(service.path("out.fifo").c_str(), 0600), 0) << c.name;
    service.start({"sh", "-c", c.redirect, "sh"});
    ASSERT_TRUE(service.wait_for_port()) << c.name << ": exit status " << service.wait();

    const HttpResponse allowed = service.check("192.0.2.1", "/index.html", "Mozilla/5.0");
    EXPECT_EQ(allowed.status, 200) << c.name;
    EXPECT_EQ(allowed.body, "OK") << c.name;
    EXPECT_EQ(service.check("192.0.2.2", "/wp-login.php", "Mozilla/5.0").status, 401) << c.name;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(service.check("192.0.2.3", "/", "Mozilla/5.0").status, 200) << c.name;
    EXPECT_TRUE(service.running()) << c.name;

    const std::vector<std::string> log = service.log_lines();
    EXPECT_EQ(log.size(), 7u) << c.name;
    EXPECT_EQ(read_file(service.path("config/BadIPs.txt")), "192.0.2.2\n") << c.name;
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << c.name;
  }
}

TEST(GatewayE2ETest, BadConfigFileWarnsAndGoesOn) {
  PortHolder holder;
  WorkDirSpec spec;
  spec.config_json = "{\"server\": {\"port\": " + std::to_string(holder.port()) +
                     "}, \"features\": {\"enable_firewall_sync\": false}, \"shield\": {\"limit_qps\": \"x\"}}";
  RunningService service(spec, holder.port());
  service.start();
  EXPECT_EQ(service.wait(), 1);
  EXPECT_EQ(service.err(),
            "[Config] JSON Parse error: [json.exception.type_error.302] type must be number, but is string\n"
            "[Warning] Config load failed, using default values.\n"
            "[Error] Cannot listen on 127.0.0.1:" +
                std::to_string(holder.port()) + ": Address already in use\n");
}

// What start-up says of settings that turn a feature off or block everyone:
// a refused set name shows the firewall as OFF in the banner (no firewall
// command runs), and shield limits that block every visitor are each named,
// unless the shield is off.
TEST(GatewayE2ETest, StartUpSaysWhatTheSettingsDo) {
  const std::string blocking_lines =
      "[DynamicShield] Warning: shield.score_threshold is 0, not above 0: every visitor is blocked at its first "
      "request and appended to BadIPs.txt.\n"
      "[DynamicShield] Warning: shield.limit_qps is 0, not above 0: every request adds 10 points, so every visitor "
      "is blocked at its first request.\n";
  const std::string refused_name =
      "[Firewall] Invalid strategy_name \"two words\" (1 to 27 letters, digits, '_', '-' or '.'): firewall "
      "synchronisation disabled.\n";
  struct Case {
    const char* name;
    bool shield;
    std::string err;
    const char* banner_shield;
  } const cases[] = {
      {"shield on", true, refused_name + blocking_lines, "ON"},
      {"shield off", false, refused_name, "OFF"},
  };
  for (const Case& c : cases) {
    const int port = free_port();
    WorkDirSpec spec;
    spec.config_json = R"({"server": {"port": )" + std::to_string(port) +
                       R"(}, "features": {"enable_dynamic_shield": )" + (c.shield ? "true" : "false") +
                       R"(, "enable_firewall_sync": true}, "shield": {"score_threshold": 0, "limit_qps": 0},)" +
                       R"( "firewall": {"strategy_name": "two words"}})";
    RunningService service(spec, port);
    service.start();
    ASSERT_TRUE(service.wait_for_port()) << c.name << ": exit status " << service.wait();
    service.signal(SIGTERM);
    ASSERT_EQ(service.wait(), 0) << c.name;
    EXPECT_EQ(service.err(), c.err) << c.name;
    EXPECT_NE(service.out().find(banner("127.0.0.1:" + std::to_string(port), c.banner_shield, "OFF")),
              std::string::npos)
        << c.name << "\n"
        << service.out();
  }
}

// Requests that no route takes, or that the library rejects, all leave as 401
// with the fixed body, close the connection, and print one line each with the
// X-Real-IP read as its last occurrence, control bytes escaped.
TEST(GatewayE2ETest, RefusesThroughTheErrorHandler) {
  RunningService service;
  ASSERT_TRUE(service.ready());
  struct Case {
    std::string name;
    std::string request;
    std::string ip_shown;
    bool head;
  };
  const std::string long_target = "/check?" + std::string(8200, 'a');
  std::string many = "GET /check HTTP/1.1\r\nX-Real-IP: 198.51.100.9\r\n";
  for (int i = 0; i < 100; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  const Case cases[] = {
      {"other path", get_request("/other", {"X-Real-IP: 198.51.100.1"}), "198.51.100.1", false},
      {"POST", get_request("/check", {"X-Real-IP: 198.51.100.2", "Content-Length: 0"}, "POST"), "198.51.100.2", false},
      {"DELETE", get_request("/check", {"X-Real-IP: 198.51.100.3"}, "DELETE"), "198.51.100.3", false},
      // The request line fails before any header is read.
      {"unknown method", get_request("/check", {"X-Real-IP: 198.51.100.4"}, "BREW"), "", false},
      {"HEAD of another path", get_request("/x", {"X-Real-IP: 198.51.100.5"}, "HEAD"), "198.51.100.5", true},
      {"trailing slash", get_request("/check/", {"X-Real-IP: 198.51.100.6"}), "198.51.100.6", false},
      {"other case", get_request("/Check", {"X-Real-IP: 198.51.100.7"}), "198.51.100.7", false},
      {"repeated address", get_request("/x", {"X-Real-IP: 198.51.100.8", "X-Real-IP: 203.0.113.8"}), "203.0.113.8",
       false},
      {"101 header lines", many, "198.51.100.9", false},
      {"control bytes", get_request("/x", {"X-Real-IP: 1.2.3.4%0A[Error-Handler] 401 for IP: 9.9.9.9%1B[2J"}),
       "1.2.3.4\\x0a[Error-Handler] 401 for IP: 9.9.9.9\\x1b[2J", false},
      {"target too long", "GET " + long_target + " HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
  };
  for (const auto& c : cases) {
    auto responses = parse_responses(raw_exchange(service.port(), c.request, std::chrono::seconds(3)), c.head);
    ASSERT_EQ(responses.size(), 1u) << c.name;
    EXPECT_EQ(responses[0].status, 401) << c.name;
    EXPECT_EQ(responses[0].body, c.head ? "" : "Blocked By Error Handler") << c.name;
    EXPECT_EQ(responses[0].header("connection"), "close") << c.name;
    EXPECT_EQ(responses[0].header("content-length"), "24") << c.name;
  }
  service.signal(SIGTERM);
  ASSERT_EQ(service.wait(), 0);
  std::string expected;
  for (const auto& c : cases) expected += "[Error-Handler] 401 for IP: " + c.ip_shown + "\n";
  EXPECT_EQ(service.err(), expected);
}

TEST(GatewayE2ETest, StopSignalsEndWithTheTeardown) {
  for (int sig : {SIGTERM, SIGINT}) {
    RunningService service;
    ASSERT_TRUE(service.ready());
    service.signal(sig);
    EXPECT_EQ(service.wait(), 0) << strsignal(sig);
    // The banner reaches the file only through the teardown's flush at exit.
    EXPECT_NE(service.out().find("Veltrap V2.1 Running..."), std::string::npos) << strsignal(sig);
  }
}

// A stop signal that arrives while the components are still being built ends
// in the same orderly teardown: here the first firewall synchronisation of a
// long blacklist holds start-up (inside a namespace of the test's own).
TEST(GatewayE2ETest, StopSignalDuringStartUpEndsInTheTeardown) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("startstop");
  ASSERT_TRUE(ns.ok());
  WorkDirSpec spec;
  const int port = 5000;
  spec.config_json =
      "{\"server\": {\"port\": " + std::to_string(port) + "}, \"features\": {\"enable_firewall_sync\": true}}";
  std::string bad;
  for (int i = 0; i < 100000; ++i) {
    bad +=
        "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
  }
  spec.lists["BadIPs.txt"] = bad;
  RunningService service(spec, port);
  service.start(ns.exec_prefix());
  // The screening object's start line comes after the signal handling is set up.
  ASSERT_TRUE(service.wait_for_output("反爬静态防护已开启"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const std::string out = service.out();
  EXPECT_NE(out.find("[Firewall-Linux] IPSet synced. Total IPs: 100000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Veltrap V2.1 Running...\n"), std::string::npos) << out;
}

namespace {

long open_descriptors(pid_t pid) {
  long n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// Hands `dir` and everything in it to user `uid`.
void give_to(const TempDir& dir, uid_t uid) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    ASSERT_EQ(::chown(entry.path().c_str(), uid, uid), 0);
  }
  ASSERT_EQ(::chown(dir.path().c_str(), uid, uid), 0);
}

}  // namespace

// Under a limit on the user's threads the pool can't grow for idle kept-alive
// connections: the service says so once and answers from the threads it has.
// The limit counts every thread of a user and root is exempt, so the service
// runs as a user id of its own.
TEST(GatewayE2ETest, KeepsAnsweringWhenNoThreadCanBeStarted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service as another user";
  const uid_t uid = 200000 + static_cast<uid_t>(getpid() % 100000);
  const std::vector<std::string> as_user = {"setpriv", "--reuid=" + std::to_string(uid),
                                            "--regid=" + std::to_string(uid), "--clear-groups"};
  std::string as_user_sh;
  for (const auto& word : as_user) as_user_sh += word + " ";
  if (std::system((as_user_sh + "test -x " VELTRAP_BINARY).c_str()) != 0) {
    GTEST_SKIP() << "the binary is not executable for another user";
  }
  const int port = free_port();
  WorkDirSpec spec;
  spec.config_json = service_config(port, R"("enable_dynamic_shield": false)");
  RunningService service(spec, port);
  give_to(service.dir(), uid);
  service.start(as_user);
  ASSERT_TRUE(service.wait_for_port());
  // An answer shows the pool made, with its threads.
  ASSERT_EQ(http_get(port, "/check", {"X-Real-IP: 192.0.2.6"}).status, 200);

  // Two threads more than it runs now; set as that user (this root may lack
  // the capability to change another user's limits).
  const long threads = status_field(service.pid(), "Threads:");
  ASSERT_GT(threads, 0);
  const std::string limit = std::to_string(threads + 2);
  ASSERT_EQ(
      std::system(
          (as_user_sh + "prlimit --pid " + std::to_string(service.pid()) + " --nproc=" + limit + ":" + limit).c_str()),
      0);

  // More idle connections than threads can be had; each holds its thread for
  // the 5 s keep-alive wait.
  std::vector<std::unique_ptr<Connection>> idle;
  for (long i = 0; i < threads + 8; ++i) idle.push_back(std::make_unique<Connection>(port));
  const auto answers =
      parse_responses(raw_exchange(port, get_request("/check", {"X-Real-IP: 192.0.2.7"}), std::chrono::seconds(20)));
  ASSERT_EQ(answers.size(), 1u) << service.err();
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "OK");
  EXPECT_EQ(status_field(service.pid(), "Threads:"), threads + 2);

  idle.clear();
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const std::string err = service.err();
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\[Server\] Cannot start another worker thread )"
                                               R"(\(Resource temporarily unavailable\); )"
                                               R"((1 connection waits|[0-9]+ connections wait)\.\n)")))
      << err;
}

namespace {

// Idle client connections to 127.0.0.1:port, each connected within a few
// seconds or dropped (the service leaves the surplus in its listen backlog).
// Closed on destruction.
struct IdleFlood {
  IdleFlood(int port, int count) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof(error);
        if (::poll(&pfd, 1, 3000) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
          ::close(fd);
          continue;
        }
      }
      fds.push_back(fd);
    }
  }
  ~IdleFlood() { close(); }
  void close() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

std::string decision_log(const TempDir& dir) {
  std::string all;
  if (!file_exists(dir / "logs")) return all;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "logs")) all += read_file(entry.path());
  return all;
}

}  // namespace

// The service raises its soft descriptor limit to the hard one and keeps a
// reserve for its files: a flood of idle connections waits in the listen
// backlog before a blacklist append or a log line could fail. With a low hard
// limit it says so at start.
TEST(GatewayE2ETest, DescriptorReserveKeepsFilesWritableUnderAFlood) {
  constexpr int kFlood = 1100;
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kFlood + 200) GTEST_SKIP() << "the test needs " << kFlood + 200 << " descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);

  // The line names the hard limit and how many connections fit (estimated
  // at start, before the listening socket exists).
  const std::regex low_line(R"(\[Warning\] Hard open-file limit is 1024 \(below 4096\): about ([0-9]+) )"
                            R"(connections can be open at once; further ones wait to be accepted\.\n)");
  struct Case {
    std::string limits;       // soft:hard
    std::string limits_line;  // in /proc/<pid>/limits
    bool low;
  };
  const Case cases[] = {
      {"1024:1024", "Max open files            1024                 1024                 files", true},
      {"1024:8192", "Max open files            8192                 8192                 files", false},
  };
  for (const auto& c : cases) {
    RunningService service({R"("enable_dynamic_shield": false)", "", {{"BadUrlKeyWord.txt", "wp-login\n"}}},
                           {"prlimit", "--nofile=" + c.limits});
    ASSERT_TRUE(service.ready()) << c.limits;
    const int port = service.port();
    EXPECT_NE(read_file("/proc/" + std::to_string(service.pid()) + "/limits").find(c.limits_line), std::string::npos)
        << c.limits;
    const std::string start_err = service.err();
    std::smatch low_match;
    EXPECT_EQ(std::regex_match(start_err, low_match, low_line), c.low) << c.limits << ": " << start_err;
    const long fitting = c.low && low_match.size() == 2 ? std::stol(low_match[1]) : -1;

    // The visitor's kept-alive connection is served before the flood, and its
    // next request has begun when the flood comes (idle between requests, it
    // would give its worker up to the connections waiting for one).
    Connection visitor(port);
    ASSERT_TRUE(visitor.send(check_request("203.0.113.77", "/", "visitor")));
    ASSERT_EQ(visitor.read_response().status, 200) << c.limits;
    const std::string blocked = check_request("203.0.113.77", "/wp-login.php", "visitor");
    ASSERT_TRUE(visitor.send(blocked.substr(0, blocked.size() - 2)));
    IdleFlood flood(port, kFlood);
    EXPECT_EQ(flood.fds.size(), static_cast<size_t>(kFlood)) << c.limits;
    // Time to accept what it will: with the high limit all of them, with the
    // low one what fits within half a second.
    long fds = 0;
    wait_until([&] { return (fds = open_descriptors(service.pid())) > kFlood; },
               c.low ? std::chrono::milliseconds(500) : std::chrono::seconds(10));
    std::cout << "[ measure  ] nofile " << c.limits << ", " << flood.fds.size() << " idle connections: " << fds
              << " descriptors, " << status_field(service.pid(), "Threads:") << " threads, "
              << status_field(service.pid(), "VmRSS:") << " KiB resident\n";
    if (c.low) {
      // The announced connections and a handful of the service's own.
      EXPECT_GE(fitting, 400) << c.limits;
      EXPECT_LE(fds, fitting + 16) << c.limits;
      EXPECT_LE(fds + static_cast<long>(WorkerPool::kFixedReserve), 1024) << c.limits;
    } else {
      EXPECT_GT(fds, kFlood) << "every connection is accepted, past the old soft limit";
    }

    ASSERT_TRUE(visitor.send(blocked.substr(blocked.size() - 2)));
    EXPECT_EQ(visitor.read_response().status, 401) << c.limits;
    EXPECT_EQ(read_lines(service.path("config/BadIPs.txt")), std::vector<std::string>{"203.0.113.77"}) << c.limits;
    EXPECT_NE(decision_log(service.dir()).find(" IP: 203.0.113.77 [Block-URL阻止] 401 User-Agent: visitor\n"),
              std::string::npos)
        << c.limits;

    flood.close();
    const auto after =
        parse_responses(raw_exchange(port, get_request("/check", {"X-Real-IP: 192.0.2.8"}), std::chrono::seconds(20)));
    ASSERT_EQ(after.size(), 1u) << c.limits;
    EXPECT_EQ(after[0].status, 200) << c.limits;

    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(), 0) << c.limits;
    // Nothing failed to open.
    EXPECT_EQ(service.err(), start_err + "[Error-Handler] 401 for IP: 203.0.113.77\n");
  }
}
