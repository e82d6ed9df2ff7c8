/*
 * Tests the crawler verifier with a scripted resolver, a real FPCheck and a simulated clock, all
 * built by Harness over a fresh configuration directory. Harness::trigger queues a check. settle
 * waits until the worker has recorded everything queued before it. drain destroys the guard so
 * every remaining task finishes. FakeResolver can hold one reverse lookup, which keeps the worker
 * busy so later triggers stay queued; this is how duplicate, bounded-queue, stop and cost cases
 * are set up. Verdicts are read back from is_whitelisted, FPCheck, GoodIPs.txt, BadIPs.txt and the
 * captured console.
 */
#include "BotGuard.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConsoleCapture.h"
#include "HashCollisions.h"
#include "ReadFault.h"
#include "FPCheck.h"
#include "SimulatedClock.h"
#include "TestSupport.h"
#include "base/Resolver.h"
#include "base/SafeText.h"

using testsupport::count_of;
using testsupport::TempDir;
using testsupport::wait_until;

// Reaches the recording step directly, as a second verification of the same
// address would in the window between its pending entry's removal and the record.
class BotGuardTestPeer {
 public:
  // The call runs synchronously on the test thread, outside the worker, so its effects are in
  // place when it returns.
  static void verify_again(BotGuard& guard, const std::string& ip) { guard.verify_and_record(ip); }
};

namespace {

// The default user agent for trigger; it contains "Googlebot", which the user-agent table below
// shows is enough to be queued.
const std::string kCrawlerUa = "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";

// inet_ntop gives the shortest standard text, so "2001:4860:4801:0010:0:0:0:1" is looked up as
// "2001:4860:4801:10::1"; INET6_ADDRSTRLEN fits any IPv4 or IPv6 text.
std::string canonical(const Resolver::Address& address) {
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address.family, address.bytes.data(), text, sizeof(text));
  return text;
}

// Scripted answers keyed by the canonical address text and by name. Unknown
// addresses and names have no record (EAI_NONAME).
class FakeResolver : public Resolver {
 public:
  // kStd throws std::runtime_error with a message; kOther throws an int, to reach a handler for
  // exceptions that are not std::exception.
  enum class Throw { kNone, kStd, kOther };
  struct Reverse {
    // Returned by name_of as it stands; name is copied out even when rc is nonzero.
    int rc = 0;
    std::string name;
    Throw throws = Throw::kNone;
  };
  struct Forward {
    int rc = 0;
    // Address texts; addresses_of keeps only those of the family asked for.
    std::vector<std::string> addresses;
  };

  void set_reverse(const std::string& ip, Reverse answer) {
    std::lock_guard<std::mutex> lock(mu_);
    reverse_[ip] = std::move(answer);
  }
  void set_forward(const std::string& name, Forward answer) {
    std::lock_guard<std::mutex> lock(mu_);
    forward_[name] = std::move(answer);
  }
  // A name with a key that leads back to the address.
  void set_genuine(const std::string& ip, const std::string& name) {
    set_reverse(ip, {0, name});
    set_forward(name, {0, {ip}});
  }
  // The reverse lookup of `ip` blocks until release().
  void hold(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ip_ = ip;
  }
  // False if no lookup of the held address began within 10 s.
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int calls(const std::string& ip) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = calls_.find(ip);
    return it == calls_.end() ? 0 : it->second;
  }
  int total_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    int total = 0;
    for (const auto& entry : calls_) total += entry.second;
    return total;
  }

  // The call is counted before the hold or any throw, so calls() includes lookups that block or
  // fail. cv_.wait gives up mu_ while blocked, so the test thread can still script answers and
  // read counts during a hold. The unique_lock also releases mu_ when an exception leaves.
  int name_of(const Address& address, std::string* name) override {
    std::unique_lock<std::mutex> lock(mu_);
    const std::string ip = canonical(address);
    ++calls_[ip];
    if (ip == held_ip_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    auto it = reverse_.find(ip);
    if (it == reverse_.end()) return EAI_NONAME;
    if (it->second.throws == Throw::kStd) throw std::runtime_error("resolver exploded");
    if (it->second.throws == Throw::kOther) throw 42;
    *name = it->second.name;
    return it->second.rc;
  }

  int addresses_of(const std::string& name, int family, std::vector<Address>* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = forward_.find(name);
    if (it == forward_.end()) return EAI_NONAME;
    if (it->second.rc != 0) return it->second.rc;
    for (const auto& text : it->second.addresses) {
      Address address;
      if (Resolver::parse(text, &address) && address.family == family) out->push_back(address);
    }
    return out->empty() ? EAI_NODATA : 0;
  }

 private:
  // mu_ guards every map and flag below. cv_ signals both ways: held_ to the test thread,
  // released_ to the blocked worker.
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reverse> reverse_;
  std::map<std::string, Forward> forward_;
  std::map<std::string, int> calls_;
  std::string held_ip_;
  bool held_ = false;
  bool released_ = false;
};

