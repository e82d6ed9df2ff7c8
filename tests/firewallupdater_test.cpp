/*
 * Tests the firewall synchroniser through a recording command runner and a simulated clock, so no
 * ipset, iptables or netsh command really runs and no test waits in real time; only the two
 * CommandRunner tests run harmless programs through the real runner. The peer class reaches
 * private steps: the change test, one synchronisation, the Windows batches, and the watcher's
 * thread and stop flag. Synchroniser builds the updater on a clock of its own and, at destruction,
 * ticks that clock until the watcher thread has been joined. RecordingRunner keeps every call
 * under a mutex, because the watcher thread records while the test thread reads. Tests then
 * compare the shell lines, the program calls and the entries that reached the twin set.
 */
#include "FirewallUpdater.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AppConfig.h"
#include "AppConfigTestPeer.h"
#include "ConsoleCapture.h"
#include "HashCollisions.h"
#include "SimulatedClock.h"
#include "TestSupport.h"
#include "base/CommandRunner.h"
#include "base/ListFile.h"

using testsupport::count_of;
using testsupport::read_file;
using testsupport::ScopedConsoleCapture;
using testsupport::SimulatedClock;
using testsupport::TempDir;
using testsupport::wait_until;
using testsupport::write_file;

namespace fs = std::filesystem;

// Reaches the synchroniser's private steps.
class FirewallUpdaterTestPeer {
 public:
  static bool is_file_changed(FirewallUpdater& u) { return u.is_file_changed(); }
  static void sync_firewall(FirewallUpdater& u) { u.sync_firewall(); }
  static void windows(FirewallUpdater& u, const std::vector<std::string>& ips) { u.sync_windows_firewall_batches(ips); }
  // True once a watcher thread has been started; the set-name tests expect false for an invalid
  // name.
  static bool watching(const FirewallUpdater& u) { return u.worker_thread.joinable(); }
  static bool stop_requested(const FirewallUpdater& u) { return u.stop_requested; }
  // Raises the flag without joining, so the Synchroniser destructor can raise it before any tick
  // of the clock lets a new cycle begin.
  static void request_stop(FirewallUpdater& u) { u.stop_requested = true; }
};

namespace {

using Peer = FirewallUpdaterTestPeer;

const std::string kSet = "ZedArAvIdu_Block";
// The set that each synchronisation fills and then swaps with kSet, so the live set is replaced in
// one step.
const std::string kTwin = "ZedArAvIdu_Block_tmp";

// Records every command and runs none, except `netsh` lines when forwarding is
// switched on (for a fake netsh on PATH).
class RecordingRunner : public CommandRunner {
 public:
  struct Call {
    bool shell;
    std::string line;               // shell command line
    std::vector<std::string> argv;  // program call
    std::string input;
    // Encoded as a wait status, as the real runner returns it: exit status 1 is 1 << 8 = 256.
    int status;
  };

  int run_shell(const std::string& command_line) override {
    // With no switch set, every shell line succeeds; a forwarded netsh line then takes the status
    // of the real command instead.
    int status = shell_status ? shell_status(command_line) : 0;
    if (forward_netsh && command_line.rfind("netsh ", 0) == 0) {
      status = CommandRunner::Default().run_shell(command_line);
    }
    // The lock is taken only after the command has run, so a slow forwarded netsh call does not
    // hold readers back; the watcher thread and the test thread both reach this vector.
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({true, command_line, {}, "", status});
    return status;
  }

