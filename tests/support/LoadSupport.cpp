/*
 * Helpers for load tests against a running service: they read a process's memory from /proc, start
 * the service on a free port, build /check requests, and drive those requests either from blocking
 * clients on threads or from many non-blocking clients on one thread. CheckClient keeps one
 * connection and reopens it after a failure or an announced close, and spread() hands out indexes
 * to one thread per client. run_kept_alive_clients() is a single poll loop. Each pass sends the
 * checks that are due, polls the open sockets, reads and parses answers, and sorts every close
 * into announced, unannounced or cut.
 */
#include "LoadSupport.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace testsupport {

long status_field(pid_t pid, const std::string& field) {
  for (const auto& line : read_lines("/proc/" + std::to_string(pid) + "/status")) {
    // The first line that starts with `field` wins, and atol skips the blanks after it and stops
    // at " kB": "VmRSS:   12345 kB" gives 12345.
    if (line.compare(0, field.size(), field) == 0) return std::atol(line.c_str() + field.size());
  }
  return -1;
}

long resident_kib(pid_t pid) { return status_field(pid, "VmRSS:"); }

std::unique_ptr<ChildProcess> start_sample_service(const TempDir& dir, const std::string& binary, int& port,
                                                   int score_threshold) {
  std::filesystem::copy(std::string(VELTRAP_SOURCE_DIR) + "/sample/config", dir / "config");
  port = free_port();
  write_file(dir / "config.json", service_config(port, R"("enable_console_log": false, "enable_dynamic_shield": true)",
                                                 R"("shield": {"score_threshold": )" + std::to_string(score_threshold) +
                                                     R"(, "limit_qps": 10, "limit_burst_1min": 300})"));
  auto service = std::make_unique<ChildProcess>(dir.path(), std::vector<std::string>{binary});
  if (service->wait_for_port(port)) return service;
  std::fprintf(stderr, "the service did not start: %s\n", service->err().c_str());
  return nullptr;
}

// A failed read (-1) never beats the stored peak. When another store lands between the load and
// the exchange, compare_exchange_weak reloads `seen` and retries.
RssMonitor::RssMonitor(pid_t pid, std::chrono::milliseconds period) : pid_(pid) {
  thread_ = std::thread([this, period] {
    while (!stop_.load()) {
      const long now = resident_kib(pid_);
      long seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(period);
    }
  });
}

RssMonitor::~RssMonitor() {
  stop_.store(true);
  thread_.join();
}

std::string nth_address(int first_octet, std::size_t i) {
  char text[48];
  std::snprintf(text, sizeof text, "%d.%zu.%zu.%zu", first_octet + static_cast<int>(i >> 24), (i >> 16) & 255,
                (i >> 8) & 255, i & 255);
  return text;
}

std::string check_request(const std::string& ip, const std::string& uri, const std::string& agent, bool close) {
  return "GET /check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Real-IP: " + ip + "\r\nX-Original-URI: " + uri +
         "\r\nUser-Agent: " + agent + (close ? "\r\nConnection: close\r\n\r\n" : "\r\n\r\n");
}

void spread(std::deque<CheckClient>& clients, std::size_t count,
            const std::function<void(CheckClient&, std::size_t)>& each) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (CheckClient& client : clients) {
    pool.emplace_back([&] {
      // fetch_add gives each index to exactly one thread, and each thread uses only its own
      // client.
      for (std::size_t i; (i = next.fetch_add(1)) < count;) each(client, i);
    });
  }
  for (auto& t : pool) t.join();
}