struct Options {
  std::string keys = "googlebot.com\n";
  std::string good_ips;
  bool with_fpcheck = true;
  bool good_ips_unwritable = false;  // GoodIPs.txt is a directory
  enum class KeysFile { kAsWritten, kMissing, kDirectory } keys_file = KeysFile::kAsWritten;
  // The fault lives only until the Harness constructor returns, so only reads made while BotGuard
  // is built see it.
  off_t keys_fail_from = -1;  // reads of the keys file fail from this byte on, when not negative
};

Options with_lists(const std::string& keys, const std::string& good_ips = "") {
  Options options;
  options.keys = keys;
  options.good_ips = good_ips;
  return options;
}

// A guard over a fresh configuration directory, with a real FPCheck, the fake
// resolver and a clock that stands still unless advanced (so a stop never runs
// out of grace on its own); console output is captured until the harness is
// destroyed.
struct Harness {
  // Files are changed before FPCheck and BotGuard are built, so that both see the final
  // configuration.
  explicit Harness(const Options& options = Options()) {
    testsupport::WorkDirSpec spec;
    spec.lists["GoodSpiderDomainKey.txt"] = options.keys;
    spec.lists["GoodIPs.txt"] = options.good_ips;
    testsupport::prepare_workdir(dir, spec);
    if (options.good_ips_unwritable) {
      // A directory in place of GoodIPs.txt makes every append to it fail.
      std::filesystem::remove(config + "/GoodIPs.txt");
      std::filesystem::create_directory(config + "/GoodIPs.txt");
    }
    if (options.keys_file != Options::KeysFile::kAsWritten) {
      std::filesystem::remove(config + "/GoodSpiderDomainKey.txt");
      if (options.keys_file == Options::KeysFile::kDirectory) {
        std::filesystem::create_directory(config + "/GoodSpiderDomainKey.txt");
      }
    }
    // Without it, fpcheck stays null and BotGuard is given a null FPCheck. settle cannot be used
    // then, since it asks fpcheck.
    if (options.with_fpcheck) fpcheck = std::make_unique<FPCheck>(config);
    std::optional<testsupport::ScopedReadFault> fault;
    // The fault is installed after FPCheck is built, so only BotGuard's read of the keys file is
    // affected.
    if (options.keys_fail_from >= 0) fault.emplace(config + "/GoodSpiderDomainKey.txt", options.keys_fail_from);
    guard = std::make_unique<BotGuard>(fpcheck.get(), config, dns, clock);
  }

  void trigger(const std::string& ip, const std::string& ua = kCrawlerUa) { guard->trigger_async_verify(ip, ua); }

  // Returns once every task queued so far has been recorded: a sentinel that is
  // not an address is queued last and becomes fake after them all.
  void settle() {
    // The counter makes each sentinel new. A repeat of an already-recorded sentinel could not show
    // that later tasks had finished. The first is "settle-1", as BadIPs.txt shows in
    // SecondVerificationOfSameAddress.
    const std::string sentinel = "settle-" + std::to_string(++settles);
    trigger(sentinel);
    ASSERT_TRUE(wait_until([&] { return fpcheck->is_bad_ip(sentinel); }));
  }

  // Destroys the guard, which finishes every queued task first.
  void drain() { guard.reset(); }

  // dir must come before config, which is built from it. guard is declared last, so it is
  // destroyed first, while the resolver, clock, FPCheck and console capture it uses still exist.
  TempDir dir;
  const std::string config = dir / "config";
  FakeResolver dns;
  testsupport::SimulatedClock clock;
  testsupport::ScopedConsoleCapture console;
  std::unique_ptr<FPCheck> fpcheck;
  std::unique_ptr<BotGuard> guard;
  int settles = 0;
};

// Both helpers escape the address as the expected output does, so cases with a line feed or NUL
// still match exactly one line.
std::string verified_line(const std::string& ip) {
  return "[BotGuard] VERIFIED VALID BOT: " + SafeText::escape(ip) + "\n";
}
std::string fake_line(const std::string& ip) {
  return "[BotGuard] FAKE BOT DETECTED: " + SafeText::escape(ip) + " -> Blocked immediately!\n";
}

