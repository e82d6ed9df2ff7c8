/*
 * Tests how FPCheck loads its four list files, its matching rules, its blacklist and its daily
 * decision log. Each test runs in a fresh temporary working directory, so the relative config and
 * logs paths start empty. Helpers capture standard output and error around a call, and build an
 * instance with its start-up output silenced. The cases check exact console and file text,
 * including how control bytes are escaped, and that memory state survives failed writes. They also
 * check that concurrent callers neither duplicate nor tear lines, that colliding hash values cost
 * what ordinary ones do, and that the queue awaiting the country check stays bounded.
 */
#include "FPCheck.h"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "ConsoleCapture.h"
#include "FPCheckTestPeer.h"
#include "HashCollisions.h"
#include "SimulatedClock.h"
#include "TestSupport.h"

using namespace std::chrono_literals;
using testsupport::count_of;
using testsupport::file_exists;
using testsupport::read_file;
using testsupport::read_lines;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Every test runs in a fresh working directory: the service's paths ("config",
// "logs") are relative to it.
class FPCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_cwd_); }

  // config/ holding the given list files.
  void make_config(const std::vector<std::pair<std::string, std::string>>& lists = {}) {
    // Only the directory is created. A list not passed in stays absent, which the constructor
    // reports but tolerates.
    fs::create_directory("config");
    for (const auto& [name, content] : lists) write_file("config/" + name, content);
  }

  TempDir dir_;
  fs::path old_cwd_;
};

// The standard output and standard error text written during one captured call.
struct Console {
  std::string out, err;
};

// Runs f with both streams redirected and returns what it wrote; the capture ends when f returns.
template <typename F>
Console capture(F&& f) {
  testsupport::ScopedConsoleCapture console;
  f();
  return {console.out(), console.err()};
}

// Discards the start-up banner and the errors about absent lists. Tests that need a controlled
// date pass a SimulatedClock as the clock.
std::unique_ptr<FPCheck> make_quiet(const std::string& config_dir = "config", Clock& clock = Clock::Default()) {
  std::unique_ptr<FPCheck> fp;
  capture([&] { fp = std::make_unique<FPCheck>(config_dir, clock); });
  return fp;
}

// The exact line the constructor prints to standard output on every start, even when config is
// absent.
const char kStartLine[] = "反爬静态防护已开启...working.... \n";

// ---- construction and loaders ----------------------------------------------

struct ConstructionCase {
  const char* name;
  std::string config_dir;
  // A regular file named config stands where the directory should be: the not-found message is not
  // printed, yet every list still fails to open.
  bool config_is_file;
  bool expect_missing_lines;
  bool lists_are_directories = false;  // config/ holds a directory by each list's name
};

