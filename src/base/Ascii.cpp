/*
 * Folds ASCII letter case for single bytes and whole strings, and compares or searches text
 * ignoring that case.
 */
#include "base/Ascii.h"

#include <cstring>

std::string Ascii::to_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool Ascii::equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// Candidate positions are the occurrences of the pattern's first byte in
// either letter case (memchr); only there is the rest compared.
bool Ascii::contains_ignore_case(std::string_view text, std::string_view pattern) {
  if (text.empty()) return false;
  if (pattern.empty()) return true;
  const size_t m = pattern.size();
  if (m > text.size()) return false;
  const char lower = to_lower(pattern[0]);
  const char upper = (lower >= 'a' && lower <= 'z') ? static_cast<char>(lower - ('a' - 'A')) : lower;
  const char* p = text.data();
  // A text of 5 bytes and a 2-byte pattern give a last start at offset 3.
  const char* const last = text.data() + (text.size() - m);  // last possible start
  while (p <= last) {
    const size_t span = static_cast<size_t>(last - p) + 1;
    const char* a = static_cast<const char*>(std::memchr(p, lower, span));
    // The upper-case byte is sought only before the lower-case hit, so the earlier candidate wins:
    // in "xAbab" with pattern "ab", 'A' at offset 1 beats 'a' at offset 3.
    const char* b = upper == lower ? nullptr : static_cast<const char*>(std::memchr(p, upper, a ? a - p : span));
    const char* start = b ? b : a;
    if (start == nullptr) return false;
    size_t i = 1;
    while (i < m && to_lower(start[i]) == to_lower(pattern[i])) ++i;
    if (i == m) return true;
    // A mismatch resumes one byte past the candidate, so overlapping matches are still found.
    p = start + 1;
  }
  return false;
}