// kInconclusive and kNotQueued both expect neither whitelisting nor blacklisting; kNotQueued also
// expects no lookup.
enum class Outcome { kGenuine, kFake, kInconclusive, kNotQueued };

struct VerdictCase {
  const char* label;
  std::string ip;      // as received
  std::string lookup;  // canonical address the resolver is asked about; "" when not an address
  FakeResolver::Reverse reverse;
  FakeResolver::Forward forward;
  Outcome outcome;
  std::string dns_line;  // the one "[DNS反查] " line expected, if any
};

std::ostream& operator<<(std::ostream& os, const VerdictCase& c) { return os << c.label; }

TEST(BotGuardTest, VerdictFollowsForwardConfirmedReverseDns) {
  // Keys written with CR, tabs, blanks and capitals still match names in any case, and anywhere in
  // the name, as the "key mid-name" case shows.
  Harness h(with_lists("googlebot.com\r\nSearch.MSN.com \n baidu.com\n\t YANDEX.Net\t\n"));
  // clang-format off
  const std::vector<VerdictCase> cases = {
      {"genuine IPv4", "66.249.66.1", "66.249.66.1", {0, "crawl-66-249-66-1.googlebot.com"}, {0, {"66.249.66.1"}},
       Outcome::kGenuine, ""},
      {"genuine IPv6 in long form", "2001:4860:4801:0010:0:0:0:1", "2001:4860:4801:10::1",
       {0, "crawl-v6.googlebot.com"}, {0, {"2001:4860:4801:10::1"}}, Outcome::kGenuine, ""},
      {"IPv4-mapped checked as IPv4", "::ffff:66.249.66.2", "66.249.66.2", {0, "crawl-2.googlebot.com"},
       {0, {"66.249.66.2"}}, Outcome::kGenuine, ""},
      {"key mid-name, name in capitals", "66.249.66.3", "66.249.66.3", {0, "Crawl.GOOGLEBOT.COM.cdn.example"},
       {0, {"192.0.2.99", "66.249.66.3"}}, Outcome::kGenuine, ""},
      {"name without a key", "198.51.100.7", "198.51.100.7", {0, "Host-7.Example.NET"}, {},
       Outcome::kFake, "[DNS反查] DNS check failed for 198.51.100.7: host-7.example.net"},
      {"key in capitals", "198.51.100.8", "198.51.100.8", {0, "msnbot-8.search.msn.com"},
       {0, {"198.51.100.8"}}, Outcome::kGenuine, ""},
      {"key with a leading blank", "198.51.100.9", "198.51.100.9", {0, "baiduspider-9.crawl.baidu.com"},
       {0, {"198.51.100.9"}}, Outcome::kGenuine, ""},
      {"key in capitals between tabs and blanks, name in capitals", "198.51.100.10", "198.51.100.10",
       {0, "Spider-10.Yandex.NET"}, {0, {"198.51.100.10"}}, Outcome::kGenuine, ""},
      {"forward answer lacks the address", "203.0.113.9", "203.0.113.9", {0, "crawl-9.googlebot.com"},
       {0, {"66.249.66.9"}}, Outcome::kFake, "[DNS反查] Forward check failed for 203.0.113.9: crawl-9.googlebot.com"},
      {"forward name unknown", "203.0.113.10", "203.0.113.10", {0, "Fake.GoogleBot.com"}, {EAI_NONAME, {}},
       Outcome::kFake, "[DNS反查] Forward check failed for 203.0.113.10: fake.googlebot.com"},
      {"IPv6 name with only an IPv4 record", "2001:db8::11", "2001:db8::11", {0, "crawl-11.googlebot.com"},
       {0, {"66.249.66.11"}}, Outcome::kFake,
       "[DNS反查] Forward check failed for 2001:db8::11: crawl-11.googlebot.com"},
      {"no name", "192.0.2.12", "192.0.2.12", {EAI_NONAME, ""}, {}, Outcome::kFake, ""},
      {"reverse temporary failure", "192.0.2.13", "192.0.2.13", {EAI_AGAIN, ""}, {}, Outcome::kInconclusive,
       "[DNS反查] DNS check inconclusive for 192.0.2.13: Temporary failure in name resolution"},
      {"reverse server failure", "192.0.2.14", "192.0.2.14", {EAI_FAIL, ""}, {}, Outcome::kInconclusive,
       "[DNS反查] DNS check inconclusive for 192.0.2.14: Non-recoverable failure in name resolution"},
      {"reverse system error", "192.0.2.15", "192.0.2.15", {EAI_SYSTEM, ""}, {}, Outcome::kInconclusive,
       "[DNS反查] DNS check inconclusive for 192.0.2.15: System error"},
      {"forward temporary failure", "192.0.2.16", "192.0.2.16", {0, "crawl-16.googlebot.com"}, {EAI_AGAIN, {}},
       Outcome::kInconclusive, "[DNS反查] DNS check inconclusive for 192.0.2.16: Temporary failure in name resolution"},
      {"empty address is never queued", "", "", {}, {}, Outcome::kNotQueued, ""},
      {"blank before an address", " 66.249.66.1", "", {}, {}, Outcome::kFake, ""},
      {"host name", "crawl.googlebot.com", "", {}, {}, Outcome::kFake, ""},
      {"line feed after an address", "66.249.66.1\n", "", {}, {}, Outcome::kFake, ""},
      {"NUL after an address", std::string("66.249.66.1\0", 12), "", {}, {}, Outcome::kFake, ""},
      {"scoped IPv6", "fe80::1%eth0", "", {}, {}, Outcome::kFake, ""},
  };
  // clang-format on
  int lookups = 0;
  std::string expected_good;
  for (const auto& c : cases) {
    // Only cases that are real addresses are scripted and counted. A forward record is added only
    // when the reverse answer carries a name.
    if (!c.lookup.empty()) {
      ++lookups;
      h.dns.set_reverse(c.lookup, c.reverse);
      if (!c.reverse.name.empty()) h.dns.set_forward(c.reverse.name, c.forward);
    }
    // GoodIPs.txt gets the address as received, not its canonical form. For example,
    // "2001:4860:4801:0010:0:0:0:1" is written as it stands.
    if (c.outcome == Outcome::kGenuine) expected_good += c.ip + "\n";
    // This includes the empty address, which the guard must not queue at all.
    h.trigger(c.ip);
  }
  h.settle();
  for (const auto& c : cases) {
    EXPECT_EQ(h.guard->is_whitelisted(c.ip), c.outcome == Outcome::kGenuine) << c;
    EXPECT_EQ(h.fpcheck->is_bad_ip(c.ip), c.outcome == Outcome::kFake) << c;
  }
  EXPECT_EQ(h.dns.calls("66.249.66.1"), 1) << "text that is not an address must not reach the resolver";
  // The sentinel queued by settle is not an address, so it adds no call.
  EXPECT_EQ(h.dns.total_calls(), lookups);
  EXPECT_EQ(testsupport::read_file(h.config + "/GoodIPs.txt"), expected_good);

  h.drain();
  const std::string out = h.console.out();
  for (const auto& c : cases) {
    EXPECT_EQ(count_of(out, verified_line(c.ip)), c.outcome == Outcome::kGenuine ? 1u : 0u) << c;
    EXPECT_EQ(count_of(out, fake_line(c.ip)), c.outcome == Outcome::kFake ? 1u : 0u) << c;
    // With no DNS line expected, no " for <ip>: " text may appear. In the "no name" case, a fake
    // is reported with no DNS line.
    if (c.dns_line.empty()) {
      EXPECT_EQ(count_of(out, " for " + SafeText::escape(c.ip) + ": "), 0u) << c;
    } else {
      EXPECT_EQ(count_of(out, c.dns_line + "\n"), 1u) << c;
      if (c.outcome == Outcome::kFake) {
        // The reason line must come before the fake report for the same address.
        EXPECT_LT(out.find(c.dns_line), out.find(fake_line(c.ip))) << c;
      }
    }
  }
  EXPECT_EQ(count_of(h.console.err(), "[BotGuard]") + count_of(h.console.err(), "[DNS反查]"), 0u)
      << "the verifier reports verdicts on standard output only";
}

