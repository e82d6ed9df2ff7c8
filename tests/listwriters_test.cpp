// Each component that appends to a list file does so to one whose last line
// lacks its line feed (an operator's editor, `echo -n`); after a restart every
// entry, the old last one included, must be read back as its own.
#include <netdb.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppConfigTestPeer.h"
#include "BotGuard.h"
#include "DynamiceShield.h"
#include "FPCheck.h"
#include "TestSupport.h"
#include "base/Resolver.h"

using testsupport::read_lines;
using testsupport::TempDir;

namespace {

const std::string kOld = "198.51.100.7";  // the operator's last line, without its line feed
const std::string kNew = "192.0.2.66";    // what the component appends

// kNew is a genuine crawler: its name holds the key and leads back to it.
class GenuineCrawlerResolver : public Resolver {
 public:
  int name_of(const Address& address, std::string* name) override {
    Address crawler;
    if (!parse(kNew, &crawler) || !(address == crawler)) return EAI_NONAME;
    *name = "crawl-192-0-2-66.googlebot.com";
    return 0;
  }
  int addresses_of(const std::string& name, int /*family*/, std::vector<Address>* out) override {
    Address crawler;
    if (name != "crawl-192-0-2-66.googlebot.com" || !parse(kNew, &crawler)) return EAI_NONAME;
    out->push_back(crawler);
    return 0;
  }
};

// The three list readers as a fresh start builds them.
struct Restarted {
  explicit Restarted(const std::string& config)
      : fpcheck(config), guard(&fpcheck, config, resolver), shield(config, *settings) {}

  GenuineCrawlerResolver resolver;
  const std::unique_ptr<AppConfig> settings = AppConfigTestPeer::fresh();
  FPCheck fpcheck;
  BotGuard guard;
  DynamicShield shield;
};

struct WriterCase {
  const char* name;
  const char* file;
  std::function<void(const TempDir& dir, const std::string& config)> append_new;
  std::function<bool(Restarted& started, const std::string& ip)> listed;
};
std::ostream& operator<<(std::ostream& os, const WriterCase& c) { return os << c.name; }

bool blacklisted(Restarted& started, const std::string& ip) { return started.fpcheck.is_bad_ip(ip); }

}  // namespace

TEST(ListWritersTest, AppendToAnUnendedLastLineKeepsBothEntries) {
  const WriterCase cases[] = {
      {"screening blacklist", "BadIPs.txt",
       [](const TempDir&, const std::string& config) { FPCheck(config).add_to_blacklist(kNew); }, blacklisted},
      {"verified crawler", "GoodIPs.txt",
       [](const TempDir&, const std::string& config) {
         GenuineCrawlerResolver resolver;
         // The destructor finishes the queued verification.
         BotGuard(nullptr, config, resolver).trigger_async_verify(kNew, "Googlebot/2.1");
       },
       [](Restarted& started, const std::string& ip) {
         return started.guard.is_whitelisted(ip) && started.shield.is_whitelisted(ip);
       }},
      {"behaviour shield", "BadIPs.txt",
       [](const TempDir&, const std::string& config) {
         // The first request reaches a threshold of 0.
         const auto settings = AppConfigTestPeer::from_json(R"({"shield": {"score_threshold": 0}})");
         ASSERT_TRUE(DynamicShield(config, *settings).assess(kNew, "agent"));
       },
       blacklisted},
  };
  for (const WriterCase& c : cases) {
    TempDir dir;
    testsupport::WorkDirSpec spec;
    spec.write_config_json = false;
    spec.lists = {{"GoodSpiderDomainKey.txt", "googlebot.com\n"}, {c.file, kOld}};
    testsupport::prepare_workdir(dir, spec);
    const std::string config = dir / "config";

    c.append_new(dir, config);

    EXPECT_EQ(read_lines(config + "/" + c.file), (std::vector<std::string>{kOld, kNew})) << c;
    Restarted started(config);
    EXPECT_TRUE(c.listed(started, kOld)) << c;
    EXPECT_TRUE(c.listed(started, kNew)) << c;
  }
}
