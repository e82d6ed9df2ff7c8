#pragma once

#include <string>
#include <string_view>
#include <type_traits>

// Text from outside the service (request headers, list lines, settings, a
// library's error text): its control bytes are written as \xHH, so it can't
// split a console line or forge another one.
struct Untrusted {
  std::string_view text;
};

// Where console lines go. Default() writes standard output and standard error
// through the C++ streams. write() gets each line whole, its line feed
// included, and may be called from any thread at once.
class ConsoleSink {
 public:
  enum class Stream { kOut, kErr };

  virtual ~ConsoleSink() = default;
  // `flush` false only for the start-up banner, which reaches a terminal at
  // once and a file with the next flush.
  virtual void write(Stream stream, std::string_view line, bool flush) = 0;

  static ConsoleSink& Default();
};

// One console line, given in pieces: text (string literals, std::string,
// std::string_view) as it is, Untrusted text escaped, integers in decimal and
// doubles as a C++ stream writes them by default (six significant digits). The
// line and its line feed reach the sink in one write and are flushed, so lines
// of several threads never mix. Any thread.
//   ConsoleLine::out("[FPCheck] IP added to blacklist: ", Untrusted{ip});
class ConsoleLine {
 public:
  template <class... Pieces>
  static void out(const Pieces&... pieces) {
    emit(ConsoleSink::Stream::kOut, true, pieces...);
  }
  template <class... Pieces>
  static void err(const Pieces&... pieces) {
    emit(ConsoleSink::Stream::kErr, true, pieces...);
  }
  // Standard output, not flushed (the start-up banner).
  template <class... Pieces>
  static void out_unflushed(const Pieces&... pieces) {
    emit(ConsoleSink::Stream::kOut, false, pieces...);
  }

  // Makes `sink` the process-wide sink and returns the one it replaces. Call
  // only while no other thread prints; the sink must outlive its use.
  static ConsoleSink& set_sink(ConsoleSink& sink);

 private:
  template <class... Pieces>
  static void emit(ConsoleSink::Stream stream, bool flush, const Pieces&... pieces) {
    std::string line;
    (append(line, pieces), ...);
    line += '\n';
    write(stream, line, flush);
  }

  static void append(std::string& line, std::string_view text) { line.append(text); }
  static void append(std::string& line, const char* text) { line.append(text); }
  static void append(std::string& line, const std::string& text) { line.append(text); }
  static void append(std::string& line, char c) { line += c; }
  static void append(std::string& line, Untrusted text);
  static void append(std::string& line, double value);
  template <
      class Int,
      std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool> && !std::is_same_v<Int, char>, int> = 0>
  static void append(std::string& line, Int value) {
    line += std::to_string(value);
  }

  static void write(ConsoleSink::Stream stream, std::string_view line, bool flush);
};
