// Tests through real sockets on the loopback interface.
#include "vel_core/http/server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"
#include "vel_core/log.h"

namespace http = vel::core::http;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// The answers expose what the server parsed. eco/ prints method, parameter, query value, body
// size, form value and scheme with a space between them, so an empty value shows as two spaces in
// a row. vacio/ returns an error with an empty body and falla/ throws, to compare the two kinds of
// failure.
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
    // The REMOTE_ADDR field is printed as well, so a test sees whether a client can pass that
    // header through to a view.
    return http::Response::text(r.remote_addr + "|" + r.headers.value("REMOTE_ADDR") + "|" + r.headers.value("X-A"));
  });
  t.add("vacio/", [](http::Request&) { return http::Response(400, {}, {}); });
  // The return type is spelled out because a lambda that only throws would be deduced to return
  // void instead of a Response.
  t.add("falla/", [](http::Request&) -> http::Response { throw std::runtime_error("secreto interno"); });
  return http::Router(t);
}

// A loopback connection whose reads give up after 10 s.
int connect_to(int port) {
  // The caller owns the returned descriptor and closes it; after a failed connect it is closed
  // here and -1 is returned.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or 10 s pass).
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  // recv gives 0 when the peer closes and -1 on an error or a timeout. Both end the loop, so the
  // text may be partial. Appending by length keeps NUL bytes.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof(buf), 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The response exactly as it comes off the wire (the httplib client would
// percent-decode Location), for a request sent as raw bytes. What the
// server refuses to read is not an error here: the answer still counts.
std::string raw_exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  // send may take just part of the data, so the loop advances by what was accepted. If the server
  // closes early, MSG_NOSIGNAL makes send fail instead of raising SIGPIPE, which would kill the
  // test process.
  std::string_view rest = request;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Reading lasts until the server closes or the receive timeout passes, so a request should ask
  // for Connection: close or be one that the server refuses and closes.
  std::string out = read_to_end(fd);
  ::close(fd);
  return out;
}

// Status lines in an exchange (the bodies here never hold one).
std::size_t count_responses(const std::string& raw) {
  std::size_t n = 0;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

int status_of(const std::string& raw) {
  // HTTP/1.1 and its space take 9 characters and the code the next 3, hence the minimum of 12.
  // Other text, an empty exchange included, gives 0, which matches no expected status.
  return raw.rfind("HTTP/1.1 ", 0) == 0 && raw.size() >= 12 ? std::stoi(raw.substr(9, 3)) : 0;
}

// The accept queue of the listening socket on `port`, from /proc/net/tcp
// (its rx_queue column), or -1 when it is not there.
long accept_queue(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // titles
  char wanted[8];
  // The kernel prints ports as four upper-case hex digits: 8080 becomes :1F90, the last 5
  // characters of the local column.
  std::snprintf(wanted, sizeof(wanted), ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // 0A is the listening state, which leaves out established connections on the same port. The
    // queue column reads tx:rx in hex, and for a listening socket rx counts the connections
    // waiting to be accepted.
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return -1;
}

}  // namespace

TEST(HttpServer, ServesRequestsThroughTheHandler) {
  http::ServerOptions opts;
  opts.request.trust_forwarded_proto = true;
  http::LiveServer live(app(), opts);
  EXPECT_EQ(live.get("/healthz/").body, "ok");
  // The client does not follow redirects, so the 301 itself can be checked.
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
  // The view's own 400 has no body and must arrive that way, not filled in with a server error
  // text.
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "");
  EXPECT_FALSE(empty.headers.has("X-Velmora-App-Response"));

  // The capture has to exist before the request, since the exception is logged while the request
  // is served.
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
  // This is 15 MiB, the default limit for a body that is not a file. Exactly that size passes and
  // one byte more gets a 400, whereas the overall cap below answers 413.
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
  // The file alone equals the cap of 1,048,576 bytes, so the delimiters and part headers push the
  // request over it.
  const http::MultipartBody mp =
      http::encode_multipart({}, {{"foto", "a.jpg", "image/jpeg", std::string(small.max_request_bytes, 'f')}});
  const http::ClientResponse big = capped.request("POST", "/subir/", mp.body, mp.content_type);
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "La petición es demasiado grande.");
}

