#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

// Process-wide settings, each with a built-in default, overlaid once from
// config.json at start-up. After that single load (on the main thread, before
// any reader thread exists) the getters are read lock-free from any thread.
class AppConfig {
 public:
  // The one instance; created with the defaults on the first call.
  static AppConfig& getInstance();

  AppConfig(const AppConfig&) = delete;
  AppConfig& operator=(const AppConfig&) = delete;

  // Overlays the settings with the sections of the JSON file at `path`.
  // True when the file was opened and read through; false (after one line on
  // standard error) when it can't be opened or a value fails to parse or
  // convert. Keys read before a failure keep their new values.
  bool load(const std::string& path);

  std::string get_host() const { return host; }
  int get_port() const { return port; }
  bool is_dynamic_shield_enabled() const { return enable_dynamic_shield; }
  bool is_firewall_sync_enabled() const { return enable_firewall_sync; }
  bool is_console_log_enabled() const { return enable_console_log; }
  int get_score_threshold() const { return score_threshold; }
  int get_limit_qps() const { return limit_qps; }
  int get_limit_burst() const { return limit_burst_1min; }
  int get_firewall_sync_interval() const { return sync_interval_seconds; }
  std::string get_firewall_strategy_name() const { return strategy_name; }

 private:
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
