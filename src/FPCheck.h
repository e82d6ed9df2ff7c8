#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Clock.h"
#include "base/KeyedHash.h"

// Request screening: the keyword and address lists of the configuration
// directory, the URL and User-Agent screens, the in-memory blacklist backed by
// BadIPs.txt, the daily decision log and a country check of logged addresses
// that nothing starts. One instance per process; after construction every
// public member may be called from any thread, unless its comment says not.
class FPCheck {
 public:
  // Addresses waiting for the country check at most; a new address logged
  // beyond that is not queued (nothing drains the set while the check is off).
  static constexpr size_t kMaxIpsToCheck = 100000;
  // The geolocation service the country check asks (plain HTTP, port 80): a
  // local endpoint by default; the check itself is never started.
  static constexpr const char* kDefaultGeoBaseUrl = "http://127.0.0.1";
  // The country check's pause before each cycle.
  static constexpr std::chrono::seconds kCheckInterval{5};

  // Reads NotAllowed.txt, BadIPs.txt, ForeignIps.txt and BadUrlKeyWord.txt from
  // `config_dir` (kept as given, relative to the working directory). A missing
  // directory or file is reported on standard error; construction goes on.
  // `clock` (not owned, outlives the object) dates the decision log and paces
  // the country check.
  explicit FPCheck(const std::string& config_dir, Clock& clock = Clock::Default());
  // Stops and joins the country check if it was ever started. Main thread only,
  // once no other thread can reach the object.
  ~FPCheck();

  FPCheck(const FPCheck&) = delete;
  FPCheck& operator=(const FPCheck&) = delete;

  // True when `text` contains `pattern`, folding ASCII letters only; an empty
  // text contains nothing, not even the empty pattern. Allocates nothing.
  bool contains_ignore_case(const std::string& text, const std::string& pattern) const;

  // True = allowed: no refused keyword is in `user_agent`.
  bool check_agent(const std::string& user_agent);
  // True = refuse: `uri` holds a bad URL keyword. The address then is in the
  // blacklist; a newly added one is appended to BadIPs.txt and reported. The
  // empty address is refused for this request only: it is never listed.
  bool check_and_block_by_url(const std::string& ip, const std::string& uri);
  // True when `ip` is in the in-memory blacklist (exact bytes).
  bool is_bad_ip(const std::string& ip);
  // Adds `ip` to the in-memory blacklist; a new one is appended to BadIPs.txt
  // and reported once. Does nothing for the empty address.
  void add_to_blacklist(const std::string& ip);
  // True = acceptable: not empty and not blacklisted.
  bool check_ip(const std::string& ip);
  // True = acceptable to both check_agent and check_ip.
  bool check_request(const std::string& ip, const std::string& user_agent);
  // True when the country check (or ForeignIps.txt) found `ip` foreign.
  bool is_foreign_ip(const std::string& ip);

  // Appends one line to the daily decision log logs/allowed_ips_<date>.log
  // (control bytes written as \xHH) and queues `ip`, as received, for the
  // country check when it is an IPv4 or IPv6 address.
  void log_allowed_ip(const std::string& ip, const std::string& tag, const std::string& user_agent);

  // Asks the geolocation service about `ip`: (true, country) when foreign,
  // (false, "CN") when domestic, (false, "Unknown") when no usable answer came.
  std::pair<bool, std::string> detect_ip_country(const std::string& ip);
  // The country-check loop: one logged address per cycle of kCheckInterval on
  // the clock, foreign ones kept in memory and appended to ForeignIps.txt.
  // Returns once it sees the object being destroyed (after the sleep it is in).
  // Meant for `diagnose_thread`; nothing in the service starts it.
  void diagnose_ips_background();

 private:
  // Tests read the containers and point the country check at a local server.
  friend class FPCheckTestPeer;

  // `config_dir` joined with `filename`.
  std::string get_config_file_path(const std::string& filename) const;
  // Appends `content` as one line of the list file `filename`; failures are
  // reported on standard error, never retried.
  void append_to_file(const std::string& filename, const std::string& content);

  // The list loaders. They fill the keyword lists and the blacklist without a
  // lock, so only the constructor calls them.
  void load_not_allowed_keywords(const std::string& filename);
  void load_manual_black_ips(const std::string& filename);
  void load_foreign_ips(const std::string& filename);
  void load_bad_url_keywords(const std::string& filename);

  // Adds `ip` to the in-memory blacklist; false when it was there already or
  // is empty.
  bool insert_bad_ip(const std::string& ip);

  std::vector<std::string> not_allowed_keywords;
  KeyedTextSet bad_ips;
  KeyedTextSet ips_to_check;
  KeyedTextSet foreign_ips;
  std::vector<std::string> bad_url_keywords;
  std::mutex data_mutex;       // guards ips_to_check
  std::mutex foreign_mutex;    // guards foreign_ips
  std::mutex blacklist_mutex;  // guards bad_ips; never held with another lock
  std::atomic<bool> stop_requested{false};
  std::thread diagnose_thread;
  std::filesystem::path config_dir;
  // A scheme and host ("http://host" or "http://host:port"), no path; only
  // tests change it, before the check starts.
  std::string geo_base_url = kDefaultGeoBaseUrl;
  Clock& clock;
};

// Creates the decision log's directory `logs` when nothing exists there.
void ensure_logs_directory();
