#include "ServerThread.h"

#include <stdexcept>

#include "TestSupport.h"

namespace testsupport {

template <class Server>
void ServerThread::start(Server& server) {
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("no free loopback port to bind");
  stop_ = [&server] { server.stop(); };
  thread_ = std::thread([&server] { server.listen_after_bind(); });
  // A stop() before the server runs would leave listen_after_bind running.
  if (!wait_until([&server] { return server.is_running(); })) {
    thread_.join();  // it ran and ended at once
    throw std::runtime_error("the server did not start serving");
  }
}

ServerThread::ServerThread(GatewayServer& server) { start(server); }

ServerThread::ServerThread(httplib::Server& server) { start(server); }

ServerThread::~ServerThread() {
  stop_();
  thread_.join();
}

}  // namespace testsupport
