#include "http/GatewayServer.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LoadSupport.h"
#include "RunningService.h"
#include "ServerThread.h"
#include "TestSupport.h"

using testsupport::Connection;
using testsupport::HttpResponse;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A GatewayServer on a free loopback port with three routes: /ok answers 200
// "OK", /deny 401, /throw raises; /echo answers the X-Real-IP it reads. The
// error handler turns every failure into 401 with a fixed body, as the
// service's does.
class TestServer {
 public:
  explicit TestServer(milliseconds request_deadline = GatewayServer::kRequestDeadline) {
    server_.set_request_deadline_for_test(request_deadline);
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

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A blocking loopback connection to `port`, without Nagle's delay; -1 on failure.
int connect_to(int port) {
  const int fd = testsupport::connect_loopback(port);
  const int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

// Reads what `fd` holds without waiting; true once the peer has closed it
// (end of stream or reset).
bool drain_and_check_closed(int fd, std::string& received) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
}

// Client connections that send a request head a byte at a time and never end
// it: a request line, then one header value that goes on forever.
class Drip {
 public:
  Drip(int port, size_t connections) : start_(Clock::now()) {
    for (size_t i = 0; i < connections; ++i) {
      const int fd = connect_to(port);
      if (fd < 0) throw std::runtime_error("connect failed");
      fds_.push_back(fd);
    }
    closed_.assign(fds_.size(), false);
  }
  ~Drip() {
    for (const int fd : fds_) ::close(fd);
  }
  Drip(const Drip&) = delete;
  Drip& operator=(const Drip&) = delete;

  // Notes the connections the server has closed, then sends the next byte on
  // the others.
  void tick() {
    static const std::string kHead = "GET /ok HTTP/1.1\r\nHost: t\r\nX-Real-IP: 192.0.2.99\r\nX-Drip: ";
    const char next = sent_ < kHead.size() ? kHead[sent_] : 'a';
    ++sent_;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (closed_[i]) continue;
      if (drain_and_check_closed(fds_[i], received_) || ::send(fds_[i], &next, 1, MSG_NOSIGNAL) < 0) {
        closed_[i] = true;
        ++closed_count_;
        last_close_ = seconds_since(start_);
      }
    }
  }

  size_t open_count() const { return fds_.size() - closed_count_; }
  // Seconds from the connecting to the last close seen.
  double last_close() const { return last_close_; }
  // What the server sent on any of the connections.
  const std::string& received() const { return received_; }
  Clock::time_point start() const { return start_; }

 private:
  Clock::time_point start_;
  std::vector<int> fds_;
  std::vector<bool> closed_;
  size_t closed_count_ = 0;
  size_t sent_ = 0;
  double last_close_ = 0;
  std::string received_;
};

// What a client got while sending a request that has no end.
struct Flood {
  std::string received;
  size_t sent = 0;
  bool closed = false;  // by the server
};

// Sends `head`, then filler bytes, up to `limit` bytes in all, reading at the
// same time; stops sending once an answer's head has arrived. Returns once the
// server has closed the connection, or after `timeout`.
Flood flood(int port, const std::string& head, size_t limit, milliseconds timeout) {
  Flood out;
  const int fd = connect_to(port);
  if (fd < 0) return out;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string filler(65536, 'a');
  const auto deadline = Clock::now() + timeout;
  bool sending = true;
  while (!out.closed && Clock::now() < deadline) {
    sending = sending && out.sent < limit && out.received.find("\r\n\r\n") == std::string::npos;
    pollfd pfd{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    if ((pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) out.closed = drain_and_check_closed(fd, out.received);
    if (sending && (pfd.revents & POLLOUT) != 0) {
      const bool in_head = out.sent < head.size();
      const char* from = in_head ? head.data() + out.sent : filler.data();
      const size_t len = std::min(in_head ? head.size() - out.sent : filler.size(), limit - out.sent);
      const ssize_t n = ::send(fd, from, len, MSG_NOSIGNAL);
      if (n > 0) out.sent += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;
    }
  }
  ::close(fd);
  return out;
}

// Lets this process hold `wanted` descriptors; false when its hard limit is
// lower.
bool allow_descriptors(rlim_t wanted) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The listen backlog of the IPv4 TCP socket listening on `port`, as the
// kernel's socket diagnostics report it; -1 when there is none.
long listen_backlog(int port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = 1u << TCP_LISTEN;
  long backlog = -1;
  bool done = ::send(fd, &query, sizeof(query), 0) != static_cast<ssize_t>(sizeof(query));
  alignas(nlmsghdr) char buf[32768];
  while (!done) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); !done && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      done = h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR;
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (!done && ntohs(entry->id.idiag_sport) == port) backlog = entry->idiag_wqueue;
    }
  }
  ::close(fd);
  return backlog;
}

