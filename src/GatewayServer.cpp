#include "GatewayServer.h"

#include "WorkerPool.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

constexpr size_t kMaxHeaderLines = 100;
constexpr size_t kMaxRanges = 1024;
constexpr int kStopPollMs = 50;
constexpr int kListenBacklog = 1024;

// Per-request state shared between the connection loop, the request set-up
// hook, the route wrapper and the post-routing hook; all of them run on the
// worker thread that serves the connection, one request at a time.
thread_local httplib::Ranges t_ranges;
thread_local bool t_setup_done = false;  // the request got past its head
thread_local bool t_close_after_response = false;

// True when `ranges` can't be served from a body of `size` bytes: a position
// outside the body, ranges out of order, too many or too much overlap.
bool ranges_unsatisfiable(const httplib::Ranges& ranges, size_t size) {
  if (ranges.size() > kMaxRanges) return true;
  const auto len = static_cast<ssize_t>(size);
  ssize_t prev_first = -1;
  ssize_t prev_last = -1;
  size_t overlaps = 0;
  for (const auto& r : ranges) {
    ssize_t first = r.first;
    ssize_t last = r.second;
    if (first == -1 && last == -1) {
      first = 0;
      last = len;
    }
    if (first == -1) {
      first = len - last;
      last = len - 1;
    }
    if (last == -1 || last >= len) last = len - 1;
    if (!(0 <= first && first <= last && last <= len - 1)) return true;
    if (first <= prev_first) return true;
    if (first <= prev_last && ++overlaps > 2) return true;
    prev_first = std::max(prev_first, first);
    prev_last = std::max(prev_last, last);
  }
  return false;
}

void ip_and_port(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0,
                  NI_NUMERICHOST) == 0) {
    ip = host;
  }
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
}

