/*
 * Tests FPCheck's country check against a loopback HTTP server that answers from a fixed table of
 * replies, one per address. Each test runs in a fresh temporary working directory holding an empty
 * config folder. It builds an FPCheck paced by a simulated clock and points it at the server
 * through the test peer. The cases cover how a reply's status and body text become a foreign flag
 * and a label, and that transport failures give Unknown. They also check that an address reaches
 * the server as one path segment, and that the background loop takes one logged address per cycle
 * until the destructor stops it.
 */
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "ConsoleCapture.h"
#include "FPCheck.h"
#include "FPCheckTestPeer.h"
#include "ServerThread.h"
#include "SimulatedClock.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::count_of;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// One canned answer: the HTTP status, the JSON body text, and how long the handler sleeps before
// answering. The delay lets a test outlast the client's read time-out.
struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

// A stand-in geolocation service on loopback: answers GET /json/<address> from
// a table and records every address asked about (percent-decoded).
class GeoServer {
 public:
  explicit GeoServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
    // [\s\S]* matches any byte, slashes included, so matches[1] is the whole rest of the path. The
    // hostile-address test relies on this to see whether the address arrived as a single segment.
    server_.Get(R"(/json/([\s\S]*))", [this](const httplib::Request& req, httplib::Response& res) {
      // Addresses absent from the table get 404 with an empty body and no delay.
      Reply reply{404, "", 0ms};
      {
        // The handler runs on server threads while the test reads asked_ and forged_headers_, so
        // all access goes under mutex_. The sleep comes after the lock is released, so a delayed
        // reply does not block other requests or readers.
        std::lock_guard<std::mutex> lock(mutex_);
        asked_.push_back(req.matches[1]);
        // Counts requests carrying the header that the hostile address would inject if its CR LF
        // reached the request unescaped.
        if (req.has_header("X-Evil")) ++forged_headers_;
        auto it = replies_.find(req.matches[1]);
        if (it != replies_.end()) reply = it->second;
      }
      std::this_thread::sleep_for(reply.delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    // Serving starts in the constructor body, after every member exists, so the handler never sees
    // a half-built object.
    serving_.emplace(server_);
  }

  // The port comes from the running server thread, so the URL is only meaningful once serving_
  // holds a value.
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(serving_->port()); }
  // Returns a copy, so the caller can inspect it while the server keeps recording.
  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  int forged_headers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return forged_headers_;
  }

 private:
  httplib::Server server_;
  std::map<std::string, Reply> replies_;
  std::mutex mutex_;
  std::vector<std::string> asked_;
  int forged_headers_ = 0;
  std::optional<testsupport::ServerThread> serving_;  // stops first: declared last
};

// Switches into a fresh temporary directory with an empty config folder, so FPCheck's relative
// paths land there. The old working directory is restored afterwards.
class CountryCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    fs::create_directory("config");
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // The country check paced by clock_ and asking `base_url`.
  std::unique_ptr<FPCheck> make_fpcheck(const std::string& base_url) {
    // Silences FPCheck's start-up output, including errors about the list files not written in
    // config.
    testsupport::ScopedConsoleCapture quiet;
    auto fp = std::make_unique<FPCheck>("config", clock_);
    FPCheckTestPeer::set_geo_base_url(*fp, base_url);
    return fp;
  }

  // Lets the sleeping loop run one cycle; true once it sleeps again.
  bool run_cycle() { return clock_.advance_to_next_sleep(FPCheck::kCheckInterval); }

  TempDir dir_;
  fs::path old_cwd_;
  testsupport::SimulatedClock clock_;
};

// One reply and the (foreign flag, label) pair detect_ip_country must return for it.
struct AnswerCase {
  const char* name;
  Reply reply;
  std::pair<bool, std::string> expected;
};

