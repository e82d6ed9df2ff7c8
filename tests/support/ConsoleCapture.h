#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ConsoleLine.h"

namespace testsupport {

// Collects every console line printed while it lives, instead of the real
// standard output and error, and puts the previous sink back when destroyed.
// Create and destroy it while no other thread prints (join the components'
// threads first). out() and err() may be read at any time.
class ScopedConsoleCapture : public ConsoleSink {
 public:
  ScopedConsoleCapture();
  ~ScopedConsoleCapture() override;
  ScopedConsoleCapture(const ScopedConsoleCapture&) = delete;
  ScopedConsoleCapture& operator=(const ScopedConsoleCapture&) = delete;

  std::string out() const;
  std::string err() const;
  // Every write the sink got, in order: one per console line.
  struct Write {
    Stream stream;
    std::string text;
    bool flush;
  };
  std::vector<Write> writes() const;

  void write(Stream stream, std::string_view line, bool flush) override;

 private:
  ConsoleSink& previous_;
  mutable std::mutex mutex_;
  std::string out_;
  std::string err_;
  std::vector<Write> writes_;
};

// Drops every console line while it lives (a flood would print millions),
// and puts the previous sink back when destroyed. Same rules as above.
class ScopedConsoleSilence : public ConsoleSink {
 public:
  ScopedConsoleSilence() : previous_(ConsoleLine::set_sink(*this)) {}
  ~ScopedConsoleSilence() override { ConsoleLine::set_sink(previous_); }
  ScopedConsoleSilence(const ScopedConsoleSilence&) = delete;
  ScopedConsoleSilence& operator=(const ScopedConsoleSilence&) = delete;

  void write(Stream, std::string_view, bool) override {}

 private:
  ConsoleSink& previous_;
};

}  // namespace testsupport
