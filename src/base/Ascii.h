#pragma once

#include <string>
#include <string_view>

// ASCII letter case, as the service folds it everywhere: only 'A' to 'Z' and
// 'a' to 'z' are letters; every other byte (each byte of a UTF-8 character
// included) matches only itself. No locale is consulted. Any thread.
class Ascii {
 public:
  static char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
  static std::string to_lower(std::string_view text);
  static bool equals_ignore_case(std::string_view a, std::string_view b);
  // True when `text` contains `pattern` ignoring letter case; the empty text
  // contains nothing, not even the empty pattern. Allocates nothing.
  static bool contains_ignore_case(std::string_view text, std::string_view pattern);
};
