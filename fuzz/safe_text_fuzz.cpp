// The control-byte helper: escape() keeps every byte but the control ones,
// which become "\xHH" in place; its output never holds a control byte; and
// reading the escapes back gives the input again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "base/SafeText.h"

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // escape() writes lowercase only
}

// Reads back what escape() writes: "\xHH" naming a control byte is that byte,
// everything else is itself.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      const int hi = hex_digit(text[i + 2]);
      const int lo = hex_digit(text[i + 3]);
      if (hi >= 0 && lo >= 0 && is_control(static_cast<unsigned char>(hi * 16 + lo))) {
        out += static_cast<char>(hi * 16 + lo);
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string escaped = SafeText::escape(input);

  if (SafeText::has_control(escaped)) fuzz::fail("escape() output holds a control byte: " + escaped);

  // Byte by byte: kept as is, or "\x" and two lowercase hex digits in place.
  static const char kHex[] = "0123456789abcdef";
  size_t pos = 0;
  bool any_control = false;
  for (unsigned char c : input) {
    if (is_control(c)) {
      any_control = true;
      const char want[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0f]};
      if (escaped.compare(pos, 4, want, 4) != 0) fuzz::fail("control byte not escaped in place: " + escaped);
      pos += 4;
    } else {
      if (pos >= escaped.size() || static_cast<unsigned char>(escaped[pos]) != c) {
        fuzz::fail("byte not kept in place: " + escaped);
      }
      ++pos;
    }
  }
  if (pos != escaped.size()) fuzz::fail("escape() added trailing bytes: " + escaped);
  if (SafeText::has_control(input) != any_control) fuzz::fail("has_control() disagrees with the bytes");

  // Escapes read back give the input, unless the input spelled one itself.
  if (unescape(input) == input && unescape(escaped) != input) fuzz::fail("unescaping does not round-trip");

  // append_escaped() is escape() after what is already there.
  std::string appended = "prefix\\x";
  SafeText::append_escaped(appended, input);
  if (appended != "prefix\\x" + escaped) fuzz::fail("append_escaped() differs from escape()");
  return 0;
}
