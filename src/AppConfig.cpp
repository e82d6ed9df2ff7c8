#include "AppConfig.h"

#include <fstream>
#include <iostream>

AppConfig& AppConfig::getInstance() {
  static AppConfig instance;
  return instance;
}

bool AppConfig::load(const std::string& path) {
  std::lock_guard<std::mutex> lock(config_mutex);

  std::ifstream file(path);
  if (!file.is_open()) {
    std::cerr << "[Config] Failed to open " << path << ". Using defaults." << std::endl;
    return false;
  }

  try {
    file >> config_json;
    if (!config_json.is_object()) return true;

    // Each key is stored as soon as it is read, so a failure part-way keeps
    // everything read before it. Defaults are the literals, not the current
    // values: a present section resets its absent keys.
    if (config_json.contains("server")) {
      auto& server = config_json["server"];
      host = server.value("host", std::string("127.0.0.1"));
      port = server.value("port", 5000);
    }
    if (config_json.contains("features")) {
      auto& features = config_json["features"];
      enable_dynamic_shield = features.value("enable_dynamic_shield", true);
      enable_firewall_sync = features.value("enable_firewall_sync", true);
      enable_console_log = features.value("enable_console_log", true);
    }
    if (config_json.contains("shield")) {
      auto& shield = config_json["shield"];
      score_threshold = shield.value("score_threshold", 100);
      limit_qps = shield.value("limit_qps", 10);
      limit_burst_1min = shield.value("limit_burst_1min", 300);
    }
    if (config_json.contains("firewall")) {
      auto& firewall = config_json["firewall"];
      sync_interval_seconds = firewall.value("sync_interval_seconds", 300);
      strategy_name = firewall.value("strategy_name", std::string("ZedArAvIdu_Block"));
    }
  } catch (const std::exception& e) {
    std::cerr << "[Config] JSON Parse error: " << e.what() << std::endl;
    return false;
  }
  return true;
}
