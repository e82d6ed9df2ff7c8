#include "http/GatewayServer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/Ascii.h"
#include "http/WorkerPool.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr size_t kMaxHeaderLines = 100;
// The library refuses a request line or header line of more than 8,192 bytes
// with its line end; one byte more is enough for it to see that.
constexpr size_t kMaxLineTaken = 8193;
constexpr int kStopPollMs = 50;
constexpr int kListenBacklog = 1024;
constexpr auto kLinger = std::chrono::seconds(1);
// A connection busy with requests keeps its worker until a connection has
// waited this long: giving way costs its client a new connection, which with
// more busy connections than workers would otherwise be paid on almost every
// request. An idle one gives way at once.
constexpr auto kBusyGiveWayAfter = std::chrono::seconds(1);

// Per-request state shared between the connection loop, the request set-up
// hook, the pre-routing hook and the post-routing hook; all of them run on the
// worker thread that serves the connection, one request at a time.
thread_local bool t_setup_done = false;  // the request got past its head
thread_local bool t_refused_framing = false;
thread_local bool t_expired = false;  // the request missed its deadline: it gets no answer
thread_local bool t_close_after_response = false;
// When the connection now being handed to this worker was accepted, and the
// pool that runs it; unset when the pool was not wrapped by AcceptStamps.
thread_local SteadyClock::time_point t_accepted{};
thread_local WorkerPool* t_pool = nullptr;

// The worker pool as the library's accept loop sees it: every connection takes
// its accept time along to the worker, for its first request's deadline, and
// the pool, to make way for connections waiting for a worker.
class AcceptStamps : public httplib::TaskQueue {
 public:
  explicit AcceptStamps(WorkerPool* pool) : pool_(pool) {}

  void enqueue(std::function<void()> fn) override {
    pool_->enqueue([fn = std::move(fn), accepted = SteadyClock::now(), pool = pool_.get()] {
      t_accepted = accepted;
      t_pool = pool;
      fn();
    });
  }
  void shutdown() override { pool_->shutdown(); }
  void on_idle() override { pool_->on_idle(); }

 private:
  std::unique_ptr<WorkerPool> pool_;
};

void ip_and_port(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof(host), nullptr, 0, NI_NUMERICHOST) == 0) {
    ip = host;
  }
  if (addr.ss_family == AF_INET) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  }
}

