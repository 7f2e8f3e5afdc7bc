// The outbound HTTP client against a loopback server: bodies, redirects,
// cookies kept per client, the error kinds and the phase time-outs, and no
// query or path in any error description or log line.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "vel_core/httpclient/client.h"
#include "vel_core/log.h"
#include "vel_core/tests/http_fake_server.h"

namespace {

namespace hc = vel::core::httpclient;
namespace log = vel::core::log;
using namespace std::chrono_literals;
using vel::testing::FakeHttpServer;

// GoogleTest builds a new fixture object for each test, so every test has its own server, its own
// list of seen requests and its own base address. All routes are registered before start(), and
// base_ is only usable after that call returns it.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = fake_.server();
    // Echoes the decoded q and the User-Agent as JSON, so a test can compare what the server
    // understood with the raw query kept in seen().
    s.Get("/eco", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(
          nlohmann::json{{"q", req.get_param_value("q")}, {"ua", req.get_header_value("User-Agent")}}.dump(),
          "application/json");
    });
    // Joins the content type and the raw body with "|", so a single string comparison covers both.
    s.Post("/eco", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    });
    s.Get("/saltar", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/destino"); });
    s.Get("/destino",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("llegado", "text/plain"); });
    s.Get("/galleta", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sesion=abc123; Path=/");
      res.set_content("ok", "text/plain");
    });
    s.Get("/quien", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cookie"), "text/plain");
    });
    s.Get("/roto", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("caído", "text/plain");
    });
    // The status stays a success here, so this route can only fail when the body is parsed as
    // JSON.
    s.Get("/basura",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("{no es json", "text/plain"); });
    // The 5 s pause is far longer than the 300 ms limits set in the time-out test, so an answer
    // can't arrive before they expire.
    s.Get("/lento", [this](const httplib::Request&, httplib::Response& res) {
      fake_.pause(5s);
      res.set_content("tarde", "text/plain");
    });
    base_ = fake_.start();
  }

  FakeHttpServer fake_;
  std::string base_;
};

TEST_F(HttpClientTest, SendsQueryJsonAndFormBodies) {
  hc::Client c({.default_headers = {{"User-Agent", "Velmora-Test"}}});
  const auto r = c.get(base_ + "/eco", {{"q", "a b&c=d/é"}});
  ASSERT_TRUE(r.ok());
  // The server names it Content-Type; asking in capitals shows that header lookup ignores case.
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(r.json(), (nlohmann::json{{"q", "a b&c=d/é"}, {"ua", "Velmora-Test"}}));
  // Space, &, = and / become %20, %26, %3D and %2F, and é becomes its two UTF-8 bytes, %C3%A9.
  // With & and = left bare, the server would read two parameters, q="a b" and c="d/é".
  EXPECT_EQ(fake_.seen().back().query, "q=a%20b%26c%3Dd%2F%C3%A9");

  EXPECT_EQ(c.post_json(base_ + "/eco", {{"chat_id", "7"}}).body, "application/json|{\"chat_id\":\"7\"}");
  // Form bodies use the same escaping as queries: a space is %20, not +, and ñ is the byte pair C3
  // B1. The & between the two pairs stays bare.
  EXPECT_EQ(c.post_form(base_ + "/eco", {{"a", "1 2"}, {"b", "ñ"}}).body,
            "application/x-www-form-urlencoded|a=1%202&b=%C3%B1");
  // A request's own header wins over the default of the same name.
  EXPECT_EQ(c.get(base_ + "/eco", {}, {{"user-agent", "otro"}}).json()["ua"], "otro");
}

TEST_F(HttpClientTest, RedirectsFollowOnlyWhenAsked) {
  const auto quieto = hc::Client().get(base_ + "/saltar");
  // Without the option, the 302 is an ordinary response that is returned to the caller, not an
  // error.
  EXPECT_EQ(quieto.status, 302);
  const auto sigue = hc::Client({.follow_redirects = true}).get(base_ + "/saltar");
  EXPECT_EQ(sigue.status, 200);
  EXPECT_EQ(sigue.body, "llegado");
  // After a redirect, url holds the address that finally answered, not the one requested.
  EXPECT_EQ(sigue.url, base_ + "/destino");
}

TEST_F(HttpClientTest, CookiesAreKeptPerClient) {
  hc::Client uno;
  uno.get(base_ + "/galleta");
  // Only the name=value pair goes back to the server; the Path attribute stays on the client side.
  EXPECT_EQ(uno.get(base_ + "/quien").body, "sesion=abc123");
  hc::Client copia = uno;  // copies share the store
  EXPECT_EQ(copia.get(base_ + "/quien").body, "sesion=abc123");
  // A newly built client starts with no cookies, and the route echoes a missing Cookie header as
  // an empty body.
  EXPECT_EQ(hc::Client().get(base_ + "/quien").body, "");
}

