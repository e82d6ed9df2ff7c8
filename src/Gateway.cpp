#include "Gateway.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "AppConfig.h"
#include "BotGuard.h"
#include "CheckHandler.h"
#include "base/ConsoleLine.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "FirewallUpdater.h"
#include "http/GatewayServer.h"
#include "base/SafeText.h"
#include "http/StopSignals.h"
#include "http/WorkerPool.h"

namespace {

void print_banner(const AppConfig& config) {
  const std::string rule(50, '-');
  std::cout << rule << '\n'
            << " Veltrap V2.1 Running..." << '\n'
            << " Listening on  : " << config.get_host() << ":" << config.get_port() << '\n'
            << " Dynamic Shield: " << (config.is_dynamic_shield_enabled() ? "ON" : "OFF") << '\n'
            << " Firewall Sync : " << (config.is_firewall_sync_enabled() ? "ON" : "OFF") << '\n'
            << rule << '\n';
}

// Below this hard limit fewer than about 3,500 connections can be open at once
// (at 1024, fewer than the 512 the worker threads serve), which a flood of idle
// connections reaches at once.
constexpr rlim_t kLowDescriptorLimit = 4096;

// Raises the soft descriptor limit to the hard one; one line when that is low.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlimit raised{limit.rlim_max, limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_max >= kLowDescriptorLimit) return;
  // The listening socket is still to come.
  const std::size_t connections =
      WorkerPool::connection_capacity(limit.rlim_cur, WorkerPool::open_descriptors() + 1, GatewayServer::kMaxWorkers);
  ConsoleLine::err("[Warning] Hard open-file limit is " + std::to_string(limit.rlim_max) + " (below " +
                   std::to_string(kLowDescriptorLimit) + "): about " + std::to_string(connections) +
                   " connections can be open at once; further ones wait to be accepted.");
}

// The library would take a port modulo 65536, and 0 as "any free port".
bool valid_port(int port) { return port >= 1 && port <= 65535; }

std::string error_text(int err) { return std::generic_category().message(err); }

// Why listening on host:port fails, found by resolving and binding the way the
// server does (stream sockets of any family, SO_REUSEPORT, dual-stack IPv6);
// "" when it would succeed now. Names the first candidate's failure.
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
      const int yes = 1;
      const int no = 0;
      setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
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

// The reason listening ended without a stop: the port's range, then what
// binding meets now, then the error that ended the listening (an accept that
// failed, or a bind refused only at that moment).
std::string listen_failure(const std::string& host, int port, int listen_errno) {
  if (!valid_port(port)) return "port must be between 1 and 65535";
  std::string reason = bind_failure(host, port);
  if (reason.empty()) reason = listen_errno != 0 ? error_text(listen_errno) : "accepting connections failed";
  return reason;
}

}  // namespace

int Gateway::run() {
  // Before any thread exists, so that every thread leaves the stop signals to
  // the waiter.
  StopSignals stop_signals;

  AppConfig::getInstance();
  if (!AppConfig::getInstance().load("config.json")) {
    std::cerr << "[Warning] Config load failed, using default values.\n";
  }
  AppConfig* config = &AppConfig::getInstance();
  raise_descriptor_limit();

  // Component assembly: built in this order, torn down in reverse after the
  // server is gone. The verifier's thread calls the screening object until
  // the verifier's destructor returns, so the screening object outlives it.
  FPCheck fpcheck("config");
  BotGuard bot_guard(&fpcheck, "config");
  DynamicShield shield("config", *config);
  std::unique_ptr<FirewallUpdater> firewall;
  if (config->is_firewall_sync_enabled()) firewall = std::make_unique<FirewallUpdater>("config");

  bool listened = true;
  {
    GatewayServer server;
    server.Get("/check", CheckHandler(config, &bot_guard, &fpcheck, &shield));
    server.set_error_handler(CheckHandler::on_error);
    print_banner(*config);

    const std::string host = config->get_host();
    const int port = config->get_port();
    stop_signals.attach(&server);
    int listen_errno = 0;
    if (!stop_signals.requested() && valid_port(port)) {
      errno = 0;
      server.listen(host, port);
      listen_errno = errno;
    }
    stop_signals.detach();
    if (!stop_signals.requested()) {
      listened = false;
      ConsoleLine::err("[Error] Cannot listen on " + SafeText::escape(host) + ":" + std::to_string(port) + ": " +
                       SafeText::escape(listen_failure(host, port, listen_errno)));
    }
  }

  // Teardown: the firewall synchroniser first; then, as automatic objects,
  // the shield, the verifier (which finishes every queued verification) and
  // the screening object.
  firewall.reset();
  return listened ? 0 : 1;
}