TEST_F(FPCheckTest, ConstructionReportsWhatIsMissingInLoadOrder) {
  const std::string weird = "we\"ird\\dir";
  const ConstructionCase cases[] = {
      {"no directory", "config", false, true},
      {"regular file named config", "config", true, false},
      {"quote and backslash", weird, false, true},
      {"lists that are directories", "config", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no config at all, since the previous case may have left a file or
    // directories behind.
    fs::remove_all("config");
    if (c.config_is_file) write_file("config", "not a directory\n");
    if (c.lists_are_directories) {
      for (const char* name : {"NotAllowed.txt", "BadIPs.txt", "ForeignIps.txt", "BadUrlKeyWord.txt"}) {
        fs::create_directories(fs::path("config") / name);
      }
    }
    std::unique_ptr<FPCheck> fp;
    const Console con = capture([&] { fp = std::make_unique<FPCheck>(c.config_dir); });

    std::string expected_err;
    if (c.expect_missing_lines) {
      // The message shows the absolute path in double quotes, with each double quote and backslash
      // preceded by one backslash. For we"ird\dir, both special bytes each gain one backslash.
      std::string shown = fs::current_path().string() + "/" + c.config_dir;
      std::string quoted = "\"";
      for (char ch : shown) {
        if (ch == '"' || ch == '\\') quoted += '\\';
        quoted += ch;
      }
      quoted += '"';
      expected_err = "[FPCheck Error] Config directory not found at: " + quoted +
                     "\nPlease ensure 'config' folder is copied to the executable directory.\n";
    }
    const std::string d = c.config_dir;
    // The four lists fail in a fixed order (NotAllowed, BadIPs, ForeignIps, BadUrlKeyWord), each
    // with its own wording. Only ForeignIps is reported as a warning.
    expected_err += "Failed to open " + d + "/NotAllowed.txt\n" + "Failed to open " + d + "/BadIPs.txt\n" +
                    "Warning: failed to open " + d + "/ForeignIps.txt for loading foreign IPs.\n" + "Failed to open " +
                    d + "/BadUrlKeyWord.txt for loading bad URL keywords.\n";
    EXPECT_EQ(con.err, expected_err);
    EXPECT_EQ(con.out, kStartLine);

    // Usable with every list empty, and nothing was created.
    EXPECT_TRUE(fp->check_agent("sqlmap"));
    EXPECT_FALSE(fp->check_and_block_by_url("192.0.2.1", "/admin"));
    EXPECT_FALSE(fp->is_bad_ip("192.0.2.1"));
    // The constructor creates nothing: config exists afterwards only when the case made it, and
    // logs never does.
    EXPECT_EQ(fs::exists(c.config_dir), c.config_is_file || c.lists_are_directories);
    EXPECT_FALSE(fs::exists("logs"));
    fp.reset();
  }
}

TEST_F(FPCheckTest, LoadersKeepEntriesAsWrittenTrimmingOnlyTheEnd) {
  // BOM, CRLF, trailing blanks/tabs, a leading blank, blank lines, '#', a
  // duplicate and a last line without a line feed.
  const std::string content =
      "\xEF\xBB\xBF"
      "first\r\n"
      "Trail \t \r\n"
      " lead\n"
      "\n"
      " \t\r\n"
      "#hash\n"
      "dup\n"
      "dup\n"
      "last";
  make_config({{"NotAllowed.txt", content},
               {"BadIPs.txt", content},
               {"ForeignIps.txt", content},
               {"BadUrlKeyWord.txt", content}});
  Console con;
  std::unique_ptr<FPCheck> fp;
  con = capture([&] { fp = std::make_unique<FPCheck>("config"); });
  EXPECT_EQ(con.err, "");
  EXPECT_EQ(con.out, kStartLine);

  // The BOM is dropped and only trailing blanks, tabs and CR are cut. Blank lines vanish, while
  // leading blanks, '#' lines and the duplicate stay, in file order for the keyword lists.
  const std::vector<std::string> list = {"first", "Trail", " lead", "#hash", "dup", "dup", "last"};
  // The two address lists are sets, so the duplicate collapses there.
  const std::unordered_set<std::string> set(list.begin(), list.end());
  EXPECT_EQ(FPCheckTestPeer::not_allowed_keywords(*fp), list);
  EXPECT_EQ(FPCheckTestPeer::bad_url_keywords(*fp), list);
  EXPECT_EQ(FPCheckTestPeer::bad_ips(*fp), set);
  EXPECT_EQ(FPCheckTestPeer::foreign_ips(*fp), set);
  // Addresses compare byte for byte: the leading blank stays.
  EXPECT_FALSE(fp->is_bad_ip("lead"));
  EXPECT_TRUE(fp->is_foreign_ip(" lead"));
}

// ---- matching and checks -----------------------------------------------------

struct MatchCase {
  const char* text;
  const char* pattern;
  bool expected;
};

TEST_F(FPCheckTest, ContainsIgnoreCaseFoldsAsciiLettersOnly) {
  make_config();
  auto fp = make_quiet();
  // An empty pattern matches any non-empty text but not empty text. Only A-Z and a-z fold; every
  // other byte, including the letters' ASCII neighbours and bytes 0x80 and above, must match
  // exactly.
  const MatchCase cases[] = {
      {"", "", false},
      {"", "a", false},
      {"a", "", true},
      {"abc", "abcd", false},
      {"Mozilla sqlMAP/1.0", "SQLmap", true},
      {"SQLMAP", "sqlmap", true},
      {"aababc", "abc", true},  // restarts after a partial match
      {"abab", "abc", false},
      {"@[\\]^", "`{|}~", false},               // neighbours of the letters do not fold
      {"\xC3\x84pfel", "\xC3\xA4pfel", false},  // Ä vs ä: non-ASCII bytes are exact
      {"x\xC3\x84y", "\xC3\x84", true},
      {"\xC0", "\xE0", false},  // high bytes 0x20 apart are not folded
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fp->contains_ignore_case(c.text, c.pattern), c.expected) << c.text << " / " << c.pattern;
  }
  // Embedded NUL bytes take part in the comparison, so both strings are compared by their full
  // length.
  EXPECT_TRUE(fp->contains_ignore_case(std::string("a\0B", 3), std::string("\0b", 2)));
}

