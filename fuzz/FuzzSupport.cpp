#include "FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <streambuf>

#include "base/SafeText.h"

namespace fuzz {

namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Checks each byte written to a standard stream and drops it. Unbuffered, so
// every write of every thread comes through xsputn/overflow under the lock.
class CheckingBuf : public std::streambuf {
 public:
  explicit CheckingBuf(const char* name) : name_(name) {}

 protected:
  int_type overflow(int_type ch) override {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    xsputn(&c, 1);
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::streamsize i = 0; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '\n') {
        line_.clear();
        continue;
      }
      line_ += static_cast<char>(c);
      if (is_control(c)) fail(std::string("raw control byte in a console line on ") + name_ + ": " + line_);
      if (line_.size() > 4096) line_.erase(0, 2048);  // keep the tail for the message
    }
    return n;
  }

 private:
  const char* name_;
  std::mutex mutex_;
  std::string line_;
};

}  // namespace

void fail(const std::string& what) {
  const std::string line = "invariant broken: " + SafeText::escape(what) + "\n";
  // Straight to the descriptor: std::cerr is captured.
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/veltrap-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create a scratch directory from " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, std::string_view content) {
  // A new file rather than a truncated one: ext4 flushes a file truncated to
  // zero to disk when it is closed, which would slow every run down.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) fail("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void check_lines(const std::string& where, std::string_view content) {
  if (!content.empty() && content.back() != '\n') fail(where + " ends in a partial line");
  size_t start = 0;
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    if (c == '\n') {
      start = i + 1;
    } else if (is_control(c)) {
      fail("raw control byte in a line of " + where + ": " + std::string(content.substr(start, i + 1 - start)));
    }
  }
}

void capture_console() {
  // Never destroyed: the streams may be written until the process ends.
  static auto* out = new CheckingBuf("standard output");
  static auto* err = new CheckingBuf("standard error");
  std::cout.rdbuf(out);
  std::cerr.rdbuf(err);
}

}  // namespace fuzz
