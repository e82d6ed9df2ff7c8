#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ListFile.h"
#include "TestSupport.h"

using testsupport::TempDir;

namespace {
std::vector<std::string> read_all(const std::string& path, ListFile::Trim trim, bool* opened = nullptr) {
  std::vector<std::string> out;
  bool ok = ListFile::read(path, trim, [&](std::string&& line) { out.push_back(line); });
  if (opened) *opened = ok;
  return out;
}
}  // namespace

TEST(ListFileTest, TrimsAndSkipsAsEachReaderNeeds) {
  TempDir dir;
  const std::string path = dir / "list.txt";
  testsupport::write_file(path,
                          "\xEF\xBB\xBF"
                          "first\r\n"
                          "  lead\t \r\n"
                          "\n"
                          " \t \r\n"
                          "#hash\n"
                          "dup\ndup\n"
                          "in ner\n"
                          "last");
  EXPECT_EQ(read_all(path, ListFile::Trim::kEnd),
            (std::vector<std::string>{"\xEF\xBB\xBF" "first", "  lead", "#hash", "dup", "dup", "in ner", "last"}));
  EXPECT_EQ(read_all(path, ListFile::Trim::kBoth),
            (std::vector<std::string>{"\xEF\xBB\xBF" "first", "lead", "#hash", "dup", "dup", "in ner", "last"}));
  bool opened = true;
  EXPECT_TRUE(read_all(dir / "missing.txt", ListFile::Trim::kEnd, &opened).empty());
  EXPECT_FALSE(opened);
}

TEST(ListFileTest, AppendsWholeLinesAndRefusesControlBytes) {
  TempDir dir;
  const std::string path = dir / "BadIPs.txt";
  EXPECT_EQ(ListFile::append_line(path, "192.0.2.1"), ListFile::AppendResult::kWritten);
  EXPECT_EQ(ListFile::append_line(path, ""), ListFile::AppendResult::kWritten);
  EXPECT_EQ(ListFile::append_line(path, "1.2.3.4\n5.6.7.8"), ListFile::AppendResult::kControlRefused);
  EXPECT_EQ(ListFile::append_line(path, "1.2.3.4\t"), ListFile::AppendResult::kControlRefused);
  EXPECT_EQ(ListFile::append_line(dir / "no/such/dir.txt", "x"), ListFile::AppendResult::kOpenFailed);
  EXPECT_EQ(ListFile::append_line("/dev/full", "192.0.2.1"), ListFile::AppendResult::kWriteFailed);
  EXPECT_EQ(testsupport::read_file(path), "192.0.2.1\n\n");
}

TEST(ListFileTest, ConcurrentAppendsNeverMixLines) {
  TempDir dir;
  const std::string path = dir / "BadIPs.txt";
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
