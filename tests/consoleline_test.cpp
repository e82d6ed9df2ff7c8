/*
 * Tests ConsoleLine's printing calls through ScopedConsoleCapture, which puts a recording sink in
 * place so that each write's stream, text and flush flag can be checked. The cases cover how
 * pieces are joined and formatted (integers, doubles, Untrusted escaping), whether lines printed
 * from many threads arrive whole, and whether nested captures put back the sink they replaced.
 */
#include "base/ConsoleLine.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConsoleCapture.h"

using testsupport::ScopedConsoleCapture;
using Stream = ConsoleSink::Stream;
using namespace std::string_view_literals;

namespace {

// One table row: the call that prints, and the single write the sink should get for it, with its
// stream, its text ending in a newline, and whether it flushes.
struct PieceCase {
  const char* name;
  std::function<void()> print;
  Stream stream;
  std::string line;  // as the sink gets it
  bool flush;
};

// Each line, whatever its pieces, reaches the sink in exactly one write, with
// only the Untrusted pieces escaped.
TEST(ConsoleLineTest, JoinsPiecesIntoOneWrite) {
  const std::string owned = "owned";
  const PieceCase cases[] = {
      {"text pieces as they are",
       [&] { ConsoleLine::out("[FPCheck] ", owned, std::string_view("|view|"), '!', " tab\tstays"); }, Stream::kOut,
       "[FPCheck] owned|view|! tab\tstays\n", true},
      {"untrusted text escaped",
       [] { ConsoleLine::out("IP: ", Untrusted{"1.2.3.4\n2000-01-01 [OK] 200\x1b[2J"}, " end"); }, Stream::kOut,
       "IP: 1.2.3.4\\x0a2000-01-01 [OK] 200\\x1b[2J end\n", true},
      {"untrusted NUL, DEL and non-ASCII", [] { ConsoleLine::err(Untrusted{"a\0b\x7f caf\xc3\xa9 \\x0a"sv}); },
       Stream::kErr, "a\\x00b\\x7f caf\xc3\xa9 \\x0a\n", true},
      {"integers in decimal",
       [] {
         // The largest std::size_t and INT64_MIN check that the widest unsigned value and the most
         // negative signed value come out in full decimal, with no wrap and no lost sign.
         ConsoleLine::out(0, " ", -7, " ", 42u, " ", std::size_t{18446744073709551615u}, " ", INT64_MIN, " ",
                          static_cast<short>(-3));
       },
       Stream::kOut, "0 -7 42 18446744073709551615 -9223372036854775808 -3\n", true},
      {"doubles with six significant digits",
       [] {
         // Six significant digits, as in printf's %g: sqrt(14) = 3.7416573… rounds to 3.74166, 0.1
         // + 0.2 shows as 0.3, and 1234567 needs seven digits, so it switches to 1.23457e+06.
         ConsoleLine::out(std::sqrt(14.0), " ", 0.0, " ", 100.0, " ", 0.1 + 0.2, " ", -2.5, " ", 1234567.0, " ",
                          0.0001);
       },
       Stream::kOut, "3.74166 0 100 0.3 -2.5 1.23457e+06 0.0001\n", true},
      {"standard error", [] { ConsoleLine::err("[Config] JSON Parse error: ", Untrusted{"x"}); }, Stream::kErr,
       "[Config] JSON Parse error: x\n", true},
      {"unflushed standard output", [] { ConsoleLine::out_unflushed(" Listening on  : ", Untrusted{"h\n"}, ":", 80); },
       Stream::kOut, " Listening on  : h\\x0a:80\n", false},
      {"no pieces", [] { ConsoleLine::out(); }, Stream::kOut, "\n", true},
  };
  for (const PieceCase& c : cases) {
    // A fresh capture for each case, so writes() holds only this case's output; it goes at the end
    // of the iteration.
    ScopedConsoleCapture console;
    c.print();
    const auto writes = console.writes();
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(writes[0].stream, c.stream) << c.name;
    EXPECT_EQ(writes[0].text, c.line) << c.name;
    EXPECT_EQ(writes[0].flush, c.flush) << c.name;
  }
}

// Lines printed by many threads at once arrive whole: each write is one of the
// printed lines, and none is lost.
TEST(ConsoleLineTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  std::set<std::string> printed;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread prints one fixed line with its own letter, with the Untrusted newline escaped to
    // \x0a, so a torn or mixed write matches no entry.
    printed.insert("[thread " + std::to_string(t) + "] " + std::string(40, 'a' + t) + " 1.5 \\x0a\n");
  }

  ScopedConsoleCapture console;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string text(40, 'a' + t);
      for (int i = 0; i < kLines; ++i) ConsoleLine::out("[thread ", t, "] ", text, " ", 1.5, " ", Untrusted{"\n"});
    });
  }
  for (auto& thread : threads) thread.join();

  const auto writes = console.writes();
  // Threads times lines writes: none lost and none split in two.
  EXPECT_EQ(writes.size(), static_cast<size_t>(kThreads * kLines));
  size_t mixed = 0;
  // A write that matches no printed line holds pieces of lines from different threads.
  for (const auto& write : writes) mixed += printed.count(write.text) == 0;
  EXPECT_EQ(mixed, 0u);
}

// A capture replaces the sink while it lives and puts back the one it found,
// so captures nest.
TEST(ConsoleLineTest, CapturesNestAndPutTheSinkBack) {
  ScopedConsoleCapture outer;
  ConsoleLine::out("first");
  {
    ScopedConsoleCapture inner;
    ConsoleLine::out("second");
    ConsoleLine::err("third");
    // The inner capture sees only its own writes; the check at 432 shows that the outer one got
    // neither of them.
    EXPECT_EQ(inner.out(), "second\n");
    EXPECT_EQ(inner.err(), "third\n");
  }
  ConsoleLine::out("fourth");
  EXPECT_EQ(outer.out(), "first\nfourth\n");
  EXPECT_EQ(outer.err(), "");
}

}  // namespace
