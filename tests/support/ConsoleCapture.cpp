/*
 * Capturing console sink: the constructor installs itself with ConsoleLine::set_sink and keeps the
 * sink that call returns, and the destructor puts that sink back. One mutex guards the writes and
 * the reads.
 */
#include "ConsoleCapture.h"

namespace testsupport {

ScopedConsoleCapture::ScopedConsoleCapture() : previous_(ConsoleLine::set_sink(*this)) {}

ScopedConsoleCapture::~ScopedConsoleCapture() { ConsoleLine::set_sink(previous_); }

std::string ScopedConsoleCapture::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string ScopedConsoleCapture::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

std::vector<ScopedConsoleCapture::Write> ScopedConsoleCapture::writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

// Each line goes both into its stream's joined text and, with its flush flag, into the ordered
// list of writes.
void ScopedConsoleCapture::write(Stream stream, std::string_view line, bool flush) {
  std::lock_guard<std::mutex> lock(mutex_);
  (stream == Stream::kOut ? out_ : err_).append(line);
  writes_.push_back(Write{stream, std::string(line), flush});
}

}  // namespace testsupport
