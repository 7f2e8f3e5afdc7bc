// The security middleware: allowed hosts, the HTTPS redirect with the probe's
// exemption, HSTS and the security headers.
#include <gtest/gtest.h>

#include "vel_core/http/test_client.h"
#include "vel_core/middleware/host.h"
#include "vel_core/middleware/security.h"

namespace vel::core::middleware {
namespace {

using nlohmann::json;

// Puts the security middleware alone in front of a view that echoes the request's host, so a
// response shows both whether the request got through and which host the view saw. The options
// come from the Settings passed in, with no global settings installed and no database. Each test
// builds such a handler and sends single GET requests through send(), then checks status, Location
// and headers. The last test calls the host parser directly.
http::Handler app(const Settings& s) {
  return http::Pipeline().use(security_middleware(security_options(s))).build([](http::Request& r) {
    return http::Response::text("host " + request_host(r));
  });
}

// The host is passed on as given, even empty or malformed, because those are cases under test. A
// new client per call keeps cookies from passing between requests.
http::Response send(const http::Handler& h, std::string_view target, std::string host, bool secure = false) {
  http::TestClientOptions o;
  o.host = std::move(host);
  o.secure = secure;
  http::TestClient c(h, o);
  return c.get(target);
}

TEST(AllowedHosts, OnlyListedHostsAreServed) {
  struct Case {
    std::vector<std::string> allowed;
    std::string host;
    int status;
  };
  // Port, letter case and one trailing dot don't affect the match, but a colon must be followed by
  // digits. A leading dot admits the domain and its subdomains, not "otrovelmora.es". Even "*"
  // refuses an empty host, and an empty list without debug admits nobody.
  const Case cases[] = {
      {{"testserver"}, "testserver", 200},
      {{"testserver"}, "testserver:8000", 200},
      {{"testserver"}, "TestServer", 200},
      {{"testserver"}, "testserver.", 200},
      {{"testserver"}, "evil.example", 400},
      {{"testserver"}, "testserver.evil.example", 400},
      {{"testserver"}, "", 400},
      {{"testserver"}, "testserver:", 400},
      {{"testserver"}, "testserver:80a", 400},
      {{"testserver"}, "test server", 400},
      {{"testserver"}, "testserver@evil.example", 400},
      {{".velmora.es"}, "velmora.es", 200},
      {{".velmora.es"}, "taller1.velmora.es", 200},
      {{".velmora.es"}, "otrovelmora.es", 400},
      {{"*"}, "lo-que-sea.example", 200},
      {{"*"}, "", 400},
      {{"[::1]"}, "[::1]:8000", 200},
      {{"[::1]"}, "[::1", 400},
      {{"127.0.0.1", "localhost"}, "localhost:5173", 200},
      {{}, "localhost", 400},
  };
  for (const auto& c : cases) {
    const http::Response r = send(app(Settings(json{{"ALLOWED_HOSTS", c.allowed}})), "/", c.host);
    EXPECT_EQ(r.status, c.status) << "host «" << c.host << "»";
    if (c.status == 400) {
      EXPECT_EQ(r.body, kDisallowedHost);
    }
    if (c.status == 200) {
      // Normalising serves only the comparison: the view sees the host as it was sent, so
      // "TestServer" gives "host TestServer" and a port stays in place.
      EXPECT_EQ(r.body, "host " + c.host);
    }
  }
  // With debug and no list, only local names.
  const auto debug = app(Settings(json{{"DEBUG", true}, {"ALLOWED_HOSTS", json::array()}}));
  EXPECT_EQ(send(debug, "/", "app.localhost").status, 200);
  EXPECT_EQ(send(debug, "/", "127.0.0.1:8000").status, 200);
  EXPECT_EQ(send(debug, "/", "velmora.es").status, 400);
}

// The cloud's hardening without debug, and its absence with debug.
Settings cloud(bool debug) {
  json s = {{"DEBUG", debug}, {"ALLOWED_HOSTS", {"velmora.es", "127.0.0.1", "localhost"}}};
  if (!debug) {
    s["SECURE_SSL_REDIRECT"] = true;
    // Matched against the path without its leading slash or query. "healthz" and "healthz/" fit;
    // the anchors keep out "healthz/extra" and "portal/healthz/".
    s["SECURE_REDIRECT_EXEMPT"] = {"^healthz/?$"};
    s["SECURE_HSTS_SECONDS"] = 31536000;
    s["SECURE_HSTS_INCLUDE_SUBDOMAINS"] = true;
  }
  return Settings(s);
}

TEST(HttpsRedirect, PlainRequestsGoToHttpsExceptTheProbe) {
  const auto h = app(cloud(false));
  struct Case {
    const char* target;
    const char* location;  // nullptr: answered directly
  };
  // The redirect keeps path and query and encodes what isn't ASCII: é is the bytes C3 A9 in UTF-8,
  // hence P%C3%A9rez, while & and = stay as they are.
  const Case cases[] = {
      {"/", "https://velmora.es/"},
      {"/clientes/?q=Pérez&pagina=2", "https://velmora.es/clientes/?q=P%C3%A9rez&pagina=2"},
      {"/healthz/", nullptr},
      {"/healthz", nullptr},
      {"/healthz/?x=1", nullptr},
      {"/healthz/extra", "https://velmora.es/healthz/extra"},
      {"/portal/healthz/", "https://velmora.es/portal/healthz/"},
  };
  for (const auto& c : cases) {
    const http::Response r = send(h, c.target, "velmora.es");
    if (c.location == nullptr) {
      EXPECT_EQ(r.status, 200) << c.target;
      // Browsers ignore HSTS received over plain HTTP, so it is left out here and expected only on
      // the secure request below.
      EXPECT_FALSE(r.headers.has("Strict-Transport-Security")) << c.target;
    } else {
      EXPECT_EQ(r.status, 301) << c.target;
      EXPECT_EQ(r.headers.value("Location"), c.location);
    }
  }
  const http::Response secure = send(h, "/clientes/", "velmora.es", true);
  EXPECT_EQ(secure.status, 200);
  EXPECT_EQ(secure.headers.value("Strict-Transport-Security"), "max-age=31536000; includeSubDomains");
}

TEST(HttpsRedirect, DebugRedirectsNothingAndSendsNoHsts) {
  const auto h = app(cloud(true));
  // The secure request matters too: it shows that HSTS is absent because it isn't configured, not
  // merely because the connection is plain.
  for (const bool secure : {false, true}) {
    const http::Response r = send(h, "/clientes/", "velmora.es", secure);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.headers.has("Strict-Transport-Security"));
  }
}

TEST(SecurityHeaders, SentUnlessTheViewSetThem) {
  const auto plain = app(cloud(true));
  const http::Response r = send(plain, "/", "velmora.es");
  EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.headers.value("Referrer-Policy"), "same-origin");
  EXPECT_EQ(r.headers.value("Cross-Origin-Opener-Policy"), "same-origin");

  // The view sets its header before the middleware sees the response, so the middleware may only
  // fill in headers that are missing.
  const auto own = http::Pipeline().use(security_middleware(security_options(cloud(true)))).build([](http::Request&) {
    http::Response resp = http::Response::text("x");
    resp.headers.set("Referrer-Policy", "no-referrer");
    return resp;
  });
  EXPECT_EQ(send(own, "/", "velmora.es").headers.value("Referrer-Policy"), "no-referrer");
}

TEST(SplitDomainPort, Forms) {
  using P = std::pair<std::string, std::string>;
  // The host comes back in lower case, and the port as text, empty when none was given.
  EXPECT_EQ(split_domain_port("Velmora.ES:8443"), P("velmora.es", "8443"));
  EXPECT_EQ(split_domain_port("velmora.es."), P("velmora.es", ""));
  EXPECT_EQ(split_domain_port("[::1]:80"), P("[::1]", "80"));
  // Malformed input yields a pair of empty strings. Here it is text after the closing bracket that
  // isn't a port; below, a slash in the name.
  EXPECT_EQ(split_domain_port("[::1]x"), P());
  EXPECT_EQ(split_domain_port("a/b"), P());
}

}  // namespace
}  // namespace vel::core::middleware
