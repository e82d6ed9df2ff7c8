#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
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

// The last `n` characters of `text` (all of it when shorter): the end of a
// long captured output, where a crash or sanitizer report would stand.
std::string last_chars(const std::string& text, size_t n);

// The status codes of the HTTP/1.1 responses in `bytes`, in order (bodies must
// not hold "HTTP/1.1 ").
std::vector<int> response_statuses(const std::string& bytes);

}  // namespace testsupport
