#pragma once

#include <thread>

#include <httplib.h>

namespace testsupport {

// Serves an already set-up `server` on a free loopback port, on a thread of
// its own, until destruction (stop, then join). The server must outlive this.
class ServerThread {
 public:
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }

 private:
  httplib::Server& server_;
  int port_;
  std::thread thread_;
};

}  // namespace testsupport