CheckClient::CheckClient(int port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

CheckClient::~CheckClient() = default;

HttpResponse CheckClient::check(const std::string& ip, const std::string& uri, const std::string& agent) {
  // The connection opens lazily and is counted. It is dropped after an incomplete answer or
  // "Connection: close", so the next call opens a fresh one.
  if (!conn_) {
    conn_ = std::make_unique<Connection>(port_);
    ++connections_;
  }
  HttpResponse res;
  if (conn_->send(check_request(ip, uri, agent))) res = conn_->read_response(timeout_);
  if (!res.complete || res.header("connection") == "close") conn_.reset();
  return res;
}

namespace {

// One client of run_kept_alive_clients().
struct KeptAliveClient {
  int fd = -1;
  std::string ip;
  std::string out;  // the request bytes not yet sent
  std::string in;   // the answer so far
  bool in_flight = false;
  bool answered_once = false;
  // next_check is when the next check is due. first_check keeps its default time_point until the
  // first check, which marks "never checked".
  std::chrono::steady_clock::time_point next_check;
  std::chrono::steady_clock::time_point first_check{};
};

}  // namespace

KeptAliveFigures run_kept_alive_clients(int port, size_t clients, std::chrono::milliseconds period,
                                        std::chrono::milliseconds duration, std::chrono::milliseconds grace) {
  using SteadyClock = std::chrono::steady_clock;
  KeptAliveFigures fig;
  fig.clients = clients;
  const auto start = SteadyClock::now();
  const auto end = start + duration;
  std::vector<KeptAliveClient> all(clients);
  for (size_t i = 0; i < clients; ++i) {
    all[i].ip =
        "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    // This staggers the first checks over one period: with a 1000 ms period and 4 clients, the
    // offsets are 0, 250, 500 and 750 ms.
    all[i].next_check = start + period * static_cast<long>(i) / static_cast<long>(clients);
  }

  // Clearing the fd but leaving in_flight set makes the main loop resend the pending check on a
  // new connection.
  const auto disconnect = [](KeptAliveClient& c) {
    ::close(c.fd);
    c.fd = -1;
    c.in.clear();
  };
  // Sends what is left of the request; false when the connection failed.
  const auto flush = [](KeptAliveClient& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // A full send buffer (EAGAIN) still counts as success. The rest is sent when poll reports
        // POLLOUT.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    return true;
  };
  const auto send_check = [&](KeptAliveClient& c) {
    // A connection the service has closed is not used again (nginx, too,
    // drops a kept-alive connection once it reads its end).
    char byte;
    // A closed fd skips the peek. A peek of 0 means the peer sent EOF while the connection sat
    // idle.
    const ssize_t peeked = c.fd >= 0 ? ::recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) : 1;
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      ++fig.closes_unannounced;
      disconnect(c);
    }
    if (c.fd < 0) {
      c.fd = connect_loopback(port);
      // Only a failed connect returns false. A failed send still returns true, because the dropped
      // fd gets the check resent.
      if (c.fd < 0) return false;
      ++fig.connections;
      const int one = 1;
      setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
    }
    c.out = check_request(c.ip, "/", "kept-alive client");
    c.in_flight = true;
    if (!flush(c)) disconnect(c);
    return true;
  };

  std::vector<pollfd> pfds;
  std::vector<size_t> owners;
  for (;;) {
    const auto now = SteadyClock::now();
    bool due = false;
    for (auto& c : all) {
      // A client sends a new check only when none is in flight and the run has not ended, so it
      // has at most one request outstanding.
      if (!c.in_flight && now < end && now >= c.next_check) {
        if (!send_check(c)) {
          // A failed connect is retried after 10 ms and is not counted as a check.
          c.next_check = now + std::chrono::milliseconds(10);
          continue;
        }
        if (c.first_check == SteadyClock::time_point{}) c.first_check = now;
        ++fig.checks;
        // Adding the period keeps the cadence, and max() stops a late client from bursting to
        // catch up. With next_check at 100 ms, a 50 ms period and now at 230 ms, the next check is
        // due at 230 ms, not 150 ms.
        c.next_check = std::max(c.next_check + period, now);
      }
      // A check whose connection has gone is sent again at once.
      if (c.in_flight && c.fd < 0 && send_check(c)) ++fig.resent;
      due = due || c.in_flight;
    }
    // The loop ends after the run once nothing is in flight, or once the grace period has also
    // passed.
    if (now >= end && (!due || now >= end + grace)) break;

    pfds.clear();
    owners.clear();
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].fd < 0) continue;
      pfds.push_back({all[i].fd, static_cast<short>(POLLIN | (all[i].out.empty() ? 0 : POLLOUT)), 0});
      owners.push_back(i);
    }
    // The 5 ms timeout lets due checks go out on time even when no socket is active. A timeout or
    // error simply starts the next pass.
    if (::poll(pfds.data(), pfds.size(), 5) <= 0) continue;
    for (size_t k = 0; k < pfds.size(); ++k) {
      if (pfds[k].revents == 0) continue;
      KeptAliveClient& c = all[owners[k]];
      if ((pfds[k].revents & POLLOUT) != 0 && !flush(c)) {
        disconnect(c);
        continue;
      }
      bool closed = false;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
          c.in.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // `closed` is set on EOF or on any error other than "would block", after the socket has
        // been drained.
        closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      const auto answers = parse_responses(c.in);
      // Only the first complete answer counts. The buffer is then cleared, so anything pipelined
      // after it is dropped.
      if (c.in_flight && !answers.empty() && answers[0].complete) {
        ++fig.answers;
        c.in_flight = false;
        if (answers[0].status != 200 || answers[0].body != "OK") ++fig.not_ok;
        if (!c.answered_once) {
          c.answered_once = true;
          fig.longest_first_wait = std::max(fig.longest_first_wait,
                                            std::chrono::duration<double>(SteadyClock::now() - c.first_check).count());
        }
        c.in.clear();
        if (answers[0].header("connection") == "close") {
          ++fig.closes_announced;
          disconnect(c);
          continue;
        }
      }
      if (!closed) continue;
      // A close with no check in flight is unannounced, and a close partway through an answer cuts
      // that check without a resend. A close before any answer byte only disconnects, and the next
      // pass resends the check.
      if (!c.in_flight) {
        ++fig.closes_unannounced;
      } else if (!c.in.empty()) {
        ++fig.cut;
        c.in_flight = false;
      }
      disconnect(c);
    }
  }
  const auto finished = SteadyClock::now();
  for (auto& c : all) {
    if (c.fd >= 0) ::close(c.fd);
    if (c.answered_once) continue;
    ++fig.unanswered_clients;
    // A client that never answered counts its wait up to the end of the run, but only if it ever
    // sent a check.
    if (c.first_check != SteadyClock::time_point{}) {
      fig.longest_first_wait =
          std::max(fig.longest_first_wait, std::chrono::duration<double>(finished - c.first_check).count());
    }
  }
  return fig;
}

std::string last_chars(const std::string& text, size_t n) {
  return text.size() <= n ? text : text.substr(text.size() - n);
}

std::vector<int> response_statuses(const std::string& bytes) {
  static const std::string kStart = "HTTP/1.1 ";
  std::vector<int> statuses;
  // Each search starts after the last match, and atoi reads the digits after it: "HTTP/1.1 429 Too
  // Many" gives 429.
  for (size_t pos = bytes.find(kStart); pos != std::string::npos; pos = bytes.find(kStart, pos + kStart.size())) {
    statuses.push_back(std::atoi(bytes.c_str() + pos + kStart.size()));
  }
  return statuses;
}

}  // namespace testsupport