TEST_F(FPCheckTest, AgentAndUrlScreensUseTheListsInFileOrder) {
  make_config({{"NotAllowed.txt", "sqlmap\nCurl\n"},
               {"BadUrlKeyWord.txt", "/admin\n.ENV\n/wp-\n"},
               {"BadIPs.txt", "198.51.100.1\n"}});
  auto fp = make_quiet();

  // check_agent returns true to allow. A NotAllowed keyword anywhere in the agent, ignoring ASCII
  // case, refuses it, so "libcurl" is caught by "Curl".
  const std::pair<const char*, bool> agents[] = {
      {"Mozilla/5.0", true}, {"", true}, {"SQLMap/1.6", false}, {"CURL/8.0", false}, {"libcurl", false}};
  for (const auto& [ua, allowed] : agents) EXPECT_EQ(fp->check_agent(ua), allowed) << ua;

  struct UrlCase {
    const char* ip;
    const char* uri;
    bool refused;
    const char* console;  // expected standard output
  };
  // check_and_block_by_url returns true when it refuses. A first refusal prints one line and lists
  // the address. Later requests from a listed address are refused silently, even for URIs without
  // a keyword.
  const UrlCase urls[] = {
      {"192.0.2.1", "/index.html", false, ""},
      {"192.0.2.2", "", false, ""},
      {"192.0.2.3", "/site/.env", true, "[恶意访问]:Bad IP 192.0.2.3 containing URLkeyword: .ENV\n"},
      // Two keywords: the first in the file is named, not the first in the URI.
      {"192.0.2.4", "/wp-login/admin/x", true, "[恶意访问]:Bad IP 192.0.2.4 containing URLkeyword: /admin\n"},
      // Listed already (from the file): refused silently.
      {"198.51.100.1", "/ADMIN", true, ""},
      {"192.0.2.3", "/wp-login", true, ""},
  };
  for (const auto& u : urls) {
    bool refused = false;
    const Console con = capture([&] { refused = fp->check_and_block_by_url(u.ip, u.uri); });
    EXPECT_EQ(refused, u.refused) << u.uri;
    EXPECT_EQ(con.out, u.console) << u.uri;
    EXPECT_EQ(fp->is_bad_ip(u.ip), u.refused || std::string(u.ip) == "198.51.100.1") << u.uri;
  }
  // New addresses are appended after the loaded entry, in the order they were refused, each once.
  EXPECT_EQ(read_file("config/BadIPs.txt"), "198.51.100.1\n192.0.2.3\n192.0.2.4\n");

  // check_ip refuses the empty address as well as listed ones. check_request passes only when both
  // the address and the agent pass.
  EXPECT_FALSE(fp->check_ip(""));
  EXPECT_TRUE(fp->check_ip("192.0.2.1"));
  EXPECT_FALSE(fp->check_ip("192.0.2.3"));
  EXPECT_TRUE(fp->check_request("192.0.2.1", "Mozilla/5.0"));
  EXPECT_FALSE(fp->check_request("192.0.2.1", "curl/8"));
  EXPECT_FALSE(fp->check_request("192.0.2.3", "Mozilla/5.0"));
  EXPECT_FALSE(fp->is_foreign_ip("192.0.2.1"));
}

