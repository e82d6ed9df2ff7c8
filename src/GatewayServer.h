#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

// The service's HTTP server: the library's server with the transport rules the
// service relies on made explicit, where the packaged library's defaults differ:
//  - up to 100 requests per kept-alive connection, 5 s idle wait;
//  - every answer of status 400 or more carries "Connection: close" and the
//    connection is closed after it;
//  - more than 100 header lines end the request with 400;
//  - only brotli compresses responses (gzip is never chosen);
//  - a Range that a 2xx answer can't satisfy becomes 416 before the error
//    handler runs; a satisfiable one leaves a 200 answer whole;
//  - TCP_NODELAY on accepted connections (answers are written in two segments);
//  - a worker pool that grows while connections sit idle (see WorkerPool).
// Routes and handlers are registered as on the library's server; the route
// handlers run on the worker pool, many at once.
class GatewayServer : public httplib::Server {
 public:
  // Connections served at once at most; further ones wait in order.
  static constexpr size_t kMaxWorkers = 512;

  GatewayServer();

  // Binds and serves like the library's listen, with a listen backlog that
  // holds a burst of new connections (the library's 5 drops SYNs under load,
  // stalling clients for seconds). Blocks until stopped; false when the
  // address can't be bound.
  bool listen(const std::string& host, int port, int socket_flags = 0);

  // Installs the handler for every answer of status 400 or more (the
  // library's error handler), with the coding rule above applied also to
  // requests whose head failed to parse.
  GatewayServer& set_error_handler(Handler handler);

  // Registers `handler` for GET (and so HEAD) on `pattern`, with the range rule
  // above applied to its answer.
  GatewayServer& Get(const std::string& pattern, Handler handler);

  // The value of header `name` as the service reads it: its last occurrence in
  // the request, or "" when absent. The reference lives as long as `req`.
  static const std::string& header_value(const httplib::Request& req, const std::string& name);

 protected:
  bool process_and_close_socket(socket_t sock) override;
};
