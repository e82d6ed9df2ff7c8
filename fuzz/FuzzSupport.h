#pragma once

#include <string>
#include <string_view>

// Helpers shared by the fuzz targets, beside the test kit's files and
// directories. A broken invariant calls fail(), which aborts, so libFuzzer
// keeps the input as a crash artifact.
namespace fuzz {

// Prints "invariant broken: " and `what` (control bytes escaped) on standard
// error and aborts.
[[noreturn]] void fail(const std::string& what);

// Fails the run unless `content`, the text of a file named `where`, is made of
// whole lines (ending in a line feed) with no other control byte in them.
void check_lines(const std::string& where, std::string_view content);

// From now on, for the life of the process, every console line is checked and
// dropped: a line that is not one whole line (a single line feed, at its end)
// or that holds another control byte fails the run. Call before any thread
// prints.
void check_console();

}  // namespace fuzz
