#pragma once

#include <string>
#include <string_view>

// Helpers shared by the fuzz targets. A broken invariant calls fail(), which
// aborts, so libFuzzer keeps the input as a crash artifact.
namespace fuzz {

// Prints "invariant broken: " and `what` (control bytes escaped) on standard
// error and aborts.
[[noreturn]] void fail(const std::string& what);

// A fresh directory under $TMPDIR (or /tmp), removed with its content by the
// destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the file at `path` with `content`; fails the run when it can't.
void write_file(const std::string& path, std::string_view content);
// The whole file, or "" when it can't be opened.
std::string read_file(const std::string& path);

// Fails the run unless `content`, the text of a file named `where`, is made of
// whole lines (ending in a line feed) with no other control byte in them.
void check_lines(const std::string& where, std::string_view content);

// From now on, for the life of the process, everything written to std::cout
// and std::cerr is checked byte by byte and dropped: a control byte other
// than the line feed fails the run. Call before any thread writes to them.
void capture_console();

}  // namespace fuzz