TEST_F(CountryCheckTest, AnswersAreReadByTheirExactText) {
  // A CN countryCode gives (false, "CN"). Any other body gives the country name if present,
  // otherwise "Foreign". Keys match only as exact text with no blank after the colon, and escapes
  // come back unchanged. Any non-200 status gives (false, "Unknown") whatever the body says.
  const AnswerCase cases[] = {
      {"CN code wins over a name", {200, R"({"country":"China","countryCode":"CN"})"}, {false, "CN"}},
      {"other code with a name",
       {200, R"({"status":"success","country":"United States","countryCode":"US"})"},
       {true, "United States"}},
      {"blanks after the colons", {200, R"({"country": "China", "countryCode": "CN"})"}, {true, "Foreign"}},
      {"no closing quote", {200, R"({"countryCode":"DE","country":"Germa)"}, {true, "Foreign"}},
      {"neither key", {200, "{}"}, {true, "Foreign"}},
      {"escapes left as they are", {200, R"({"country":"C\u00f4te"})"}, {true, R"(C\u00f4te)"}},
      {"not found", {404, R"({"countryCode":"US","country":"United States"})"}, {false, "Unknown"}},
      {"rate limited", {429, ""}, {false, "Unknown"}},
      {"server error", {500, R"({"country":"X"})"}, {false, "Unknown"}},
  };
  std::map<std::string, Reply> replies;
  // Case i is served at address 192.0.2.i, so one server answers every case and the lookup index
  // matches the case index.
  for (size_t i = 0; i < std::size(cases); ++i) replies["192.0.2." + std::to_string(i)] = cases[i].reply;
  GeoServer server(replies);
  auto fp = make_fpcheck(server.base_url());
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(fp->detect_ip_country("192.0.2." + std::to_string(i)), cases[i].expected) << cases[i].name;
  }
}

TEST_F(CountryCheckTest, TransportFailuresCountAsUnknown) {
  GeoServer server({{"192.0.2.1", {200, R"({"country":"Late"})", 3500ms}}});
  auto fp = make_fpcheck(server.base_url());
  // The server waits 3500 ms. Finishing in under 3400 ms shows the client gave up on its own
  // time-out instead of reading the late reply.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fp->detect_ip_country("192.0.2.1"), std::make_pair(false, std::string("Unknown"))) << "read time-out";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3400ms);

  // A free port with nothing listening makes the connection fail outright.
  FPCheckTestPeer::set_geo_base_url(*fp, "http://127.0.0.1:" + std::to_string(testsupport::free_port()));
  EXPECT_EQ(fp->detect_ip_country("192.0.2.1"), std::make_pair(false, std::string("Unknown"))) << "refused";
}

TEST_F(CountryCheckTest, AHostileAddressStaysOnePathSegment) {
  // Holds a path traversal, a query, a blank, and CR LF followed by a header line; all of it must
  // travel as one escaped path segment.
  const std::string hostile = "1.2.3.4/../x?y=1 z\r\nX-Evil: 1";
  GeoServer server({{hostile, {200, R"({"country":"Nowhere"})"}}});
  auto fp = make_fpcheck(server.base_url());
  EXPECT_EQ(fp->detect_ip_country(hostile), std::make_pair(true, std::string("Nowhere")));
  // The server recorded exactly the original text, once, so the address was escaped and decoded
  // back without being split or normalised.
  EXPECT_EQ(server.asked(), std::vector<std::string>{hostile});
  EXPECT_EQ(server.forged_headers(), 0);
}

