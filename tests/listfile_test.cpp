/*
 * Tests ListFile's line reading and appending against real files in a temporary directory. Reads
 * are checked under both trim modes, for a byte-order mark at the file's start, for paths that
 * can't be read, and for reads that fail part-way. Appends are checked for whole lines under
 * concurrency, for refused control bytes, for failures to open or write, for ending an unended
 * last line, and for the umask's mode. FileSizeLimit and the short-write hook let a test cut an
 * append short and act before ListFile reacts to it.
 */
#include "base/ListFile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ReadFault.h"
#include "TestSupport.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {
// Gathers every line the callback is handed, in order; `opened` receives read()'s result, which
// these tests expect to be false for a missing, unreadable or part-failed file.
std::vector<std::string> read_all(const std::string& path, ListFile::Trim trim, bool* opened = nullptr) {
  std::vector<std::string> out;
  bool ok = ListFile::read(path, trim, [&](std::string&& line) { out.push_back(line); });
  if (opened) *opened = ok;
  return out;
}

const std::string kMark = "\xEF\xBB\xBF";  // a UTF-8 byte-order mark

// One content, checked against the lines expected when trimming only line ends and when trimming
// both ends; the operator below names the case in failure messages.
struct ReadCase {
  const char* name;
  std::string content;
  std::vector<std::string> end_trimmed, both_trimmed;
};
std::ostream& operator<<(std::ostream& os, const ReadCase& c) { return os << c.name; }

// Files may grow to `limit` bytes only, as on a full disk: a longer append is
// cut short. Undone on destruction, or earlier by lift().
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored so that a write past the limit comes back short or failing rather than
  // ending the test process; only the soft limit is lowered, which lets lift() raise it back.
  explicit FileSizeLimit(rlim_t limit) : old_handler_(signal(SIGXFSZ, SIG_IGN)) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // The limit is lifted before the old handler returns, so a later long write can't meet a lowered
  // limit under a handler that would end the process.
  ~FileSizeLimit() {
    lift();
    signal(SIGXFSZ, old_handler_);
  }
  // May run twice, from a hook and then the destructor; restoring the saved limit again changes
  // nothing.
  void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};
}  // namespace

TEST(ListFileTest, TrimsAndSkipsAsEachReaderNeeds) {
  // A byte-order mark is dropped at the very start of the file only.
  // clang-format off
  const ReadCase cases[] = {
      {"mixed",
       kMark + "first\r\n  lead\t \r\n\n \t \r\n#hash\ndup\ndup\nin ner\nlast",
       {"first", "  lead", "#hash", "dup", "dup", "in ner", "last"},
       {"first", "lead", "#hash", "dup", "dup", "in ner", "last"}},
      {"mark then blanks", kMark + " \tlead\n", {" \tlead"}, {"lead"}},
      {"mark alone on the first line", kMark + "\r\nx", {"x"}, {"x"}},
      {"mark alone", kMark, {}, {}},
      {"mark past the start stays", "\n" + kMark + "a\nb" + kMark + "\n" + kMark,
       {kMark + "a", "b" + kMark, kMark}, {kMark + "a", "b" + kMark, kMark}},
      {"part of a mark stays", "\xEF\xBB" "x\n", {"\xEF\xBB" "x"}, {"\xEF\xBB" "x"}},
  };
  // clang-format on
  TempDir dir;
  const std::string path = dir / "list.txt";
  for (const ReadCase& c : cases) {
    write_file(path, c.content);
    EXPECT_EQ(read_all(path, ListFile::Trim::kEnd), c.end_trimmed) << c;
    EXPECT_EQ(read_all(path, ListFile::Trim::kBoth), c.both_trimmed) << c;
  }
  // What can't be read counts as missing; a device that reads empty is an empty list.
  const std::pair<std::string, bool> files[] = {{dir / "missing.txt", false}, {dir.path(), false}, {"/dev/null", true}};
  for (const auto& [file, readable] : files) {
    // Starting at the opposite of the expected value proves read_all really set it.
    bool opened = !readable;
    EXPECT_TRUE(read_all(file, ListFile::Trim::kEnd, &opened).empty()) << file;
    EXPECT_EQ(opened, readable) << file;
  }
}

// A read that fails part-way hands out the whole lines before the failure,
// none after it and not the line it cuts, and says the file was not read.
TEST(ListFileTest, ReadErrorPartWayKeepsTheWholeLinesBeforeIt) {
  TempDir dir;
  const std::string path = dir / "list.txt";
  std::string content = "first\nsecond\n";
  content += std::string(70000, 'x') + "\nlast\n";  // past one read's buffer
  write_file(path, content);
  const struct {
    off_t from;
    std::vector<std::string> lines;
  } cases[] = {
      {0, {}}, {6, {"first"}}, {9, {"first"}}, {13, {"first", "second"}}, {70013, {"first", "second"}},
      {70014, {"first", "second", std::string(70000, 'x')}},
  };
  for (const auto& c : cases) {
    testsupport::ScopedReadFault fault(path, c.from);
    // Starts true so that the check below shows the read reported failure.
    bool read = true;
    EXPECT_EQ(read_all(path, ListFile::Trim::kEnd, &read), c.lines) << "from byte " << c.from;
    EXPECT_FALSE(read) << "from byte " << c.from;
  }
  // The fault ended with its scope, so the whole file reads back: four lines and true.
  bool read = false;
  EXPECT_EQ(read_all(path, ListFile::Trim::kEnd, &read).size(), 4u);
  EXPECT_TRUE(read);
}