TEST_F(HttpClientTest, FailuresHaveTheirKindAndNoQueryOrPath) {
  // A port nobody listens on: bind one and let it go.
  FakeHttpServer cerrado;
  // start() gives the address with its port. Once stop() has run, that address is well formed but
  // refuses connections.
  const std::string muerto = cerrado.start();
  cerrado.stop();

  struct Case {
    std::string url;
    hc::ErrorKind kind;
    // Parsing is asked for only where the body is the expected failure. The 503 body isn't JSON
    // either, so parsing it would raise a protocol error before raise_for_status() could report
    // the status.
    bool parse_json;
  };
  const Case cases[] = {
      {base_ + "/roto?username=SECRETO", hc::ErrorKind::status, false},
      {base_ + "/basura?username=SECRETO", hc::ErrorKind::protocol, true},
      {muerto + "/x?username=SECRETO", hc::ErrorKind::connection, false},
      {"ftp://127.0.0.1/x?username=SECRETO", hc::ErrorKind::protocol, false},
  };
  log::Capture cap;
  hc::Client c({.timeouts = hc::Timeouts::all(2s)});
  for (const auto& k : cases) {
    try {
      const auto r = c.get(k.url);
      if (k.parse_json) r.json();
      r.raise_for_status();
      // Reached only when nothing threw. ADD_FAILURE doesn't leave the test, so the remaining
      // cases still run.
      ADD_FAILURE() << "se esperaba un error para " << k.url;
    } catch (const hc::Error& e) {
      EXPECT_EQ(e.kind(), k.kind) << k.url << ": " << e.what();
      EXPECT_EQ(std::string(e.what()).find("SECRETO"), std::string::npos) << e.what();
      EXPECT_EQ(e.description().find("/x"), std::string::npos) << e.description();
      if (k.kind == hc::ErrorKind::status) {
        // The HTTP code is checked only for the status kind, the one case here where the server's
        // answer is itself the error.
        EXPECT_EQ(e.status(), 503);
      }
    }
  }
  // Checked after the loop, so the captured text covers the requests of all four cases.
  EXPECT_EQ(cap.text().find("SECRETO"), std::string::npos);
  EXPECT_EQ(cap.text().find("/roto"), std::string::npos);
}

TEST_F(HttpClientTest, ReadTimeoutEndsASlowAnswer) {
  hc::Client c({.timeouts = {.connect = 2s, .read = 300ms, .write = 2s}});
  const auto t0 = std::chrono::steady_clock::now();
  try {
    c.get(base_ + "/lento");
    FAIL() << "se esperaba un tiempo agotado";
  } catch (const hc::Error& e) {
    EXPECT_EQ(e.kind(), hc::ErrorKind::timeout);
    EXPECT_EQ(e.description(), "tiempo de espera agotado al leer la respuesta");
  }
  // The 3 s bound lies between the 300 ms limit and the 5 s pause: it leaves room for a slow
  // machine but fails if the client waits for the whole answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);

  // Moves the 300 ms limit from the read phase to the whole request. Only the error kind is
  // compared this time, not the description.
  hc::Client total({.timeouts = {.connect = 2s, .read = 0ms, .write = 2s, .total = 300ms}});
  try {
    total.get(base_ + "/lento");
    FAIL() << "se esperaba un tiempo agotado";
  } catch (const hc::Error& e) {
    EXPECT_EQ(e.kind(), hc::ErrorKind::timeout);
  }
}

// Puts an object of the test in place of the network, which shows what the client has already
// prepared when it calls perform().
TEST(HttpClientFake, TransportIsReplaceable) {
  struct Fake : hc::Transport {
    // The test and the client share one Fake through the shared_ptr, so the request stored here
    // can be read after get() returns.
    hc::Request last;
    hc::Response perform(const hc::Request& r, const hc::Options&) override {
      last = r;
      return {.status = 201, .headers = {}, .body = "[1]", .url = r.url};
    }
  };
  auto fake = std::make_shared<Fake>();
  hc::Client c({.default_headers = {{"Accept", "application/json"}}}, fake);
  // The fake response has status 201 and no headers, yet json() parses it: it needs neither a 200
  // nor a JSON content type.
  EXPECT_EQ(c.get("http://h/p", {{"k", "v"}}).json(), nlohmann::json::array({1}));
  EXPECT_EQ(fake->last.url, "http://h/p?k=v");
  // The comparison is exact, so the transport receives the default header and nothing added by the
  // client.
  EXPECT_EQ(fake->last.headers, (hc::Headers{{"Accept", "application/json"}}));
}

TEST(HttpClientUrls, RedactOriginAndQuery) {
  struct Case {
    std::string url, redacted, origin;
  };
  // redact() drops the user info, query and fragment but keeps the port and path, so a segment
  // such as bot123 stays. origin() cuts the path too, and is empty for a relative URL, which has
  // no scheme or host.
  const Case cases[] = {
      {"https://u:p@h.es:8443/a/b?k=v#f", "https://h.es:8443/a/b", "https://h.es:8443"},
      {"http://h.es?username=x", "http://h.es", "http://h.es"},
      {"http://h.es/bot123/sendMessage", "http://h.es/bot123/sendMessage", "http://h.es"},
      {"/relativa?x=1", "/relativa", ""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(hc::redact(k.url), k.redacted) << k.url;
    EXPECT_EQ(hc::origin(k.url), k.origin) << k.url;
  }
  EXPECT_EQ(hc::with_query("http://h/p?a=1", {{"b", "2"}}), "http://h/p?a=1&b=2");
  // The query goes in before the fragment; placed after #f it would be part of the fragment. In
  // the line above, an existing ? makes & the separator.
  EXPECT_EQ(hc::with_query("http://h/p#f", {{"b", "x y"}}), "http://h/p?b=x%20y#f");
}

}  // namespace
