#pragma once
// The HTTP server: a fixed pool of worker threads serving one handler.
//
//   Server server(app, {.threads = 8});
//   int port = server.bind("127.0.0.1", 8000);   // throws ServerError
//   server.start_in_thread();                     // or serve() on a thread of your own
//   ...
//   server.stop();                                // joins
//
// Each worker serves one connection at a time, so idle keep-alive connections
// are closed quickly (see ServerOptions) to keep browsers from holding every
// worker. stop() must not be called from a handler (it joins the workers).
//
// Before cpp-httplib parses a request, the server reads its head itself and
// refuses, closing the connection, what the library would take on trust:
// ambiguous framing (Content-Length with Transfer-Encoding, differing or
// malformed Content-Length values, a transfer coding other than chunked, a
// body on a method without one, bare CR or LF, white space before a field's
// colon, folded lines) with 400, a head over the size or line limits with
// 431 (414 for a request line over 8 KiB), and a head or body that does not
// arrive within its deadline with 408. A POST, PUT, PATCH or DELETE without
// any length has an empty body.
//
// cpp-httplib 0.11 percent-decodes the value of every incoming header before
// the handler sees it ("a=%41" arrives as "a=A"), so values that must survive
// intact (cookies, tokens) should not contain "%". The header order is not
// kept either (fields of one name keep theirs).
#include <chrono>
#include <cstddef>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "vel_core/http/handler.h"

namespace vel::core::http {

class ServerError : public std::runtime_error {
 public:
  explicit ServerError(const std::string& message) : std::runtime_error(message) {}
};

struct ServerOptions {
  std::size_t threads = 8;
  // Largest body other than uploaded files (answered 400 beyond it) and
  // whether X-Forwarded-Proto is believed.
  RequestPolicy request;
  // Largest request body of any kind, files included; more is answered 413
  // without being kept in memory.
  std::size_t max_request_bytes = 67'108'864;
  // Requests served on one connection before it is closed, and seconds an
  // idle connection is kept open.
  std::size_t keep_alive_max_count = 10;
  std::time_t keep_alive_timeout_seconds = 2;
  // Largest request head (request line and header fields, with their line
  // ends) and most header fields in it; more is answered 431.
  std::size_t max_header_bytes = 65'536;
  std::size_t max_header_lines = 100;
  // A request's head must arrive in full within head_timeout of the moment
  // the server starts waiting for it, and its body within body_timeout of
  // its head; a slower client is answered 408 and dropped.
  std::chrono::milliseconds head_timeout{30'000};
  std::chrono::milliseconds body_timeout{120'000};
  // Connections the kernel keeps waiting for accept (at most the system's
  // net.core.somaxconn), so a burst of connects is not made to retry.
  int listen_backlog = 1024;
};

class Server {
 public:
  // What the worker pool is doing, for diagnostics and tests.
  struct Stats {
    std::size_t workers = 0;  // threads of the pool while serving
    std::size_t busy = 0;     // workers serving a connection
    std::size_t queued = 0;   // accepted connections waiting for a worker
  };

  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds on the caller's thread; port 0 picks a free port. Returns the bound
  // port. Throws ServerError when the address cannot be bound (for instance,
  // the port is in use).
  int bind(const std::string& host, int port);
  // Serves until stop(); blocks the calling thread. Requires bind().
  void serve();
  // serve() on a thread of the server's own; returns once it is accepting.
  void start_in_thread();
  // Stops accepting, lets the workers finish their requests and joins them
  // (and the thread of start_in_thread()). Safe to call more than once.
  void stop();

  int port() const;
  Stats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vel::core::http
