/*
 * Finds and escapes control bytes; escape reserves the input's size and calls append_escaped,
 * which copies each run of plain bytes in one append.
 */
#include "base/SafeText.h"

namespace {
inline bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }
}  // namespace

bool SafeText::has_control(std::string_view text) {
  for (unsigned char c : text) {
    if (is_control(c)) return true;
  }
  return false;
}

void SafeText::append_escaped(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_control(c)) continue;
    out.append(text.data() + start, i - start);
    // For example, byte 0x1b becomes "\x1b": the high nibble picks '1' from kHex and the low
    // nibble picks 'b'.
    const char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
    out.append(esc, 4);
    start = i + 1;
  }
  // Copies the run after the last control byte, or the whole text when there is none.
  out.append(text.data() + start, text.size() - start);
}

std::string SafeText::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}