// ---- blacklist -----------------------------------------------------------------

TEST_F(FPCheckTest, BlacklistAdditionIsWrittenAndPrintedOnce) {
  make_config();
  auto fp = make_quiet();
  // The second addition of the same address neither prints nor writes again.
  Console con = capture([&] {
    fp->add_to_blacklist("203.0.113.5");
    fp->add_to_blacklist("203.0.113.5");
    EXPECT_FALSE(fp->check_and_block_by_url("203.0.113.9", "/admin"));  // no keywords listed
  });
  EXPECT_EQ(con.out, "[FPCheck] IP added to blacklist: 203.0.113.5\n");
  EXPECT_EQ(con.err, "");
  EXPECT_EQ(read_file("config/BadIPs.txt"), "203.0.113.5\n");

  // The address comes back at the next start.
  fp.reset();
  fp = make_quiet();
  EXPECT_TRUE(fp->is_bad_ip("203.0.113.5"));
}

// Requests without X-Real-IP share the empty address: it is never listed, so a
// bad URL refuses only the request that carries it.
TEST_F(FPCheckTest, EmptyAddressIsNeverListed) {
  make_config({{"BadUrlKeyWord.txt", "/admin\n"}});
  auto fp = make_quiet();
  bool bad_url = false, clean_url = true;
  const Console con = capture([&] {
    // add_to_blacklist ignores the empty address silently. The bad URL is still refused, without
    // printing or listing anything.
    fp->add_to_blacklist("");
    bad_url = fp->check_and_block_by_url("", "/admin/x");
    clean_url = fp->check_and_block_by_url("", "/index.html");
  });
  EXPECT_TRUE(bad_url);
  EXPECT_FALSE(clean_url);
  EXPECT_EQ(con.out, "");
  EXPECT_EQ(con.err, "");
  EXPECT_FALSE(fp->is_bad_ip(""));
  EXPECT_TRUE(FPCheckTestPeer::bad_ips(*fp).empty());
  EXPECT_FALSE(file_exists("config/BadIPs.txt"));
}

TEST_F(FPCheckTest, AnAddressThatCannotBeStoredIsStillRefusedInMemory) {
  make_config({{"BadUrlKeyWord.txt", "/admin\n"}});
  auto fp = make_quiet();
  // Written as is, the line feed would turn into two file entries. So the file gets nothing, and
  // only the whole string is listed in memory.
  const std::string forged = "1.2.3.4\n5.6.7.8";
  Console con = capture([&] { EXPECT_TRUE(fp->check_and_block_by_url(forged, "/admin")); });
  // The control byte reaches the console as the text \x0a, both in the refusal line and in the
  // error.
  EXPECT_EQ(con.out, "[恶意访问]:Bad IP 1.2.3.4\\x0a5.6.7.8 containing URLkeyword: /admin\n");
  EXPECT_EQ(con.err,
            "[Error] Refused to write an entry holding a control byte to config/BadIPs.txt: "
            "1.2.3.4\\x0a5.6.7.8\n");
  EXPECT_FALSE(file_exists("config/BadIPs.txt"));
  EXPECT_TRUE(fp->is_bad_ip(forged));
  EXPECT_FALSE(fp->is_bad_ip("5.6.7.8"));

  // Without the directory the append fails, the addition still holds.
  fs::remove_all("config");
  // The control-byte check comes before any attempt to open the file, so this case reports the
  // refusal, not a failed write.
  con = capture([&] { fp->add_to_blacklist("\x1b[2J"); });
  EXPECT_EQ(con.out, "[FPCheck] IP added to blacklist: \\x1b[2J\n");
  EXPECT_EQ(con.err, "[Error] Refused to write an entry holding a control byte to config/BadIPs.txt: \\x1b[2J\n");
  con = capture([&] { fp->add_to_blacklist("192.0.2.77"); });
  EXPECT_EQ(con.out, "[FPCheck] IP added to blacklist: 192.0.2.77\n");
  EXPECT_EQ(con.err, "[Error] Failed to write to file: config/BadIPs.txt\n");
  EXPECT_TRUE(fp->is_bad_ip("192.0.2.77"));
  // A failed append does not recreate the config directory.
  EXPECT_FALSE(fs::exists("config"));
}