// The real service, quiet on the console.
const testsupport::ServiceSettings kQuietService{"\"enable_console_log\": false", "", {}};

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

// A visitor's Range (passed on by the front server) never changes the decision
// or the answer.
TEST(GatewayServerTest, IgnoresRangeAndIfRange) {
  TestServer server;
  const std::vector<std::vector<std::string>> range_headers = {
      {},
      {"Range: bytes=0-0"},
      {"Range: bytes=0-1"},
      {"Range: bytes=1-"},
      {"Range: bytes=5-"},
      {"Range: bytes=-1"},
      {"Range: bytes=5-9"},
      {"Range: bytes=0-1,5-2"},
      {"Range: bytes=0-0,1-1"},
      {"Range: bytes=1-1,0-0"},
      {"Range: pages=1"},
      {"Range: bytes=abc"},
      {"range: bytes=5-"},
      {"RANGE: bytes=0-0", "Range: bytes=9-"},
      {"If-Range: \"etag\"", "Range: bytes=0-0"},
      {"if-range: Wed, 21 Oct 2015 07:28:00 GMT", "Range: bytes=5-"},
      {"If-Range: \"etag\""},
  };
  struct Target {
    const char* path;
    int status;
    const char* body;
  } targets[] = {{"/ok", 200, "OK"}, {"/deny", 401, "Blocked By Error Handler"}};
  for (const auto& target : targets) {
    for (const auto& headers : range_headers) {
      const std::string what = std::string(target.path) + " " + testing::PrintToString(headers);
      HttpResponse res = testsupport::http_get(server.port(), target.path, headers);
      EXPECT_EQ(res.status, target.status) << what;
      EXPECT_EQ(res.body, target.body) << what;
      EXPECT_EQ(res.header_count("content-range"), 0u) << what;
    }
  }

  // Also when the head arrives in pieces that split the header names.
  const int fd = connect_to(server.port());
  ASSERT_GE(fd, 0);
  const std::string bytes = request("/ok", {"Range: bytes=5-", "If-Range: \"etag\"", "Connection: close"});
  for (const char c : bytes) {
    ASSERT_EQ(::send(fd, &c, 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::string received;
  testsupport::wait_until([&] { return drain_and_check_closed(fd, received); }, std::chrono::seconds(2));
  ::close(fd);
  const auto answers = testsupport::parse_responses(received);
  ASSERT_EQ(answers.size(), 1u) << received;
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].body, "OK");
}

// The library's line limits (8,192 bytes with the line end) hold exactly.
TEST(GatewayServerTest, KeepsTheLineLimits) {
  TestServer server;
  const std::string line_end = " HTTP/1.1\r\n";
  auto target_of_line = [&](size_t line) { return "/ok?" + std::string(line - 8 - line_end.size(), 'q'); };
  auto header_of_line = [](size_t line) { return "X-Long: " + std::string(line - 10, 'v'); };
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"request line of 8192", target_of_line(8192), {}, 200},
      {"request line of 8193", target_of_line(8193), {}, 401},
      {"header line of 8192", "/ok", {header_of_line(8192)}, 200},
      {"header line of 8193", "/ok", {header_of_line(8193)}, 401},
  };
  for (const auto& c : cases) {
    HttpResponse res = testsupport::http_get(server.port(), c.target, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
  }
}