TEST_F(CountryCheckTest, LoopChecksOneLoggedAddressPerCycleAndStopsWithTheObject) {
  alarm(30);  // a loop that ignores the stop flag fails here instead of hanging
  write_file("config/ForeignIps.txt", "203.0.113.50\n");
  GeoServer server({
      {"203.0.113.9", {200, R"({"country":"United States","countryCode":"US"})"}},
      {"198.51.100.1", {200, R"({"country":"China","countryCode":"CN"})"}},
      {"203.0.113.50", {200, R"({"country":"Germany","countryCode":"DE"})"}},
      {"203.0.113.66", {200, "{\"country\":\"Evil\x1b[2J\"}"}},
  });
  auto fp = make_fpcheck(server.base_url());
  // Six calls, but the empty string is not an address and is not queued, so five addresses wait
  // and the loop asks five times.
  const std::vector<std::string> logged = {"203.0.113.9",  "198.51.100.1", "203.0.113.50",
                                           "203.0.113.66", "192.0.2.99",   ""};
  for (const auto& ip : logged) fp->log_allowed_ip(ip, "[OK] 200", "ua");

  testsupport::ScopedConsoleCapture console;
  FPCheckTestPeer::start_country_check(*fp);
  // Nothing is asked before the first sleep ends; then one address per cycle.
  EXPECT_TRUE(clock_.wait_for_sleepers(1));
  EXPECT_TRUE(server.asked().empty());
  for (size_t cycle = 1; cycle <= 5; ++cycle) {
    EXPECT_TRUE(run_cycle()) << cycle;
    EXPECT_EQ(server.asked().size(), cycle);
    // Each cycle removes from the pending set exactly the one address it asked about.
    EXPECT_EQ(FPCheckTestPeer::ips_to_check(*fp).size(), 5 - cycle);
  }
  // Idle cycles ask nothing more.
  EXPECT_TRUE(run_cycle());
  EXPECT_TRUE(run_cycle());
  EXPECT_EQ(server.asked().size(), 5u);
  EXPECT_TRUE(fp->is_foreign_ip("203.0.113.9"));
  EXPECT_FALSE(fp->is_foreign_ip("198.51.100.1"));
  EXPECT_FALSE(fp->is_foreign_ip("192.0.2.99"));

  // The destructor stops the loop in its sleep: it ends when that sleep does.
  const size_t begun = clock_.sleeps_begun();
  FPCheck* const raw = fp.get();
  // Destroyed on another thread because the destructor blocks until the loop's current sleep ends,
  // and only this thread can advance the simulated clock.
  std::thread destroy([&] { fp.reset(); });
  // Advance only once the stop flag is set; advancing earlier could let the loop run another cycle
  // and start a new sleep.
  EXPECT_TRUE(wait_until([&] { return FPCheckTestPeer::stop_requested(*raw); }));
  clock_.advance(FPCheck::kCheckInterval);
  destroy.join();
  alarm(0);
  EXPECT_EQ(clock_.sleeps_begun(), begun);
  const std::string out = console.out();

  // Sorted because the order in which pending addresses are asked follows the set's iteration
  // order, which the test does not fix.
  auto asked = server.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"192.0.2.99", "198.51.100.1", "203.0.113.50", "203.0.113.66", "203.0.113.9"}));
  // Each result prints as "[Check] <ip> is Foreign|Domestic - <label>". An ESC byte in a label is
  // written as the four characters \x1b.
  for (const char* line :
       {"[Check] 203.0.113.9 is Foreign - United States\n", "[Check] 198.51.100.1 is Domestic - CN\n",
        "[Check] 203.0.113.50 is Foreign - Germany\n", "[Check] 203.0.113.66 is Foreign - Evil\\x1b[2J\n",
        "[Check] 192.0.2.99 is Domestic - Unknown\n"}) {
    EXPECT_EQ(count_of(out, line), 1u) << line;
  }
  EXPECT_EQ(count_of(out, "[Check]"), 5u) << out;
  // Already listed at start: not written a second time.
  const std::string file = read_file("config/ForeignIps.txt");
  EXPECT_EQ(count_of(file, "\n"), 3u) << file;
  EXPECT_EQ(count_of(file, "203.0.113.50\n"), 1u);
  EXPECT_EQ(count_of(file, "203.0.113.9\n"), 1u);
  EXPECT_EQ(count_of(file, "203.0.113.66\n"), 1u);
}

TEST_F(CountryCheckTest, LoopReturnsAtOnceWhenAlreadyStopped) {
  alarm(30);  // a sleep on the simulated clock would never end
  GeoServer server({});
  auto fp = make_fpcheck(server.base_url());
  fp->log_allowed_ip("192.0.2.1", "[OK] 200", "ua");
  // With the stop flag set before the loop starts, diagnose_ips_background runs on this thread and
  // must return without sleeping, asking, or taking the queued address.
  FPCheckTestPeer::request_stop(*fp);
  fp->diagnose_ips_background();
  alarm(0);
  EXPECT_EQ(clock_.sleeps_begun(), 0u);
  EXPECT_TRUE(server.asked().empty());
  EXPECT_EQ(FPCheckTestPeer::ips_to_check(*fp).size(), 1u);
}

}  // namespace