TEST_F(FPCheckTest, ConcurrentAdditionsWriteEachAddressOnceAndWhole) {
  make_config({{"BadUrlKeyWord.txt", "/admin\n"}});
  auto fp = make_quiet();
  // t%4 of 0 or 1 calls add_to_blacklist, and 2 or 3 goes through the URL check. So the shared
  // address and the own addresses each arrive by both paths.
  constexpr int kThreads = 64;
  const std::string shared = "198.51.100.200";
  Console con = capture([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Even threads race on one address, odd ones add their own; both paths.
        const std::string ip = (t % 2 == 0) ? shared : "10.0.0." + std::to_string(t);
        if (t % 4 < 2) {
          fp->add_to_blacklist(ip);
        } else {
          fp->check_and_block_by_url(ip, "/admin/" + std::to_string(t));
        }
      });
    }
    for (auto& th : threads) th.join();
  });

  // The shared address plus 10.0.0.t for each odd t: 1 + 32 = 33 entries.
  std::unordered_set<std::string> expected = {shared};
  for (int t = 1; t < kThreads; t += 2) expected.insert("10.0.0." + std::to_string(t));
  const auto lines = read_lines("config/BadIPs.txt");
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(std::unordered_set<std::string>(lines.begin(), lines.end()), expected);
  // The file ends in a line feed, so no append was cut off mid-line.
  EXPECT_EQ(read_file("config/BadIPs.txt").back(), '\n');
  // The shared address prints once however many threads race on it, and each listed address prints
  // exactly one line.
  EXPECT_EQ(count_of(con.out, shared), 1u);
  EXPECT_EQ(count_of(con.out, "\n"), expected.size());
  for (const auto& ip : expected) EXPECT_TRUE(fp->is_bad_ip(ip)) << ip;
}

// Values that share one standard string hash, as anyone can build them, cost
// the blacklist and the foreign list what other values cost: at start, from
// files of them, and at every lookup.
TEST_F(FPCheckTest, CollidingValuesCostWhatOtherValuesCost) {
  // Per set, 8000 values are written to each address file and 8000 more are only looked up.
  constexpr std::size_t kListed = 8000;
  const auto config_of = [&](const char* name, const std::vector<std::string>& values) {
    const std::string config = dir_ / name;
    fs::create_directory(config);
    write_file(config + "/BadIPs.txt", testsupport::as_lines(values, 0, kListed));
    write_file(config + "/ForeignIps.txt", testsupport::as_lines(values, 0, kListed));
    return config;
  };
  // Half of each set is listed; the other half is looked up.
  const auto colliding = testsupport::std_hash_collisions(2 * kListed, 16);
  // Both helpers get the same arguments, so the two runs differ only in the kind of values used.
  const auto ordinary = testsupport::ordinary_values(2 * kListed, 16);
  const std::string colliding_config = config_of("colliding", colliding);
  const std::string ordinary_config = config_of("ordinary", ordinary);
  const auto start_and_look_up = [](const std::string& config, const std::vector<std::string>& values) {
    testsupport::ScopedConsoleSilence quiet;  // its start line, and the two lists left out
    FPCheck fp(config);
    std::size_t found = 0;
    // Each listed value is found in both lists and each unlisted one in neither, giving 2 * 8000
    // hits.
    for (std::size_t i = 0; i < values.size(); ++i) found += fp.is_bad_ip(values[i]) + fp.is_foreign_ip(values[i]);
    EXPECT_EQ(found, 2 * kListed);
  };
  const testsupport::CostComparison costs =
      testsupport::compare_costs([&] { start_and_look_up(colliding_config, colliding); },
                                 [&] { start_and_look_up(ordinary_config, ordinary); });
  EXPECT_TRUE(costs.alike()) << costs;
}

