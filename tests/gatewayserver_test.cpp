#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "GatewayServer.h"
#include "ServerThread.h"
#include "TestSupport.h"

using testsupport::Connection;
using testsupport::HttpResponse;

namespace {

// A GatewayServer on a free loopback port with three routes: /ok answers 200
// "OK", /deny 401, /throw raises; /echo answers the X-Real-IP it reads. The
// error handler turns every failure into 401 with a fixed body, as the
// service's does.
class TestServer {
 public:
  TestServer() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content("OK", "text/plain");
    });
    server_.Get("/deny", [](const httplib::Request&, httplib::Response& res) { res.status = 401; });
    server_.Get("/throw", [](const httplib::Request&, httplib::Response&) { throw std::runtime_error("bad\nthing"); });
    server_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 200;
      res.set_content("[" + GatewayServer::header_value(req, "X-Real-IP") + "]", "text/plain");
    });
    server_.set_error_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.status = 401;
      std::lock_guard<std::mutex> lock(mutex_);
      last_error_ip_ = GatewayServer::header_value(req, "X-Real-IP");
      res.set_content("Blocked By Error Handler", "text/plain");
    });
    serving_.emplace(server_);
  }

  int port() const { return serving_->port(); }
  std::string last_error_ip() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_error_ip_;
  }

 private:
  GatewayServer server_;
  mutable std::mutex mutex_;  // the error handler runs on a worker thread
  std::string last_error_ip_;
  std::optional<testsupport::ServerThread> serving_;  // stops first: declared last
};

std::string request(const std::string& target, const std::vector<std::string>& headers = {}) {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  return req + "\r\n";
}

}  // namespace

TEST(GatewayServerTest, KeepsAliveForUpTo100Requests) {
  TestServer server;
  Connection conn(server.port());
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(conn.send(request("/ok"))) << i;
    HttpResponse res = conn.read_response();
    ASSERT_TRUE(res.complete) << i;
    EXPECT_EQ(res.status, 200) << i;
    if (i < 100) {
      EXPECT_EQ(res.header("keep-alive"), "timeout=5, max=100") << i;
    } else {
      EXPECT_EQ(res.header("connection"), "close");
    }
  }
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST(GatewayServerTest, RefusalClosesTheConnection) {
  TestServer server;
  for (const char* target : {"/deny", "/missing", "/throw"}) {
    Connection conn(server.port());
    // A second request right behind the refused one is never answered.
    ASSERT_TRUE(conn.send(request(target) + request("/ok")));
    HttpResponse res = conn.read_response();
    ASSERT_TRUE(res.complete) << target;
    EXPECT_EQ(res.status, 401) << target;
    EXPECT_EQ(res.body, "Blocked By Error Handler") << target;
    EXPECT_EQ(res.header("connection"), "close") << target;
    EXPECT_EQ(res.header_count("keep-alive"), 0u) << target;
    EXPECT_TRUE(conn.closed_by_peer()) << target;
  }
}

TEST(GatewayServerTest, HandlerExceptionKeepsItsTextInAHeader) {
  TestServer server;
  HttpResponse res = testsupport::http_get(server.port(), "/throw");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.header("exception_what"), "bad\\nthing");
}

TEST(GatewayServerTest, ReadsTheLastOccurrenceOfAHeader) {
  TestServer server;
  struct Case {
    std::vector<std::string> headers;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"X-Real-IP: 192.0.2.1"}, "192.0.2.1"},
      {{"X-Real-IP: 192.0.2.1", "X-Real-IP: 192.0.2.2"}, "192.0.2.2"},
      {{"x-real-ip: 192.0.2.1", "X-REAL-IP: 192.0.2.3"}, "192.0.2.3"},
      {{"X-Real-IP: \t 192.0.2.4 \t"}, "192.0.2.4"},
      {{"X-Real-IP: 192%2E0.2.5%0A"}, "192.0.2.5\n"},
      // The packaged library drops header lines with an empty value.
      {{"X-Real-IP: 192.0.2.6", "X-Real-IP:"}, "192.0.2.6"},
  };
  for (const auto& c : cases) {
    HttpResponse res = testsupport::http_get(server.port(), "/echo", c.headers);
    EXPECT_EQ(res.body, "[" + c.want + "]") << testing::PrintToString(c.headers);
  }
}

TEST(GatewayServerTest, CompressesWithBrotliOnly) {
  TestServer server;
  struct Case {
    std::vector<std::string> headers;
    std::string encoding;
  } cases[] = {
      {{}, ""},
      {{"Accept-Encoding: gzip"}, ""},
      {{"Accept-Encoding: gzip, deflate"}, ""},
      {{"Accept-Encoding: gzip, br"}, "br"},
      {{"Accept-Encoding: br"}, "br"},
      {{"Accept-Encoding: br", "Accept-Encoding: gzip"}, ""},
  };
  for (const auto& c : cases) {
    HttpResponse res = testsupport::http_get(server.port(), "/ok", c.headers);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-encoding"), c.encoding) << testing::PrintToString(c.headers);
    if (c.encoding.empty()) {
      EXPECT_EQ(res.body, "OK") << testing::PrintToString(c.headers);
    }
  }
}

