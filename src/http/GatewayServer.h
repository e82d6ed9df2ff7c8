#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <httplib.h>

// The service's HTTP server: the library's server with the transport rules the
// service relies on made explicit, where the packaged library's defaults differ,
// and with its reading bounded against hostile clients:
//  - up to 100 requests per kept-alive connection, 5 s idle wait;
//  - every answer of status 400 or more carries "Connection: close" and the
//    connection is closed after it;
//  - more than 100 header lines end the request with 400; a request line or a
//    header line is taken in only up to one byte past the library's 8,192-byte
//    limit (then 414 or 400), so a line without end costs no memory;
//  - a request, head and body, must arrive within kRequestDeadline, counted
//    from the accept for a connection's first request and from its first byte
//    for later ones; otherwise the connection is closed without an answer;
//  - a request body is at most kMaxRequestBody bytes, announced by
//    Content-Length; a larger one, a Transfer-Encoding (chunked included), or
//    Content-Length values that are malformed or differ get 400 before any of
//    the body is read; a GET's body is read and dropped;
//  - Range and If-Range are dropped from every request head before the library
//    reads it: no answer is ever cut, or refused, for a range;
//  - only brotli compresses responses (gzip is never chosen);
//  - TCP_NODELAY on accepted connections (answers are written in two segments);
//  - a worker pool that grows while connections sit idle (see WorkerPool);
//  - once stopped, every connection's reads and waits end within ~50 ms.
// Routes and handlers are registered as on the library's server (its
// pre-routing hook is this layer's own); the route handlers run on the worker
// pool, many at once.
class GatewayServer : public httplib::Server {
 public:
  // Connections served at once at most; further ones wait in order.
  static constexpr size_t kMaxWorkers = 512;
  static constexpr size_t kMaxRequestBody = 8192;
  static constexpr std::chrono::seconds kRequestDeadline{10};

  GatewayServer();

  // Binds and serves like the library's listen, with a listen backlog that
  // holds a burst of new connections (the library's 5 drops SYNs under load,
  // stalling clients for seconds). Blocks until stopped; false when the
  // address can't be bound.
  bool listen(const std::string& host, int port, int socket_flags = 0);

  // Installs the handler for every answer of status 400 or more (the
  // library's error handler), with the coding rule above applied also to
  // requests whose head failed to parse. Not called for a request that missed
  // its deadline: that one gets no answer.
  GatewayServer& set_error_handler(Handler handler);

  // The value of header `name` as the service reads it: its last occurrence in
  // the request, or "" when absent. The reference lives as long as `req`.
  static const std::string& header_value(const httplib::Request& req, const std::string& name);

  // For tests only: replaces kRequestDeadline. Call before listening.
  void set_request_deadline_for_test(std::chrono::milliseconds deadline) { request_deadline_ = deadline; }

 protected:
  bool process_and_close_socket(socket_t sock) override;

 private:
  std::chrono::milliseconds request_deadline_ = kRequestDeadline;
};
