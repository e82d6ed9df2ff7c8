#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/CommandRunner.h"

class AppConfig;

// Keeps the host firewall in step with config_dir/BadIPs.txt: an ipset set
// (named by the strategy_name setting) dropped by one iptables INPUT rule is
// loaded with the file's usable lines at construction, and again by a watcher
// thread whenever the file's modification time changes (looked at once per
// sync interval, at least 10 s); a failed set-up or load is reported and tried
// again at every interval until it succeeds. Loopback addresses, 0.0.0.0 and
// the always-allowed addresses of config_dir/GoodIPs.txt are never loaded.
// Construct and destroy on one thread; nothing else is called from outside.
// The set and rule outlive the object.
class FirewallUpdater {
 public:
  // Sets up the set and rule, synchronises once and starts the watcher; returns
  // when all of that is done. With an invalid strategy_name it prints one line
  // on standard error and runs no firewall command for its whole life. The set
  // name is read from `config` at every firewall step, the sync interval once
  // as the watcher starts. Commands go through `runner`, the watcher sleeps on
  // `clock`; all three must outlive the object.
  FirewallUpdater(const std::string& config_dir, const AppConfig& config,
                  CommandRunner& runner = CommandRunner::Default(), Clock& clock = Clock::Default());
  // Stops and joins the watcher (at its next one-second step of `clock`, or
  // after the synchronisation under way); runs no command.
  ~FirewallUpdater();

  // False when the set name is refused: then no firewall command runs for
  // the object's whole life. Any thread.
  bool is_active() const;

  FirewallUpdater(const FirewallUpdater&) = delete;
  FirewallUpdater& operator=(const FirewallUpdater&) = delete;

  // The blacklist line trimmed at both ends of blanks, tabs, CRs and LFs when it
  // is usable: at least 7 bytes, holds a '.', and is as a whole one IPv4
  // address in dotted-decimal form (four parts 0-255, no leading zeros).
  // Anything else gives nullopt. Only such text ever reaches a command.
  static std::optional<std::string> usable_address(std::string_view line);

  // True when `name` can name the set: 1 to 27 letters, digits, '_', '-' or
  // '.', not starting with '-' (ipset would read an option), so that it is one
  // shell word and name + "_tmp" fits ipset's limit.
  static bool is_valid_set_name(std::string_view name);

  // The watcher's interval in seconds for a sync_interval_seconds setting:
  // the setting, but never below 10.
  static int effective_interval(int setting_seconds);

 private:
  friend class FirewallUpdaterTestPeer;

  std::string get_config_file_path(const std::string& filename) const;
  // True once per change of the blacklist file's modification time (earlier
  // or later), recording the new time; false when the file is missing or its
  // time can't be read.
  bool is_file_changed();
  // One watcher cycle after its sleep: on a change of the file, or while the
  // last attempt failed, sets up and synchronises again.
  void watch_cycle();
  // Runs the set-up where it has not succeeded yet, then sync_firewall(); true
  // when both succeeded.
  bool bring_in_step();
  // Reads the blacklist file and loads its usable lines into the set, less the
  // held-back ones (one line on standard error says how many and why). A
  // missing or unreadable file, or one with nothing left to load, changes
  // nothing and counts as success; false when a firewall step failed.
  bool sync_firewall();
  void worker_loop();

  // Creates the set when missing and makes sure one dropping rule exists; false,
  // after one line on standard error naming the first step that failed, when
  // either could not be done.
  bool init_firewall_strategy();
  // Rebuilds the set from `ips` through a temporary twin swapped in at the
  // end. True, after the count line (every element of `ips` counted), when the
  // set now holds them; false, after one line on standard error naming the
  // failed step, when the set kept its members.
  bool sync_linux_ipset(const std::vector<std::string>& ips);
  // Loads entries [begin, end) into `set`: one batch, split in halves when
  // ipset refuses one of them, so that a refused entry keeps out only itself.
  void fill_set(const std::string& set, const std::vector<std::string>& entries, size_t begin, size_t end);
  // Writes `ips` into numbered Windows firewall block rules of at most 450
  // addresses each. Nothing calls it.
  void sync_windows_firewall_batches(const std::vector<std::string>& ips);

  std::filesystem::path config_dir;
  std::thread worker_thread;
  std::atomic<bool> stop_requested{false};
  std::filesystem::file_time_type last_modified{};
  const AppConfig& config;
  CommandRunner& runner;
  Clock& clock;
  // Written by the constructor, then by the watcher only.
  bool set_up = false;   // the set and rule were made sure of
  bool in_step = false;  // the last set-up and synchronisation succeeded
};
