#pragma once

#include <functional>
#include <thread>

#include <httplib.h>

#include "http/GatewayServer.h"

namespace testsupport {

// Serves an already set-up `server` on a free loopback port, on a thread of
// its own, until destruction (stop, then join). The server must outlive this.
// Throws std::runtime_error when it can't bind or serve.
class ServerThread {
 public:
  explicit ServerThread(GatewayServer& server);
  // A stand-in for another service (the site behind nginx, a geolocation
  // service): the library's plain server, which serves ranges, for example.
  explicit ServerThread(httplib::Server& server);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  int port() const { return port_; }

 private:
  template <class Server>
  void start(Server& server);

  std::function<void()> stop_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace testsupport
