#include <exception>
#include <iostream>
#include <string>

#include "Gateway.h"
#include "base/SafeText.h"

int main() {
  try {
    return Gateway::run();
  } catch (const std::exception& e) {
    std::cerr << "[Fatal] " + SafeText::escape(e.what()) + "\n" << std::flush;
  } catch (...) {
    std::cerr << "[Fatal] unknown exception\n" << std::flush;
  }
  return 1;
}
