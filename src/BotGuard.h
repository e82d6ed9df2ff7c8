#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/KeyedHash.h"
#include "base/Resolver.h"

class FPCheck;

// Crawler verifier: the always-allowed addresses of GoodIPs.txt, and a queue of
// self-declared crawlers checked by forward-confirmed reverse DNS on one worker
// thread. Genuine crawlers join the always-allowed set and GoodIPs.txt; fakes go
// to FPCheck's blacklist. Public members may be called from any thread.
class BotGuard {
 public:
  struct VerifyTask {
    std::string ip;
    std::string user_agent;  // as received; not used by the verification
  };

  // Addresses queued or under verification at most; a crawler-like request
  // beyond that is not queued.
  static constexpr size_t kMaxPending = 10000;
  // After a stop request, queued tasks are still started for this long.
  static constexpr std::chrono::seconds kStopGrace{10};

  // Reads GoodIPs.txt and GoodSpiderDomainKey.txt from `config_dir` and starts
  // the worker. `fpcheck` (may be null), `resolver` and `clock` are not owned
  // and must outlive this object; `clock` times the stop.
  BotGuard(FPCheck* fpcheck, const std::string& config_dir, Resolver& resolver = Resolver::Default(),
           Clock& clock = Clock::Default());
  // Finishes the task under verification and verifies and records every queued
  // task that starts within kStopGrace of this call; the rest are dropped, with
  // one line saying how many. Nothing may call trigger_async_verify once
  // destruction starts.
  ~BotGuard();

  BotGuard(const BotGuard&) = delete;
  BotGuard& operator=(const BotGuard&) = delete;

  // True when `ip` is always allowed (exact text match).
  bool is_whitelisted(const std::string& ip);

  // Queues `ip` for verification when `user_agent` contains "bot" or "spider"
  // in any ASCII case, unless it is empty, already pending, always allowed, or
  // the queue is full. Returns at once; never waits for DNS.
  void trigger_async_verify(const std::string& ip, const std::string& user_agent);

 private:
  friend class BotGuardTestPeer;

  enum class Verdict { kGenuine, kFake, kInconclusive };

  void load_whitelist(const std::string& filename);
  void load_spider_keys(const std::string& filename);
  std::string get_config_file_path(const std::string& filename) const;
  void append_to_file(const std::string& filename, const std::string& content);

  void worker_loop();
  void verify_and_record(const std::string& ip);
  void release_pending(const std::string& ip);
  Verdict verify_dns(const std::string& ip);

  KeyedTextSet good_ips;
  std::vector<std::string> spider_keys;  // trimmed and lower-cased
  std::mutex whitelist_mutex;            // guards good_ips and the append to GoodIPs.txt
  std::deque<VerifyTask> task_queue;
  KeyedTextSet pending_ips;  // queued or under verification
  std::mutex queue_mutex;  // guards task_queue, pending_ips, stop_requested; taken before whitelist_mutex
  std::condition_variable queue_cv;
  std::thread worker_thread;
  bool stop_requested = false;
  Clock::TimePoint stop_deadline;  // set with stop_requested
  std::filesystem::path config_dir;
  FPCheck* fpcheck;
  Resolver& resolver;
  Clock& clock;
};
