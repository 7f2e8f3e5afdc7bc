#pragma once
// A loopback HTTP server for tests of outbound calls: cpp-httplib on a free
// port of 127.0.0.1, serving the handlers a test registers, recording every
// request it receives. Slow handlers wait with pause(), which the server's
// end cuts short, so a test never waits for a sleeping handler.
//
// The same configuration macros as the library build (pkg-config cpp-httplib),
// so that the class layouts match the shared library.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vel::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string query;  // raw query text, without "?"
  std::string body;
  httplib::Headers headers;

  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakeHttpServer {
 public:
  FakeHttpServer() {
    // Recorded after its handler and before the answer goes out, so a
    // client that has its answer always finds its request here.
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      std::string raw = req.target;
      const auto q = raw.find('?');
      seen_.push_back(
          {req.method, req.path, q == std::string::npos ? std::string() : raw.substr(q + 1), req.body, req.headers});
    });
  }
  ~FakeHttpServer() { stop(); }
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds and serves on a thread of its own; returns the base address.
  std::string start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no se pudo abrir el puerto de prueba");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }

  // Waits up to `d` (less when the server is stopping).
  void pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // Waits until at least n requests were served or `d` passed.
  bool wait_for_count(std::size_t n, std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<SeenRequest> seen_;
};

}  // namespace vel::testing