// Also a request refused before its head is complete (cut off, or too many
// header lines) gets no gzip coding.
TEST(GatewayServerTest, NeverGzipsARefusalOfABrokenHead) {
  TestServer server;
  std::string many = "GET /ok HTTP/1.1\r\nAccept-Encoding: gzip\r\n";
  for (int i = 0; i < 120; ++i) many += "X-N" + std::to_string(i) + ": v\r\n";
  const std::string requests[] = {"GET /ok HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip\r\n", many + "\r\n"};
  for (const auto& r : requests) {
    Connection conn(server.port());
    conn.send(r);
    conn.shutdown_write();  // the head ends with the stream
    HttpResponse res = conn.read_response();
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.header("content-encoding"), "");
    EXPECT_EQ(res.body, "Blocked By Error Handler");
  }
}

TEST(GatewayServerTest, RangeIsJudgedButNeverCutsAnAnswer) {
  TestServer server;
  struct Case {
    const char* target;
    const char* range;
    int status;
    const char* body;
  } cases[] = {
      {"/ok", "bytes=0-0", 200, "OK"},
      {"/ok", "bytes=0-1", 200, "OK"},
      {"/ok", "bytes=1-", 200, "OK"},
      {"/ok", "bytes=0-0,1-1", 200, "OK"},
      {"/ok", "bytes=2-", 401, "Blocked By Error Handler"},
      {"/ok", "bytes=5-9", 401, "Blocked By Error Handler"},
      {"/ok", "bytes=1-1,0-0", 401, "Blocked By Error Handler"},
      {"/ok", "pages=1", 401, "Blocked By Error Handler"},
      {"/deny", "bytes=0-0", 401, "Blocked By Error Handler"},
  };
  for (const auto& c : cases) {
    HttpResponse res =
        testsupport::http_get(server.port(), c.target, {std::string("Range: ") + c.range, "X-Real-IP: 192.0.2.9"});
    EXPECT_EQ(res.status, c.status) << c.target << " " << c.range;
    EXPECT_EQ(res.body, c.body) << c.target << " " << c.range;
    EXPECT_EQ(res.header_count("content-range"), 0u) << c.target << " " << c.range;
  }
}

TEST(GatewayServerTest, RefusesMoreThan100HeaderLines) {
  TestServer server;
  // `total` header lines, X-Real-IP first and X-Late last. Exactly 100 pass;
  // the 101st fails the request with the headers read before it.
  auto send_lines = [&](int total) {
    std::string r = "GET /echo HTTP/1.1\r\nX-Real-IP: 192.0.2.7\r\n";
    for (int i = 2; i < total; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
    r += "X-Real-IP: 192.0.2.8\r\n\r\n";
    Connection conn(server.port());
    conn.send(r);
    return conn.read_response();
  };
  HttpResponse hundred = send_lines(100);
  EXPECT_EQ(hundred.status, 200);
  EXPECT_EQ(hundred.body, "[192.0.2.8]");
  HttpResponse over = send_lines(101);
  EXPECT_EQ(over.status, 401);
  EXPECT_EQ(over.body, "Blocked By Error Handler");
  EXPECT_EQ(server.last_error_ip(), "192.0.2.7");
}

TEST(GatewayServerTest, AnswersKeptAliveRequestsWithoutDelayedAcks) {
  TestServer server;
  Connection conn(server.port());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(conn.send(request("/ok")));
    ASSERT_TRUE(conn.read_response().complete);
  }
  // Without TCP_NODELAY each answer waits for the client's delayed ACK (~40 ms).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

// Every kept-alive connection holds a worker while it sits idle; a new visitor
// must not wait for one of them to time out.
TEST(GatewayServerTest, IdleKeptAliveConnectionsDoNotDelayANewOne) {
  TestServer server;
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Connection>(server.port()));
    ASSERT_TRUE(idle.back()->send(request("/ok")));
    // Answered at once, although every connection before it is still open.
    ASSERT_TRUE(idle.back()->read_response(std::chrono::milliseconds(500)).complete) << i;
  }
  std::vector<double> ms;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    HttpResponse res = testsupport::http_get(server.port(), "/ok");
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(res.status, 200);
  }
  std::sort(ms.begin(), ms.end());
  EXPECT_LT(ms[2], 10.0) << "median of five new requests, in ms";
}