TEST(BotGuardTest, QueuesOnlyNewCrawlerLikeAddresses) {
  Harness h(with_lists("googlebot.com\n", "192.0.2.50\n"));
  // While this lookup hangs, every later trigger stays queued or is refused. So the counts below
  // show what was queued, not what was queued and already finished.
  h.dns.hold("192.0.2.1");
  h.trigger("192.0.2.1");
  ASSERT_TRUE(h.dns.wait_held());
  for (int i = 0; i < 3; ++i) h.trigger("192.0.2.1");  // under verification
  h.trigger("192.0.2.50");                             // always allowed

  struct UaCase {
    std::string ua;
    bool queued;
  };
  // Case is ignored: "RoBoT" and "SPIDER" are queued, while "crawler" alone and split words are
  // not.
  const std::vector<UaCase> uas = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", false},
      {"", false},
      {"b0t spi der crawler", false},
      {"Googlebot/2.1", true},
      {"BINGBOT/2.0", true},
      {"RoBoT", true},
      {"Baiduspider", true},
      {"Sogou web SPIDER/4.0", true},
  };
  for (size_t i = 0; i < uas.size(); ++i) {
    const std::string ip = "198.51.100." + std::to_string(i + 1);
    h.trigger(ip, uas[i].ua);
    // The first trigger is still waiting behind the held lookup, so this one must add no call.
    h.trigger(ip, uas[i].ua);  // queued already
  }
  // Release comes before settle, so the sentinel queues behind everything above.
  h.dns.release();
  h.settle();

  EXPECT_EQ(h.dns.calls("192.0.2.1"), 1);
  EXPECT_EQ(h.dns.calls("192.0.2.50"), 0);
  EXPECT_TRUE(h.guard->is_whitelisted("192.0.2.50"));
  for (size_t i = 0; i < uas.size(); ++i) {
    EXPECT_EQ(h.dns.calls("198.51.100." + std::to_string(i + 1)), uas[i].queued ? 1 : 0) << uas[i].ua;
  }
}

