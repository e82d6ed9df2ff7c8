#pragma once

#include <memory>
#include <string>

#include "AppConfig.h"
#include "TestSupport.h"

// Settings objects of a test's own, apart from the process-wide one, so that
// no test sees what another loaded.
class AppConfigTestPeer {
 public:
  // A fresh object holding the built-in defaults.
  static std::unique_ptr<AppConfig> fresh() { return std::unique_ptr<AppConfig>(new AppConfig()); }

  // A fresh object overlaid with the config.json text `json` (its load's
  // console line, if any, goes where console lines go).
  static std::unique_ptr<AppConfig> from_json(const std::string& json) {
    std::unique_ptr<AppConfig> config = fresh();
    testsupport::TempDir dir;
    testsupport::write_file(dir / "config.json", json);
    config->load(dir / "config.json");
    return config;
  }
};
