// The service's files become unwritable while it runs: config/ and logs/ as
// read-only mounts, or as tiny file systems that are full. It must keep
// answering as decided, say on standard error what it could not write, and
// leave only whole lines in BadIPs.txt and the decision log. The mounts live
// in a private mount namespace of the service's own.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "LoadSupport.h"
#include "RunningService.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

const std::string kFirstBad = "198.51.100.250";
constexpr int kCleanVisitors = 200;  // more log lines than the full log's last page holds
constexpr int kBadVisitors = 500;    // more entries than the full BadIPs.txt's last page holds

struct DiskCase {
  std::string name;
  // Run in the working directory, in the private mount namespace, before the
  // service starts.
  std::string setup;
};

const DiskCase kCases[] = {
    {"ReadOnly",
     "mount --bind config config && mount -o remount,bind,ro config && "
     "mount --bind logs logs && mount -o remount,bind,ro logs"},
    // Each directory moves onto a 16 KiB tmpfs that a filler then fills up:
    // the list and log files keep the free room of their last page only.
    {"FullDisk",
     "mkdir seed && cp -a config logs seed/ && "
     "for d in config logs; do mount -t tmpfs -o size=16k tmpfs $d && cp -a seed/$d/. $d/ && "
     "{ dd if=/dev/zero of=$d/.filler bs=4k 2>/dev/null || true; }; done"},
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class DiskFault : public ::testing::TestWithParam<DiskCase> {};

// The line-feed-ended lines of `text`; a last piece without one is left out.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Address number `n` (< 10,000) under `prefix` ("10.9."), always 12
// characters long, so that 13-byte entries can never exactly fill the last
// page of BadIPs.txt after its 15-byte first line.
std::string numbered(const char* prefix, int n) {
  return prefix + std::to_string(100 + n / 100) + "." + std::to_string(100 + n % 100);
}

// Every decision-log line this run may write, less its time stamp.
std::set<std::string> possible_decisions() {
  std::set<std::string> decisions = {" IP: 10.6.0.1 [非法Agent阻止] 401 User-Agent: sqlmap/1.7",
                                     " IP: 10.7.0.1 [OK] 200 User-Agent: Mozilla/5.0 (fast)",
                                     " IP: 10.7.0.1 [Block-动态评估阻止] 401 User-Agent: Mozilla/5.0 (fast)",
                                     " IP: 10.8.99.1 [OK] 200 User-Agent: Mozilla/5.0 (fault)"};
  for (int n = 0; n < kCleanVisitors; ++n) {
    decisions.insert(" IP: " + numbered("10.8.", n) + " [OK] 200 User-Agent: Mozilla/5.0 (fault)");
  }
  for (int n = 0; n < kBadVisitors; ++n) {
    decisions.insert(" IP: " + numbered("10.9.", n) + " [Block-URL阻止] 401 User-Agent: Mozilla/5.0");
  }
  return decisions;
}

}  // namespace

