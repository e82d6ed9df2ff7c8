#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class GatewayServer;

// Orderly stop on SIGTERM or SIGINT. The constructor blocks both signals in
// the calling thread, so it must run before any other thread is started (they
// inherit the mask); a waiting thread then takes them. The first signal marks
// the stop as requested and stops the attached server as soon as it is
// listening; a second one ends the process at once.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() const { return requested_.load(); }

  // While attached, a requested stop stops `server` once it runs; detach
  // after its listen has returned and before the server is destroyed.
  void attach(GatewayServer& server);
  void detach();

 private:
  void wait_loop();

  std::atomic<bool> requested_{false};
  std::atomic<bool> finished_{false};
  std::mutex server_mutex_;
  GatewayServer* server_ = nullptr;
  bool server_stopped_ = false;
  std::thread waiter_;
};
