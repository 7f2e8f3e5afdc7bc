// The adapter between cpp-httplib and the request/response types. httplib.h is
// heavy and is included here only.
#include "vel_core/http/server.h"

#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "vel_core/log.h"

namespace vel::core::http {

namespace {

// httplib parses multipart bodies itself, with rules of its own; the adapter
// hides the content type from it (and restores it) so that the raw body
// reaches build_request(), which the test client uses too. A client cannot
// send this field: it is dropped before anything reads it.
constexpr const char* kStashedContentType = "X-Velmora-Content-Type-Multipart";
// Marks the error responses the application built, so that the error handler
// (which httplib runs for every status from 400) leaves them alone.
constexpr const char* kAppResponse = "X-Velmora-App-Response";

constexpr std::string_view kServerError = "Error interno del servidor.";

std::string message_for_status(int status) {
  switch (status) {
    case 400: return "Petición incorrecta.";
    case 404: return "No se ha encontrado la página.";
    case 413: return "La petición es demasiado grande.";
    case 414: return "La dirección es demasiado larga.";
    case 500: return std::string(kServerError);
    default: return "Error " + std::to_string(status) + ".";
  }
}

struct Counters {
  std::atomic<std::size_t> workers{0};
  std::atomic<std::size_t> busy{0};
  std::atomic<std::size_t> queued{0};
};

// Exactly N threads, each serving one accepted connection at a time; the
// others wait in the queue. Like httplib's own pool, but it counts.
class WorkerPool : public httplib::TaskQueue {
 public:
  WorkerPool(std::size_t n, Counters& counters) : counters_(counters) {
    counters_.workers = n;
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      ++counters_.queued;
    }
    cond_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    counters_.workers = 0;
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        cond_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        ++counters_.busy;
        --counters_.queued;
      }
      try {
        fn();
      } catch (...) {
        // httplib reports errors on the connection; a worker never dies.
      }
      --counters_.busy;
    }
  }

  Counters& counters_;
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopping_ = false;
};

// httplib adds the peer's and its own address as header fields; a client can
// send fields of those names too, so none of them is passed on (the address
// comes from the connection).
bool is_httplib_pseudo_header(std::string_view name) {
  for (const char* pseudo : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    if (iequals_ascii(name, pseudo)) return true;
  }
  return false;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

void to_httplib(Response& resp, httplib::Response& out) {
  out.status = resp.status;
  for (const auto& [name, value] : resp.headers) {
    if (iequals_ascii(name, "Content-Length")) continue;  // httplib writes the real one
    out.headers.emplace(name, value);
  }
  for (const Cookie& c : resp.cookies) out.headers.emplace("Set-Cookie", c.to_header());
  if (resp.status >= 400) out.headers.emplace(kAppResponse, "1");
  out.body = std::move(resp.body);
}

}  // namespace

struct Server::Impl {
  Handler handler;
  ServerOptions options;
  httplib::Server svr;
  Counters counters;
  int port = 0;
  bool bound = false;
  std::thread thread;
  std::atomic<bool> serving{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> thread_done{false};
  std::mutex stop_mutex;

  void handle(const httplib::Request& hreq, httplib::Response& hres, const httplib::ContentReader* reader);
};

void Server::Impl::handle(const httplib::Request& hreq, httplib::Response& hres,
                          const httplib::ContentReader* reader) {
  static const auto logger = log::get("vel.http");
  RawRequest raw;
  raw.method = hreq.method;
  raw.target = hreq.target;
  raw.remote_addr = hreq.remote_addr;
  std::string stashed;
  for (const auto& [name, value] : hreq.headers) {
    if (iequals_ascii(name, kStashedContentType)) {
      stashed = value;
    } else if (is_token(name) && !is_httplib_pseudo_header(name)) {
      raw.headers.add(name, value);
    }
  }
  if (!stashed.empty()) raw.headers.set("Content-Type", stashed);

  Response resp;
  if (reader != nullptr) {
    // A body that cannot be accepted is still read to its end (up to the
    // overall cap), so the client receives the answer instead of a reset.
    const std::size_t keep = carries_files(raw.method, raw.headers) ? options.max_request_bytes
                                                                     : options.request.max_body_bytes + 1;
    std::size_t total = 0;
    bool over_cap = false;
    const bool ok = (*reader)([&](const char* data, std::size_t n) {
      total += n;
      if (total > options.max_request_bytes) {
        over_cap = true;
        return false;
      }
      if (raw.body.size() < keep) raw.body.append(data, std::min(n, keep - raw.body.size()));
      return true;
    });
    if (!ok) {
      const int status = (over_cap || hres.status == 413) ? 413 : 400;
      resp = Response::text(message_for_status(status), status);
      to_httplib(resp, hres);
      return;
    }
  }

  try {
    Request req = build_request(std::move(raw), options.request);
    try {
      resp = handler(req);
    } catch (const BadRequest& e) {
      resp = Response::text(e.what(), 400);
    } catch (const std::exception& e) {
      log::error_exc(logger, "Error no controlado en " + req.method + " " + req.path, e);
      resp = Response::text(std::string(kServerError), 500);
    }
  } catch (const BadRequest& e) {
    resp = Response::text(e.what(), 400);
  }
  try {
    to_httplib(resp, hres);
  } catch (const std::exception& e) {
    log::error_exc(logger, "Respuesta no válida", e);
    hres = httplib::Response();
    Response fallback = Response::text(std::string(kServerError), 500);
    to_httplib(fallback, hres);
  }
}

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  if (options.threads == 0) throw ServerError("El servidor necesita al menos un hilo de trabajo.");
  impl_->handler = std::move(handler);
  impl_->options = options;
  Impl* impl = impl_.get();
  httplib::Server& svr = impl->svr;

