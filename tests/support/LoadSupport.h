#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace testsupport {

// True in builds instrumented by AddressSanitizer or ThreadSanitizer, where
// load tests shrink their counts and memory figures mean nothing.
constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// A field of /proc/<pid>/status as a number (e.g. "Threads:", "VmRSS:" in
// KiB); -1 when missing or unreadable.
long status_field(pid_t pid, const std::string& field);
// Resident memory of process `pid` in KiB (VmRSS of /proc/<pid>/status); -1
// when it can't be read.
long resident_kib(pid_t pid);

// Samples resident_kib(pid) every `period` on a thread of its own until
// destroyed, keeping the peak.
class RssMonitor {
 public:
  explicit RssMonitor(pid_t pid, std::chrono::milliseconds period = std::chrono::milliseconds(20));
  ~RssMonitor();
  RssMonitor(const RssMonitor&) = delete;
  RssMonitor& operator=(const RssMonitor&) = delete;

  long peak_kib() const { return peak_.load(); }
  // Forgets the peak so far; the next sample starts a new one.
  void reset_peak() { peak_.store(0); }

 private:
  pid_t pid_;
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The service `binary` started in `dir` on a copy of sample/config, with the
// console log and firewall sync off and the shield on with `score_threshold`
// and the default limits, on a free loopback port (stored in `port`). Null,
// after a line on standard error, when it did not begin listening.
std::unique_ptr<ChildProcess> start_sample_service(const TempDir& dir, const std::string& binary, int& port,
                                                   int score_threshold = 100);

// The `i`th IPv4 address counted from `first_octet`.0.0.0 on (dotted text), for
// floods of distinct addresses.
std::string nth_address(int first_octet, std::size_t i);

// A GET /check request with the three headers the front server sends; kept
// alive unless `close` asks the service to close the connection after it.
std::string check_request(const std::string& ip, const std::string& uri, const std::string& agent, bool close = false);

// Sends /check requests one at a time on one kept-alive connection, opening a
// new connection whenever the service has announced that it closes the last
// ("Connection: close": after a refusal, or at its per-connection limit).
// One object per thread.
class CheckClient {
 public:
  explicit CheckClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  ~CheckClient();

  // One request and its answer; `complete` is false when the exchange failed
  // (the connection is dropped then).
  HttpResponse check(const std::string& ip, const std::string& uri, const std::string& agent);
  // Connections opened so far.
  size_t connections() const { return connections_; }

 private:
  int port_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Connection> conn_;
  size_t connections_ = 0;
};

// Runs each(client, i) for every i in [0, count), one thread per client, each
// taking the next i in turn; returns once all are done.
void spread(std::deque<CheckClient>& clients, std::size_t count,
            const std::function<void(CheckClient&, std::size_t)>& each);

// What run_kept_alive_clients() saw.
struct KeptAliveFigures {
  size_t clients = 0;
  size_t unanswered_clients = 0;  // never got an answer
  size_t checks = 0;              // checks made, each counted once however often it was sent
  size_t answers = 0;             // complete answers (checks - answers were left without one)
  size_t not_ok = 0;              // answers other than 200 "OK"
  size_t resent = 0;              // checks sent again: their connection closed before any answer
  size_t cut = 0;                 // connections closed in the middle of an answer
  size_t connections = 0;         // connections opened
  size_t closes_announced = 0;    // answers with "Connection: close"
  size_t closes_unannounced = 0;  // connections the service closed between checks
  // Seconds from a client's first check to its first answer, the longest; a
  // client never answered counts up to the end of the run.
  double longest_first_wait = 0;
};

// `clients` kept-alive clients of the service on 127.0.0.1:port, each sending
// a /check from an address of its own about once per `period` (the first
// checks spread over the first period) for `duration`, then waiting up to
// `grace` for the answers still due; all on the calling thread. A client
// whose connection was closed connects again for its next check; a check
// whose connection closed before any of its answer came is sent again on a
// new connection, as HTTP clients (nginx among them) retry such a request.
KeptAliveFigures run_kept_alive_clients(int port, size_t clients, std::chrono::milliseconds period,
                                        std::chrono::milliseconds duration, std::chrono::milliseconds grace);

// The last `n` characters of `text` (all of it when shorter): the end of a
// long captured output, where a crash or sanitizer report would stand.
std::string last_chars(const std::string& text, size_t n);

// The status codes of the HTTP/1.1 responses in `bytes`, in order (bodies must
// not hold "HTTP/1.1 ").
std::vector<int> response_statuses(const std::string& bytes);

}  // namespace testsupport
