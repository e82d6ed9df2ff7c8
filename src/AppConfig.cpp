#include "AppConfig.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <istream>
#include <string>

#include "base/ConsoleLine.h"

namespace {

// section.value(key, fallback) for an int setting, except that a number beyond
// the int range saturates: the library's own conversion is undefined for such
// a floating-point number and wraps an integer one.
int int_value(nlohmann::json& section, const char* key, int fallback) {
  const auto it = section.find(key);
  if (it == section.end() || !it->is_number()) return section.value(key, fallback);
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= 2147483648.0) return INT_MAX;
    if (d <= -2147483649.0) return INT_MIN;
    return static_cast<int>(d);  // cut toward zero
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(u);
  }
  return static_cast<int>(std::clamp<std::int64_t>(it->get<std::int64_t>(), INT_MIN, INT_MAX));
}

// "an array", "a number" and so on, for a line about the document's root.
std::string json_kind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return std::string("an ") + value.type_name();
    default:
      return std::string("a ") + value.type_name();
  }
}

// True when anything but JSON white space follows the parsed value.
bool has_text_after(std::istream& in) {
  char c;
  while (in.get(c)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

}  // namespace

AppConfig& AppConfig::getInstance() {
  static AppConfig instance;
  return instance;
}

bool AppConfig::load(const std::string& path) {
  std::lock_guard<std::mutex> lock(config_mutex);

  std::ifstream file(path);
  if (!file.is_open()) {
    ConsoleLine::err("[Config] Failed to open ", path, ". Using defaults.");
    return false;
  }

  try {
    file >> config_json;
    // Both are read as before (defaults, or the object alone), but an operator's
    // "false" lost this way would turn a feature on, so each is said.
    if (!config_json.is_object()) {
      ConsoleLine::err("[Config] Warning: ", path, " holds ", json_kind(config_json),
                       ", not a JSON object: no setting is read from it.");
      return true;
    }
    if (has_text_after(file)) {
      ConsoleLine::err("[Config] Warning: ", path,
                       " has text after its JSON object (a brace closed too early?); only the object is read.");
    }

    // Each key is stored as soon as it is read, so a failure part-way keeps
    // everything read before it. Defaults are the literals, not the current
    // values: a present section resets its absent keys.
    if (config_json.contains("server")) {
      auto& server = config_json["server"];
      host = server.value("host", std::string("127.0.0.1"));
      port = int_value(server, "port", 5000);
    }
    if (config_json.contains("features")) {
      auto& features = config_json["features"];
      enable_dynamic_shield = features.value("enable_dynamic_shield", true);
      enable_firewall_sync = features.value("enable_firewall_sync", true);
      enable_console_log = features.value("enable_console_log", true);
    }
    if (config_json.contains("shield")) {
      auto& shield = config_json["shield"];
      score_threshold = int_value(shield, "score_threshold", 100);
      limit_qps = int_value(shield, "limit_qps", 10);
      limit_burst_1min = int_value(shield, "limit_burst_1min", 300);
    }
    if (config_json.contains("firewall")) {
      auto& firewall = config_json["firewall"];
      sync_interval_seconds = int_value(firewall, "sync_interval_seconds", 300);
      strategy_name = firewall.value("strategy_name", std::string("ZedArAvIdu_Block"));
    }
  } catch (const std::exception& e) {
    // The library's text can quote a byte of the file, a control byte included.
    ConsoleLine::err("[Config] JSON Parse error: ", Untrusted{e.what()});
    return false;
  }
  return true;
}