  svr.new_task_queue = [impl] { return new WorkerPool(impl->options.threads, impl->counters); };
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(options.keep_alive_max_count);
  svr.set_keep_alive_timeout(options.keep_alive_timeout_seconds);
  svr.set_payload_max_length(options.max_request_bytes);
  // SO_REUSEADDR only: a restart may reuse a port in TIME_WAIT, but a second
  // process can never listen on a port that is still in use (SO_REUSEPORT
  // would let it, silently sharing the connections).
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });

  svr.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object httplib passes here is its own mutable local.
    auto& r = const_cast<httplib::Request&>(req);
    r.headers.erase(kStashedContentType);
    auto it = r.headers.find("Content-Type");
    if (it != r.headers.end() && starts_with_ci(it->second, "multipart/")) {
      std::string original = it->second;
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kStashedContentType, std::move(original));
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Errors httplib answers by itself (bad request line, body over the cap...)
  // get a short Spanish text; the application's own error responses pass.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (res.has_header(kAppResponse)) {
      res.headers.erase(kAppResponse);
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.set_content(message_for_status(res.status), "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.headers.clear();
    res.set_content(std::string(kServerError), "text/plain; charset=utf-8");
  });

  // Every path and method goes to the one handler; the router decides.
  const std::string any = R"([\s\S]*)";
  const auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res, nullptr); };
  const auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                                const httplib::ContentReader& reader) { impl->handle(req, res, &reader); };
  svr.Get(any, plain);
  svr.Options(any, plain);
  svr.Post(any, with_body);
  svr.Put(any, with_body);
  svr.Patch(any, with_body);
  svr.Delete(any, with_body);
}

Server::~Server() { stop(); }

int Server::bind(const std::string& host, int port) {
  int bound = -1;
  if (port == 0) {
    bound = impl_->svr.bind_to_any_port(host);
  } else if (impl_->svr.bind_to_port(host, port)) {
    bound = port;
  }
  if (bound <= 0) {
    throw ServerError("No se puede escuchar en " + host + ":" + std::to_string(port) +
                      ": el puerto ya está en uso o la dirección no es válida.");
  }
  impl_->port = bound;
  impl_->bound = true;
  return bound;
}

void Server::serve() {
  if (!impl_->bound) throw ServerError("El servidor no está escuchando en ningún puerto (falta bind).");
  impl_->serving = true;
  if (!impl_->stopping) impl_->svr.listen_after_bind();
  impl_->serving = false;
}

void Server::start_in_thread() {
  if (!impl_->bound) throw ServerError("El servidor no está escuchando en ningún puerto (falta bind).");
  if (impl_->thread.joinable()) return;
  impl_->thread_done = false;
  impl_->thread = std::thread([this] {
    serve();
    impl_->thread_done = true;
  });
  while (!impl_->svr.is_running() && !impl_->thread_done) std::this_thread::yield();
}

void Server::stop() {
  std::lock_guard lock(impl_->stop_mutex);
  impl_->stopping = true;
  // A serve() that has begun but not yet entered httplib's loop would miss
  // the stop; wait for it to get there.
  while (impl_->serving && !impl_->svr.is_running()) std::this_thread::yield();
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int Server::port() const { return impl_->port; }

Server::Stats Server::stats() const {
  return {impl_->counters.workers.load(), impl_->counters.busy.load(), impl_->counters.queued.load()};
}

}  // namespace vel::core::http