// ---- decision log ------------------------------------------------------------------

std::string today_log_name() {
  // Built from the real local date in the pattern the log files are read under:
  // logs/allowed_ips_YYYY-MM-DD.log.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char name[64];
  std::strftime(name, sizeof name, "logs/allowed_ips_%Y-%m-%d.log", &local);
  return name;
}

// The log's lines, read from today's file (or, across midnight, yesterday's).
std::vector<std::string> log_lines(const std::string& before) {
  // Read after the calls, so a date change between the two readings shows up as two different
  // names.
  const std::string after = today_log_name();
  auto lines = read_lines(before);
  if (after != before) {
    auto more = read_lines(after);
    lines.insert(lines.end(), more.begin(), more.end());
  }
  return lines;
}

TEST_F(FPCheckTest, DecisionLogWritesOneEscapedLinePerCall) {
  make_config();
  auto fp = make_quiet();
  const std::string name = today_log_name();
  ASSERT_FALSE(fs::exists("logs"));

  struct LogCase {
    std::string ip, tag, ua, expected_tail;  // the line after its time stamp
  };
  const LogCase cases[] = {
      {"203.0.113.7", "[OK] 200", "ExampleAgent/1.0", " IP: 203.0.113.7 [OK] 200 User-Agent: ExampleAgent/1.0"},
      {"", "[非法Agent阻止] 401", "", " IP:  [非法Agent阻止] 401 User-Agent: "},
      {"203.0.113.7", "", "x", " IP: 203.0.113.7  User-Agent: x"},
      {"1.1.1.1\n2025-01-01 00:00:00 IP: 9.9.9.9", "[OK] 200", "a\r\nb\x1b[31m\x7f",
       " IP: 1.1.1.1\\x0a2025-01-01 00:00:00 IP: 9.9.9.9 [OK] 200 User-Agent: a\\x0d\\x0ab\\x1b[31m\\x7f"},
  };
  const Console con = capture([&] {
    for (const auto& c : cases) fp->log_allowed_ip(c.ip, c.tag, c.ua);
  });
  EXPECT_EQ(con.out, "");
  EXPECT_EQ(con.err, "");

  const auto lines = log_lines(name);
  ASSERT_EQ(lines.size(), std::size(cases));
  // The first 19 characters are the stamp "YYYY-MM-DD hh:mm:ss"; the rest must be exactly the
  // expected tail.
  const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$)");
  for (size_t i = 0; i < lines.size(); ++i) {
    ASSERT_GE(lines[i].size(), 19u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 19), stamp)) << lines[i];
    const std::string date = lines[i].substr(0, 10);  // agrees with the file's name
    // Characters 17 to 26 of the name are its date, since "logs/allowed_ips_" is 17 characters
    // long.
    EXPECT_TRUE(date == name.substr(17, 10) || date == today_log_name().substr(17, 10)) << lines[i];
    EXPECT_EQ(lines[i].substr(19), cases[i].expected_tail);
  }
  // Only the valid address is queued for the country check; the empty and forged values are logged
  // but not queued.
  EXPECT_EQ(FPCheckTestPeer::ips_to_check(*fp), std::unordered_set<std::string>{"203.0.113.7"});
}

