#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "FPCheck.h"

// Reads FPCheck's containers (under their locks) and drives its country check,
// for tests that check state no public call shows.
class FPCheckTestPeer {
 public:
  // Points the country check at `base_url` ("http://host:port"); call before
  // it starts.
  static void set_geo_base_url(FPCheck& fp, const std::string& base_url) { fp.geo_base_url = base_url; }
  static std::vector<std::string> not_allowed_keywords(FPCheck& fp) { return fp.not_allowed_keywords; }
  static std::vector<std::string> bad_url_keywords(FPCheck& fp) { return fp.bad_url_keywords; }
  static std::unordered_set<std::string> bad_ips(FPCheck& fp) {
    std::lock_guard<std::mutex> lock(fp.blacklist_mutex);
    return {fp.bad_ips.begin(), fp.bad_ips.end()};
  }
  static std::unordered_set<std::string> foreign_ips(FPCheck& fp) {
    std::lock_guard<std::mutex> lock(fp.foreign_mutex);
    return {fp.foreign_ips.begin(), fp.foreign_ips.end()};
  }
  static std::unordered_set<std::string> ips_to_check(FPCheck& fp) {
    std::lock_guard<std::mutex> lock(fp.data_mutex);
    return {fp.ips_to_check.begin(), fp.ips_to_check.end()};
  }
  static void add_ips_to_check(FPCheck& fp, const std::vector<std::string>& ips) {
    std::lock_guard<std::mutex> lock(fp.data_mutex);
    fp.ips_to_check.insert(ips.begin(), ips.end());
  }
  // Runs the country check on the object's own thread; the destructor stops it.
  static void start_country_check(FPCheck& fp) {
    fp.diagnose_thread = std::thread(&FPCheck::diagnose_ips_background, &fp);
  }
  static void request_stop(FPCheck& fp) { fp.stop_requested = true; }
  static bool stop_requested(FPCheck& fp) { return fp.stop_requested; }
};
