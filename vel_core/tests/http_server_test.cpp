// Tests through real sockets on the loopback interface.
#include "vel_core/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"
#include "vel_core/log.h"

namespace http = vel::core::http;
using namespace std::chrono_literals;

namespace {

http::Handler app() {
  http::Routes t;
  t.add("healthz/", [](http::Request&) { return http::Response::text("ok"); }, "healthz");
  t.add("eco/<str:x>/", [](http::Request& r) {
    return http::Response::text(r.method + " " + r.route.params.get("x") + " " + r.query.get("q", "") + " " +
                                std::to_string(r.body.size()) + " " + r.form.get("nota", "") + " " +
                                (r.is_secure() ? "https" : "http"));
  });
  t.add("subir/", [](http::Request& r) {
    const http::UploadedFile* f = r.files.get("foto");
    return http::Response::text(r.form.get("nota", "") + "|" + (f ? f->filename + "|" + std::to_string(f->size()) : "-"));
  });
  t.add("volver/", [](http::Request& r) { return http::Response::redirect(r.query.get("next", "/")); });
  t.add("quien/", [](http::Request& r) {
    return http::Response::text(r.remote_addr + "|" + r.headers.value("REMOTE_ADDR") + "|" + r.headers.value("X-A"));
  });
  t.add("vacio/", [](http::Request&) { return http::Response(400, {}, {}); });
  t.add("falla/", [](http::Request&) -> http::Response { throw std::runtime_error("secreto interno"); });
  return http::Router(t);
}

// The response exactly as it comes off the wire (the httplib client would
// percent-decode Location), for a request sent as raw bytes.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::send(fd, request.data(), request.size(), 0) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

TEST(HttpServer, ServesRequestsThroughTheHandler) {
  http::ServerOptions opts;
  opts.request.trust_forwarded_proto = true;
  http::LiveServer live(app(), opts);
  EXPECT_EQ(live.get("/healthz/").body, "ok");
  const http::ClientResponse r = live.get("/healthz");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers.value("Location"), "/healthz/");
  EXPECT_EQ(live.get("/eco/a%20%C3%B1/?q=P%C3%A9rez", {{"X-Forwarded-Proto", "https"}}).body, "GET a ñ Pérez 0  https");
  EXPECT_EQ(live.request("POST", "/eco/f/", "nota=hola+mundo", "application/x-www-form-urlencoded").body,
            "POST f  15 hola mundo http");
  EXPECT_EQ(live.get("/nada/").status, 404);
  // The address comes from the connection, never from a header.
  EXPECT_EQ(live.get("/quien/", {{"REMOTE_ADDR", "6.6.6.6"}, {"X-A", "b"}}).body, "127.0.0.1||b");
}

TEST(HttpServer, ApplicationErrorsKeepTheirBodyAndServerErrorsLeakNothing) {
  http::LiveServer live(app());
  const http::ClientResponse empty = live.get("/vacio/");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.headers.has("X-Velmora-App-Response"));

  vel::core::log::Capture capture;
  const http::ClientResponse fail = live.get("/falla/");
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.body, "Error interno del servidor.");
  for (const auto& [name, value] : fail.headers) EXPECT_EQ(value.find("secreto"), std::string::npos) << name;
  EXPECT_NE(capture.text().find("secreto interno"), std::string::npos);  // but it is logged
}

TEST(HttpServer, MultipartUploadOverTheSocket) {
  http::LiveServer live(app());
  const std::string photo(3 * 1024 * 1024, '\xAB');
  const http::MultipartBody mp = http::encode_multipart({{"nota", "Rayón"}}, {{"foto", "puerta.jpg", "image/jpeg", photo}});
  const http::ClientResponse r = live.request("POST", "/subir/", mp.body, mp.content_type);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Rayón|puerta.jpg|3145728");
}

TEST(HttpServer, BodyOverTheLimitIsABadRequest) {
  http::LiveServer live(app());
  const std::size_t limit = 15'728'640;
  const http::ClientResponse at = live.request("POST", "/eco/x/", std::string(limit, 'a'), "application/octet-stream");
  EXPECT_EQ(at.status, 200);
  const http::ClientResponse over =
      live.request("POST", "/eco/x/", std::string(limit + 1, 'a'), "application/x-www-form-urlencoded");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "Los datos enviados son demasiado grandes.");

  // Files do not count against it; the overall cap still holds.
  http::ServerOptions small;
  small.max_request_bytes = 1024 * 1024;
  http::LiveServer capped(app(), small);
  const http::MultipartBody mp =
      http::encode_multipart({}, {{"foto", "a.jpg", "image/jpeg", std::string(small.max_request_bytes, 'f')}});
  const http::ClientResponse big = capped.request("POST", "/subir/", mp.body, mp.content_type);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "La petición es demasiado grande.");
}

TEST(HttpServer, RedirectTargetCannotInjectAHeader) {
  http::LiveServer live(app());
  const std::string raw = raw_exchange(
      live.port(), "GET /volver/?next=/inicio/%0D%0ASet-Cookie:%20sessionid=robada HTTP/1.1\r\n"
                   "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(raw.rfind("HTTP/1.1 302", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nLocation: /inicio/%0D%0ASet-Cookie:%20sessionid=robada\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\r\nSet-Cookie"), std::string::npos) << raw;
}

TEST(HttpServer, ExactlyTheConfiguredWorkersServeAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  const http::Handler slow = [&](http::Request&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait_for(lock, 60s, [&] { return released; });
    return http::Response::text("hecho");
  };
  http::ServerOptions opts;
  opts.threads = 2;
  http::LiveServer live(slow, opts);

  std::vector<int> statuses(3, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&, i] { statuses[i] = live.get("/lento/").status; });
  }
  // Two requests run; the third connection waits for a worker.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool settled = false;
  while (!settled && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu);
      const auto s = live.server().stats();
      settled = entered == 2 && s.queued == 1;
    }
    if (!settled) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(settled);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(entered, 2);
    EXPECT_EQ(live.server().stats().workers, 2u);
    EXPECT_EQ(live.server().stats().busy, 2u);
    released = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
}

TEST(HttpServer, BindingAPortInUseIsAnError) {
  http::LiveServer first(app());
  http::Server second(app());
  try {
    second.bind("127.0.0.1", first.port());
    FAIL() << "bind should have failed";
  } catch (const http::ServerError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos);
  }
  EXPECT_THROW(second.bind("no-es-una-direccion", 0), http::ServerError);
  EXPECT_EQ(first.get("/healthz/").body, "ok");
}

TEST(HttpServer, StopsCleanlyWhateverTheState) {
  {
    http::Server s(app());
    s.bind("127.0.0.1", 0);
    s.start_in_thread();
    s.stop();
    s.stop();
  }
  {
    http::Server s(app());
    EXPECT_THROW(s.serve(), http::ServerError);  // not bound
  }
  http::Server s(app());
  s.bind("127.0.0.1", 0);
  std::thread t([&] { s.serve(); });
  s.stop();  // may come before serve() reaches its loop
  t.join();
}