// The body is framed by one Content-Length of at most 8 KiB. Anything else is
// refused before any of the body is read, and nothing after it on the
// connection is answered.
TEST(GatewayServerTest, FramesBodiesByOneContentLengthOfAtMost8KiB) {
  TestServer server;
  // A body that reads as a refused request when taken for the next one.
  auto smuggled = [](size_t size) {
    const std::string start = "GET /deny HTTP/1.1\r\nX-Pad: ";
    return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
  };
  const std::string next = "GET /echo HTTP/1.1\r\nX-Real-IP: 192.0.2.60\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;  // request line and framing headers
    std::string body;
    std::vector<int> statuses;
  } cases[] = {
      {"no body", "GET /ok HTTP/1.1\r\n", "", {200, 200}},
      {"empty body", "GET /ok HTTP/1.1\r\nContent-Length: 0\r\n", "", {200, 200}},
      {"8 KiB body", "GET /ok HTTP/1.1\r\nContent-Length: 8192\r\n", smuggled(8192), {200, 200}},
      {"repeated length", "GET /ok HTTP/1.1\r\nContent-Length: 64\r\ncontent-length: 64\r\n", smuggled(64), {200, 200}},
      {"over 8 KiB, body not sent", "GET /ok HTTP/1.1\r\nContent-Length: 8193\r\n", "", {401}},
      {"over 8 KiB, POST", "POST /ok HTTP/1.1\r\nContent-Length: 800000000\r\n", "", {401}},
      {"POST without length", "POST /ok HTTP/1.1\r\n", "", {401}},
      {"length and chunked",
       "GET /ok HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n",
       {401}},
      {"chunked", "GET /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", {401}},
      {"other coding", "GET /ok HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", {401}},
      {"differing lengths", "GET /ok HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 64\r\n", smuggled(64), {401}},
      {"malformed length", "GET /ok HTTP/1.1\r\nContent-Length: 3abc\r\n", "abc", {401}},
      {"negative length", "GET /ok HTTP/1.1\r\nContent-Length: -1\r\n", "", {401}},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    const std::string received =
        testsupport::raw_exchange(server.port(), c.head + "Host: t\r\n\r\n" + c.body + next, std::chrono::seconds(3));
    // The connection ends with the last answer: nothing waits for a body.
    EXPECT_LT(seconds_since(start), 2.0) << c.name;
    const auto answers = testsupport::parse_responses(received);
    std::vector<int> statuses;
    for (const auto& a : answers) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.statuses) << c.name;
    if (statuses == std::vector<int>{200, 200}) {
      EXPECT_EQ(answers[1].body, "[192.0.2.60]") << c.name;
    } else if (!answers.empty()) {
      EXPECT_EQ(answers[0].body, "Blocked By Error Handler") << c.name;
      EXPECT_EQ(answers[0].header("connection"), "close") << c.name;
    }
  }
}

// A request line, a header line or a body without end costs the service no
// memory: it answers 401 as soon as a limit is passed, while the client is
// still sending, and closes the connection.
TEST(GatewayServerTest, RefusesEndlessLinesAndBodiesWithoutReadingThem) {
  testsupport::RunningService service(kQuietService);
  ASSERT_TRUE(service.ready()) << "the service did not start: " << service.err();
  const size_t limit = 128u << 20;
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"request target", "GET /check?"},
      {"header line", "GET /check HTTP/1.1\r\nX-Real-IP: 192.0.2.1\r\nX-Fill: "},
      {"announced body", "GET /check HTTP/1.1\r\nX-Real-IP: 192.0.2.1\r\nContent-Length: 800000000\r\n\r\n"},
      {"chunked body", "GET /check HTTP/1.1\r\nX-Real-IP: 192.0.2.1\r\nTransfer-Encoding: chunked\r\n\r\n8000000\r\n"},
  };
  const long before_kib = testsupport::resident_kib(service.pid());
  testsupport::RssMonitor rss(service.pid(), milliseconds(5));
  for (const auto& c : cases) {
    Flood f = flood(service.port(), c.head, limit, std::chrono::seconds(20));
    EXPECT_LT(f.sent, limit) << c.name << ": no answer before the whole flood was sent";
    EXPECT_TRUE(f.closed) << c.name;
    const auto answers = testsupport::parse_responses(f.received);
    ASSERT_EQ(answers.size(), 1u) << c.name << ": " << f.received.substr(0, 200);
    EXPECT_EQ(answers[0].status, 401) << c.name;
    EXPECT_EQ(answers[0].body, "Blocked By Error Handler") << c.name;
    EXPECT_EQ(answers[0].header("connection"), "close") << c.name;
  }
  if (!testsupport::kSanitizedBuild) {
    EXPECT_LT(rss.peak_kib() - before_kib, 32 * 1024) << "peak resident KiB above the idle service's";
  }
}

