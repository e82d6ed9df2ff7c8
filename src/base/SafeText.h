#pragma once

#include <string>
#include <string_view>

// Neutralises request-derived text before it reaches a console line, the
// decision log or a list file. Header values arrive percent-decoded, so any
// byte (a line feed included) can be in them.
class SafeText {
 public:
  // True when `text` holds a control byte (0x00-0x1F or 0x7F).
  static bool has_control(std::string_view text);

  // `text` with every control byte written as "\xHH" (lowercase hex); all
  // other bytes, non-ASCII ones included, are kept as they are.
  static std::string escape(std::string_view text);

  // Appends escape(text) to `out` without a temporary.
  static void append_escaped(std::string& out, std::string_view text);
};