// The calendar time as the local time of day `hh:mm:ss` on `date` ("YYYY-MM-DD").
Clock::CalendarTime local_time(const char* date, int hh, int mm, int ss) {
  std::tm t{};
  t.tm_year = std::stoi(std::string(date, 4)) - 1900;
  t.tm_mon = std::stoi(std::string(date + 5, 2)) - 1;
  t.tm_mday = std::stoi(std::string(date + 8, 2));
  t.tm_hour = hh;
  t.tm_min = mm;
  t.tm_sec = ss;
  // With tm_isdst at -1, mktime works out daylight saving for that date itself.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// One reading of the clock, cut to the second, names the file and stamps the
// line, so both agree on the date.
TEST_F(FPCheckTest, DecisionLogFollowsTheLocalCalendarDay) {
  make_config();
  // Starts 100 ms before local midnight, so the second call falls on the next day. The first line
  // is stamped 23:59:59, because the time is cut to the second, not rounded up.
  testsupport::SimulatedClock clock(Clock::TimePoint(1h), local_time("2030-06-30", 23, 59, 59) + 900ms);
  auto fp = make_quiet("config", clock);
  fp->log_allowed_ip("192.0.2.1", "[OK] 200", "a");
  clock.advance(100ms);
  fp->log_allowed_ip("192.0.2.2", "[OK] 200", "b");
  EXPECT_EQ(read_file("logs/allowed_ips_2030-06-30.log"), "2030-06-30 23:59:59 IP: 192.0.2.1 [OK] 200 User-Agent: a\n");
  EXPECT_EQ(read_file("logs/allowed_ips_2030-07-01.log"), "2030-07-01 00:00:00 IP: 192.0.2.2 [OK] 200 User-Agent: b\n");
}

// Only addresses wait for the country check, each kept as received; every
// call still writes its log line.
TEST_F(FPCheckTest, OnlyAddressesAwaitTheCountryCheck) {
  make_config();
  auto fp = make_quiet();
  const std::string name = today_log_name();
  struct KeepCase {
    const char* label;
    std::string ip;
    bool kept;
  };
  // Kept are only values that are an IPv4 or IPv6 address in full. Surrounding bytes, blanks, host
  // names and oversized values are all turned away.
  const KeepCase cases[] = {
      {"IPv4", "192.0.2.1", true},
      {"IPv6", "2001:db8::1", true},
      {"IPv6 in capitals, long form", "2001:DB8:0:0:0:0:0:2", true},
      {"IPv4-mapped IPv6", "::ffff:192.0.2.3", true},
      {"8 KB value", std::string(8192, '7'), false},
      {"address and 8 KB of blanks", "192.0.2.4" + std::string(8192, ' '), false},
      {"host name", "crawl.example.com", false},
      {"empty", "", false},
      {"line feed after an address", "192.0.2.5\n", false},
      {"NUL after an address", std::string("192.0.2.6\0", 10), false},
      {"control bytes", "\x1b[2J", false},
      {"blank before an address", " 192.0.2.7", false},
  };
  size_t kept_count = 0;
  for (const auto& c : cases) {
    fp->log_allowed_ip(c.ip, "[OK] 200", "ua");
    if (c.kept) ++kept_count;
  }
  const auto kept = FPCheckTestPeer::ips_to_check(*fp);
  // Each kept address is stored exactly as logged; the capitalised long form is not rewritten.
  for (const auto& c : cases) EXPECT_EQ(kept.count(c.ip), c.kept ? 1u : 0u) << c.label;
  EXPECT_EQ(kept.size(), kept_count);
  // Rejected values still get one log line each.
  EXPECT_EQ(log_lines(name).size(), std::size(cases));
}

TEST_F(FPCheckTest, DecisionLogRecreatesItsDirectoryAndReportsABlockedOne) {
  make_config();
  auto fp = make_quiet();
  const std::string name = today_log_name();
  fp->log_allowed_ip("192.0.2.1", "[OK] 200", "a");
  // Removing logs between calls shows the directory is created again by the next write.
  fs::remove_all("logs");
  fp->log_allowed_ip("192.0.2.2", "[OK] 200", "b");
  ASSERT_TRUE(fs::is_directory("logs"));
  auto lines = log_lines(name);
  // Only the second line survives, because the first was in the removed directory.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" IP: 192.0.2.2 "), std::string::npos);

  fs::remove_all("logs");
  // A regular file named logs blocks the directory. The write fails with one error naming the log
  // file and leaves that regular file empty.
  write_file("logs", "");
  const Console con = capture([&] { fp->log_allowed_ip("192.0.2.3", "[OK] 200", "c"); });
  const std::string now_name = today_log_name();
  // Either name is accepted in case the date changed between reading it and the call.
  EXPECT_TRUE(con.err == "Failed to open " + name + " for writing.\n" ||
              con.err == "Failed to open " + now_name + " for writing.\n")
      << con.err;
  EXPECT_EQ(read_file("logs"), "");
}

TEST_F(FPCheckTest, ConcurrentLogLinesStayWhole) {
  make_config();
  auto fp = make_quiet();
  const std::string name = today_log_name();
  constexpr int kThreads = 16, kLines = 100;
  const std::string long_agent(6000, 'u');  // far beyond a stdio buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // 16 threads of 100 lines each; every line must arrive whole and not interleaved with
      // another thread's.
      for (int i = 0; i < kLines; ++i) fp->log_allowed_ip("10.1.0." + std::to_string(t), "[OK] 200", long_agent);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = log_lines(name);
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  const std::string tail = " [OK] 200 User-Agent: " + long_agent;
  std::map<std::string, int> per_address;
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), 19 + tail.size()) << line.substr(0, 60);
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line.substr(0, 60);
    // The text between the stamp and the tail must be exactly the address part, so a torn or mixed
    // line shows up as an extra key.
    ++per_address[line.substr(19, line.size() - tail.size() - 19)];
  }
  ASSERT_EQ(per_address.size(), size_t{kThreads});
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_address[" IP: 10.1.0." + std::to_string(t)], kLines) << t;
  // Logging one address many times queues it only once.
  EXPECT_EQ(FPCheckTestPeer::ips_to_check(*fp).size(), size_t{kThreads});
}