// A client sending its head a byte at a time holds its connection for 10 s
// from the accept at most, and gets no answer (nor passes the error handler).
TEST(GatewayServerTest, ClosesAHeadStillArrivingAfter10Seconds) {
  TestServer server;
  Drip drip(server.port(), 1);
  while (drip.open_count() > 0 && seconds_since(drip.start()) < 14) {
    drip.tick();
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(drip.open_count(), 0u);
  EXPECT_GE(drip.last_close(), 9.5);
  EXPECT_LE(drip.last_close(), 11.5);
  EXPECT_EQ(drip.received(), "");
  EXPECT_EQ(server.last_error_ip(), "");
}

// The deadline runs from the accept for a connection's first request and from
// the first byte for a later one; a head that arrives in time, however slowly,
// is answered.
TEST(GatewayServerTest, CountsTheHeadDeadlineFromTheAcceptThenFromEachRequest) {
  TestServer server(milliseconds(1000));
  auto close_time = [](Drip& drip) {
    while (drip.open_count() > 0 && seconds_since(drip.start()) < 4) {
      drip.tick();
      std::this_thread::sleep_for(milliseconds(20));
    }
    return drip.open_count() == 0 ? drip.last_close() : 99.0;
  };
  {
    Drip idle_first(server.port(), 1);
    std::this_thread::sleep_for(milliseconds(600));
    EXPECT_LT(close_time(idle_first), 1.4) << "first request: from the accept";
  }
  {
    Connection conn(server.port());
    for (const char c : request("/ok")) {
      ASSERT_TRUE(conn.send(std::string(1, c)));
      std::this_thread::sleep_for(milliseconds(15));
    }
    EXPECT_EQ(conn.read_response().status, 200) << "a slow head within the deadline";
    std::this_thread::sleep_for(milliseconds(700));
    const auto start = Clock::now();
    while (!conn.closed_by_peer(milliseconds(20)) && seconds_since(start) < 4) ASSERT_TRUE(conn.send("a"));
    EXPECT_GE(seconds_since(start), 0.9) << "second request: from its first byte";
    EXPECT_LE(seconds_since(start), 1.5);
  }
}

// 600 clients dripping their heads hold every worker for 10 s at most: an
// ordinary request is answered soon after, and the drippers queued behind the
// busy workers are cut at once, their deadline counted from their accept.
TEST(GatewayServerTest, DrippingHeadsDoNotStarveOtherClients) {
  if (!allow_descriptors(2048)) GTEST_SKIP() << "needs 2048 descriptors";
  testsupport::RunningService service(kQuietService);
  ASSERT_TRUE(service.ready()) << "the service did not start: " << service.err();
  Drip drip(service.port(), 600);
  std::atomic<double> answered_after{-1};
  std::atomic<int> status{0};
  std::thread ordinary([&] {
    std::this_thread::sleep_for(milliseconds(500));
    const std::string request = testsupport::get_request("/check", {"X-Real-IP: 192.0.2.3"});
    const auto answers =
        testsupport::parse_responses(testsupport::raw_exchange(service.port(), request, std::chrono::seconds(15)));
    answered_after = seconds_since(drip.start());
    if (!answers.empty()) status = answers[0].status;
  });
  while (drip.open_count() > 0 && seconds_since(drip.start()) < 15) {
    drip.tick();
    std::this_thread::sleep_for(milliseconds(250));
  }
  ordinary.join();
  // Cutting 600 connections takes longer in instrumented builds.
  const double bound = testsupport::kSanitizedBuild ? 13.5 : 12.0;
  EXPECT_EQ(status.load(), 200);
  EXPECT_LT(answered_after.load(), bound);
  EXPECT_EQ(drip.open_count(), 0u);
  EXPECT_LT(drip.last_close(), bound);
}

// Every connection holds a worker while it stays open. Below the worker bound
// kept-alive clients keep their connections. Past it, a connection waits only
// until a served one gives its worker up, well within its first request's
// deadline, and every check is answered: a connection idle between checks
// gives way at once (within a 50 ms poll, where a busy one would wait 1 s);
// one never idle (a check every 20 ms) gives way once a connection has waited
// 1 s, where its limit of 100 requests alone would free a worker only after
// 2 s.
TEST(GatewayServerTest, ConnectionsPastTheWorkerBoundAreAnsweredWithinSeconds) {
  if (!allow_descriptors(4096)) GTEST_SKIP() << "needs 4096 descriptors";
  // No shield: it would refuse a client that checks this often or this regularly.
  testsupport::RunningService service({R"("enable_console_log": false, "enable_dynamic_shield": false)", "", {}});
  ASSERT_TRUE(service.ready()) << "the service did not start: " << service.err();
  using std::chrono::seconds;

  // This also grows the pool close to its bound, so that the waits below are
  // not those of threads starting (slow in instrumented builds).
  const size_t below_bound = GatewayServer::kMaxWorkers - 32;
  const auto below =
      testsupport::run_kept_alive_clients(service.port(), below_bound, seconds(1), seconds(3), seconds(5));
  EXPECT_EQ(below.answers, below.checks);
  EXPECT_EQ(below.connections, below_bound) << "no connection closed while none waits";
  EXPECT_EQ(below.closes_announced + below.closes_unannounced, 0u);

  struct Case {
    const char* name;
    size_t clients;
    milliseconds period;
    seconds duration;
    double first_answer_within;  // s
  };
  const Case cases[] = {
      {"a check a second", GatewayServer::kMaxWorkers + 200, milliseconds(1000), seconds(6), 1.0},
      {"a check every 20 ms", GatewayServer::kMaxWorkers + 100, milliseconds(20), seconds(5), 1.6},
  };
  for (const auto& c : cases) {
    const auto past = testsupport::run_kept_alive_clients(service.port(), c.clients, c.period, c.duration, seconds(5));
    std::cout << "[ measure  ] " << c.clients << " clients, " << c.name << ": first answer after "
              << past.longest_first_wait << " s at most, " << past.unanswered_clients << " clients unanswered, "
              << past.answers << " of " << past.checks << " checks answered, " << past.connections << " connections, "
              << past.closes_announced << " closes announced, " << past.closes_unannounced << " unannounced, "
              << past.resent << " checks sent again\n";
    EXPECT_EQ(past.unanswered_clients, 0u) << c.name;
    EXPECT_LT(past.longest_first_wait, c.first_answer_within) << c.name;
    EXPECT_EQ(past.answers, past.checks) << c.name;
    EXPECT_EQ(past.not_ok, 0u) << c.name;
    EXPECT_EQ(past.cut, 0u) << c.name;
    // A connection is closed with a check on its way only in the moment
    // between its last look for one and the close.
    EXPECT_LE(past.resent, past.checks / 100) << c.name;
  }
  EXPECT_TRUE(service.stop());
}

// Once stopped, the server ends a connection still reading a head at once, so
// that its workers and listen return.
TEST(GatewayServerTest, StopEndsAConnectionStillReadingItsHead) {
  auto server = std::make_unique<TestServer>();
  std::atomic<bool> stopped{false};
  std::thread client([&, port = server->port()] {
    Drip drip(port, 1);
    while (!stopped && drip.open_count() > 0 && seconds_since(drip.start()) < 6) {
      drip.tick();
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  const auto start = Clock::now();
  server.reset();  // stops and joins the listening thread
  EXPECT_LT(seconds_since(start), 1.0);
  stopped = true;
  client.join();
}

TEST(GatewayServerTest, ServiceExitsOnStopSignalDuringADrip) {
  testsupport::RunningService service(kQuietService);
  ASSERT_TRUE(service.ready()) << "the service did not start: " << service.err();
  Drip drip(service.port(), 1);
  for (int i = 0; i < 5; ++i) {
    drip.tick();
    std::this_thread::sleep_for(milliseconds(100));
  }
  service.signal(SIGTERM);
  const auto start = Clock::now();
  while (service.running() && seconds_since(start) < 6) {
    drip.tick();
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_EQ(service.wait(milliseconds(100)), 0);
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

// Both ways of listening queue a burst of new connections, not the library's
// five.
TEST(GatewayServerTest, ListensWithABacklogForABurst) {
  const long want =
      std::min<long>(std::stol(testsupport::read_file("/proc/sys/net/core/somaxconn")), GatewayServer::kMaxWorkers);
  {
    TestServer server;
    EXPECT_GE(listen_backlog(server.port()), want) << "bound to any port";
  }
  GatewayServer server;
  const int port = testsupport::free_port();
  std::atomic<bool> served{false};
  std::thread serving([&] { served = server.listen("127.0.0.1", port); });
  const bool running = testsupport::wait_until([&] { return server.is_running(); });
  const long backlog = listen_backlog(port);
  if (running) server.stop();
  serving.join();
  ASSERT_TRUE(running);
  EXPECT_GE(backlog, want) << "listen";
  EXPECT_TRUE(served) << "a stopped listen returns true";
}

// A listen that can't begin returns at once with the reason the service
// prints.
TEST(GatewayServerTest, ListenSaysWhyItCannotListen) {
  testsupport::PortHolder holder;
  struct Case {
    const char* host;
    int port;
    const char* reason;
  } cases[] = {
      {"127.0.0.1", holder.port(), "Address already in use"},
      {"127.0.0.1", 0, "port must be between 1 and 65535"},
      {"127.0.0.1", 70000, "port must be between 1 and 65535"},
      {"127.0.0.1", -1, "port must be between 1 and 65535"},
      {"192.0.2.1", holder.port(), "Cannot assign requested address"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.host) + ":" + std::to_string(c.port);
    GatewayServer server;
    std::string failure;
    EXPECT_FALSE(server.listen(c.host, c.port, &failure)) << what;
    EXPECT_EQ(failure, c.reason) << what;
  }
}
