// The firewall synchroniser's filters, whose output is placed in shell command
// lines: a kept blacklist line is the trimmed line, a dotted-quad IPv4 address
// (four decimal parts 0-255, no leading zeros) and nothing else; a valid set
// name is one shell word that ipset can't read as an option. Each is checked
// against a reading of its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "FirewallUpdater.h"
#include "FuzzSupport.h"

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool is_dotted_quad(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

bool is_shell_word(std::string_view s) {
  for (char c : s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  const std::optional<std::string> kept = FirewallUpdater::usable_address(line);
  const std::string_view trimmed = trim(line);
  const bool want = is_dotted_quad(trimmed);
  if (kept.has_value() != want) {
    fuzz::fail(std::string(want ? "address refused: " : "non-address kept: ") + std::string(line));
  }
  if (kept) {
    if (*kept != trimmed) fuzz::fail("kept text is not the trimmed line: " + *kept);
    if (kept->size() < 7 || kept->size() > 15 || kept->find_first_not_of("0123456789.") != std::string::npos) {
      fuzz::fail("kept text holds more than digits and dots: " + *kept);
    }
    // Filtering the kept text again changes nothing.
    if (FirewallUpdater::usable_address(*kept) != kept) fuzz::fail("filter is not idempotent: " + *kept);
  }

  const bool valid_name = FirewallUpdater::is_valid_set_name(line);
  if (valid_name != (!line.empty() && line.size() <= 27 && line[0] != '-' && is_shell_word(line))) {
    fuzz::fail("set name judged wrongly: " + std::string(line));
  }
  return 0;
}
