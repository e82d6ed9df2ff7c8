/*
 * Checks that SafeText::escape rewrites each byte below 0x20 and 0x7f as a lowercase \xNN sequence
 * and leaves every other byte as it was, including bytes above 0x7f and backslashes.
 */
#include "base/SafeText.h"

#include <string>

#include <gtest/gtest.h>

TEST(SafeTextTest, EscapesControlBytesOnly) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"192.0.2.1", "192.0.2.1"},
      {"a\nb", "a\\x0ab"},
      {"\r\n", "\\x0d\\x0a"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {"tab\there", "tab\\x09here"},
      {"\x80\xff caf\xc3\xa9 ~", "\x80\xff caf\xc3\xa9 ~"},  // non-ASCII and 0x7e stay
      {"\\x0a", "\\x0a"},                                    // already-escaped text is left alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeText::escape(c.in), c.out) << testing::PrintToString(c.in);
    // has_control must be true exactly when escaping changed the text, so each case also checks
    // that predicate.
    EXPECT_EQ(SafeText::has_control(c.in), c.in != c.out) << testing::PrintToString(c.in);
    std::string appended = "x";
    SafeText::append_escaped(appended, c.in);
    EXPECT_EQ(appended, "x" + c.out);
  }
}
