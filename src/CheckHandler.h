#pragma once

#include <httplib.h>

class AppConfig;
class BotGuard;
class DynamicShield;
class FPCheck;

// The /check decision pipeline: always-allowed list, crawler trigger, URL
// keywords, in-memory blacklist, User-Agent keywords, behaviour shield. Answers
// 200 "OK" or sets 401 (the error handler writes the body). Holds four
// non-owning pointers that must outlive the server; called on the HTTP worker
// threads, many at once.
class CheckHandler {
 public:
  CheckHandler(const AppConfig* config, BotGuard* bot_guard, FPCheck* fpcheck, DynamicShield* shield)
      : config_(config), bot_guard_(bot_guard), fpcheck_(fpcheck), shield_(shield) {}

  void operator()(const httplib::Request& req, httplib::Response& res) const;

  // The server's error handler: every answer of status 400 or more leaves as
  // 401 "Blocked By Error Handler", and the address is reported on standard
  // error. Called on the HTTP worker threads.
  static void on_error(const httplib::Request& req, httplib::Response& res);

 private:
  const AppConfig* config_;
  BotGuard* bot_guard_;
  FPCheck* fpcheck_;
  DynamicShield* shield_;
};