// None of the three failures gives a verdict. The address ends up neither allowed nor blacklisted
// and leaves the pending set, so a later request can queue it again.
TEST(BotGuardTest, TaskWithoutVerdictIsQueuedAgainAndLoopGoesOn) {
  Harness h;
  struct FailCase {
    std::string ip;
    FakeResolver::Reverse first;
    std::string line;  // on standard output, or on standard error for an exception
    bool on_stderr;
  };
  // clang-format off
  const std::vector<FailCase> cases = {
      {"192.0.2.21", {EAI_AGAIN, ""},
       "[DNS反查] DNS check inconclusive for 192.0.2.21: Temporary failure in name resolution\n", false},
      {"192.0.2.22", {0, "", FakeResolver::Throw::kStd}, "[BotGuard] Verification error for 192.0.2.22: resolver exploded\n",
       true},
      {"192.0.2.23", {0, "", FakeResolver::Throw::kOther},
       "[BotGuard] Verification error for 192.0.2.23: unknown exception\n", true},
  };
  // clang-format on
  for (const auto& c : cases) {
    h.dns.set_reverse(c.ip, c.first);
    h.trigger(c.ip);
  }
  // calls() rises at the start of name_of, before the guard removes the pending entry. A trigger
  // made right then may still be refused, hence the retrying wait below.
  for (const auto& c : cases) ASSERT_TRUE(wait_until([&] { return h.dns.calls(c.ip) == 1; })) << c.ip;
  // The resolver recovers; each address's next crawler-like request queues it again.
  for (const auto& c : cases) h.dns.set_genuine(c.ip, "crawl.googlebot.com");
  // All three share one name, so the forward record must list all of them. Otherwise set_genuine's
  // last call would leave only 192.0.2.23.
  h.dns.set_forward("crawl.googlebot.com", {0, {"192.0.2.21", "192.0.2.22", "192.0.2.23"}});
  for (const auto& c : cases) {
    EXPECT_TRUE(wait_until([&] {
      // The trigger is repeated on each poll until one lands after the pending entry is gone.
      h.trigger(c.ip);
      return h.dns.calls(c.ip) == 2;
    })) << c.ip;
  }
  h.settle();
  for (const auto& c : cases) {
    EXPECT_TRUE(h.guard->is_whitelisted(c.ip)) << c.ip;
    EXPECT_FALSE(h.fpcheck->is_bad_ip(c.ip)) << c.ip;
  }
  h.drain();
  for (const auto& c : cases) {
    // Inconclusive results go to standard output; exceptions go to standard error, with what() or
    // "unknown exception".
    EXPECT_EQ(count_of(c.on_stderr ? h.console.err() : h.console.out(), c.line), 1u) << c.ip;
    EXPECT_EQ(count_of(h.console.out(), fake_line(c.ip)), 0u) << c.ip;
  }
}

TEST(BotGuardTest, SecondVerificationOfSameAddress) {
  Harness h;
  h.dns.set_genuine("66.249.66.1", "crawl-1.googlebot.com");
  h.trigger("66.249.66.1");
  h.trigger("192.0.2.30");  // no name: fake
  h.settle();
  // Both addresses have been recorded and their pending entries removed by now, as in the window
  // the peer class describes.
  BotGuardTestPeer::verify_again(*h.guard, "66.249.66.1");
  BotGuardTestPeer::verify_again(*h.guard, "192.0.2.30");
  h.drain();

  EXPECT_EQ(testsupport::read_file(h.config + "/GoodIPs.txt"), "66.249.66.1\n");
  EXPECT_EQ(count_of(h.console.out(), verified_line("66.249.66.1")), 1u);
  // A fake is not remembered here: it is blacklisted (once) and reported again.
  EXPECT_EQ(testsupport::read_file(h.config + "/BadIPs.txt"),
            "192.0.2.30\n"
            "settle-1\n");
  EXPECT_EQ(count_of(h.console.out(), fake_line("192.0.2.30")), 2u);
}

