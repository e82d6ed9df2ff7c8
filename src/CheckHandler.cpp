/*
 * Answers the proxy's per-request check: reads the client address, original URI and User-Agent
 * from request headers, then runs the screens in a fixed order, the first that refuses setting 401
 * and most of them logging the refusal. An always-allowed address skips every screen, and an
 * exception from any screen also ends in 401.
 */
#include "CheckHandler.h"

#include <exception>
#include <string>

#include "AppConfig.h"
#include "BotGuard.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "base/ConsoleLine.h"
#include "http/GatewayServer.h"

namespace {

void allow(httplib::Response& res) {
  res.status = 200;
  res.set_content("OK", "text/plain");
}

}  // namespace

void CheckHandler::operator()(const httplib::Request& req, httplib::Response& res) const {
  const std::string& ip = GatewayServer::header_value(req, "X-Real-IP");
  const std::string& uri = GatewayServer::header_value(req, "X-Original-URI");
  const std::string& user_agent = GatewayServer::header_value(req, "User-Agent");

  if (config_->is_console_log_enabled()) ConsoleLine::out("[当前请求] IP:", Untrusted{ip}, " URL:", Untrusted{uri});

  // Returns before the crawler trigger and the shield, so always-allowed addresses are never
  // queued nor scored.
  if (bot_guard_->is_whitelisted(ip)) {
    allow(res);
    return;
  }

  // Case-sensitive on purpose: only the lower-case words hand the address to
  // the verifier; the request itself goes on through every screen.
  if (user_agent.find("bot") != std::string::npos || user_agent.find("spider") != std::string::npos) {
    bot_guard_->trigger_async_verify(ip, user_agent);
  }

  // Any screen or log call that throws lands in the catch below, which refuses the request.
  try {
    if (fpcheck_->check_and_block_by_url(ip, uri)) {
      res.status = 401;
      fpcheck_->log_allowed_ip(ip, "[Block-URL阻止] 401", user_agent);
      return;
    }
    // Refused without a log line, unlike the other screens.
    if (fpcheck_->is_bad_ip(ip)) {
      res.status = 401;
      return;
    }
    if (!fpcheck_->check_agent(user_agent)) {
      res.status = 401;
      fpcheck_->log_allowed_ip(ip, "[非法Agent阻止] 401", user_agent);
      return;
    }
    // Reached only by requests every earlier screen let through, so the shield scores only those.
    if (config_->is_dynamic_shield_enabled() && shield_->assess(ip, user_agent)) {
      res.status = 401;
      fpcheck_->log_allowed_ip(ip, "[Block-动态评估阻止] 401", user_agent);
      return;
    }
    // The log call comes first: if it throws, the status stays unset until
    // the fallback below sets 401.
    if (config_->is_console_log_enabled()) fpcheck_->log_allowed_ip(ip, "[OK] 200", user_agent);
    allow(res);
  } catch (const std::exception& e) {
    ConsoleLine::err("Exception: ", Untrusted{e.what()});
    res.status = 401;
    fpcheck_->log_allowed_ip(ip, "[Error-Exception Morvane--兜底] 401", user_agent);
  }
}

void CheckHandler::on_error(const httplib::Request& req, httplib::Response& res) {
  res.status = 401;
  ConsoleLine::err("[Error-Handler] 401 for IP: ", Untrusted{GatewayServer::header_value(req, "X-Real-IP")});
  res.set_content("Blocked By Error Handler", "text/plain");
}
