#include "BotGuard.h"

#include <netdb.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "FPCheck.h"
#include "base/Ascii.h"
#include "base/ConsoleLine.h"
#include "base/ListFile.h"

namespace {

// An answer that the name or address does not exist, as opposed to a
// resolver that could not give an answer (time-out, server failure, ...).
bool definitely_absent(int rc) {
  switch (rc) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return true;
    default:
      return false;
  }
}

}  // namespace

BotGuard::BotGuard(FPCheck* fpcheck, const std::string& config_dir, Resolver& resolver, Clock& clock)
    : config_dir(config_dir), fpcheck(fpcheck), resolver(resolver), clock(clock) {
  load_whitelist("GoodIPs.txt");
  load_spider_keys("GoodSpiderDomainKey.txt");
  worker_thread = std::thread(&BotGuard::worker_loop, this);
}

BotGuard::~BotGuard() {
  {
    // The grace period starts under the lock: never before the worker can
    // see the stop.
    std::lock_guard<std::mutex> lock(queue_mutex);
    stop_requested = true;
    stop_deadline = clock.now() + kStopGrace;
  }
  queue_cv.notify_all();
  worker_thread.join();
}

void BotGuard::load_whitelist(const std::string& filename) {
  ListFile::read(get_config_file_path(filename), ListFile::Trim::kEnd,
                 [this](std::string&& line) { good_ips.insert(std::move(line)); });
}

// DNS names do not depend on letter case, and the names are lower-cased before
// matching; a blank around a key is a slip of the pen, never part of a name.
// Without a key no name can match, so every verification ends in the
// blacklist: possibly meant, but said once, since it refuses genuine crawlers.
// So is a read error after some keys, which leaves out the keys past it.
void BotGuard::load_spider_keys(const std::string& filename) {
  const std::string path = get_config_file_path(filename);
  const bool read = ListFile::read(path, ListFile::Trim::kBoth,
                                   [this](std::string&& line) { spider_keys.push_back(Ascii::to_lower(line)); });
  if (read && !spider_keys.empty()) return;
  if (!spider_keys.empty()) {
    ConsoleLine::err("[BotGuard] Reading ", Untrusted{path}, " failed part-way: only the crawler domain keys before "
                     "the failure are used (", spider_keys.size(), "); a genuine crawler whose key lies past it will "
                     "be found fake and blacklisted.");
    return;
  }
  ConsoleLine::err("[BotGuard] No crawler domain keys: ", Untrusted{path}, read ? " holds none" : " cannot be read",
                   ". Every self-declared crawler, genuine ones included, will be found fake and blacklisted.");
}

std::string BotGuard::get_config_file_path(const std::string& filename) const {
  return (config_dir / filename).string();
}

void BotGuard::append_to_file(const std::string& filename, const std::string& content) {
  // Silent on failure: the address stays allowed in memory until the next start.
  ListFile::append_line(get_config_file_path(filename), content);
}

bool BotGuard::is_whitelisted(const std::string& ip) {
  std::lock_guard<std::mutex> lock(whitelist_mutex);
  return good_ips.count(ip) != 0;
}

void BotGuard::trigger_async_verify(const std::string& ip, const std::string& user_agent) {
  // The empty address stands for every request without X-Real-IP: a fake
  // verdict on it would refuse them all.
  if (ip.empty()) return;
  if (!Ascii::contains_ignore_case(user_agent, "bot") && !Ascii::contains_ignore_case(user_agent, "spider")) return;

  std::lock_guard<std::mutex> lock(queue_mutex);
  if (pending_ips.count(ip) != 0) return;
  {
    std::lock_guard<std::mutex> whitelist_lock(whitelist_mutex);
    if (good_ips.count(ip) != 0) return;
  }
  if (pending_ips.size() >= kMaxPending) return;
  task_queue.push_back(VerifyTask{ip, user_agent});
  pending_ips.insert(ip);
  queue_cv.notify_one();
}

