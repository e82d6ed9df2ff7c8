#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
//    while connections wait for a worker, as many kept-alive ones give theirs
//    up: a connection idle after its first answer is closed, and once one has
//    waited 1 s a request begun is the connection's last ("Connection: close");
//  - once stopped, every connection's reads and waits end within ~50 ms;
//  - the listening socket takes SO_REUSEADDR, not SO_REUSEPORT, so a port that
//    another socket listens on (a second copy of the service) is refused;
//  - from construction on, the process ignores SIGPIPE (the library's server
//    sees to it): a write to a peer that has gone fails instead.
// The library's server is held inside: only the members below reach it, so
// nothing listens with the library's own backlog or replaces this layer's
// hooks. Route handlers run on the worker pool, many at once.
class GatewayServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Connections served at once at most; further ones wait in order, each for
  // a served connection to end (see above).
  static constexpr size_t kMaxWorkers = 512;
  static constexpr size_t kMaxRequestBody = 8192;
  static constexpr std::chrono::seconds kRequestDeadline{10};

  GatewayServer();
  ~GatewayServer();
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  // Serves GET (and HEAD) requests whose whole path matches the regular
  // expression `pattern` with `handler`. Before listening.
  GatewayServer& Get(const std::string& pattern, Handler handler);

  // Installs the handler for every answer of status 400 or more (the
  // library's error handler), with the coding rule above applied also to
  // requests whose head failed to parse. Not called for a request that missed
  // its deadline: that one gets no answer. Before listening.
  GatewayServer& set_error_handler(Handler handler);

  // Binds host:port (1 to 65535) with a listen backlog that holds a burst of
  // new connections (the library's 5 drops SYNs under load, stalling clients
  // for seconds) and serves; blocks until stopped, then true. False when
  // listening can't begin or accepting fails, with the reason in `*failure`
  // when given: the port's range, the resolver's or the system's text.
  bool listen(const std::string& host, int port, std::string* failure = nullptr);

  // Serving on a free port (in-process tests, the fuzz target): binds one of
  // `host` with the same backlog and returns it (-1 on failure); then
  // listen_after_bind() serves it like listen().
  int bind_to_any_port(const std::string& host);
  bool listen_after_bind();

  // Any thread. stop() makes a running listen return; before that it does
  // nothing.
  bool is_running() const;
  void stop();

  // The value of header `name` as the service reads it: its last occurrence in
  // the request, or "" when absent. The reference lives as long as `req`.
  static const std::string& header_value(const httplib::Request& req, const std::string& name);

  // For tests only: replaces kRequestDeadline. Call before listening.
  void set_request_deadline_for_test(std::chrono::milliseconds deadline);

 private:
  class LibraryServer;
  const std::unique_ptr<LibraryServer> server_;
};
