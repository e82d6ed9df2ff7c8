#include "FirewallUpdater.h"

#include <arpa/inet.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <unordered_set>

#include "AppConfig.h"
#include "base/ConsoleLine.h"
#include "base/KeyedHash.h"
#include "base/ListFile.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kBlanks = " \t\r\n";
constexpr const char* kBlacklistFile = "BadIPs.txt";
constexpr const char* kAllowedFile = "GoodIPs.txt";
constexpr int kMinIntervalSeconds = 10;
// ipset's own default capacity of a set; the twin is made larger when needed.
constexpr size_t kIpsetDefaultMaxelem = 65536;
constexpr size_t kMaxSetNameLength = 27;  // + "_tmp" = 31, ipset's longest name
constexpr size_t kWindowsBatchSize = 450;

// The set name for this call, or nullopt when it may not reach a command.
std::optional<std::string> current_set_name(const AppConfig& config) {
  std::string name = config.get_firewall_strategy_name();
  if (!FirewallUpdater::is_valid_set_name(name)) return std::nullopt;
  return name;
}

// True when `ip` is an address exactly as usable_address() would give it.
bool is_clean_address(const std::string& ip) {
  const std::optional<std::string> address = FirewallUpdater::usable_address(ip);
  return address && *address == ip;
}

// True for a usable address in 127.0.0.0/8 or 0.0.0.0: dropping it would cut
// the host off from itself (nginx reaches the service over loopback).
bool is_own_host(const std::string& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const uint32_t ip = ntohl(parsed.s_addr);
  return ip >> 24 == 127 || ip == 0;
}

// A command's status as system() or a wait gives it, for a console line.
std::string status_text(int status) {
  if (status == -1) return "could not be run";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// `what` is "Set-up" or "Sync".
void report_failure(const char* what, const std::string& set, const char* step, int status) {
  ConsoleLine::err("[Firewall] ", what, " of set ", Untrusted{set}, " failed at ", step, " (", status_text(status),
                   "); will retry.");
}

}  // namespace

FirewallUpdater::FirewallUpdater(const std::string& config_dir, const AppConfig& config, CommandRunner& runner,
                                 Clock& clock)
    : config_dir(config_dir), config(config), runner(runner), clock(clock) {
  const std::string name = config.get_firewall_strategy_name();
  if (!is_valid_set_name(name)) {
    ConsoleLine::err("[Firewall] Invalid strategy_name \"", Untrusted{name},
                     "\" (1 to 27 letters, digits, '_', '-' or '.'): firewall synchronisation disabled.");
    return;
  }

  in_step = bring_in_step();

  // Recorded after the first synchronisation has read the file.
  const std::string path = get_config_file_path(kBlacklistFile);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    const fs::file_time_type time = fs::last_write_time(path, ec);
    if (!ec) last_modified = time;
  }

  try {
    worker_thread = std::thread(&FirewallUpdater::worker_loop, this);
  } catch (const std::system_error& e) {
    ConsoleLine::err("[Firewall] Cannot start the watcher, BadIPs.txt will not be followed: ", Untrusted{e.what()});
  }
}

FirewallUpdater::~FirewallUpdater() {
  stop_requested = true;
  if (worker_thread.joinable()) worker_thread.join();
}

bool FirewallUpdater::is_active() const { return current_set_name(config).has_value(); }

