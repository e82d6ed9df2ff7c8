#pragma once

#include <string>

// Console lines written whole: the text and its line feed go to the stream in
// one operation, then the stream is flushed, so lines printed by several
// threads at once never mix (with `<< line << std::endl` another thread's text
// can land between a line and its line feed). Any thread.
class ConsoleLine {
 public:
  static void out(std::string line);  // standard output
  static void err(std::string line);  // standard error
};