// One accepted connection: buffered reads with the read time-out, whole
// writes with the write time-out, and a count of the header lines of the
// request head being read, which fails the read past the limit so that the
// library answers 400 with the headers read so far.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  void begin_request() {
    in_head_ = true;
    request_line_done_ = false;
    header_lines_ = 0;
    line_length_ = 0;
    prev_cr_ = false;
    head_failed_ = false;
  }

  bool has_buffered() const { return pos_ < len_; }

  // Waits up to `timeout_sec` for the next request; gives up early once
  // `stopped` turns true.
  template <class StopFn>
  bool wait_for_request(time_t timeout_sec, StopFn stopped) {
    if (has_buffered()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_sec);
    for (;;) {
      if (stopped()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      const int r = poll_for(POLLIN, static_cast<int>(std::min<long long>(left, kStopPollMs)));
      if (r > 0) {
        ready_ = true;
        return true;
      }
      if (r < 0) return false;
    }
  }

  bool is_readable() const override { return has_buffered() || poll_for(POLLIN, read_timeout_ms_) > 0; }
  bool is_writable() const override { return poll_for(POLLOUT, write_timeout_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (head_failed_) return -1;
    if (!has_buffered()) {
      // Right after wait_for_request saw the socket readable, recv can't block.
      const bool ready = ready_;
      ready_ = false;
      if (!ready && poll_for(POLLIN, read_timeout_ms_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof(buf_), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    if (in_head_) n = track_head(n);
    if (n == 0) return -1;
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  // Sends without waiting while the socket takes data; waits (up to the write
  // time-out) only when its buffer is full.
  ssize_t write(const char* ptr, size_t size) override {
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (poll_for(POLLOUT, write_timeout_ms_) <= 0) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  // The library asks for both ends' addresses on every request; a connection's
  // addresses don't change, so each is looked up once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    remote_.get(sock_, getpeername, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    local_.get(sock_, getsockname, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  int poll_for(short events, int timeout_ms) const {
    pollfd pfd{sock_, events, 0};
    int r;
    do {
      r = ::poll(&pfd, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  // Counts the lines of the request head in the next `n` buffered bytes and
  // returns how many of them may be handed out.
  size_t track_head(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buf_[pos_ + i];
      ++line_length_;
      if (c == '\n') {
        const bool crlf = prev_cr_;
        if (!request_line_done_) {
          request_line_done_ = true;
        } else if (crlf && line_length_ == 2) {
          in_head_ = false;  // the blank line: the body, if any, is not counted
          line_length_ = 0;
          prev_cr_ = false;
          return i + 1;
        } else if (crlf && ++header_lines_ > kMaxHeaderLines) {
          head_failed_ = true;
          return i;
        }
        line_length_ = 0;
        prev_cr_ = false;
      } else {
        prev_cr_ = (c == '\r');
      }
    }
    return n;
  }

  // One end's address, looked up on first use; left unset when that fails.
  struct Endpoint {
    bool looked_up = false;
    bool known = false;
    std::string ip;
    int port = -1;  // as the library's request starts

    template <class Lookup>
    void get(int sock, Lookup lookup, std::string& out_ip, int& out_port) {
      if (!looked_up) {
        looked_up = true;
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (lookup(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
          ip_and_port(addr, len, ip, port);
          known = true;
        }
      }
      if (!known) return;
      out_ip = ip;
      out_port = port;
    }
  };

  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool ready_ = false;  // wait_for_request saw the socket readable
  mutable Endpoint remote_;
  mutable Endpoint local_;

  bool in_head_ = false;
  bool request_line_done_ = false;
  size_t header_lines_ = 0;
  size_t line_length_ = 0;
  bool prev_cr_ = false;
  bool head_failed_ = false;
};

// Header names compared as the library's map orders them: ASCII letters folded.
bool same_name(const std::string& a, const std::string& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  return true;
}

// Keeps a request's Accept-Encoding only when it names brotli, so that no
// answer is ever gzip-coded.
void keep_brotli_only(httplib::Request& req) {
  const std::string accept = GatewayServer::header_value(req, "Accept-Encoding");
  auto range = req.headers.equal_range("Accept-Encoding");
  if (range.first == range.second) return;
  const bool brotli = accept.find("br") != std::string::npos;
  req.headers.erase(range.first, range.second);
  if (brotli) req.set_header("Accept-Encoding", "br");
}

int to_ms(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

}  // namespace

GatewayServer::GatewayServer() {
  set_keep_alive_max_count(100);
  set_keep_alive_timeout(5);
  set_read_timeout(5, 0);
  set_write_timeout(5, 0);
  set_tcp_nodelay(true);
  new_task_queue = [] { return WorkerPool::for_listener(kMaxWorkers); };
  set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status < 400) return;
    // A refusal ends the connection, whatever keep-alive the request asked for.
    t_close_after_response = true;
    auto range = res.headers.equal_range("Keep-Alive");
    res.headers.erase(range.first, range.second);
    range = res.headers.equal_range("Connection");
    res.headers.erase(range.first, range.second);
    res.set_header("Connection", "close");
  });
}

bool GatewayServer::listen(const std::string& host, int port, int socket_flags) {
  if (!bind_to_port(host, port, socket_flags)) return false;
  ::listen(svr_sock_, kListenBacklog);  // re-listening only enlarges the queue
  return listen_after_bind();
}

GatewayServer& GatewayServer::set_error_handler(Handler handler) {
  httplib::Server::set_error_handler([handler](const httplib::Request& req, httplib::Response& res) {
    // A request whose head failed to parse never reached the set-up hook.
    // The library holds it as a non-const object; only its coding choice is
    // changed here, before the answer is compressed.
    if (!t_setup_done) keep_brotli_only(const_cast<httplib::Request&>(req));
    handler(req, res);
  });
  return *this;
}

GatewayServer& GatewayServer::Get(const std::string& pattern, Handler handler) {
  httplib::Server::Get(pattern, [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res);
    const bool success = res.status == -1 || (res.status >= 200 && res.status < 300);
    if (success && !t_ranges.empty() && ranges_unsatisfiable(t_ranges, res.body.size())) {
      res.status = 416;
      res.body.clear();
    }
  });
  return *this;
}

// One pass over the few headers with an inline ASCII fold, rather than the
// map's equal_range, whose case-insensitive order calls tolower per byte. The
// map keeps equal names in arrival order, so the last match is the last one.
const std::string& GatewayServer::header_value(const httplib::Request& req, const std::string& name) {
  static const std::string kAbsent;
  const std::string* found = &kAbsent;
  for (const auto& header : req.headers) {
    if (header.first.size() == name.size() && same_name(header.first, name)) found = &header.second;
  }
  return *found;
}

bool GatewayServer::process_and_close_socket(socket_t sock) {
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  ConnectionStream strm(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                        to_ms(write_timeout_sec_, write_timeout_usec_));
  const auto stopped = [this] { return svr_sock_ == INVALID_SOCKET; };

  // Ranges are taken off the request before routing, so that the library
  // never cuts a 200 answer; the route wrapper judges them instead. Only a
  // brotli request keeps its Accept-Encoding.
  const auto setup = [](httplib::Request& req) {
    t_setup_done = true;
    t_ranges = std::move(req.ranges);
    req.ranges.clear();
    keep_brotli_only(req);
  };

  bool ret = false;
  size_t count = keep_alive_max_count_;
  while (count > 0 && !stopped() && strm.wait_for_request(keep_alive_timeout_sec_, stopped)) {
    const bool close_connection = count == 1;
    bool connection_closed = false;
    strm.begin_request();
    t_ranges.clear();
    t_setup_done = false;
    t_close_after_response = false;
    ret = process_request(strm, close_connection, connection_closed, setup);
    if (!ret || connection_closed || t_close_after_response) break;
    --count;
  }

  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}