std::optional<std::string> FirewallUpdater::usable_address(std::string_view line) {
  const size_t first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return std::nullopt;
  const size_t last = line.find_last_not_of(kBlanks);
  const std::string_view text = line.substr(first, last - first + 1);
  if (text.size() < 7 || text.find('.') == std::string_view::npos) return std::nullopt;
  // inet_pton reads up to a NUL: one inside the line would hide what follows.
  if (text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string address(text);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  return address;
}

bool FirewallUpdater::is_valid_set_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxSetNameLength) return false;
  if (name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

int FirewallUpdater::effective_interval(int setting_seconds) { return std::max(setting_seconds, kMinIntervalSeconds); }

std::string FirewallUpdater::get_config_file_path(const std::string& filename) const {
  fs::path path = config_dir;
  path /= filename;
  return path.string();
}

bool FirewallUpdater::is_file_changed() {
  const std::string path = get_config_file_path(kBlacklistFile);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  const fs::file_time_type time = fs::last_write_time(path, ec);
  if (ec || time == last_modified) return false;
  last_modified = time;
  return true;
}

bool FirewallUpdater::bring_in_step() {
  if (!set_up) set_up = init_firewall_strategy();
  const bool synced = sync_firewall();
  return set_up && synced;
}

bool FirewallUpdater::sync_firewall() {
  std::vector<std::string> ips;
  const bool read =
      ListFile::read(get_config_file_path(kBlacklistFile), ListFile::Trim::kBoth, [&ips](std::string&& line) {
        if (std::optional<std::string> address = usable_address(line)) ips.push_back(std::move(*address));
      });
  // A file that could not be read whole leaves the set as it was.
  if (!read || ips.empty()) return true;

  // Held back: they stay in the file, and the service screens them as before.
  KeyedTextSet always_allowed;
  ListFile::read(get_config_file_path(kAllowedFile), ListFile::Trim::kBoth,
                 [&always_allowed](std::string&& line) { always_allowed.insert(std::move(line)); });
  size_t own_host = 0;
  size_t allowed = 0;
  const auto held_back = [&](const std::string& ip) {
    if (is_own_host(ip)) {
      ++own_host;
      return true;
    }
    if (always_allowed.count(ip) == 0) return false;
    ++allowed;
    return true;
  };
  ips.erase(std::remove_if(ips.begin(), ips.end(), held_back), ips.end());
  if (own_host + allowed > 0) {
    ConsoleLine::err("[Firewall] BadIPs.txt lines held back from the firewall: ", own_host,
                     " loopback (127.0.0.0/8) or 0.0.0.0, ", allowed, " always allowed (GoodIPs.txt).");
  }

  // An emptied or unusable file never empties the set.
  if (ips.empty()) return true;
  return sync_linux_ipset(ips);
}

void FirewallUpdater::worker_loop() {
  const int interval = effective_interval(config.get_firewall_sync_interval());
  // One-second steps, so that a stop is seen within about a second.
  while (!stop_requested) {
    for (int step = 0; step < interval; ++step) {
      if (stop_requested) return;
      clock.sleep_for(std::chrono::seconds(1));
    }
    watch_cycle();
  }
}

void FirewallUpdater::watch_cycle() {
  const bool changed = is_file_changed();
  if (changed) ConsoleLine::out("[Firewall] Detected BadIPs.txt change. Syncing rules.....");
  if (changed || !in_step) in_step = bring_in_step();
}

bool FirewallUpdater::init_firewall_strategy() {
  const std::optional<std::string> name = current_set_name(config);
  if (!name) return false;
  const int created = runner.run_shell("ipset create " + *name + " hash:ip -exist");
  const int rule =
      runner.run_shell("iptables -C INPUT -m set --match-set " + *name +
                       " src -j DROP 2>/dev/null || iptables -I INPUT -m set --match-set " + *name + " src -j DROP");
  // "-exist" also refuses a set of ours that a large synchronisation swapped in
  // with a larger capacity; only a set of another type is a failure.
  if (created != 0 && runner.run_shell("ipset -t list " + *name + " 2>/dev/null | grep -qx 'Type: hash:ip'") != 0) {
    report_failure("Set-up", *name, "create", created);
    return false;
  }
  if (rule != 0) {
    report_failure("Set-up", *name, "rule", rule);
    return false;
  }
  return true;
}

bool FirewallUpdater::sync_linux_ipset(const std::vector<std::string>& ips) {
  const std::optional<std::string> name = current_set_name(config);
  if (!name) return false;
  const std::string twin = *name + "_tmp";

  // Only addresses reach ipset, each once (the twin would hold a repeat once
  // anyway); the count line still covers every element of `ips`.
  std::vector<std::string> entries;
  entries.reserve(ips.size());
  std::unordered_set<std::string_view, KeyedHash> seen;
  for (const std::string& ip : ips) {
    if (is_clean_address(ip) && seen.insert(ip).second) entries.push_back(ip);
  }

  // A twin left behind by a cut-short run may have another capacity, which
  // "create -exist" would refuse; it is replaced by a fresh one.
  runner.run_shell("ipset -q destroy " + twin);
  const size_t capacity = std::max(kIpsetDefaultMaxelem, entries.size());
  const int created =
      runner.run_shell("ipset create " + twin + " hash:ip maxelem " + std::to_string(capacity) + " -exist");
  // Without our twin, a swap could only bring in something else: the set
  // keeps its members.
  if (created != 0) {
    report_failure("Sync", *name, "twin create", created);
    return false;
  }
  const char* failed_step = nullptr;
  int status = runner.run_shell("ipset flush " + twin);
  if (status != 0) {
    failed_step = "twin flush";
  } else {
    // A refused entry keeps out only itself (ipset says why): no failure.
    fill_set(twin, entries, 0, entries.size());
    status = runner.run_shell("ipset swap " + twin + " " + *name);
    if (status != 0) failed_step = "swap";
  }
  // The twin holds the old members now, or the new list after a failed step.
  runner.run_shell("ipset destroy " + twin);
  if (failed_step != nullptr) {
    report_failure("Sync", *name, failed_step, status);
    return false;
  }

  ConsoleLine::out("[Firewall-Linux] IPSet synced. Total IPs: ", ips.size());
  return true;
}

void FirewallUpdater::fill_set(const std::string& set, const std::vector<std::string>& entries, size_t begin,
                               size_t end) {
  if (begin >= end) return;
  if (end - begin == 1) {
    // On its own, so that a refusal reaches standard error with the tool's reason.
    runner.run_with_input({"ipset", "add", set, entries[begin], "-exist"}, "");
    return;
  }
  std::string batch;
  batch.reserve((end - begin) * (set.size() + 22));
  for (size_t i = begin; i < end; ++i) {
    batch += "add ";
    batch += set;
    batch += ' ';
    batch += entries[i];
    batch += '\n';
  }
  if (runner.run_with_input({"ipset", "-exist", "-quiet", "restore"}, batch) == 0) return;
  // restore stops at the first refused entry; re-adding the ones before it is
  // harmless under -exist.
  const size_t middle = begin + (end - begin) / 2;
  fill_set(set, entries, begin, middle);
  fill_set(set, entries, middle, end);
}

void FirewallUpdater::sync_windows_firewall_batches(const std::vector<std::string>& ips) {
  const std::optional<std::string> name = current_set_name(config);
  if (!name) return;
  // Rule names and address lists stand between double quotes unescaped: only
  // addresses may be placed there.
  std::vector<std::string> entries;
  entries.reserve(ips.size());
  std::copy_if(ips.begin(), ips.end(), std::back_inserter(entries), is_clean_address);

  const size_t count = entries.size();
  const int32_t rules = static_cast<int32_t>((count + kWindowsBatchSize - 1) / kWindowsBatchSize);
  ConsoleLine::out("[Firewall-Win] Updating ", count, " IPs into ", rules, " rules.");
  for (int32_t i = 0; i < rules; ++i) {
    const std::string rule = *name + "_" + std::to_string(i);
    const size_t first = static_cast<size_t>(i) * kWindowsBatchSize;
    const size_t last = std::min(first + kWindowsBatchSize, count);
    std::string list;
    for (size_t k = first; k < last; ++k) {
      if (k > first) list += ',';
      list += entries[k];
    }

    if (runner.run_shell("netsh advfirewall firewall set rule name=\"" + rule + "\" new remoteip=\"" + list + "\"") ==
        0) {
      ConsoleLine::out("[Firewall] Updated rule: ", Untrusted{rule});
      continue;
    }
    ConsoleLine::out("[Firewall] Creating new rule: ", Untrusted{rule}, "...");
    const int status = runner.run_shell("netsh advfirewall firewall add rule name=\"" + rule +
                                        "\" dir=in action=block remoteip=\"" + list + "\"");
    if (status != 0) {
      ConsoleLine::err("!!! [Firewall Error] Failed to add rule. Error Code: ", status);
      ConsoleLine::err("!!! Please ensure you are running as ADMINISTRATOR.");
    }
  }
}