TEST(ListFileTest, AppendsWholeLinesAndRefusesControlBytes) {
  TempDir dir;
  const std::string path = dir / "BadIPs.txt";
  EXPECT_EQ(ListFile::append_line(path, "192.0.2.1"), ListFile::AppendResult::kWritten);
  // An empty entry is still a whole line and adds a lone line feed.
  EXPECT_EQ(ListFile::append_line(path, ""), ListFile::AppendResult::kWritten);
  EXPECT_EQ(ListFile::append_line(path, "1.2.3.4\n5.6.7.8"), ListFile::AppendResult::kControlRefused);
  EXPECT_EQ(ListFile::append_line(path, "1.2.3.4\t"), ListFile::AppendResult::kControlRefused);
  EXPECT_EQ(ListFile::append_line(dir / "no/such/dir.txt", "x"), ListFile::AppendResult::kOpenFailed);
  EXPECT_EQ(ListFile::append_line("/dev/full", "192.0.2.1"), ListFile::AppendResult::kWriteFailed);
  // Refused and failed appends leave the file alone: only the two written lines are in it.
  EXPECT_EQ(read_file(path), "192.0.2.1\n\n");
}

TEST(ListFileTest, ConcurrentAppendsNeverMixLines) {
  TempDir dir;
  const std::string path = dir / "BadIPs.txt";
  // 6,400 lines of about 3,003 bytes each; each body is one letter set by the thread number
  // (thread 27 writes 'b'), so a torn or interleaved line shows as a body that doesn't match its
  // prefix.
  constexpr int kThreads = 32, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long lines make torn writes visible.
      const std::string entry = std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t % 26));
      for (int i = 0; i < kLines; ++i) ListFile::append_line(path, entry);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = testsupport::read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    const size_t colon = line.find(':');
    ASSERT_NE(colon, std::string::npos);
    const int t = std::stoi(line.substr(0, colon));
    EXPECT_EQ(line.substr(colon + 1), std::string(3000, static_cast<char>('a' + t % 26)));
  }
}

TEST(ListFileTest, AppendEndsAnUnendedLastLineFirst) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::string after;
  };
  const Case cases[] = {
      {"no file", std::nullopt, "192.0.2.1\n"},
      {"empty file", "", "192.0.2.1\n"},
      {"ended last line", "1.2.3.4\n", "1.2.3.4\n192.0.2.1\n"},
      {"unended last line", "1.2.3.4", "1.2.3.4\n192.0.2.1\n"},
      {"last line ended by a CR", "1.2.3.4\r", "1.2.3.4\r\n192.0.2.1\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".txt");
    if (c.before) write_file(path, *c.before);
    EXPECT_EQ(ListFile::append_line(path, "192.0.2.1"), ListFile::AppendResult::kWritten) << c.name;
    EXPECT_EQ(read_file(path), c.after) << c.name;
  }
}

TEST(ListFileTest, CreatesFilesWithTheUmasksMode) {
  TempDir dir;
  const std::string path = dir / "GoodIPs.txt";
  // With umask 002 the test expects 0664, that is 0666 with the umask's bits cleared.
  const mode_t old_umask = umask(002);
  const ListFile::AppendResult result = ListFile::append_line(path, "192.0.2.1");
  // Restored before any ASSERT so that a failure can't leave the process with the test's umask.
  umask(old_umask);
  ASSERT_EQ(result, ListFile::AppendResult::kWritten);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
}

TEST(ListFileTest, ShortWriteIsTakenBackOnlyWhileItEndsTheFile) {
  struct Case {
    const char* name;
    std::string before;
    rlim_t room;             // bytes of the append that fit
    const char* other_line;  // appended by another writer right after the short write
    std::string after;
  };
  const Case cases[] = {
      {"our fragment ends the file", "1.2.3.4\n", 4, nullptr, "1.2.3.4\n"},
      {"with the line feed it led with", "1.2.3.4", 3, nullptr, "1.2.3.4"},
      {"another line follows it", "1.2.3.4\n", 4, "203.0.113.9\n", "1.2.3.4\n192.203.0.113.9\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir / "BadIPs.txt";
    write_file(path, c.before);
    bool short_write = false;
    {
      // Exactly `room` bytes of the append fit before the limit.
      FileSizeLimit limit(c.before.size() + c.room);
      ListFile::set_short_write_hook_for_testing([&] {
        short_write = true;
        // Lifting here lets the other writer's append, and ListFile's own later writes, go
        // through.
        limit.lift();
        if (c.other_line) std::ofstream(path, std::ios::app) << c.other_line;
      });
      EXPECT_EQ(ListFile::append_line(path, "192.0.2.77"), ListFile::AppendResult::kWriteFailed) << c.name;
      // Cleared inside the block, before `limit` and the captured references go out of scope.
      ListFile::set_short_write_hook_for_testing(nullptr);
    }
    EXPECT_TRUE(short_write) << c.name;
    EXPECT_EQ(read_file(path), c.after) << c.name;
  }
}
