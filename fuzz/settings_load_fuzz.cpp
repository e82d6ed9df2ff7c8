// The settings load on a config.json holding the input, into a settings object
// of its own that starts with the defaults, so every run starts alike. Beyond
// crashes and undefined behaviour: the load's console lines hold no raw
// control byte, and a load that succeeds on a document whose sections are all
// objects gives each setting the file's value or its default.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "AppConfig.h"
#include "AppConfigTestPeer.h"
#include "FuzzSupport.h"
#include "TestSupport.h"

namespace {

using nlohmann::json;

struct Expected {
  std::string host = "127.0.0.1";
  int port = 5000;
  bool shield = true, firewall = true, console = true;
  int threshold = 100, qps = 10, burst = 300, interval = 300;
  std::string strategy = "ZedArAvIdu_Block";
};

// The int a JSON number gives: cut toward zero, saturating beyond the range.
int to_int(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() > INT_MAX ? INT_MAX : static_cast<int>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    const std::int64_t n = v.get<std::int64_t>();
    return n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n);
  }
  const double d = std::trunc(v.get<double>());
  return d >= 2147483647.0 ? INT_MAX : d <= -2147483648.0 ? INT_MIN : static_cast<int>(d);
}

// Applies `key` of `section` to `out` when it is present and has its type;
// false when it is present with another type (the load must then fail).
template <class T>
bool take(const json& section, const char* key, T& out) {
  const auto it = section.find(key);
  if (it == section.end()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    if (!it->is_number() && !it->is_boolean()) return false;
    out = to_int(*it);
  } else {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  }
  return true;
}

// What a load of `doc` must give, or false when it must fail on a key.
bool expected_settings(const json& doc, Expected& e) {
  if (!doc.is_object()) return true;
  for (const char* name : {"server", "features", "shield", "firewall"}) {
    const auto it = doc.find(name);
    if (it != doc.end() && !it->is_object()) return false;
  }
  const json empty = json::object();
  const auto section = [&](const char* name) -> const json& {
    const auto it = doc.find(name);
    return it == doc.end() ? empty : *it;
  };
  return take(section("server"), "host", e.host) && take(section("server"), "port", e.port) &&
         take(section("features"), "enable_dynamic_shield", e.shield) &&
         take(section("features"), "enable_firewall_sync", e.firewall) &&
         take(section("features"), "enable_console_log", e.console) &&
         take(section("shield"), "score_threshold", e.threshold) && take(section("shield"), "limit_qps", e.qps) &&
         take(section("shield"), "limit_burst_1min", e.burst) &&
         take(section("firewall"), "sync_interval_seconds", e.interval) &&
         take(section("firewall"), "strategy_name", e.strategy);
}

void compare(const AppConfig& c, const Expected& e) {
  if (c.get_host() != e.host || c.get_port() != e.port || c.is_dynamic_shield_enabled() != e.shield ||
      c.is_firewall_sync_enabled() != e.firewall || c.is_console_log_enabled() != e.console ||
      c.get_score_threshold() != e.threshold || c.get_limit_qps() != e.qps || c.get_limit_burst() != e.burst ||
      c.get_firewall_sync_interval() != e.interval || c.get_firewall_strategy_name() != e.strategy) {
    fuzz::fail("settings differ from the file's values");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::check_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testsupport::TempDir dir;
  static const std::string path = dir / "config.json";

  const std::string text(reinterpret_cast<const char*>(data), size);
  testsupport::write_file(path, text);
  const std::unique_ptr<AppConfig> config = AppConfigTestPeer::fresh();
  const bool loaded = config->load(path);

  // The reference reading: the library's stream parse, as the load does it,
  // then the value rules by hand.
  json doc;
  try {
    std::istringstream in(text);
    in >> doc;
  } catch (const json::exception&) {
    if (loaded) fuzz::fail("load succeeded on a file that does not parse");
    return 0;
  }
  Expected expected;
  const bool should_load = expected_settings(doc, expected);
  if (loaded != should_load) fuzz::fail(loaded ? "load succeeded on a mistyped key" : "load failed on a good file");
  if (loaded) compare(*config, expected);
  return 0;
}
