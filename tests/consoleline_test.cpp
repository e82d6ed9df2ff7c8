#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/ConsoleLine.h"

namespace {

// Lines printed by many threads at once arrive whole: each output line is one
// of the printed lines, and none is lost.
TEST(ConsoleLineTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::set<std::string> printed;
  for (int t = 0; t < kThreads; ++t) printed.insert("[thread " + std::to_string(t) + "] " + std::string(40, 'a' + t));

  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string line = "[thread " + std::to_string(t) + "] " + std::string(40, 'a' + t);
      for (int i = 0; i < kLines; ++i) ConsoleLine::out(line);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string out = testing::internal::GetCapturedStdout();

  std::istringstream lines(out);
  std::string line;
  int count = 0;
  int mixed = 0;
  while (std::getline(lines, line)) {
    ++count;
    if (printed.count(line) == 0) ++mixed;
  }
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