TEST(BotGuardTest, DestructorFinishesEveryQueuedTask) {
  Harness h;
  h.dns.hold("192.0.2.1");
  h.trigger("192.0.2.1");
  ASSERT_TRUE(h.dns.wait_held());
  // The held address has no reverse record, so it ends up fake and first in BadIPs.txt. Even
  // indices are genuine (50) and odd ones fake (50), giving 51 fakes and 101 lookups.
  std::string expected_good, expected_bad = "192.0.2.1\n";
  for (int i = 0; i < 100; ++i) {
    const std::string ip = "198.51.100." + std::to_string(i + 1);
    if (i % 2 == 0) {
      h.dns.set_genuine(ip, "crawl-" + std::to_string(i) + ".googlebot.com");
      expected_good += ip + "\n";
    } else {
      expected_bad += ip + "\n";
    }
    h.trigger(ip);
  }
  // Everything but the held lookup is still queued when destruction starts:
  // the destructor reads the clock first.
  std::thread releaser([&] {
    // Release comes only once the destructor has read the clock, so the whole queue is still
    // unstarted when the stop begins. The clock never moves, so no task is dropped.
    EXPECT_TRUE(h.clock.wait_for_now_calls(1));
    h.dns.release();
  });
  h.drain();
  releaser.join();

  EXPECT_EQ(h.dns.total_calls(), 101);
  EXPECT_EQ(testsupport::read_file(h.config + "/GoodIPs.txt"), expected_good);
  EXPECT_EQ(testsupport::read_file(h.config + "/BadIPs.txt"), expected_bad);
  EXPECT_EQ(count_of(h.console.out(), "[BotGuard] VERIFIED VALID BOT: "), 50u);
  EXPECT_EQ(count_of(h.console.out(), "[BotGuard] FAKE BOT DETECTED: "), 51u);
}

// A stop still starts queued checks within the grace period after it and drops
// the rest; the simulated clock moves while the first lookup hangs.
TEST(BotGuardTest, StopDropsChecksNotStartedWithinGracePeriod) {
  using std::chrono::milliseconds;
  struct StopCase {
    const char* label;
    int queued;  // behind the hanging lookup
    milliseconds advance;
    int dropped;
  };
  // With 4 queued: one millisecond short of kStopGrace, all start, for 5 calls. One millisecond
  // past it, all 4 are dropped, for 1 call and one "Stopped with 4" line. With nothing queued, no
  // line appears however late.
  const StopCase cases[] = {
      {"within the grace period", 4, BotGuard::kStopGrace - milliseconds(1), 0},
      {"past the grace period", 4, BotGuard::kStopGrace + milliseconds(1), 4},
      {"past it with nothing queued", 0, std::chrono::hours(1), 0},
  };
  for (const auto& c : cases) {
    Harness h;
    h.dns.hold("192.0.2.1");
    h.trigger("192.0.2.1");
    ASSERT_TRUE(h.dns.wait_held()) << c.label;
    std::string expected_bad = "192.0.2.1\n";
    for (int i = 1; i <= c.queued; ++i) {
      h.trigger("198.51.100." + std::to_string(i));
      // Dropped tasks are the last ones queued, so only the first queued - dropped addresses reach
      // BadIPs.txt.
      if (i <= c.queued - c.dropped) expected_bad += "198.51.100." + std::to_string(i) + "\n";
    }
    // The promise lets the wait for destruction be bounded at 10 s instead of hanging in join.
    std::promise<void> destroyed;
    std::thread stopper([&] {
      h.drain();
      destroyed.set_value();
    });
    EXPECT_TRUE(h.clock.wait_for_now_calls(1)) << c.label;
    // The clock moves after the destructor has read it and before the held lookup ends, so the
    // next task's start is measured against the moved time.
    h.clock.advance(c.advance);
    h.dns.release();
    EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.label;
    stopper.join();

    const std::string out = h.console.out();
    EXPECT_EQ(h.dns.total_calls(), 1 + c.queued - c.dropped) << c.label;
    EXPECT_EQ(count_of(out, "[BotGuard] FAKE BOT DETECTED: "), static_cast<size_t>(1 + c.queued - c.dropped))
        << c.label;
    EXPECT_EQ(testsupport::read_file(h.config + "/BadIPs.txt"), expected_bad) << c.label;
    EXPECT_EQ(count_of(out, "[BotGuard] Stopped with "), c.dropped > 0 ? 1u : 0u) << c.label;
    if (c.dropped > 0) {
      EXPECT_EQ(count_of(out, "[BotGuard] Stopped with " + std::to_string(c.dropped) +
                                  " crawler checks not started; they are dropped.\n"),
                1u)
          << c.label;
    }
  }
}