void BotGuard::worker_loop() {
  for (;;) {
    VerifyTask task;
    size_t dropped = 0;
    {
      std::unique_lock<std::mutex> lock(queue_mutex);
      queue_cv.wait(lock, [this] { return !task_queue.empty() || stop_requested; });
      if (task_queue.empty()) return;  // stop requested and drained
      if (stop_requested && clock.now() >= stop_deadline) {
        // A slow resolver must not hold the stop for a lookup per queued
        // address. A dropped task made no verdict: its address is queued
        // again by its next crawler-like request after a restart.
        dropped = task_queue.size();
        task_queue.clear();
        pending_ips.clear();
      } else {
        task = std::move(task_queue.front());
        task_queue.pop_front();
      }
    }
    if (dropped > 0) {
      ConsoleLine::out("[BotGuard] Stopped with ", dropped, " crawler checks not started; they are dropped.");
      return;
    }
    verify_and_record(task.ip);
  }
}

void BotGuard::verify_and_record(const std::string& ip) {
  bool released = false;
  try {
    const Verdict verdict = verify_dns(ip);
    release_pending(ip);
    released = true;
    if (verdict == Verdict::kGenuine) {
      std::lock_guard<std::mutex> lock(whitelist_mutex);
      if (good_ips.insert(ip).second) {
        append_to_file("GoodIPs.txt", ip);
        ConsoleLine::out("[BotGuard] VERIFIED VALID BOT: ", Untrusted{ip});
      }
    } else if (verdict == Verdict::kFake) {
      if (fpcheck != nullptr) fpcheck->add_to_blacklist(ip);
      ConsoleLine::out("[BotGuard] FAKE BOT DETECTED: ", Untrusted{ip}, " -> Blocked immediately!");
    }
  } catch (...) {
    // One failed task must neither end the process nor stall the queue; the
    // address can be queued again by its next crawler-like request.
    if (!released) release_pending(ip);
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ConsoleLine::err("[BotGuard] Verification error for ", Untrusted{ip}, ": ", Untrusted{what});
  }
}

void BotGuard::release_pending(const std::string& ip) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  pending_ips.erase(ip);
}

// Forward-confirmed reverse DNS: the address's name must hold a crawler key and
// resolve back to the address, since whoever controls an address's reverse
// zone can give it any name. Resolver failures give no verdict.
BotGuard::Verdict BotGuard::verify_dns(const std::string& ip) {
  Resolver::Address address;
  if (!Resolver::parse(ip, &address)) return Verdict::kFake;

  std::string name;
  int rc = resolver.name_of(address, &name);
  if (rc == EAI_NONAME) return Verdict::kFake;
  if (rc != 0) {
    ConsoleLine::out("[DNS反查] DNS check inconclusive for ", Untrusted{ip}, ": ", Untrusted{gai_strerror(rc)});
    return Verdict::kInconclusive;
  }

  const std::string lower = Ascii::to_lower(name);
  const bool has_key = std::any_of(spider_keys.begin(), spider_keys.end(),
                                   [&](const std::string& key) { return lower.find(key) != std::string::npos; });
  if (!has_key) {
    ConsoleLine::out("[DNS反查] DNS check failed for ", Untrusted{ip}, ": ", Untrusted{lower});
    return Verdict::kFake;
  }

  std::vector<Resolver::Address> forward;
  rc = resolver.addresses_of(name, address.family, &forward);
  if (rc != 0 && !definitely_absent(rc)) {
    ConsoleLine::out("[DNS反查] DNS check inconclusive for ", Untrusted{ip}, ": ", Untrusted{gai_strerror(rc)});
    return Verdict::kInconclusive;
  }
  if (rc != 0 || std::find(forward.begin(), forward.end(), address) == forward.end()) {
    ConsoleLine::out("[DNS反查] Forward check failed for ", Untrusted{ip}, ": ", Untrusted{lower});
    return Verdict::kFake;
  }
  return Verdict::kGenuine;
}
