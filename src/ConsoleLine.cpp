/*
 * Takes each line by value so its line feed joins it before one stream write.
 */
#include "ConsoleLine.h"

#include <iostream>

void ConsoleLine::out(std::string line) {
  line += '\n';
  std::cout << line << std::flush;
}

void ConsoleLine::err(std::string line) {
  line += '\n';
  std::cerr << line << std::flush;
}