TEST(BotGuardTest, PendingAddressesAreBoundedAndNullFpcheckStillReportsFakes) {
  Options options;
  options.with_fpcheck = false;
  Harness h(options);
  const auto ip_of = [](size_t i) {
    return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
  };
  h.dns.hold(ip_of(0));
  h.trigger(ip_of(0));
  ASSERT_TRUE(h.dns.wait_held());
  // With the held address, this makes kMaxPending pending addresses, so the next two are refused
  // without a lookup.
  for (size_t i = 1; i < BotGuard::kMaxPending; ++i) h.trigger(ip_of(i));
  const std::string refused = "192.0.2.40", retried = "192.0.2.41";
  h.trigger(refused);
  h.trigger(retried);
  h.dns.release();
  // Once the queue has room again, a new address is queued as usual.
  ASSERT_TRUE(wait_until([&] { return h.dns.calls(ip_of(BotGuard::kMaxPending - 1)) == 1; }));
  h.trigger(retried);
  h.drain();

  EXPECT_EQ(h.dns.calls(refused), 0);
  EXPECT_EQ(h.dns.calls(retried), 1);
  // The kMaxPending queued addresses plus the retried one each make one lookup. None has a reverse
  // record, so each one is reported fake. With no FPCheck, nothing is written to BadIPs.txt.
  EXPECT_EQ(h.dns.total_calls(), static_cast<int>(BotGuard::kMaxPending) + 1);
  EXPECT_EQ(count_of(h.console.out(), "[BotGuard] FAKE BOT DETECTED: "), BotGuard::kMaxPending + 1);
  EXPECT_EQ(testsupport::read_file(h.config + "/BadIPs.txt"), "");
}