// One accepted connection: buffered reads with the read time-out, whole
// writes with the write time-out, every wait cut short by the server's stop.
// The request head passes through a filter on its way to the library, which
// reads it a byte at a time: its lines are counted and bounded (a failed read
// makes the library answer 400 with the headers read so far), and Range and
// If-Range lines never reach it. The body is handed out only as far as the
// head announced it.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, const std::atomic<socket_t>& listener, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock),
        listener_(listener),
        read_timeout_(std::chrono::milliseconds(read_timeout_ms)),
        write_timeout_(std::chrono::milliseconds(write_timeout_ms)) {}

  // Starts a request, which must have arrived whole (its body included) by
  // `deadline`.
  void begin_request(SteadyClock::time_point deadline) {
    deadline_ = deadline;
    in_head_ = true;
    request_line_done_ = false;
    line_start_ = true;
    dropping_line_ = false;
    header_lines_ = 0;
    line_length_ = 0;
    prev_cr_ = false;
    cut_line_ = false;
    head_failed_ = false;
    body_left_ = 0;
  }

  // The length of the body the request's head announced; reads past it see
  // the end of the stream.
  void set_body_length(size_t length) { body_left_ = length; }

  // Reads and drops what the library left of the request's body; false when it
  // did not arrive in time.
  bool skip_body() {
    while (body_left_ > 0) {
      if (pos_ == len_ && fill() <= 0) return false;
      const size_t n = std::min(len_ - pos_, body_left_);
      pos_ += n;
      body_left_ -= n;
    }
    return true;
  }

  bool stopped() const { return listener_.load() == INVALID_SOCKET; }

  // Waits up to `timeout_sec` for the next request; gives up early once the
  // server is stopped, or when `give_up()`, asked every ~50 ms while nothing
  // has arrived, returns true and still nothing has arrived.
  template <class GiveUp>
  bool wait_for_request(time_t timeout_sec, GiveUp give_up) {
    if (has_buffered()) return true;
    const auto until = SteadyClock::now() + std::chrono::seconds(timeout_sec);
    for (;;) {
      if (wait_ready(POLLIN, std::min(until, SteadyClock::now() + std::chrono::milliseconds(kStopPollMs)))) return true;
      if (stopped() || SteadyClock::now() >= until) return false;
      if (give_up()) return has_unread_input();
    }
  }

  // True when the client has sent bytes that were not read.
  bool has_unread_input() const {
    char c;
    return has_buffered() || ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  // Ends our side and reads and drops what the client still sends, for a
  // moment, so that closing with unread data (a reset) doesn't destroy the
  // answer on its way.
  void linger() {
    ::shutdown(sock_, SHUT_WR);
    const auto until = SteadyClock::now() + kLinger;
    char scratch[65536];
    while (!stopped() && SteadyClock::now() < until) {
      const ssize_t n = ::recv(sock_, scratch, sizeof(scratch), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(POLLIN, until)) return;
    }
  }

  bool is_readable() const override { return has_buffered() || wait_ready(POLLIN, SteadyClock::now() + read_timeout_); }
  bool is_writable() const override { return !expired_ && wait_ready(POLLOUT, SteadyClock::now() + write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (in_head_) {
      // The library reads the head a byte at a time: a byte inside a line is
      // handed out at once.
      if (pos_ < len_ && size > 0 && !line_start_ && !dropping_line_ && !head_failed_ && !cut_line_ &&
          line_length_ + 1 < kMaxLineTaken && buf_[pos_] != '\n') {
        prev_cr_ = buf_[pos_] == '\r';
        *ptr = buf_[pos_++];
        ++line_length_;
        return 1;
      }
      return read_head(ptr, size);
    }
    if (body_left_ == 0) return 0;
    if (pos_ == len_) {
      const ssize_t r = fill();
      if (r <= 0) return r;
    }
    const size_t n = std::min({size, len_ - pos_, body_left_});
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    body_left_ -= n;
    return static_cast<ssize_t>(n);
  }

  // Sends without waiting while the socket takes data; waits (up to the write
  // time-out) only when its buffer is full.
  ssize_t write(const char* ptr, size_t size) override {
    if (expired_) return -1;  // the request came too late: no answer
    size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(sock_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_ready(POLLOUT, SteadyClock::now() + write_timeout_)) return -1;
    }
    return static_cast<ssize_t>(size);
  }

  // The library asks for both ends' addresses on every request; a connection's
  // addresses don't change, so each is looked up once.
  void get_remote_ip_and_port(std::string& ip, int& port) const override { remote_.get(sock_, getpeername, ip, port); }

  void get_local_ip_and_port(std::string& ip, int& port) const override { local_.get(sock_, getsockname, ip, port); }

  socket_t socket() const override { return sock_; }

 private:
  enum class LineKind { kKept, kDropped, kUndecided };

  bool has_buffered() const { return pos_ < len_; }

  // Waits until the socket is ready for `events`, up to `until`, in short
  // slices that give up once the server is stopped.
  bool wait_ready(short events, SteadyClock::time_point until) const {
    for (;;) {
      if (stopped()) return false;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{sock_, events, 0};
      const int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kStopPollMs)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  // Adds what the socket holds to the buffer, waiting for it (up to the read
  // time-out and the request's deadline) when there is nothing yet. Returns
  // the bytes added, 0 at the end of the stream, -1 on an error, a time-out or
  // a stop.
  ssize_t fill() {
    if (pos_ == len_) pos_ = len_ = 0;
    for (;;) {
      const ssize_t n = ::recv(sock_, buf_ + len_, sizeof(buf_) - len_, MSG_DONTWAIT);
      if (n > 0) {
        len_ += static_cast<size_t>(n);
        return n;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (!wait_ready(POLLIN, std::min(SteadyClock::now() + read_timeout_, deadline_))) {
        if (SteadyClock::now() >= deadline_) expired_ = t_expired = true;
        return -1;
      }
    }
  }

  // Whether the header line starting at the read position is a Range or an
  // If-Range line, from as many of its first bytes as are buffered.
  LineKind classify_line() const {
    static const char* const kDropped[] = {"range:", "if-range:"};
    bool candidate[] = {true, true};
    for (size_t i = 0; pos_ + i < len_; ++i) {
      const char c = Ascii::to_lower(buf_[pos_ + i]);
      bool any = false;
      for (size_t k = 0; k < 2; ++k) {
        if (!candidate[k]) continue;
        if (c != kDropped[k][i]) {
          candidate[k] = false;
          continue;
        }
        if (kDropped[k][i + 1] == '\0') return LineKind::kDropped;
        any = true;
      }
      if (!any) return LineKind::kKept;
    }
    return LineKind::kUndecided;
  }

  // Hands the library the next bytes of the head, up to the end of the
  // current line.
  ssize_t read_head(char* ptr, size_t size) {
    if (head_failed_) return -1;
    if (size == 0) return 0;
    if (cut_line_) {
      // The request line went past its limit: its end here makes the library
      // answer 414; the headers it then reads fail.
      cut_line_ = false;
      head_failed_ = true;
      return 0;
    }
    for (;;) {
      if (pos_ == len_) {
        const ssize_t r = fill();
        if (r <= 0) return r;
      }
      if (line_start_ && request_line_done_) {
        const LineKind kind = classify_line();
        if (kind == LineKind::kUndecided) {
          std::memmove(buf_, buf_ + pos_, len_ - pos_);
          len_ -= pos_;
          pos_ = 0;
          const ssize_t r = fill();
          if (r < 0) return -1;
          if (r > 0) continue;
          // At the end of the stream the line's start is passed on as it is.
        }
        dropping_line_ = kind == LineKind::kDropped;
      }
      line_start_ = false;

      size_t n = std::min(len_ - pos_, kMaxLineTaken - line_length_);
      if (!dropping_line_) n = std::min(n, size);
      const char* const begin = buf_ + pos_;
      const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', n));
      if (lf != nullptr) n = static_cast<size_t>(lf - begin) + 1;
      line_length_ += n;
      bool crlf = false;
      if (lf != nullptr) {
        crlf = n >= 2 ? begin[n - 2] == '\r' : prev_cr_;
        if (request_line_done_ && crlf && line_length_ != 2 && ++header_lines_ > kMaxHeaderLines) {
          // The 101st header line fails with the line end unread.
          head_failed_ = true;
          if (dropping_line_ || n == 1) return -1;
          --n;
          std::memcpy(ptr, begin, n);
          pos_ += n;
          return static_cast<ssize_t>(n);
        }
      } else {
        prev_cr_ = begin[n - 1] == '\r';
      }

      pos_ += n;
      const bool over_limit = lf == nullptr && line_length_ == kMaxLineTaken;
      if (dropping_line_) {
        if (over_limit) {
          head_failed_ = true;
          return -1;
        }
        if (lf != nullptr) end_line(crlf);
        continue;
      }
      std::memcpy(ptr, begin, n);
      if (lf != nullptr) {
        end_line(crlf);
      } else if (over_limit && request_line_done_) {
        head_failed_ = true;
      } else if (over_limit) {
        cut_line_ = true;
      }
      return static_cast<ssize_t>(n);
    }
  }

  void end_line(bool crlf) {
    if (!request_line_done_) {
      request_line_done_ = true;
    } else if (crlf && line_length_ == 2) {
      in_head_ = false;  // the blank line: the body follows
    }
    line_start_ = true;
    dropping_line_ = false;
    line_length_ = 0;
    prev_cr_ = false;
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
  const std::atomic<socket_t>& listener_;  // INVALID_SOCKET once the server is stopped
  const SteadyClock::duration read_timeout_;
  const SteadyClock::duration write_timeout_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  mutable Endpoint remote_;
  mutable Endpoint local_;

  SteadyClock::time_point deadline_ = SteadyClock::time_point::max();
  bool expired_ = false;  // a request's deadline passed: no answer is written
  bool in_head_ = false;
  bool request_line_done_ = false;
  bool line_start_ = true;
  bool dropping_line_ = false;  // a Range or If-Range line, passed over
  size_t header_lines_ = 0;
  size_t line_length_ = 0;
  bool prev_cr_ = false;
  bool cut_line_ = false;
  bool head_failed_ = false;
  size_t body_left_ = 0;
};

// Header names compare as the library's map orders them: ASCII letters folded.
bool is_header(const std::pair<const std::string, std::string>& header, const std::string& name) {
  return Ascii::equals_ignore_case(header.first, name);
}

// The length of the body that the request's head announces, in `length`.
// False for framings that are refused: any Transfer-Encoding (a chunked body
// announces no length; next to a Content-Length it is the classic smuggling
// form), a Content-Length that is not all digits, differs between its
// occurrences, or exceeds the limit.
bool announced_body(const httplib::Request& req, size_t& length) {
  static const std::string kTransferEncoding = "Transfer-Encoding";
  static const std::string kContentLength = "Content-Length";
  length = 0;
  bool seen = false;
  for (const auto& header : req.headers) {
    if (is_header(header, kTransferEncoding)) return false;
    if (!is_header(header, kContentLength)) continue;
    const std::string& value = header.second;
    size_t n = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return false;
      n = std::min(n * 10 + static_cast<size_t>(c - '0'), GatewayServer::kMaxRequestBody + 1);
    }
    if (value.empty() || n > GatewayServer::kMaxRequestBody || (seen && n != length)) return false;
    seen = true;
    length = n;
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

// The library would take a port modulo 65536, and 0 as "any free port".
bool valid_port(int port) { return port >= 1 && port <= 65535; }

std::string error_text(int err) { return std::generic_category().message(err); }

// The listening socket's options. SO_REUSEADDR lets a restart bind while the
// previous run's connections linger; the library's SO_REUSEPORT would also let
// a second copy bind the same port and silently take half of the connections,
// with blacklists and scores of its own.
void listener_options(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// Why listening on host:port fails, found by resolving and binding the way the
// library does (stream sockets of any family, listener_options, dual-stack
// IPv6); "" when it would succeed now. Names the first candidate's failure.
std::string bind_failure(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), std::to_string(port).c_str(), &hints, &result);
  if (rc != 0) return rc == EAI_SYSTEM ? error_text(errno) : gai_strerror(rc);
  std::string reason = "no address to listen on";
  bool first = true;
  for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
    int err = 0;
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
    } else {
      const int no = 0;
      listener_options(fd);
      if (ai->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
      if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) err = errno;
      ::close(fd);
    }
    if (err == 0) {
      reason.clear();
      break;
    }
    if (first) reason = error_text(err);
    first = false;
  }
  freeaddrinfo(result);
  return reason;
}

// The reason listening ended without a stop: what binding meets now, else the
// error that ended the listening (an accept that failed, or a bind refused
// only at that moment).
std::string listen_failure(const std::string& host, int port, int listen_errno) {
  std::string reason = bind_failure(host, port);
  if (reason.empty()) reason = listen_errno != 0 ? error_text(listen_errno) : "accepting connections failed";
  return reason;
}

}  // namespace