TEST(HttpServer, RedirectTargetCannotInjectAHeader) {
  http::LiveServer live(app());
  // The query is decoded first, so the view hands redirect() a real CR LF, which has to be encoded
  // again before it reaches Location.
  const std::string raw = raw_exchange(
      live.port(), "GET /volver/?next=/inicio/%0D%0ASet-Cookie:%20sessionid=robada HTTP/1.1\r\n"
                   "Host: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(raw.rfind("HTTP/1.1 302", 0), 0u) << raw;
  EXPECT_NE(raw.find("\r\nLocation: /inicio/%0D%0ASet-Cookie:%20sessionid=robada\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("\r\nSet-Cookie"), std::string::npos) << raw;
}

TEST(HttpServer, ExactlyTheConfiguredWorkersServeAtOnce) {
  // These are declared before the server and so outlive it: the handler uses them by reference
  // from the worker threads.
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
  const http::Handler slow = [&](http::Request&) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    // The 60 s limit keeps a failed test from holding a worker for good. Once released is true the
    // wait returns at once, which is how the third request gets through.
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
      // Both conditions are needed: two entered handlers alone could be seen before the third
      // client has connected. Holding mu keeps another handler from entering between the two
      // readings.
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
    // released changes under the mutex so that a handler cannot miss it between testing the
    // condition and going to sleep.
    released = true;
  }
  cv.notify_all();
  for (auto& t : clients) t.join();
  // After the joins each client has its answer, so the third request has been counted too.
  EXPECT_EQ(entered, 3);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
}

TEST(HttpServer, BindingAPortInUseIsAnError) {
  http::LiveServer first(app());
  http::Server second(app());
  try {
    // The port is held by first, so bind() must throw, and the message has to name the port so
    // that the cause can be found.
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
    // Port 0 lets the system choose a free port. The second stop() below finds the server already
    // stopped and must return normally.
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
  // If serve() ignored a stop() that came first, it would keep running and the join below would
  // hang.
  s.stop();  // may come before serve() reaches its loop
  t.join();
}

// Framing that a proxy and this server could read differently is refused
// before any view runs, and the connection closes: what a smuggler put after
// the first request is never answered.
TEST(HttpServer, AmbiguousFramingIsRefusedBeforeAnyView) {
  // Atomic because the views run on server threads while the test reads it.
  std::atomic<int> calls{0};
  http::Routes t;
  t.add("eco/<str:x>/", [&](http::Request& r) {
    ++calls;
    return http::Response::text(r.route.params.get("x") + " " + std::to_string(r.body.size()));
  });
  // Braces are needed here: with round brackets the line would declare a function that takes a
  // parameter named t.
  http::LiveServer live{http::Router(t)};
  // This complete request follows the refused heads, save in one case. If it were answered, a
  // second status line would appear in the exchange.
  const std::string tail = "GET /eco/colada/ HTTP/1.1\r\nHost: a\r\n\r\n";
  // Take the two lengths 0 and 40: one reader ends the request at the blank line and takes tail as
  // a new request, while another takes the same 38 bytes as body. The names tell which rule a case
  // breaks; some break the syntax of the head rather than the length of the body.
  struct Case {
    const char* name;
    std::string head;  // up to the blank line, which is added
    std::string body;
  } refused[] = {
      {"length and chunked", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n" + tail},
      {"chunked and length", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 3",
       "0\r\n\r\n" + tail},
      {"two lengths", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 40", tail},
      {"a list of two lengths", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0, 40", tail},
      {"signed length", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: +0", tail},
      {"length with a suffix", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: 0x28", tail},
      {"empty length", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length:", tail},
      {"another coding", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked", "0\r\n\r\n" + tail},
      {"two codings", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked",
       "0\r\n\r\n" + tail},
      {"chunked in HTTP/1.0", "POST /eco/x/ HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked", "0\r\n\r\n" + tail},
      {"blank before the colon", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length : 40", tail},
      {"folded line", "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nX-A: b\r\n Content-Length: 40", tail},
      {"body on a GET", "GET /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: 40", tail},
      {"bare LF", "GET /eco/x/ HTTP/1.1\nHost: a\r\nX-A: b", tail},
      {"only LF line ends", "GET /eco/x/ HTTP/1.1\nHost: a\n", "\n"},
      {"NUL in a field", "GET /eco/x/ HTTP/1.1\r\nHost: a\r\nX-A: b\0c"s, tail},
      {"bad request line", "GET  /eco/x/ HTTP/1.1\r\nHost: a", tail},
  };
  for (const auto& c : refused) {
    const std::string raw = raw_exchange(live.port(), c.head + "\r\n\r\n" + c.body);
    EXPECT_EQ(status_of(raw), 400) << c.name << ": " << raw;
    EXPECT_EQ(count_responses(raw), 1u) << c.name << ": " << raw;
    EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(calls, 0);

  // What is plain still works, several requests on one connection included.
  struct Ok {
    const char* name;
    std::string request;
    std::vector<std::string> bodies;
  } fine[] = {
      {"equal lengths", "POST /eco/a/ HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nxyz", {"a 3"}},
      {"chunked", "POST /eco/b/ HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n4\r\nabcd\r\n2\r\nef\r\n0\r\n\r\n",
       {"b 6"}},
      {"no length: no body", "POST /eco/c/ HTTP/1.1\r\nHost: a\r\n\r\n" + tail, {"c 0", "colada 0"}},
      {"blank lines first", "\r\n\r\nGET /eco/d/ HTTP/1.1\r\nHost: a\r\n\r\n", {"d 0"}},
      // A binary body (an uploaded picture) that arrives with its head.
      {"NUL and LF in the body", "POST /eco/g/ HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\na\0b\nc\r"s, {"g 6"}},
      {"pipelined", "GET /eco/e/ HTTP/1.1\r\nHost: a\r\n\r\nPOST /eco/f/ HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi" + tail,
       {"e 0", "f 2", "colada 0"}},
  };
  // Equal lengths agree however often they are repeated, the name of the coding matches in any
  // case, and chunks of 4 and 2 bytes add up to 6. A POST without a length has no body, so the
  // tail after it is a request of its own.
  for (const auto& c : fine) {
    const int before = calls;
    // The last request closes the connection so the exchange ends.
    const std::string raw = raw_exchange(live.port(), c.request + "GET /eco/fin/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    // The closing request adds one: the pipelined case has 3 bodies, so 4 responses and 4 view
    // calls. A body must follow directly on the blank line that ends its head.
    EXPECT_EQ(count_responses(raw), c.bodies.size() + 1) << c.name << ": " << raw;
    for (const auto& body : c.bodies) EXPECT_NE(raw.find("\r\n\r\n" + body), std::string::npos) << c.name << ": " << raw;
    EXPECT_EQ(calls - before, static_cast<int>(c.bodies.size()) + 1) << c.name;
  }
}

TEST(HttpServer, HeadsOverTheLimitsAreRefusedAndClosed) {
  http::LiveServer live(app());
  // n fields: Host, Connection and n - 2 of value_bytes each.
  const auto with_fields = [](int n, std::size_t value_bytes) {
    std::string head = "GET /healthz/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n";
    for (int i = 2; i < n; ++i) head += "X-" + std::to_string(i) + ": " + std::string(value_bytes, 'v') + "\r\n";
    return head + "\r\n";
  };
  // The 101 short fields are far smaller in total than the accepted first case, so their number
  // alone refuses them; the single field of 70 KiB is the reverse. A head without an end must be
  // answered once it passes the limit, as its blank line never comes. A long request line has a
  // status of its own, 414.
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"100 fields, 60 KiB", with_fields(100, 600), 200},
      {"101 fields", with_fields(101, 10), 431},
      {"one field of 70 KiB", with_fields(3, 70 * 1024), 431},
      {"one field of 2 MiB", with_fields(3, 2 * 1024 * 1024), 431},
      {"no end of head in 100 KiB", "GET /healthz/ HTTP/1.1\r\nX-A: " + std::string(100 * 1024, 'v'), 431},
      {"request line of 9 KiB", "GET /healthz/?q=" + std::string(9 * 1024, 'q') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    const std::string raw = raw_exchange(live.port(), c.request);
    EXPECT_EQ(status_of(raw), c.status) << c.name << ": " << raw.substr(0, 200);
    if (c.status == 431) {
      EXPECT_NE(raw.find("\r\nConnection: close\r\n"), std::string::npos) << c.name;
      EXPECT_NE(raw.find("Las cabeceras de la petición son demasiado grandes."), std::string::npos) << c.name;
    }
  }
  // The limits are options.
  http::ServerOptions small;
  small.max_header_lines = 3;
  small.max_header_bytes = 200;
  http::LiveServer strict(app(), small);
  // The first head is 71 bytes with 3 fields and passes. A fourth field makes 88 bytes, still
  // under 200, so the count refuses it; a value of 200 bytes then breaks the byte limit with 3
  // fields.
  EXPECT_EQ(status_of(raw_exchange(strict.port(), with_fields(3, 10))), 200);
  EXPECT_EQ(status_of(raw_exchange(strict.port(), with_fields(4, 10))), 431);
  EXPECT_EQ(status_of(raw_exchange(strict.port(), with_fields(3, 200))), 431);
}

// A client that trickles its head or its body is dropped at the deadline,
// and the worker it held serves the next request.
TEST(HttpServer, TricklingClientsAreDroppedAtTheDeadline) {
  http::ServerOptions opts;
  opts.threads = 1;
  // Bytes arrive about every 100 ms, so a timeout that restarted at each read would not reach 1 s.
  // These have to cover the whole head and the whole body.
  opts.head_timeout = 1s;
  opts.body_timeout = 1s;
  http::LiveServer live(app(), opts);
  // The bytes to come complete neither request: the first stays inside a header value, and the
  // second gets at most 100 of its 1000 body bytes.
  const std::string heads[] = {
      "GET /healthz/ HTTP/1.1\r\nHost: a\r\nX-Lento: ",
      "POST /eco/x/ HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n",
  };
  for (const auto& head : heads) {
    const int fd = connect_to(live.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // One byte every 100 ms, for at most 10 s, until the server answers.
    const auto start = std::chrono::steady_clock::now();
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) break;
      char buf[512];
      // With MSG_DONTWAIT the call returns -1 at once when nothing has arrived, and the trickle
      // goes on; 0 means that the server has closed.
      const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
      if (n > 0) answer.assign(buf, static_cast<std::size_t>(n));
      if (n == 0) break;
    }
    answer += read_to_end(fd);
    const auto waited = std::chrono::steady_clock::now() - start;
    ::close(fd);
    EXPECT_EQ(status_of(answer), 408) << head << answer;
    EXPECT_NE(answer.find("La petición ha tardado demasiado."), std::string::npos) << answer;
    // The trickle alone would last 10 s, so less than 8 s shows that the server ended it. The
    // margin over the 1 s deadline allows for a slow machine.
    EXPECT_LT(waited, 8s) << head;
    EXPECT_EQ(live.get("/healthz/").body, "ok");
  }
}

TEST(HttpServer, ABurstOfConnectsWaitsInTheBacklog) {
  if (!std::ifstream("/proc/net/tcp")) GTEST_SKIP() << "sin /proc/net/tcp";
  constexpr int kBurst = 64;
  // A backlog of 1024 holds the whole burst of 64, and 8 shows that the option takes effect. Linux
  // caps the value at net.core.somaxconn, so the first case needs that setting to be at least 64.
  for (const int backlog : {1024, 8}) {
    http::ServerOptions opts;
    opts.listen_backlog = backlog;
    http::Server server(app(), opts);
    // bind() already listens, so connects can complete although serve() is not called in this
    // test.
    const int port = server.bind("127.0.0.1", 0);
    // Not accepting yet: every completed connect waits in the queue.
    std::vector<int> fds;
    for (int i = 0; i < kBurst; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise wait and stall
      // the loop.
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<uint16_t>(port));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      fds.push_back(fd);
    }
    long queued = 0;
    // Handshakes finish in the background, so the queue is polled for about 1 s. With a backlog of
    // 8 it stays below 64 and the whole second passes, which gives surplus connections time to
    // show up.
    for (int i = 0; i < 50 && queued < kBurst; ++i) {
      std::this_thread::sleep_for(20ms);
      queued = accept_queue(port);
    }
    if (backlog >= kBurst) {
      EXPECT_EQ(queued, kBurst);
    } else {
      // Linux admits one connection more than the backlog before it treats the queue as full.
      EXPECT_LE(queued, backlog + 1);
    }
    for (const int fd : fds) ::close(fd);
  }
}
