/*
 * Runs the gateway and returns its exit code; an escaping exception is printed, exiting 1.
 */
#include <exception>

#include "Gateway.h"
#include "base/ConsoleLine.h"

int main() {
  try {
    return Gateway::run();
  } catch (const std::exception& e) {
    ConsoleLine::err("[Fatal] ", Untrusted{e.what()});
  } catch (...) {
    ConsoleLine::err("[Fatal] unknown exception");
  }
  return 1;
}