  int run_with_input(const std::vector<std::string>& argv, const std::string& input) override {
    int status = 0;
    // A call that carries any refused entry fails as a whole with exit status 1, so the
    // synchroniser must split the batch to load the entries around it.
    for (const std::string& entry : entries_of(argv, input)) {
      if (refused.count(entry) != 0) status = 1 << 8;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({false, "", argv, input, status});
    return status;
  }

  // Returns a copy taken under the lock, so callers can iterate while the watcher goes on
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::vector<std::string> shell_lines() const {
    std::vector<std::string> lines;
    for (const Call& c : calls()) {
      if (c.shell) lines.push_back(c.line);
    }
    return lines;
  }
  // Entries that reached the twin: those of every successful ipset call.
  std::set<std::string> loaded() const {
    std::set<std::string> out;
    for (const Call& c : calls()) {
      // Shell calls add no entries, and a failed call is counted as having loaded none of its
      // entries, even those that were not refused.
      if (c.shell || c.status != 0) continue;
      for (const std::string& e : entries_of(c.argv, c.input)) out.insert(e);
    }
    return out;
  }
  size_t program_calls() const {
    size_t n = 0;
    // Counts the calls made without a shell, which in these tests are the ipset fills.
    for (const Call& c : calls()) n += c.shell ? 0 : 1;
    return n;
  }

  // Failure switches.
  std::function<int(const std::string&)> shell_status;
  // Read by run_with_input on the watcher thread, so tests set it before the synchroniser is
  // built.
  std::set<std::string> refused;  // entries that ipset refuses
  bool forward_netsh = false;

 private:
  // The entries an ipset call adds: "ipset add SET ENTRY ..." or the
  // "add SET ENTRY" lines of a restore batch.
  static std::vector<std::string> entries_of(const std::vector<std::string>& argv, const std::string& input) {
    std::vector<std::string> out;
    if (argv.size() >= 4 && argv[1] == "add") out.push_back(argv[3]);
    size_t start = 0;
    while (start < input.size()) {
      size_t end = input.find('\n', start);
      if (end == std::string::npos) end = input.size();
      const std::string line = input.substr(start, end - start);
      const size_t space = line.rfind(' ');
      if (line.rfind("add ", 0) == 0 && space != std::string::npos) out.push_back(line.substr(space + 1));
      // Steps past the newline; a last line with no newline ends at input.size(), so it is still
      // read.
      start = end + 1;
    }
    return out;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

std::vector<std::string> init_lines(const std::string& set) {
  // The set-up that every start runs first: -exist lets an existing set be kept, and the -C check
  // inserts the DROP rule only when it is missing, so a second start adds no second rule.
  return {"ipset create " + set + " hash:ip -exist", "iptables -C INPUT -m set --match-set " + set +
                                                         " src -j DROP 2>/dev/null || iptables -I INPUT -m set "
                                                         "--match-set " +
                                                         set + " src -j DROP"};
}

// Settings of the test's own: the built-in defaults under a "firewall" section.
std::unique_ptr<AppConfig> settings(const nlohmann::json& firewall = nlohmann::json::object()) {
  // For example settings({{"sync_interval_seconds", 10}}) reads the JSON {"firewall":
  // {"sync_interval_seconds": 10}}; every other section keeps its default.
  return AppConfigTestPeer::from_json(nlohmann::json{{"firewall", firewall}}.dump());
}

// Moves `clock` on by `seconds`, a second at a time, each time until the one
// thread sleeping on it has begun its next sleep; false when it did not.
bool advance_watched(SimulatedClock& clock, int seconds) {
  for (int second = 0; second < seconds; ++second) {
    // Stops at the first second after which the watcher began no sleep, for instance because it
    // ended or is still busy.
    if (!clock.advance_to_next_sleep(std::chrono::seconds(1))) return false;
  }
  return true;
}

// A synchroniser on config_dir `dir` whose watcher sleeps on a simulated clock
// of its own, so that no test waits in real time. Destroyed as its owner would
// destroy it.
class Synchroniser {
 public:
  // clock_ is declared before updater_, so it is built first and can be handed to the updater.
  Synchroniser(const TempDir& dir, const AppConfig& config, CommandRunner& runner)
      : updater_(std::make_unique<FirewallUpdater>(dir.path(), config, runner, clock_)) {}
  // The watcher sees the stop at its next one-second step: the time moves on
  // until the destructor has joined it. The flag is raised before the first
  // step, so that no cycle starts that the stop would have prevented.
  ~Synchroniser() {
    Peer::request_stop(*updater_);
    // Set only after reset() has returned, so the ticker keeps the time moving for as long as the
    // join takes and no longer.
    std::atomic<bool> joined{false};
    std::thread ticker([&] {
      while (!joined) {
        clock_.advance(std::chrono::seconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Destroying the updater joins its watcher; without the ticker this would wait for a second
    // that never comes.
    updater_.reset();
    joined = true;
    ticker.join();
  }
  Synchroniser(const Synchroniser&) = delete;
  Synchroniser& operator=(const Synchroniser&) = delete;

  // Gives the wrapped updater to the Peer calls.
  FirewallUpdater& operator*() { return *updater_; }

  // Moves the time on by `seconds`, a second at a time, each time until the
  // watcher sleeps again: every cycle due by then has run to its end. False
  // when the watcher did not sleep again.
  bool run_for(int seconds) { return advance_watched(clock_, seconds); }

 private:
  SimulatedClock clock_;
  std::unique_ptr<FirewallUpdater> updater_;
};

// A shell_status switch: each command line that begins with one of `prefixes`
// ends with `status`, every other one succeeds.
std::function<int(const std::string&)> failing(std::vector<std::string> prefixes, int status) {
  // The prefixes are moved into the lambda so the switch outlives the caller's vector; an empty
  // prefix "" matches every line, which is how "no ipset or iptables" fails every command.
  return [prefixes = std::move(prefixes), status](const std::string& line) {
    for (const std::string& p : prefixes) {
      if (line.rfind(p, 0) == 0) return status;
    }
    return 0;
  };
}

std::vector<std::string> address_list(size_t count) {
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
  }
  return out;
}

// The file content of `count` distinct addresses, one a line.
std::string addresses(size_t count) {
  std::string out;
  for (const std::string& ip : address_list(count)) out += ip + "\n";
  return out;
}

// --- The real runner (harmless programs only) -----------------------------

TEST(CommandRunnerTest, RealRunnerFeedsStandardInputWithoutAShell) {
  CommandRunner& run = CommandRunner::Default();
  // Four million bytes checks that the runner writes the whole input to the child's standard
  // input, not just a first part.
  const std::string big(4000000, 'x');
  struct Case {
    const char* label;
    std::vector<std::string> argv;
    std::string input;
    int want;
  };
  // The first case feeds shell syntax as input and the argv case passes a blank inside one
  // argument: both arrive unchanged only when no shell reads them.
  const Case cases[] = {
      {"input arrives whole", {"sh", "-c", "[ \"$(cat)\" = 'a b;$(id)' ]"}, "a b;$(id)", 0},
      {"large input", {"sh", "-c", "[ \"$(wc -c)\" -eq 4000000 ]"}, big, 0},
      {"no input", {"sh", "-c", "[ -z \"$(cat)\" ]"}, "", 0},
      {"exit status", {"sh", "-c", "exit 3"}, "", 3 << 8},
      {"argv is not split", {"test", "a b", "=", "a b"}, "", 0},
      {"missing program", {"veltrap-no-such-program"}, "", -1},
      {"empty argv", {}, "", -1},
  };
  // Statuses are raw wait statuses: "exit 3" gives 3 << 8 = 768, while a program that cannot be
  // started, or an empty argv, gives -1.
  for (const Case& c : cases) EXPECT_EQ(run.run_with_input(c.argv, c.input), c.want) << c.label;
  EXPECT_EQ(run.run_shell("exit 4"), 4 << 8);
}

// The service ignores SIGPIPE and blocks its stop signals; the tools it runs
// start with the defaults, as from a shell.
TEST(CommandRunnerTest, ChildrenStartWithDefaultSignalDispositions) {
  CommandRunner& run = CommandRunner::Default();
  // Puts this process in the service's state: SIGPIPE ignored and SIGTERM blocked. A child
  // inherits both across fork and exec unless the runner resets them.
  const auto old_pipe = signal(SIGPIPE, SIG_IGN);
  sigset_t stop, old_mask;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &old_mask);
  for (int sig : {SIGPIPE, SIGTERM}) {
    const std::string kill_self = "kill -" + std::to_string(sig) + " $$; exit 0";
    // Each shell kills itself with the signal; "exit 0" is reached only when the signal was
    // ignored or blocked, and WIFSIGNALED then fails.
    for (const int status : {run.run_shell(kill_self), run.run_with_input({"sh", "-c", kill_self}, "")}) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << ": status " << status;
    }
  }
  // Mask and disposition are restored so that later tests in this process run as before.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
}

// --- The line filter -------------------------------------------------------

TEST(FirewallUpdaterTest, LineFilterKeepsOnlyWholeDottedQuads) {
  struct Case {
    std::string line;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},      // 7 bytes: the shortest usable
      {"  1.2.3.4\r", "1.2.3.4"},  // blanks and CR trimmed
      {"\t255.255.255.255 \n", "255.255.255.255"},
      {"0.0.0.0", "0.0.0.0"},     // an address; the sync holds it back
      {"10.0.0", std::nullopt},   // 6 bytes
      {"abcdefg", std::nullopt},  // no '.'
      {"", std::nullopt},
      {"   \t\r", std::nullopt},
      {"2001:db8::1", std::nullopt},     // no '.'
      {"::ffff:1.2.3.4", std::nullopt},  // not IPv4
      {"1.2.3.4 # note", std::nullopt},
      {"1.2.3.4 5.6.7.8", std::nullopt},
      {"1.2.3.4,5.6.7.8", std::nullopt},
      {"010.1.1.1", std::nullopt},  // ipset would read octal: 8.1.1.1
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"example.com", std::nullopt},
      {"\v1.2.3.4", std::nullopt},  // only " \t\r\n" are trimmed
      {"1.2.3.4;reboot", std::nullopt},
      {"$(reboot).1.1", std::nullopt},
      {"1.1.1.1\n-exist", std::nullopt},  // a second restore line
      {std::string("1.2.3.4\0;x", 10), std::nullopt},
  };
  // Kept only are four decimal octets of 0 to 255 without leading zeros, after trimming space,
  // tab, CR and LF at both ends; any other byte, even a NUL, rejects the line.
  for (const Case& c : cases) {
    EXPECT_EQ(FirewallUpdater::usable_address(c.line), c.want) << "line: \"" << c.line << "\"";
  }
}

// --- Commands --------------------------------------------------------------

TEST(FirewallUpdaterTest, StartWithoutBlacklistRunsOnlyTheInitCommands) {
  TempDir dir;
  const auto config = settings();
  RecordingRunner runner;
  ScopedConsoleCapture console;
  {
    Synchroniser updater(dir, *config, runner);
    EXPECT_TRUE(Peer::watching(*updater));
  }
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(runner.shell_lines(), init_lines(kSet));
  EXPECT_EQ(runner.program_calls(), 0u);
}

TEST(FirewallUpdaterTest, StartLoadsUsableLinesInOneBatchThenSwapsAndDestroys) {
  TempDir dir;
  const auto config = settings();
  write_file(dir / "BadIPs.txt",
             "1.2.3.4\n10.0.0\nabcdefg\n  5.6.7.8 \r\n\n2001:db8::1\n1.2.3.4 # note\n9.9.9.9\n1.2.3.4\n1.2.3.4");
  RecordingRunner runner;
  ScopedConsoleCapture console;
  { Synchroniser updater(dir, *config, runner); }
  // Duplicates count; the twin gets each address once.
  EXPECT_EQ(console.out(), "[Firewall-Linux] IPSet synced. Total IPs: 5\n");
  EXPECT_EQ(runner.loaded(), (std::set<std::string>{"1.2.3.4", "5.6.7.8", "9.9.9.9"}));

  // After set-up: destroy any twin left over, create it, empty it, fill it, swap it with the live
  // set and destroy the old contents now under the twin's name.
  std::vector<std::string> want = init_lines(kSet);
  for (const std::string& line :
       {"ipset -q destroy " + kTwin, "ipset create " + kTwin + " hash:ip maxelem 65536 -exist", "ipset flush " + kTwin,
        "ipset swap " + kTwin + " " + kSet, "ipset destroy " + kTwin}) {
    want.push_back(line);
  }
  EXPECT_EQ(runner.shell_lines(), want);

  // The fill goes without a shell, between the flush and the swap.
  const auto calls = runner.calls();
  // Seven shell lines and one fill: index 0 and 1 are the set-up, 2 the quiet destroy, 3 the twin
  // create, 4 the flush, 5 the fill, 6 the swap, 7 the destroy.
  ASSERT_EQ(calls.size(), want.size() + 1);
  const RecordingRunner::Call& fill = calls[5];
  ASSERT_FALSE(fill.shell);
  EXPECT_EQ(fill.argv, (std::vector<std::string>{"ipset", "-exist", "-quiet", "restore"}));
  EXPECT_EQ(fill.input, "add " + kTwin + " 1.2.3.4\nadd " + kTwin + " 5.6.7.8\nadd " + kTwin + " 9.9.9.9\n");
  EXPECT_EQ(calls[4].line, "ipset flush " + kTwin);
  EXPECT_EQ(calls[6].line, "ipset swap " + kTwin + " " + kSet);
}

TEST(FirewallUpdaterTest, TwinHoldsEveryLineBeyondIpsetsDefaultCapacity) {
  TempDir dir;
  const auto config = settings();
  write_file(dir / "BadIPs.txt", addresses(70000));
  RecordingRunner runner;
  ScopedConsoleCapture console;
  { Synchroniser updater(dir, *config, runner); }
  EXPECT_EQ(console.out(), "[Firewall-Linux] IPSet synced. Total IPs: 70000\n");
  const auto lines = runner.shell_lines();
  ASSERT_GE(lines.size(), 4u);
  // Index 3 is the twin create: with 70000 usable lines maxelem becomes 70000 rather than 65536,
  // so the twin can hold every address.
  EXPECT_EQ(lines[3], "ipset create " + kTwin + " hash:ip maxelem 70000 -exist");
  EXPECT_EQ(runner.loaded().size(), 70000u);
  EXPECT_EQ(runner.program_calls(), 1u);
}

TEST(FirewallUpdaterTest, RefusedEntryKeepsOutOnlyItself) {
  TempDir dir;
  const auto config = settings();
  std::vector<std::string> all = address_list(1000);
  all.insert(all.begin() + 10, "6.6.6.6");
  all.insert(all.begin() + 500, "7.7.7.7");
  all.push_back("8.8.8.8");
  std::string content;
  for (const std::string& a : all) content += a + "\n";
  write_file(dir / "BadIPs.txt", content);

  RecordingRunner runner;
  runner.refused = {"6.6.6.6", "7.7.7.7", "8.8.8.8"};
  ScopedConsoleCapture console;
  { Synchroniser updater(dir, *config, runner); }
  EXPECT_EQ(console.out(), "[Firewall-Linux] IPSet synced. Total IPs: 1003\n");

  std::set<std::string> want(all.begin(), all.end());
  for (const std::string& r : runner.refused) want.erase(r);
  EXPECT_EQ(runner.loaded(), want);
  // Found by halving, not by one call per entry.
  EXPECT_LT(runner.program_calls(), 100u);
  EXPECT_EQ(runner.shell_lines().back(), "ipset destroy " + kTwin);
}

TEST(FirewallUpdaterTest, FailedStepIsReportedInsteadOfTheCountLine) {
  const std::string setup = "[Firewall] Set-up of set " + kSet + " failed at ";
  const std::string sync = "[Firewall] Sync of set " + kSet + " failed at ";
  const std::string own_set = "ipset create " + kSet + " ";
  struct Case {
    const char* label;
    std::vector<std::string> failing;  // prefixes of the command lines that fail
    int status;
    std::string err;
    bool synced;
  };
  // A failed own create is reported only when the "ipset -t list" check also fails; a failure at
  // twin create ends the sync before any fill or swap; a failed final destroy is not reported. A
  // killed swap shows as "signal 9" because its raw status is SIGKILL.
  const Case cases[] = {
      {"no ipset or iptables",
       {""},
       127 << 8,
       setup + "create (exit status 127); will retry.\n" + sync + "twin create (exit status 127); will retry.\n",
       false},
      {"set of another type",
       {own_set, "ipset -t list", "ipset swap"},
       1 << 8,
       setup + "create (exit status 1); will retry.\n" + sync + "swap (exit status 1); will retry.\n",
       false},
      // Swapped in by a synchronisation of more than 65536 lines.
      {"own set of a larger capacity", {own_set}, 1 << 8, "", true},
      {"rule refused", {"iptables "}, 2 << 8, setup + "rule (exit status 2); will retry.\n", true},
      {"twin flush", {"ipset flush "}, 1 << 8, sync + "twin flush (exit status 1); will retry.\n", false},
      {"swap killed", {"ipset swap "}, SIGKILL, sync + "swap (signal 9); will retry.\n", false},
      {"twin left after the swap", {"ipset destroy "}, 1 << 8, "", true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = settings();
    write_file(dir / "BadIPs.txt", addresses(500));
    RecordingRunner runner;
    runner.shell_status = failing(c.failing, c.status);
    ScopedConsoleCapture console;
    { Synchroniser updater(dir, *config, runner); }
    EXPECT_EQ(console.out(), c.synced ? "[Firewall-Linux] IPSet synced. Total IPs: 500\n" : "") << c.label;
    EXPECT_EQ(console.err(), c.err) << c.label;

    const std::vector<std::string> lines = runner.shell_lines();
    // Unless the twin could not be created, the twin is destroyed last even when an earlier step
    // failed, so no twin stays.
    if (c.err.find("twin create") == std::string::npos) {
      EXPECT_EQ(lines.back(), "ipset destroy " + kTwin) << c.label << ": no twin stays";
    } else {
      EXPECT_EQ(runner.program_calls(), 0u) << c.label;
      for (const std::string& line : lines) EXPECT_EQ(line.find("swap"), std::string::npos) << c.label << ": " << line;
    }
  }
}

TEST(FirewallUpdaterTest, FileWithoutUsableLinesRunsNothing) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
  };
  // A directory in place of the file is treated like a missing file: nothing is read and nothing
  // beyond the set-up runs.
  const Case cases[] = {
      {"missing", [](const TempDir&) {}},
      {"empty", [](const TempDir& d) { write_file(d / "BadIPs.txt", ""); }},
      {"unusable", [](const TempDir& d) { write_file(d / "BadIPs.txt", "\n  \n10.0.0\nabcdefg\n::1\nx.y z\n"); }},
      {"directory", [](const TempDir& d) { fs::create_directory(d / "BadIPs.txt"); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = settings();
    c.make(dir);
    RecordingRunner runner;
    ScopedConsoleCapture console;
    {
      Synchroniser updater(dir, *config, runner);
      // A sync called directly, on top of the start, still runs no command.
      Peer::sync_firewall(*updater);
    }
    EXPECT_EQ(console.out(), "") << c.name;
    EXPECT_EQ(runner.shell_lines(), init_lines(kSet)) << c.name;
    EXPECT_EQ(runner.program_calls(), 0u) << c.name;
  }
}

TEST(FirewallUpdaterTest, LoopbackUnspecifiedAndAlwaysAllowedAreHeldBack) {
  const std::string held = "[Firewall] BadIPs.txt lines held back from the firewall: ";
  struct Case {
    const char* label;
    std::string bad;
    std::string good;              // GoodIPs.txt; none when empty
    std::set<std::string> loaded;  // empty: no rebuild, the set keeps its members
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"mixed",
       "127.0.0.1\n127.9.9.9\n0.0.0.0\n 66.249.66.1 \n1.2.3.4\n127.0.0.1\n126.255.255.255\n128.0.0.1\n1.2.3.4\n",
       "\t66.249.66.1 \r\n9.9.9.9\n",
       {"1.2.3.4", "126.255.255.255", "128.0.0.1"},
       "[Firewall-Linux] IPSet synced. Total IPs: 4\n",
       held + "4 loopback (127.0.0.0/8) or 0.0.0.0, 1 always allowed (GoodIPs.txt).\n"},
      {"all held back",
       "127.0.0.1\n0.0.0.0\n66.249.66.1\n",
       "66.249.66.1\n",
       {},
       "",
       held + "2 loopback (127.0.0.0/8) or 0.0.0.0, 1 always allowed (GoodIPs.txt).\n"},
      {"nothing held back", "66.249.66.1\n", "", {"66.249.66.1"}, "[Firewall-Linux] IPSet synced. Total IPs: 1\n", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = settings();
    write_file(dir / "BadIPs.txt", c.bad);
    if (!c.good.empty()) write_file(dir / "GoodIPs.txt", c.good);
    RecordingRunner runner;
    ScopedConsoleCapture console;
    { Synchroniser updater(dir, *config, runner); }
    EXPECT_EQ(console.out(), c.out) << c.label;
    EXPECT_EQ(console.err(), c.err) << c.label;
    EXPECT_EQ(runner.loaded(), c.loaded) << c.label;
    if (c.loaded.empty()) {
      EXPECT_EQ(runner.shell_lines(), init_lines(kSet)) << c.label;
    }
    // Held-back lines are kept out of the set only; the file itself is never rewritten.
    EXPECT_EQ(read_file(dir / "BadIPs.txt"), c.bad) << c.label << ": the file keeps every line";
  }
}

// GoodIPs.txt lines that share one standard string hash, as anyone can build
// them, cost a synchronisation what other lines cost.
TEST(FirewallUpdaterTest, CollidingAlwaysAllowedLinesCostWhatOtherLinesCost) {
  // compare_costs times a start with 16000 colliding GoodIPs.txt lines against one with 16000
  // ordinary lines; alike() asks that the two costs be close.
  constexpr std::size_t kAllowed = 16000;
  const auto config = settings();
  const auto dir_of = [](TempDir& dir, const std::vector<std::string>& allowed) {
    write_file(dir / "BadIPs.txt", addresses(100));
    write_file(dir / "GoodIPs.txt", testsupport::as_lines(allowed));
  };
  TempDir colliding_dir, ordinary_dir;
  dir_of(colliding_dir, testsupport::std_hash_collisions(kAllowed, 16));
  dir_of(ordinary_dir, testsupport::ordinary_values(kAllowed, 16));
  const auto start = [&](const TempDir& dir) {
    RecordingRunner runner;
    ScopedConsoleCapture console;
    { Synchroniser updater(dir, *config, runner); }
    // Both runs must load the same 100 addresses, so the timing compares the same work.
    EXPECT_EQ(runner.loaded().size(), 100u);
  };
  const testsupport::CostComparison costs =
      testsupport::compare_costs([&] { start(colliding_dir); }, [&] { start(ordinary_dir); });
  EXPECT_TRUE(costs.alike()) << costs;
}

// --- Set names ---------------------------------------------------------------

struct NameCase {
  const char* label;
  std::string name;
  bool valid;
};
std::ostream& operator<<(std::ostream& out, const NameCase& c) { return out << c.label; }

class FirewallSetNameTest : public testing::TestWithParam<NameCase> {};

// An invalid strategy_name stops everything: no watcher, no command from start, sync or Windows
// batches, and a single error line.
TEST_P(FirewallSetNameTest, OnlyAValidNameReachesACommand) {
  const NameCase& c = GetParam();
  EXPECT_EQ(FirewallUpdater::is_valid_set_name(c.name), c.valid);

  TempDir dir;
  const auto config = settings({{"strategy_name", c.name}});
  write_file(dir / "BadIPs.txt", "1.2.3.4\n");
  RecordingRunner runner;
  ScopedConsoleCapture console;
  {
    Synchroniser updater(dir, *config, runner);
    EXPECT_EQ(Peer::watching(*updater), c.valid);
    Peer::sync_firewall(*updater);
    Peer::windows(*updater, {"1.2.3.4"});
  }
  const std::string out = console.out();
  const std::string err = console.err();
  if (c.valid) {
    ASSERT_GE(runner.shell_lines().size(), 2u);
    EXPECT_EQ(runner.shell_lines()[0], "ipset create " + c.name + " hash:ip -exist");
    EXPECT_EQ(runner.loaded(), std::set<std::string>{"1.2.3.4"});
    EXPECT_EQ(err, "");
  } else {
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(count_of(err, "\n"), 1u) << err;
    EXPECT_EQ(err.rfind("[Firewall] Invalid strategy_name \"", 0), 0u) << err;
  }
}

// Names up to 27 characters of letters, digits, '.', '-' and '_' pass; 28 characters, a leading
// '-' or any other byte fail.
INSTANTIATE_TEST_SUITE_P(Names, FirewallSetNameTest,
                         testing::Values(NameCase{"Default", "ZedArAvIdu_Block", true},
                                         NameCase{"Punctuation", "a.b-c_D9", true},
                                         NameCase{"Longest", std::string(27, 'n'), true}, NameCase{"Empty", "", false},
                                         NameCase{"TooLong", std::string(28, 'n'), false},
                                         NameCase{"Blank", "a b", false}, NameCase{"Semicolon", "x;reboot", false},
                                         NameCase{"Expansion", "$(id)", false}, NameCase{"Quote", "a\"b", false},
                                         NameCase{"LineFeed", "a\nb", false}, NameCase{"Slash", "a/b", false},
                                         NameCase{"NonAscii", "\xc3\xa9t\xc3\xa9", false},
                                         NameCase{"LeadingDash", "-AccBlock", false}),
                         [](const testing::TestParamInfo<NameCase>& info) { return info.param.label; });

// --- Watching ----------------------------------------------------------------

TEST(FirewallUpdaterTest, ChangeTestFollowsTheModificationTime) {
  TempDir dir;
  const auto config = settings();
  const std::string file = dir / "BadIPs.txt";
  RecordingRunner runner;
  ScopedConsoleCapture console;
  Synchroniser updater(dir, *config, runner);

  // The file was missing at the start, so no time was recorded and its later creation counts as a
  // change.
  EXPECT_FALSE(Peer::is_file_changed(*updater)) << "missing file";
  write_file(file, "1.2.3.4\n");
  EXPECT_TRUE(Peer::is_file_changed(*updater)) << "created after the start";
  EXPECT_FALSE(Peer::is_file_changed(*updater)) << "the change is used up";

  const auto recorded = fs::last_write_time(file);
  fs::last_write_time(file, recorded - std::chrono::hours(1));
  // Any time other than the one recorded is a change, an earlier one too.
  EXPECT_TRUE(Peer::is_file_changed(*updater)) << "an earlier time is a change";

  const auto earlier = fs::last_write_time(file);
  write_file(file, "5.6.7.8\n");
  fs::last_write_time(file, earlier);
  // Only the modification time is compared, so new content written with the same time goes unseen.
  EXPECT_FALSE(Peer::is_file_changed(*updater)) << "new content, same time";

  fs::remove(file);
  EXPECT_FALSE(Peer::is_file_changed(*updater)) << "deleted";
  write_file(file, "5.6.7.8\n");
  fs::last_write_time(file, earlier);
  // The recorded time survives the deletion: the file put back with that time is not a change.
  EXPECT_FALSE(Peer::is_file_changed(*updater)) << "put back with its old time";
}

TEST(FirewallUpdaterTest, TimeIsRecordedAtStartSoAQuietFileIsNoChange) {
  TempDir dir;
  const auto config = settings();
  write_file(dir / "BadIPs.txt", "1.2.3.4\n");
  RecordingRunner runner;
  ScopedConsoleCapture console;
  Synchroniser updater(dir, *config, runner);
  EXPECT_FALSE(Peer::is_file_changed(*updater));
}

TEST(FirewallUpdaterTest, IntervalIsNeverBelowTenSeconds) {
  // The interval is the setting raised to at least 10 seconds; INT_MIN too gives 10.
  const std::pair<int, int> cases[] = {{0, 10}, {-5, 10}, {9, 10}, {10, 10}, {11, 11}, {300, 300}, {INT_MIN, 10}};
  for (const auto& [setting, want] : cases) {
    EXPECT_EQ(FirewallUpdater::effective_interval(setting), want) << "setting " << setting;
  }
}

// Gives BadIPs.txt one more line and a modification time unlike any before:
// file times may be coarser than two writes apart.
void append_address(const TempDir& dir, const std::string& ip, int mark) {
  const std::string file = dir / "BadIPs.txt";
  ASSERT_EQ(ListFile::append_line(file, ip), ListFile::AppendResult::kWritten);
  // Sets the time to the clock's epoch plus `mark` hours, so marks 1 and 2 give two different
  // times whatever the file system's resolution.
  fs::last_write_time(file, fs::file_time_type() + std::chrono::hours(mark));
}

TEST(FirewallUpdaterTest, ChangeIsSyncedAtTheEndOfEachInterval) {
  struct Case {
    const char* label;
    nlohmann::json firewall;  // the settings' "firewall" section
    int interval;             // seconds
  };
  const Case cases[] = {
      {"zero", {{"sync_interval_seconds", 0}}, 10},    {"negative", {{"sync_interval_seconds", -5}}, 10},
      {"nine", {{"sync_interval_seconds", 9}}, 10},    {"ten", {{"sync_interval_seconds", 10}}, 10},
      {"eleven", {{"sync_interval_seconds", 11}}, 11}, {"default", nlohmann::json::object(), 300},
  };
  const std::string synced_1 = "[Firewall-Linux] IPSet synced. Total IPs: 1\n";
  const std::string detected = "[Firewall] Detected BadIPs.txt change. Syncing rules.....\n";
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = settings(c.firewall);
    write_file(dir / "BadIPs.txt", "1.2.3.4\n");
    RecordingRunner runner;
    ScopedConsoleCapture console;
    Synchroniser updater(dir, *config, runner);
    // Checked straight after construction: the first sync has already run by the time the
    // constructor returns.
    ASSERT_EQ(runner.program_calls(), 1u) << c.label;

    // Changed at once: seen at the end of the first interval, not before.
    append_address(dir, "5.6.7.8", 1);
    // With 10 seconds, nine steps pass without a sync and the tenth runs it, printing the
    // "Detected" line before the new count line.
    ASSERT_TRUE(updater.run_for(c.interval - 1)) << c.label;
    EXPECT_EQ(runner.program_calls(), 1u) << c.label << ": not before the interval is up";
    ASSERT_TRUE(updater.run_for(1)) << c.label;
    EXPECT_EQ(runner.loaded(), (std::set<std::string>{"1.2.3.4", "5.6.7.8"})) << c.label;
    EXPECT_EQ(console.out(), synced_1 + detected + "[Firewall-Linux] IPSet synced. Total IPs: 2\n") << c.label;

    // A quiet interval runs nothing; a change in the next one is seen at its end.
    ASSERT_TRUE(updater.run_for(c.interval)) << c.label;
    // The preceding quiet interval ran no program; the second change adds the third fill at the
    // end of the interval after it.
    append_address(dir, "9.9.9.9", 2);
    ASSERT_TRUE(updater.run_for(c.interval - 1)) << c.label;
    EXPECT_EQ(runner.program_calls(), 2u) << c.label;
    ASSERT_TRUE(updater.run_for(1)) << c.label;
    EXPECT_EQ(runner.program_calls(), 3u) << c.label;
    EXPECT_EQ(count_of(console.out(), detected), 2u) << c.label;
  }
}

TEST(FirewallUpdaterTest, FailedAttemptIsRetriedEachCycleUntilItSucceeds) {
  struct Case {
    const char* label;
    std::vector<std::string> failing;
    std::string err_line;
    size_t synced_lines;  // a failed set-up still loads the set
  };
  // Both attempts fail twice (at the start and after the first 10 seconds), so each error line
  // appears twice. The sync case prints its count line once, after the third attempt; in the
  // set-up case the sync still succeeds each time the set-up is retried, giving three count lines.
  const Case cases[] = {
      {"sync", {"ipset swap "}, "[Firewall] Sync of set " + kSet + " failed at swap (exit status 1); will retry.\n", 1},
      {"set-up",
       {"ipset create " + kSet + " ", "ipset -t list"},
       "[Firewall] Set-up of set " + kSet + " failed at create (exit status 1); will retry.\n",
       3},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = settings({{"sync_interval_seconds", 10}});
    write_file(dir / "BadIPs.txt", "1.2.3.4\n");
    RecordingRunner runner;
    std::atomic<bool> broken{true};
    const auto fail = failing(c.failing, 1 << 8);
    runner.shell_status = [&](const std::string& line) { return broken ? fail(line) : 0; };
    ScopedConsoleCapture console;
    {
      Synchroniser updater(dir, *config, runner);
      ASSERT_TRUE(updater.run_for(10)) << c.label;  // the file did not change: retried all the same
      broken = false;
      ASSERT_TRUE(updater.run_for(10)) << c.label;
      // A third interval with an unchanged file and nothing left to retry must run no command at
      // all.
      const size_t calls = runner.calls().size();
      ASSERT_TRUE(updater.run_for(10)) << c.label;
      EXPECT_EQ(runner.calls().size(), calls) << c.label << ": in step, nothing runs";
    }
    const std::string out = console.out();
    EXPECT_EQ(console.err(), c.err_line + c.err_line) << c.label;
    EXPECT_EQ(out.find("Detected"), std::string::npos) << c.label << "\n" << out;
    EXPECT_EQ(count_of(out, "[Firewall-Linux] IPSet synced. Total IPs: 1\n"), c.synced_lines) << c.label << "\n" << out;
    EXPECT_EQ(runner.loaded(), std::set<std::string>{"1.2.3.4"}) << c.label;
  }
}

TEST(FirewallUpdaterTest, StopEndsTheWatcherAtItsNextSecond) {
  struct Case {
    const char* label;
    int seconds;  // of the 10-second interval gone when the stop comes
    bool synced;  // the cycle under way, with its synchronisation, runs to its end
  };
  // After 3 seconds the watcher is only sleeping, so the stop ends it with no sync. After 9
  // seconds the next second ends the interval: the file written after the start is found and
  // synced before the stop is seen.
  const Case cases[] = {{"while it sleeps", 3, false}, {"in the last second of a cycle", 9, true}};
  for (const Case& c : cases) {
    TempDir dir;
    const auto config = settings({{"sync_interval_seconds", 10}});
    RecordingRunner runner;
    ScopedConsoleCapture console;
    SimulatedClock clock;
    auto updater = std::make_unique<FirewallUpdater>(dir.path(), *config, runner, clock);
    // Written after the start, so the start's sync finds no file and only a cycle's sync can load
    // it.
    write_file(dir / "BadIPs.txt", "1.2.3.4\n");
    const bool asleep = advance_watched(clock, c.seconds);
    EXPECT_TRUE(asleep) << c.label;
    const size_t sleeps = clock.sleeps_begun();

    const FirewallUpdater* watched = updater.get();
    std::atomic<bool> destroyed{false};
    std::thread owner([&] {
      updater.reset();
      destroyed = true;
    });
    if (asleep) {
      // Nothing wakes the watcher but the clock, so the destructor can only
      // raise the flag and wait: the object is still there.
      EXPECT_TRUE(wait_until([&] { return Peer::stop_requested(*watched); })) << c.label;
      EXPECT_FALSE(destroyed) << c.label;
    }
    // Only this second lets the watcher see the flag; in the 9-second case it also completes the
    // interval's cycle.
    clock.advance(std::chrono::seconds(1));
    EXPECT_TRUE(wait_until([&] { return destroyed.load(); })) << c.label << ": ended at the next second";
    // Keeps ticking if the watcher did not end within the wait, so the owner thread can still be
    // joined.
    while (!destroyed) {  // after a failure: end it anyway
      clock.advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    owner.join();
    EXPECT_EQ(clock.sleeps_begun(), sleeps) << c.label << ": no sleep after the stop";
    EXPECT_EQ(runner.program_calls(), c.synced ? 1u : 0u) << c.label;
    std::vector<std::string> want = init_lines(kSet);
    if (c.synced) {
      for (const std::string& line :
           {"ipset -q destroy " + kTwin, "ipset create " + kTwin + " hash:ip maxelem 65536 -exist",
            "ipset flush " + kTwin, "ipset swap " + kTwin + " " + kSet, "ipset destroy " + kTwin}) {
        want.push_back(line);
      }
    }
    // Set-up, plus the sync of the last cycle when one ran: destruction itself adds no command.
    EXPECT_EQ(runner.shell_lines(), want) << c.label << ": no command of its own at destruction";
  }
}

// --- Windows rule batches ----------------------------------------------------

struct WindowsCase {
  const char* label;
  size_t entries;
  int set_exit;  // exit status of the fake "netsh ... set rule"
  int add_exit;  // and of "netsh ... add rule"
};
std::ostream& operator<<(std::ostream& out, const WindowsCase& c) { return out << c.label; }

// Puts `dir` first on PATH while it lives.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::string& dir) : saved_(getenv("PATH")) {
    setenv("PATH", (dir + ":" + saved_).c_str(), 1);
  }
  ~ScopedPathPrefix() { setenv("PATH", saved_.c_str(), 1); }
  ScopedPathPrefix(const ScopedPathPrefix&) = delete;
  ScopedPathPrefix& operator=(const ScopedPathPrefix&) = delete;

 private:
  // The PATH value to put back when the object is destroyed.
  const std::string saved_;
};

class FirewallWindowsBatchTest : public testing::TestWithParam<WindowsCase> {};

TEST_P(FirewallWindowsBatchTest, WritesNumberedRulesOfAtMost450) {
  const WindowsCase& c = GetParam();
  TempDir dir;
  const auto config = settings();
  // A stand-in netsh: logs its arguments, answers with the chosen statuses.
  fs::create_directory(dir / "bin");
  // clang-format off
  write_file(dir / "bin/netsh",
             "#!/bin/sh\n"
             "printf '%s\\n' \"$*\" >> \"" + dir / "netsh.log" + "\"\n"
             "[ \"$3\" = set ] && exit " + std::to_string(c.set_exit) + "\n"
             "exit " + std::to_string(c.add_exit) + "\n");
  // clang-format on
  chmod((dir / "bin/netsh").c_str(), 0755);
  // Puts the script first on PATH; it logs its arguments and exits with set_exit when the third
  // argument is "set", else with add_exit.
  const ScopedPathPrefix path(dir / "bin");

  RecordingRunner runner;
  ScopedConsoleCapture console;
  Synchroniser updater(dir, *config, runner);
  runner.forward_netsh = true;
  const std::vector<std::string> ips = address_list(c.entries);
  Peer::windows(*updater, ips);

  // Rules of at most 450 addresses, rounded up: 451 entries give 2 rules, 901 give 3 and 0 give
  // none, so nothing is run.
  const size_t rules = (c.entries + 449) / 450;
  std::string want_out =
      "[Firewall-Win] Updating " + std::to_string(c.entries) + " IPs into " + std::to_string(rules) + " rules.\n";
  std::string want_err;
  std::vector<std::string> want_lines = init_lines(kSet);
  std::string want_log;
  for (size_t i = 0; i < rules; ++i) {
    const std::string rule = kSet + "_" + std::to_string(i);
    std::string list;
    // Rule i holds the comma-joined addresses i*450 up to the smaller of i*450+450 and the entry
    // count.
    for (size_t k = i * 450; k < std::min(c.entries, i * 450 + 450); ++k) list += (list.empty() ? "" : ",") + ips[k];
    want_lines.push_back("netsh advfirewall firewall set rule name=\"" + rule + "\" new remoteip=\"" + list + "\"");
    want_log += "advfirewall firewall set rule name=" + rule + " new remoteip=" + list + "\n";
    // A rule is first updated in place with "set rule"; only when that fails is it created with
    // "add rule", and a failed add is reported as an error.
    if (c.set_exit == 0) {
      want_out += "[Firewall] Updated rule: " + rule + "\n";
      continue;
    }
    want_out += "[Firewall] Creating new rule: " + rule + "...\n";
    want_lines.push_back("netsh advfirewall firewall add rule name=\"" + rule + "\" dir=in action=block remoteip=\"" +
                         list + "\"");
    want_log += "advfirewall firewall add rule name=" + rule + " dir=in action=block remoteip=" + list + "\n";
    if (c.add_exit != 0) {
      // The code shown is the raw status: exit 5 gives 5 << 8 = 1280.
      want_err += "!!! [Firewall Error] Failed to add rule. Error Code: " + std::to_string(c.add_exit << 8) + "\n" +
                  "!!! Please ensure you are running as ADMINISTRATOR.\n";
    }
  }
  EXPECT_EQ(console.out(), want_out);
  EXPECT_EQ(console.err(), want_err);
  EXPECT_EQ(runner.shell_lines(), want_lines);
  // The log holds the arguments without the quotes from the command line, because a shell removed
  // them before calling the script.
  EXPECT_EQ(read_file(dir / "netsh.log"), want_log) << "through the shell to netsh on PATH";
}

// AddFails covers two rules whose update and creation both fail, so the error pair appears once
// for each rule.
INSTANTIATE_TEST_SUITE_P(Batches, FirewallWindowsBatchTest,
                         testing::Values(WindowsCase{"Empty", 0, 0, 0}, WindowsCase{"OneFullRule", 450, 0, 0},
                                         WindowsCase{"SecondRuleOfOne", 451, 0, 0},
                                         WindowsCase{"ThreeRulesCreated", 901, 1, 0},
                                         WindowsCase{"AddFails", 451, 1, 5}),
                         [](const testing::TestParamInfo<WindowsCase>& info) { return info.param.label; });

}  // namespace