TEST_F(FPCheckTest, AddressesAwaitingTheCountryCheckAreBounded) {
  make_config();
  auto fp = make_quiet();
  std::vector<std::string> fill;
  // Fills every place but one with strings that are not addresses, put in through the peer, which
  // skips the address check done by log_allowed_ip.
  for (size_t i = 0; i + 1 < FPCheck::kMaxIpsToCheck; ++i) fill.push_back("f" + std::to_string(i));
  FPCheckTestPeer::add_ips_to_check(*fp, fill);
  fp->log_allowed_ip("192.0.2.1", "[OK] 200", "a");  // takes the last place
  fp->log_allowed_ip("192.0.2.2", "[OK] 200", "a");  // full: not queued
  // A repeat of an address already queued is accepted while full without growing the set.
  fp->log_allowed_ip("192.0.2.1", "[OK] 200", "a");
  const auto pending = FPCheckTestPeer::ips_to_check(*fp);
  EXPECT_EQ(pending.size(), FPCheck::kMaxIpsToCheck);
  EXPECT_EQ(pending.count("192.0.2.1"), 1u);
  EXPECT_EQ(pending.count("192.0.2.2"), 0u);
  EXPECT_EQ(log_lines(today_log_name()).size(), 3u) << "every decision is still logged";
}

}  // namespace