// The library's server with this layer's settings, hooks and connection loop.
class GatewayServer::LibraryServer : public httplib::Server {
 public:
  LibraryServer();

  // Re-listening on the bound socket only enlarges its queue.
  void enlarge_backlog() { ::listen(svr_sock_, kListenBacklog); }

  std::chrono::milliseconds request_deadline = kRequestDeadline;

 private:
  bool process_and_close_socket(socket_t sock) override;
};

GatewayServer::LibraryServer::LibraryServer() {
  set_socket_options(listener_options);
  set_keep_alive_max_count(100);
  set_keep_alive_timeout(5);
  set_read_timeout(5, 0);
  set_write_timeout(5, 0);
  set_tcp_nodelay(true);
  new_task_queue = [] { return new AcceptStamps(WorkerPool::for_listener(kMaxWorkers)); };
  // Runs before the library reads any of the body.
  set_pre_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!t_refused_framing) return HandlerResponse::Unhandled;
    res.status = 400;
    return HandlerResponse::Handled;
  });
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

bool GatewayServer::LibraryServer::process_and_close_socket(socket_t sock) {
  const SteadyClock::time_point accepted = t_accepted == SteadyClock::time_point{} ? SteadyClock::now() : t_accepted;
  t_accepted = SteadyClock::time_point{};
  WorkerPool* const pool = t_pool;
  t_pool = nullptr;
  const int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

  ConnectionStream strm(sock, svr_sock_, to_ms(read_timeout_sec_, read_timeout_usec_),
                        to_ms(write_timeout_sec_, write_timeout_usec_));

  // Only a brotli request keeps its Accept-Encoding. The body's framing is
  // judged here, before routing: the pre-routing hook refuses what fails.
  const auto setup = [&strm](httplib::Request& req) {
    t_setup_done = true;
    keep_brotli_only(req);
    size_t length = 0;
    t_refused_framing = !announced_body(req, length);
    strm.set_body_length(t_refused_framing ? 0 : length);
  };

  // While connections wait for a worker, this one gives its worker up: idle
  // between requests it is closed, and a request it begins once a connection
  // has waited kBusyGiveWayAfter is its last (the answer says "Connection:
  // close"). Its first request is awaited as always: closing it unanswered
  // would send its client to the back of the queue again.
  size_t count = keep_alive_max_count_;
  const auto give_up_idling = [&] { return count < keep_alive_max_count_ && pool != nullptr && pool->give_way(); };

  bool ret = false;
  while (count > 0 && !strm.stopped() && strm.wait_for_request(keep_alive_timeout_sec_, give_up_idling)) {
    const bool close_connection = (pool != nullptr && pool->give_way(kBusyGiveWayAfter)) || count == 1;
    bool connection_closed = false;
    strm.begin_request((count == keep_alive_max_count_ ? accepted : SteadyClock::now()) + request_deadline);
    t_setup_done = false;
    t_refused_framing = false;
    t_expired = false;
    t_close_after_response = false;
    ret = process_request(strm, close_connection, connection_closed, setup);
    if (!ret || connection_closed || t_close_after_response || !strm.skip_body() || close_connection) break;
    --count;
  }

  if (ret && strm.has_unread_input()) strm.linger();
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

GatewayServer::GatewayServer() : server_(std::make_unique<LibraryServer>()) {}

GatewayServer::~GatewayServer() = default;

GatewayServer& GatewayServer::Get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, std::move(handler));
  return *this;
}

