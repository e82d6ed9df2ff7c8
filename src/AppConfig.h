#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

// The service's settings, each with a built-in default, overlaid once from
// config.json at start-up. In the service there is one process-wide instance
// (getInstance()), loaded on the main thread before any thread that reads it
// exists; the components that read settings are handed it by reference.
// After that single load the getters are read lock-free from any thread.
class AppConfig {
 public:
  // The process-wide instance; created with the defaults on the first call.
  static AppConfig& getInstance();

  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // Overlays the settings with the sections of the JSON file at `path`: each
  // key of a present section is set from the file, or to its built-in default
  // when the section lacks it; absent sections change nothing. True when the
  // file was opened and read through; false (after one line on standard
  // error) when it can't be opened or a value fails to parse or convert. Keys
  // read before a failure keep their new values. Not while others read.
  bool load(const std::string& path);

  // "server"."host" (string, default "127.0.0.1"): the address the server
  // listens on; "" means the first loopback address that binds ([::1] where
  // IPv6 is on), "::" every address.
  std::string get_host() const { return host; }
  // "server"."port" (number, default 5000): the port it listens on; the
  // service refuses a port outside 1-65535.
  int get_port() const { return port; }
  // "features"."enable_dynamic_shield" (boolean, default true): whether /check
  // consults the behaviour shield. The shield is built either way.
  bool is_dynamic_shield_enabled() const { return enable_dynamic_shield; }
  // "features"."enable_firewall_sync" (boolean, default true): whether start-up
  // creates the firewall synchroniser.
  bool is_firewall_sync_enabled() const { return enable_firewall_sync; }
  // "features"."enable_console_log" (boolean, default true): whether /check
  // prints a line per request and logs allowed requests too.
  bool is_console_log_enabled() const { return enable_console_log; }
  // "shield"."score_threshold" (number, default 100): the score at which the
  // shield blocks an address; 0 or less blocks every address at once.
  int get_score_threshold() const { return score_threshold; }
  // "shield"."limit_qps" (number, default 10): requests of one address within
  // one second that add nothing; each one beyond adds 10 points.
  int get_limit_qps() const { return limit_qps; }
  // "shield"."limit_burst_1min" (number, default 300): requests of one address
  // within about a minute that add nothing; beyond, each adds 20 points; a
  // negative limit never adds.
  int get_limit_burst() const { return limit_burst_1min; }
  // "firewall"."sync_interval_seconds" (number, default 300): seconds between
  // the firewall watcher's looks at BadIPs.txt; the watcher uses at least 10.
  int get_firewall_sync_interval() const { return sync_interval_seconds; }
  // "firewall"."strategy_name" (string, default "ZedArAvIdu_Block"): the name
  // of the ipset set; the synchroniser refuses names that are not one safe word.
  std::string get_firewall_strategy_name() const { return strategy_name; }

  // Numbers with a fraction are cut toward zero, true/false read as 1/0, and
  // numbers beyond the int range saturate.

 private:
  friend class AppConfigTestPeer;

  AppConfig() = default;

  nlohmann::json config_json;
  std::mutex config_mutex;
  std::string host = "127.0.0.1";
  int port = 5000;
  bool enable_dynamic_shield = true;
  bool enable_firewall_sync = true;
  bool enable_console_log = true;
  int score_threshold = 100;
  int limit_qps = 10;
  int limit_burst_1min = 300;
  int sync_interval_seconds = 300;
  std::string strategy_name = "ZedArAvIdu_Block";
};
