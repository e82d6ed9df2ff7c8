#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NetNs.h"
#include "TestSupport.h"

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

// The service on a free port in a fresh working directory, firewall sync off.
struct Service {
  explicit Service(const std::string& features = "") : port(free_port()) {
    WorkDirSpec spec;
    spec.config_json = service_config(port, features);
    prepare_workdir(dir, spec);
    process = std::make_unique<ServiceProcess>(dir.path());
    ready = process->wait_for_port(port);
  }
  TempDir dir;
  int port;
  std::unique_ptr<ServiceProcess> process;
  bool ready = false;
};

// Holds a loopback port with a listening socket that has no SO_REUSEPORT.
struct PortHolder {
  PortHolder() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd, 1);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd); }
  int fd;
  int port;
};

}  // namespace

// Without config.json the service runs on its defaults: 127.0.0.1:5000 with
// the shield and the firewall sync on. It runs in a namespace of its own, so
// neither the port nor any firewall state touches the host.
TEST(GatewayE2ETest, RunsOnDefaultsWithoutConfigFile) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("defaults");
  ASSERT_TRUE(ns.ok());
  TempDir dir;
  WorkDirSpec spec;
  spec.write_config_json = false;
  prepare_workdir(dir, spec);
  ServiceProcess service(dir.path(), ns.exec_prefix());

  HttpResponse res;
  ns.run_inside([&] {
    for (int i = 0; i < 500 && !res.complete; ++i) {
      res = http_get(5000, "/check", {"X-Real-IP: 192.0.2.1"});
      if (!res.complete) usleep(20000);
    }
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

// listen fails on a port held without SO_REUSEPORT: the process tears down
// and exits 0, and the banner (not flushed before) is all there.
TEST(GatewayE2ETest, ExitsCleanlyWhenThePortIsTaken) {
  PortHolder holder;
  TempDir dir;
  WorkDirSpec spec;
  spec.config_json = service_config(holder.port, R"("enable_dynamic_shield": false)");
  prepare_workdir(dir, spec);
  ServiceProcess service(dir.path());
  EXPECT_EQ(service.wait(), 0);
  EXPECT_TRUE(ends_with(service.out(), banner("127.0.0.1:" + std::to_string(holder.port), "OFF", "OFF")))
      << service.out();
  EXPECT_EQ(service.err(), "");
}

TEST(GatewayE2ETest, BadConfigFileWarnsAndGoesOn) {
  PortHolder holder;
  TempDir dir;
  WorkDirSpec spec;
  spec.config_json = "{\"server\": {\"port\": " + std::to_string(holder.port) +
                     "}, \"features\": {\"enable_firewall_sync\": false}, \"shield\": {\"limit_qps\": \"x\"}}";
  prepare_workdir(dir, spec);
  ServiceProcess service(dir.path());
  EXPECT_EQ(service.wait(), 0);
  EXPECT_EQ(service.err(),
            "[Config] JSON Parse error: [json.exception.type_error.302] type must be number, but is string\n"
            "[Warning] Config load failed, using default values.\n");
}

// Requests that no route takes, or that the library rejects, all leave as 401
// with the fixed body, close the connection, and print one line each with the
// X-Real-IP read as its last occurrence, control bytes escaped.
TEST(GatewayE2ETest, RefusesThroughTheErrorHandler) {
  Service service;
  ASSERT_TRUE(service.ready);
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
      {"POST", get_request("/check", {"X-Real-IP: 198.51.100.2", "Content-Length: 0"}, "POST"), "198.51.100.2",
       false},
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
    auto responses = parse_responses(raw_exchange(service.port, c.request, std::chrono::seconds(3)), c.head);
    ASSERT_EQ(responses.size(), 1u) << c.name;
    EXPECT_EQ(responses[0].status, 401) << c.name;
    EXPECT_EQ(responses[0].body, c.head ? "" : "Blocked By Error Handler") << c.name;
    EXPECT_EQ(responses[0].header("connection"), "close") << c.name;
    EXPECT_EQ(responses[0].header("content-length"), "24") << c.name;
  }
  service.process->signal(SIGTERM);
  ASSERT_EQ(service.process->wait(), 0);
  std::string expected;
  for (const auto& c : cases) expected += "[Error-Handler] 401 for IP: " + c.ip_shown + "\n";
  EXPECT_EQ(service.process->err(), expected);
}

TEST(GatewayE2ETest, StopSignalsEndWithTheTeardown) {
  for (int sig : {SIGTERM, SIGINT}) {
    Service service;
    ASSERT_TRUE(service.ready);
    service.process->signal(sig);
    EXPECT_EQ(service.process->wait(), 0) << strsignal(sig);
    // The banner reaches the file only through the teardown's flush at exit.
    EXPECT_NE(service.process->out().find("Veltrap V2.1 Running..."), std::string::npos) << strsignal(sig);
  }
}

// A stop signal that arrives while the components are still being built ends
// in the same orderly teardown: here the first firewall synchronisation of a
// long blacklist holds start-up (inside a namespace of the test's own).
TEST(GatewayE2ETest, StopSignalDuringStartUpEndsInTheTeardown) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and network namespaces";
  NetNs ns("startstop");
  ASSERT_TRUE(ns.ok());
  TempDir dir;
  WorkDirSpec spec;
  const int port = 5000;
  spec.config_json = "{\"server\": {\"port\": " + std::to_string(port) + "}, \"features\": {\"enable_firewall_sync\": true}}";
  std::string bad;
  for (int i = 0; i < 100000; ++i) {
    bad += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) + "\n";
  }
  spec.lists["BadIPs.txt"] = bad;
  prepare_workdir(dir, spec);
  ServiceProcess service(dir.path(), ns.exec_prefix());
  // The screening object's start line comes after the signal handling is set up.
  ASSERT_TRUE(service.wait_for_output("反爬静态防护已开启"));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0);
  const std::string out = service.out();
  EXPECT_NE(out.find("[Firewall-Linux] IPSet synced. Total IPs: 100000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Veltrap V2.1 Running...\n"), std::string::npos) << out;
}