GatewayServer& GatewayServer::set_error_handler(Handler handler) {
  server_->set_error_handler([handler](const httplib::Request& req, httplib::Response& res) {
    // A request whose head failed to parse never reached the set-up hook.
    // The library holds it as a non-const object; only its coding choice is
    // changed here, before the answer is compressed.
    if (!t_setup_done) keep_brotli_only(const_cast<httplib::Request&>(req));
    if (!t_expired) handler(req, res);
  });
  return *this;
}

bool GatewayServer::listen(const std::string& host, int port, std::string* failure) {
  if (!valid_port(port)) {
    if (failure != nullptr) *failure = "port must be between 1 and 65535";
    return false;
  }
  errno = 0;
  if (server_->bind_to_port(host, port)) {
    server_->enlarge_backlog();
    if (server_->listen_after_bind()) return true;
  }
  const int listen_errno = errno;
  if (failure != nullptr) *failure = listen_failure(host, port, listen_errno);
  return false;
}

int GatewayServer::bind_to_any_port(const std::string& host) {
  const int port = server_->bind_to_any_port(host);
  if (port > 0) server_->enlarge_backlog();
  return port;
}

bool GatewayServer::listen_after_bind() { return server_->listen_after_bind(); }

bool GatewayServer::is_running() const { return server_->is_running(); }

void GatewayServer::stop() { server_->stop(); }

void GatewayServer::set_request_deadline_for_test(std::chrono::milliseconds deadline) {
  server_->request_deadline = deadline;
}

// One pass over the few headers with a plain ASCII fold, rather than the
// map's equal_range, whose case-insensitive order calls tolower per byte. The
// map keeps equal names in arrival order, so the last match is the last one.
const std::string& GatewayServer::header_value(const httplib::Request& req, const std::string& name) {
  static const std::string kAbsent;
  const std::string* found = &kAbsent;
  for (const auto& header : req.headers) {
    if (is_header(header, name)) found = &header.second;
  }
  return *found;
}