TEST(BotGuardTest, AlwaysAllowedListKeepsLeadingBlanksAndMatchesExactly) {
  // Trailing blanks, tabs and CR are stripped, but leading ones are kept. Blank lines add nothing.
  // Entries are compared as text, so case, zero padding and CIDR are not interpreted. The last
  // line counts without a newline.
  Harness h(
      with_lists("googlebot.com\n",
                 "192.0.2.1\r\n192.0.2.2 \t\n 192.0.2.3\n\n \t\r\n192.0.2.1\n2001:db8::1\n10.0.0.0/8\n192.0.2.4"));
  const std::vector<std::pair<std::string, bool>> cases = {
      {"192.0.2.1", true},      {"192.0.2.2", true},  {"192.0.2.2 ", false}, {" 192.0.2.3", true},
      {"192.0.2.3", false},     {"", false},          {"2001:db8::1", true}, {"2001:DB8::1", false},
      {"2001:db8:0::1", false}, {"10.0.0.0/8", true}, {"10.0.0.1", false},   {"192.0.2.4", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h.guard->is_whitelisted(c.first), c.second) << "'" << c.first << "'";
}

// Without a usable key every crawler is found fake, genuine ones too: one line
// at start says so, naming the file. A read error after some keys leaves out
// the keys past it, and its line says that.
TEST(BotGuardTest, SaysAtStartWhenCrawlerKeysAreMissing) {
  using KeysFile = Options::KeysFile;
  const std::string none = "[BotGuard] No crawler domain keys: ";
  const std::string fake_all =
      ". Every self-declared crawler, genuine ones included, will be found fake and blacklisted.\n";
  const std::string part_way = " failed part-way: only the crawler domain keys before the failure are used (1); a "
                               "genuine crawler whose key lies past it will be found fake and blacklisted.\n";
  struct Case {
    const char* label;
    std::string keys;
    KeysFile file;
    off_t fail_from;
    std::vector<bool> genuine;  // whether each of the two crawlers is found genuine
    std::string err;            // the file's path is put in after the first word
  };
  const std::string both = "search.msn.com\ngooglebot.com\n";
  // "search.msn.com\n" is 15 bytes. A fault from byte 15 keeps the first key whole. A fault from
  // byte 20 cuts "googlebot.com" after "googl", and that part is not used. Both leave one key, the
  // "(1)" in the message, so the MSN crawler is genuine and the Google one fake.
  const Case cases[] = {
      {"keys", both, KeysFile::kAsWritten, -1, {true, true}, ""},
      {"empty file", "", KeysFile::kAsWritten, -1, {false, false}, none + "@ holds none" + fake_all},
      {"blank lines only", " \t\r\n\n", KeysFile::kAsWritten, -1, {false, false}, none + "@ holds none" + fake_all},
      {"missing", "", KeysFile::kMissing, -1, {false, false}, none + "@ cannot be read" + fake_all},
      {"a directory", "", KeysFile::kDirectory, -1, {false, false}, none + "@ cannot be read" + fake_all},
      {"read error at the start", both, KeysFile::kAsWritten, 0, {false, false}, none + "@ cannot be read" + fake_all},
      {"read error after a key", both, KeysFile::kAsWritten, 15, {true, false}, "[BotGuard] Reading @" + part_way},
      {"read error within the second key", both, KeysFile::kAsWritten, 20, {true, false},
       "[BotGuard] Reading @" + part_way},
  };
  // crawlers[0] matches the first key and crawlers[1] the second, as the genuine flags of each
  // case assume.
  const std::string crawlers[] = {"157.55.39.1", "66.249.66.1"};
  for (const Case& c : cases) {
    Options options = with_lists(c.keys);
    options.keys_file = c.file;
    options.keys_fail_from = c.fail_from;
    Harness h(options);
    h.dns.set_genuine(crawlers[0], "msnbot-1.search.msn.com");
    h.dns.set_genuine(crawlers[1], "crawl-1.googlebot.com");
    for (const std::string& ip : crawlers) h.trigger(ip);
    h.settle();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(h.guard->is_whitelisted(crawlers[i]), c.genuine[i]) << c.label << " " << i;
    h.drain();
    std::string err = c.err;
    // Standard error is compared as a whole, so each case may print exactly its one line, or
    // nothing.
    if (!err.empty()) err.replace(err.find('@'), 1, h.config + "/GoodSpiderDomainKey.txt");
    EXPECT_EQ(h.console.err(), err) << c.label;
  }
}

TEST(BotGuardTest, UnwritableAlwaysAllowedFileKeepsCrawlerInMemory) {
  Options options;
  options.good_ips_unwritable = true;
  Harness h(options);
  h.dns.set_genuine("66.249.66.1", "crawl-1.googlebot.com");
  h.trigger("66.249.66.1");
  h.settle();
  EXPECT_TRUE(h.guard->is_whitelisted("66.249.66.1"));
  h.drain();
  EXPECT_EQ(count_of(h.console.out(), verified_line("66.249.66.1")), 1u);
  // The crawler stays allowed from memory even though the append to the directory fails.
  EXPECT_EQ(count_of(h.console.err(), "[BotGuard]"), 0u) << "a failed append is not reported";
}

// Values that share one standard string hash, as anyone can build them, cost
// the always-allowed list and the queue what other values cost: at start, at
// every lookup, and queued as crawlers.
TEST(BotGuardTest, CollidingValuesCostWhatOtherValuesCost) {
  constexpr std::size_t kListed = 8000;
  // Half of the 16000 values are in the always-allowed list. The other half are queued behind a
  // held lookup and found fake, giving 8001 fake reports with the held address.
  const auto run = [&](const std::vector<std::string>& values) {
    Options options = with_lists("googlebot.com\n", testsupport::as_lines(values, 0, kListed));
    options.with_fpcheck = false;
    Harness h(options);
    std::size_t allowed = 0;
    for (const std::string& value : values) allowed += h.guard->is_whitelisted(value);
    EXPECT_EQ(allowed, kListed);
    // The unlisted half waits behind a lookup that hangs, then is found fake.
    h.dns.hold("192.0.2.1");
    h.trigger("192.0.2.1");
    ASSERT_TRUE(h.dns.wait_held());
    for (std::size_t i = kListed; i < values.size(); ++i) h.trigger(values[i]);
    h.dns.release();
    h.drain();
    EXPECT_EQ(count_of(h.console.out(), "[BotGuard] FAKE BOT DETECTED: "), kListed + 1);
  };
  const auto colliding = testsupport::std_hash_collisions(2 * kListed, 16);
  const auto ordinary = testsupport::ordinary_values(2 * kListed, 16);
  const testsupport::CostComparison costs =
      testsupport::compare_costs([&] { run(colliding); }, [&] { run(ordinary); });
  EXPECT_TRUE(costs.alike()) << costs;
}

}  // namespace
