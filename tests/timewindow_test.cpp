/*
 * Checks TimeWindow against a std::vector model: each of fifty rounds appends 37 increasing time
 * points and drops 29 to 37 from the front, then compares size, front and reversed contents, with
 * shrink_to_fit every tenth round.
 */
#include "base/TimeWindow.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {
// Turns a millisecond count into a time point, so entries compare back to plain ints.
TimeWindow::TimePoint at(int ms) { return TimeWindow::TimePoint(std::chrono::milliseconds(ms)); }
}  // namespace

// Interleaved appends and drops, through the compactions, keep exactly the
// entries still in the window, in order.
TEST(TimeWindowTest, KeepsTheEntriesInOrderAcrossCompactions) {
  TimeWindow window;
  std::vector<int> model;
  int next = 1;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 37; ++i) {
      window.push_back(at(next));
      model.push_back(next++);
    }
    // Never dropping more than was appended, the window grows while its front keeps advancing.
    for (int i = 0; i < 29 + round % 9 && !model.empty(); ++i) {
      window.pop_front();
      model.erase(model.begin());
    }
    ASSERT_EQ(window.size(), model.size()) << round;
    if (round % 10 == 0) window.shrink_to_fit();
    ASSERT_EQ(window.front(), at(model.front())) << round;
    std::vector<int> reversed;
    for (auto it = window.rbegin(); it != window.rend(); ++it) {
      reversed.push_back(
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(it->time_since_epoch()).count()));
    }
    ASSERT_EQ(reversed, std::vector<int>(model.rbegin(), model.rend())) << round;
  }
  while (!window.empty()) window.pop_front();
  // After emptying, one append must still read back before release() leaves it empty.
  window.push_back(at(5));
  EXPECT_EQ(window.front(), at(5));
  window.release();
  EXPECT_TRUE(window.empty());
}
