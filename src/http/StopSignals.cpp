#include "http/StopSignals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "http/GatewayServer.h"

namespace {
sigset_t stop_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}
}  // namespace

StopSignals::StopSignals() {
  const sigset_t set = stop_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  waiter_ = std::thread(&StopSignals::wait_loop, this);
}

StopSignals::~StopSignals() {
  finished_ = true;
  waiter_.join();
}

void StopSignals::attach(GatewayServer& server) {
  std::lock_guard<std::mutex> lock(server_mutex_);
  server_ = &server;
  server_stopped_ = false;
}

void StopSignals::detach() {
  std::lock_guard<std::mutex> lock(server_mutex_);
  server_ = nullptr;
}

void StopSignals::wait_loop() {
  const sigset_t set = stop_set();
  // Short waits: the loop also has to notice its own end and a server that
  // starts running after the signal came (the library's stop() does nothing
  // before that).
  const timespec slice{0, 20 * 1000 * 1000};
  while (!finished_) {
    const int sig = sigtimedwait(&set, nullptr, &slice);
    if (sig == SIGTERM || sig == SIGINT) {
      if (requested_.exchange(true)) _exit(128 + sig);
    }
    if (!requested_) continue;
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (server_ != nullptr && !server_stopped_ && server_->is_running()) {
      server_->stop();
      server_stopped_ = true;
    }
  }
}
