#include "ServerThread.h"

#include <chrono>

namespace testsupport {

ServerThread::ServerThread(httplib::Server& server)
    : server_(server), port_(server.bind_to_any_port("127.0.0.1")), thread_([this] { server_.listen_after_bind(); }) {
  // A stop() before the server runs would leave listen_after_bind running.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ServerThread::~ServerThread() {
  server_.stop();
  thread_.join();
}

}  // namespace testsupport
