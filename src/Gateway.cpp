#include "Gateway.h"

#include <iostream>
#include <string>

#include "AppConfig.h"
#include "BotGuard.h"
#include "CheckHandler.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "FirewallUpdater.h"
#include "GatewayServer.h"
#include "StopSignals.h"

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

  // Component assembly: built in this order, torn down in reverse after the
  // server is gone. The verifier's thread calls the screening object until
  // the verifier's destructor returns, so the screening object outlives it.
  FPCheck fpcheck("config");
  BotGuard bot_guard(&fpcheck, "config");
  DynamicShield shield("config");
  FirewallUpdater* firewall = nullptr;
  if (config->is_firewall_sync_enabled()) firewall = new FirewallUpdater("config");

  {
    GatewayServer server;
    server.Get("/check", CheckHandler(config, &bot_guard, &fpcheck, &shield));
    server.set_error_handler(CheckHandler::on_error);
    print_banner(*config);

    stop_signals.attach(&server);
    if (!stop_signals.requested()) {
      server.listen(config->get_host(), config->get_port());
    }
    stop_signals.detach();
  }

  // Teardown: the firewall synchroniser first; then, as automatic objects,
  // the shield, the verifier (which finishes every queued verification) and
  // the screening object.
  delete firewall;
  return 0;
}
