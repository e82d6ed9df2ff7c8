#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdlib>

#include "base/ConsoleLine.h"
#include "base/SafeText.h"

namespace fuzz {

namespace {

// Checks each console line and drops it; the lines of every thread come
// through write() whole, so no state is kept.
class CheckingSink final : public ConsoleSink {
 public:
  void write(Stream stream, std::string_view line, bool /*flush*/) override {
    const char* name = stream == Stream::kOut ? "standard output" : "standard error";
    if (line.empty() || line.back() != '\n') fail(std::string("a console line without its line feed on ") + name);
    const std::string_view text = line.substr(0, line.size() - 1);
    if (SafeText::has_control(text)) {
      fail(std::string("raw control byte in a console line on ") + name + ": " + std::string(text));
    }
  }
};

}  // namespace

void fail(const std::string& what) {
  const std::string line = "invariant broken: " + SafeText::escape(what) + "\n";
  // Straight to the descriptor: console lines are checked and dropped.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

void check_lines(const std::string& where, std::string_view content) {
  if (!content.empty() && content.back() != '\n') fail(where + " ends in a partial line");
  size_t start = 0;
  for (size_t end; (end = content.find('\n', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view line = content.substr(start, end - start);
    if (SafeText::has_control(line)) fail("raw control byte in a line of " + where + ": " + std::string(line));
  }
}

void check_console() {
  // Never destroyed: lines may be printed until the process ends.
  static auto* sink = new CheckingSink;
  ConsoleLine::set_sink(*sink);
}

}  // namespace fuzz