TEST_P(DiskFault, KeepsAnsweringWithErrorLinesAndWholeLines) {
  if (!can_use_namespaces()) GTEST_SKIP() << "needs root and unshare for a private mount namespace";
  const DiskCase& c = GetParam();
  // Today's decision log holds one line already, named by the date as the
  // service will see it.
  const std::string first_log_line = "2000-01-01 00:00:00 IP: 192.0.2.1 [OK] 200 User-Agent: seed";
  const std::string seed_log =
      "mkdir logs && echo '" + first_log_line + "' > \"logs/$(date +allowed_ips_%Y-%m-%d.log)\"; ";

  const ServiceSettings settings = {
      R"("enable_dynamic_shield": true, "enable_console_log": true)",
      "",
      {{"BadUrlKeyWord.txt", "wp-login\n"}, {"NotAllowed.txt", "sqlmap\n"}, {"BadIPs.txt", kFirstBad + "\n"}}};
  // The service's own binary becomes the shell's $0.
  RunningService service(settings, {"unshare", "-m", "--propagation", "private", "sh", "-c",
                                    "set -e; " + seed_log + c.setup + "; exec \"$0\""});
  ASSERT_TRUE(service.ready()) << service.err();
  // The files as the service sees them, through its own mount namespace.
  const std::string seen = "/proc/" + std::to_string(service.pid()) + "/root" + service.dir().path() + "/";

  CheckClient client(service.port());
  size_t wrong = 0;
  auto expect_status = [&](const std::string& ip, const std::string& uri, const std::string& agent, int status) {
    const int got = client.check(ip, uri, agent).status;
    if (got != status && ++wrong <= 5) ADD_FAILURE() << ip << " " << uri << " " << agent << ": " << got;
  };
  for (int n = 0; n < kCleanVisitors; ++n) expect_status(numbered("10.8.", n), "/", "Mozilla/5.0 (fault)", 200);
  for (int n = 0; n < kBadVisitors; ++n) expect_status(numbered("10.9.", n), "/wp-login.php", "Mozilla/5.0", 401);
  expect_status("10.6.0.1", "/", "sqlmap/1.7", 401);
  // A fast client: the shield blocks it within one burst.
  int burst = 0;
  while (burst < 40 && client.check("10.7.0.1", "/", "Mozilla/5.0 (fast)").status == 200) ++burst;
  EXPECT_LT(burst, 40) << "the shield never refused the fast client";
  // Still deciding: a clean visitor passes, a listed one stays refused.
  expect_status("10.8.99.1", "/", "Mozilla/5.0 (fault)", 200);
  expect_status(numbered("10.9.", 0), "/", "Mozilla/5.0", 401);
  EXPECT_EQ(wrong, 0u);

  const std::string bad_text = read_file(seen + "config/BadIPs.txt");
  std::vector<std::string> log_texts;  // one per daily file
  for (const auto& entry : std::filesystem::directory_iterator(seen + "logs")) {
    if (entry.path().filename().string().rfind("allowed_ips_", 0) == 0) log_texts.push_back(read_file(entry.path()));
  }
  ASSERT_TRUE(service.running()) << last_chars(service.err(), 3000);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(), 0) << last_chars(service.err(), 3000);

  const std::string err = service.err();
  EXPECT_NE(err.find("[Error] Failed to write to file: config/BadIPs.txt\n"), std::string::npos)
      << last_chars(err, 2000);
  // A read-only log can't be opened; a full one is opened, and the line that
  // doesn't fit is taken back.
  EXPECT_TRUE(err.find("Failed to open logs/allowed_ips_") != std::string::npos ||
              err.find("Failed to write to logs/allowed_ips_") != std::string::npos)
      << last_chars(err, 2000);
  // The shield's one short entry may still fit the full disk's last bytes.
  const bool shield_reported = err.find("[DynamicShield] Error writing to config/BadIPs.txt\n") != std::string::npos;
  const bool shield_written = bad_text.find("\n10.7.0.1\n") != std::string::npos;
  EXPECT_TRUE(shield_reported != shield_written) << "the shield's block is written whole or reported";
  EXPECT_EQ(err.find("Exception"), std::string::npos);

  // Whatever reached the files is whole: the seed line and entries of this
  // run, each once and each ended by a line feed.
  EXPECT_TRUE(!bad_text.empty() && bad_text.back() == '\n')
      << "BadIPs.txt ends in a torn line: ..." << last_chars(bad_text, 40);
  std::set<std::string> sent = {"10.7.0.1"};
  for (int n = 0; n < kBadVisitors; ++n) sent.insert(numbered("10.9.", n));
  std::map<std::string, int> listed;
  for (const auto& entry : lines_of(bad_text)) ++listed[entry];
  EXPECT_EQ(listed[kFirstBad], 1);
  for (const auto& [entry, n] : listed) {
    EXPECT_TRUE(entry == kFirstBad || sent.count(entry)) << "BadIPs.txt holds \"" << entry << "\"";
    EXPECT_EQ(n, 1) << entry;
  }

  const std::set<std::string> decisions = possible_decisions();
  size_t seeds = 0;
  for (const auto& text : log_texts) {
    EXPECT_TRUE(text.empty() || text.back() == '\n')
        << "the decision log ends in a torn line: ..." << last_chars(text, 40);
    for (const auto& line : lines_of(text)) {
      if (line == first_log_line) {
        ++seeds;
      } else {
        EXPECT_TRUE(line.size() > 19 && decisions.count(line.substr(19))) << "log line: " << line;
      }
    }
  }
  EXPECT_EQ(seeds, 1u);
}

INSTANTIATE_TEST_SUITE_P(LoadFault, DiskFault, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DiskCase>& info) { return info.param.name; });
