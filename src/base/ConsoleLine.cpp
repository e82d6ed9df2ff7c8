#include "base/ConsoleLine.h"

#include <atomic>
#include <iostream>
#include <sstream>

#include "base/SafeText.h"

namespace {

class StreamSink final : public ConsoleSink {
 public:
  void write(Stream stream, std::string_view line, bool flush) override {
    std::ostream& out = stream == Stream::kOut ? std::cout : std::cerr;
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (flush) out.flush();
    // A line that can't be written (a pipe whose reader has gone, a full
    // disk) is lost; the stream stays usable for the next one.
    if (!out) out.clear();
  }
};

std::atomic<ConsoleSink*>& current_sink() {
  static std::atomic<ConsoleSink*> sink{&ConsoleSink::Default()};
  return sink;
}

}  // namespace

ConsoleSink& ConsoleSink::Default() {
  static StreamSink sink;
  return sink;
}

ConsoleSink& ConsoleLine::set_sink(ConsoleSink& sink) { return *current_sink().exchange(&sink); }

void ConsoleLine::append(std::string& line, Untrusted text) { SafeText::append_escaped(line, text.text); }

void ConsoleLine::append(std::string& line, double value) {
  std::ostringstream text;
  text << value;
  line += text.str();
}

void ConsoleLine::write(ConsoleSink::Stream stream, std::string_view line, bool flush) {
  current_sink().load()->write(stream, line, flush);
}
