// The benchmark's reference server: the service's HTTP layer (GatewayServer,
// with the same transport settings) and one route that answers 200 "OK" with
// no logic. Whatever the service costs beyond this is its own.
//
// Usage: baseline_server PORT [ROUTE=/check]   (serves 127.0.0.1 until killed)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http/GatewayServer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [ROUTE]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string route = argc > 2 ? argv[2] : "/check";

  GatewayServer server;
  server.Get(route, [](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content("OK", "text/plain");
  });
  std::string failure;
  if (!server.listen("127.0.0.1", port, &failure)) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", port, failure.c_str());
    return 1;
  }
  return 0;
}
