#include "Gateway.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <memory>
#include <string>

#include "AppConfig.h"
#include "BotGuard.h"
#include "CheckHandler.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "FirewallUpdater.h"
#include "base/ConsoleLine.h"
#include "http/GatewayServer.h"
#include "http/StopSignals.h"
#include "http/WorkerPool.h"

namespace {

// The banner shows the host setting as stored, control bytes included (the
// error line escapes it), and whether the firewall is kept in step.
void print_banner(const AppConfig& config, bool firewall_on) {
  const std::string rule(50, '-');
  ConsoleLine::out_unflushed(rule);
  ConsoleLine::out_unflushed(" Veltrap V2.1 Running...");
  ConsoleLine::out_unflushed(" Listening on  : ", config.get_host(), ":", config.get_port());
  ConsoleLine::out_unflushed(" Dynamic Shield: ", config.is_dynamic_shield_enabled() ? "ON" : "OFF");
  ConsoleLine::out_unflushed(" Firewall Sync : ", firewall_on ? "ON" : "OFF");
  ConsoleLine::out_unflushed(rule);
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
  ConsoleLine::err("[Warning] Hard open-file limit is ", limit.rlim_max, " (below ", kLowDescriptorLimit, "): about ",
                   connections, " connections can be open at once; further ones wait to be accepted.");
}

}  // namespace

int Gateway::run() {
  // A console line whose pipe has lost its reader (`veltrap | head -c 1`, a
  // log shipper restarting) is lost; it must not end the process, also not
  // during start-up, before the server (which ignores SIGPIPE too) exists.
  signal(SIGPIPE, SIG_IGN);

  // Before any thread exists, so that every thread leaves the stop signals to
  // the waiter.
  StopSignals stop_signals;

  AppConfig* config = &AppConfig::getInstance();
  if (!config->load("config.json")) ConsoleLine::err("[Warning] Config load failed, using default values.");
  raise_descriptor_limit();

  // Component assembly: built in this order, torn down in reverse after the
  // server is gone. The verifier's thread calls the screening object until
  // the verifier's destructor returns, so the screening object outlives it.
  FPCheck fpcheck("config");
  BotGuard bot_guard(&fpcheck, "config");
  DynamicShield shield("config", *config);
  std::unique_ptr<FirewallUpdater> firewall;
  if (config->is_firewall_sync_enabled()) firewall = std::make_unique<FirewallUpdater>("config", *config);
  // A refused set name turns synchronisation off.
  const bool firewall_on = firewall != nullptr && firewall->is_active();
  if (config->is_dynamic_shield_enabled()) DynamicShield::warn_of_limits_blocking_everyone(*config, firewall_on);

  bool listened = true;
  {
    GatewayServer server;
    server.Get("/check", CheckHandler(config, &bot_guard, &fpcheck, &shield));
    server.set_error_handler(CheckHandler::on_error);
    print_banner(*config, firewall_on);

    const std::string host = config->get_host();
    const int port = config->get_port();
    stop_signals.attach(server);
    std::string failure;
    if (!stop_signals.requested()) server.listen(host, port, &failure);
    stop_signals.detach();
    if (!stop_signals.requested()) {
      listened = false;
      ConsoleLine::err("[Error] Cannot listen on ", Untrusted{host}, ":", port, ": ", Untrusted{failure});
    }
  }

  // Teardown: the firewall synchroniser first; then, as automatic objects,
  // the shield, the verifier (which runs the verifications that start within
  // its grace period) and the screening object.
  firewall.reset();
  return listened ? 0 : 1;
}
