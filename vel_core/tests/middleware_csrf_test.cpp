// CSRF protection through the whole pipeline: tokens in form and header,
// masking, origin and referer checks, trusted origins and exempt prefixes.
#include <gtest/gtest.h>

#include "vel_core/auth/password.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/tests/middleware_test_support.h"

namespace vel::core::middleware {
namespace {

using nlohmann::json;

// Drives requests through the full pipeline that mwtest::make_app builds and judges the CSRF step
// by status, body, cookie and log text. The three routes give one ordinary view, one that prints
// the current token, and one under the exempt prefix. No database is opened. The pipeline is built
// from the settings installed at the moment app() is called, so a test that needs other values
// installs them before that call. The last test leaves the pipeline out and calls the masking and
// domain functions directly.
class Csrf : public ::testing::Test {
 protected:
  Csrf() {
    routes_.add("formulario/", [](http::Request&) { return http::Response::text("ok"); });
    // The body is the token and nothing else, so a test can unmask it and compare the result with
    // the cookie.
    routes_.add("token/", [](http::Request& r) { return http::Response::text(csrf_token(r)); });
    routes_.add("sync/push/", [](http::Request&) { return http::Response::text("sync ok"); });
  }

  http::Handler app() { return mwtest::make_app(routes_); }

  ScopedSettings settings_{
      Settings(json{{"ALLOWED_HOSTS", {"testserver"}},
                    {"CSRF_TRUSTED_ORIGINS", {"https://app.velmora.es", "https://*.talleres.es"}}})};
  http::Routes routes_;
};

// How a case supplies its token. The value wrong is a well-formed mask of a different secret,
// malformed is a mask one character short, and plain_secret is the cookie's own value sent
// unmasked.
enum class Token { none, form, header, plain_secret, wrong, malformed };

TEST_F(Csrf, UnsafeMethodsNeedTheTokenAndATrustedOrigin) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    // When false, a secret is still generated, so a case can send a well-formed token with no
    // cookie to compare it with.
    bool cookie;
    Token token;
    // Decides whether a missing Origin matters: with neither Origin nor Referer, a valid form
    // token gives 200 over plain HTTP and 403 over HTTPS.
    bool secure;
    // A null pointer means that the header is not sent. The text "null" is a real Origin value,
    // and it is refused.
    const char* origin;
    const char* referer;
    int status;
  };
  const Case cases[] = {
      {"sin cookie ni token", "POST", "/formulario/", false, Token::none, false, nullptr, nullptr, 403},
      {"sin token", "POST", "/formulario/", true, Token::none, false, nullptr, nullptr, 403},
      {"token en el formulario", "POST", "/formulario/", true, Token::form, false, nullptr, nullptr, 200},
      {"token en la cabecera", "POST", "/formulario/", true, Token::header, false, nullptr, nullptr, 200},
      {"secreto sin máscara", "POST", "/formulario/", true, Token::plain_secret, false, nullptr, nullptr, 200},
      {"token de otro secreto", "POST", "/formulario/", true, Token::wrong, false, nullptr, nullptr, 403},
      {"token mal formado", "POST", "/formulario/", true, Token::malformed, false, nullptr, nullptr, 403},
      {"token sin cookie", "POST", "/formulario/", false, Token::header, false, nullptr, nullptr, 403},
      {"PUT con cabecera", "PUT", "/formulario/", true, Token::header, false, nullptr, nullptr, 200},
      {"DELETE sin token", "DELETE", "/formulario/", true, Token::none, false, nullptr, nullptr, 403},
      {"GET nunca se comprueba", "GET", "/formulario/", false, Token::none, true, "https://evil.example", nullptr, 200},
      {"origen propio http", "POST", "/formulario/", true, Token::form, false, "http://testserver", nullptr, 200},
      {"origen ajeno http", "POST", "/formulario/", true, Token::form, false, "http://evil.example", nullptr, 403},
      {"origen ajeno seguro", "POST", "/formulario/", true, Token::form, true, "https://evil.example", nullptr, 403},
      {"origen propio seguro", "POST", "/formulario/", true, Token::form, true, "https://testserver", nullptr, 200},
      {"origen propio con http", "POST", "/formulario/", true, Token::form, true, "http://testserver", nullptr, 403},
      {"origen null", "POST", "/formulario/", true, Token::form, true, "null", nullptr, 403},
      {"origen de confianza", "POST", "/formulario/", true, Token::form, true, "https://app.velmora.es", nullptr, 200},
      {"subdominio de confianza", "POST", "/formulario/", true, Token::form, true, "https://t1.talleres.es", nullptr,
       200},
      {"subdominio con otro esquema", "POST", "/formulario/", true, Token::form, true, "http://t1.talleres.es", nullptr,
       403},
      {"origen de confianza sin token", "POST", "/formulario/", true, Token::none, true, "https://app.velmora.es",
       nullptr, 403},
      {"seguro sin origen ni referer", "POST", "/formulario/", true, Token::form, true, nullptr, nullptr, 403},
      {"referer propio", "POST", "/formulario/", true, Token::form, true, nullptr, "https://testserver/clientes/", 200},
      {"referer inseguro", "POST", "/formulario/", true, Token::form, true, nullptr, "http://testserver/clientes/",
       403},
      {"referer ajeno", "POST", "/formulario/", true, Token::form, true, nullptr, "https://evil.example/", 403},
      {"referer mal formado", "POST", "/formulario/", true, Token::form, true, nullptr, "/clientes/", 403},
      {"referer de confianza", "POST", "/formulario/", true, Token::form, true, nullptr, "https://x.talleres.es/a",
       200},
      {"API de sincronización exenta", "POST", "/sync/push/", false, Token::none, true, "https://evil.example", nullptr,
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, so that a cookie set by one case can't help the next.
    WebTestClient client(app(), mwtest::client_options(c.secure));
    const std::string secret = auth::random_alphanumeric(kCsrfSecretLength);
    // The cookie carries the bare secret; form and header normally carry a masked version of it.
    if (c.cookie) client.raw().cookies()[std::string(kCsrfCookie)] = secret;

    std::string token;
    switch (c.token) {
      case Token::none:
        break;
      case Token::form:
      case Token::header:
        token = mask_csrf_secret(secret);
        break;
      case Token::plain_secret:
        token = secret;
        break;
      case Token::wrong:
        // This token unmasks without error but to another secret, so only the comparison with the
        // cookie can refuse it.
        token = mask_csrf_secret(auth::random_alphanumeric(kCsrfSecretLength));
        break;
      case Token::malformed:
        token = mask_csrf_secret(secret).substr(1);
        break;
    }
    WebRequest extra;
    if (c.origin) extra.headers.set("Origin", c.origin);
    if (c.referer) extra.headers.set("Referer", c.referer);
    if (c.token == Token::header) extra.headers.set(kCsrfHeader, token);

    http::MultiDict form{{"nombre", "Ana"}};
    // A header token is kept out of the form, so the header cases pass only if the header itself
    // is read.
    if (!token.empty() && c.token != Token::header) form.add(std::string(kCsrfField), token);
    // Converting to string_view compares the text, where == on two char pointers would compare
    // addresses. Methods other than POST don't get the form, so their token can only arrive in the
    // header.
    const http::Response r = std::string_view(c.method) == "POST" ? client.post(c.path, form, extra)
                                                                  : client.request(c.method, c.path, {}, {}, extra);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // Other layers can answer 403 too; the message shows that the refusal came from the CSRF
      // check.
      EXPECT_NE(r.body.find(kCsrfFailure), std::string::npos) << r.body;
    }
  }
}

TEST_F(Csrf, RefusalsAreLoggedWithTheirReason) {
  // The capture has to exist before the request, since it is what collects the warning. The client
  // below starts without cookies, so the missing cookie is the reason logged.
  log::Capture capture(log::Level::warning);
  WebTestClient client(app());
  EXPECT_EQ(client.post("/formulario/").status, 403);
  EXPECT_NE(capture.text().find("falta la cookie CSRF"), std::string::npos) << capture.text();
}

TEST_F(Csrf, PagesGetAFreshMaskedTokenOfOneSecret) {
  WebTestClient client(app());
  const http::Response first = client.get("/token/");
  const http::Cookie* cookie = first.cookie(kCsrfCookie);
  ASSERT_NE(cookie, nullptr);
  EXPECT_EQ(cookie->value.size(), kCsrfSecretLength);
  // Page scripts may read this cookie, which http_only would prevent.
  EXPECT_FALSE(cookie->http_only);
  EXPECT_EQ(cookie->same_site, http::SameSite::lax);
  // The page depends on the cookie, so a cache must not serve one visitor's token to another.
  EXPECT_EQ(first.headers.value("Vary"), "Cookie");

  const http::Response second = client.get("/token/");
  EXPECT_EQ(second.body.size(), kCsrfTokenLength);
  EXPECT_NE(first.body, second.body);
  // The two bodies differ because each is masked afresh, yet both unmask to the one secret in the
  // cookie.
  EXPECT_EQ(unmask_csrf_token(first.body), cookie->value);
  EXPECT_EQ(unmask_csrf_token(second.body), cookie->value);
  EXPECT_EQ(*client.csrf_cookie(), cookie->value);  // same secret kept

  // A token taken from the page passes.
  EXPECT_EQ(client.post("/formulario/", {{std::string(kCsrfField), second.body}}).status, 200);
  // The test client's own helper too.
  EXPECT_EQ(client.post("/formulario/", {}, {.csrf = true}).status, 200);
  EXPECT_EQ(client.post("/formulario/", {}, {.csrf_header = true}).status, 200);
}

TEST_F(Csrf, MalformedCookieIsReplaced) {
  WebTestClient client(app());
  // Five characters, not kCsrfSecretLength. The view requested next never calls csrf_token(), so
  // the new cookie comes from the middleware's own check of the old one.
  client.raw().cookies()[std::string(kCsrfCookie)] = "corta";
  const http::Response r = client.get("/formulario/");
  ASSERT_NE(r.cookie(kCsrfCookie), nullptr);
  EXPECT_EQ(r.cookie(kCsrfCookie)->value.size(), kCsrfSecretLength);
}

TEST_F(Csrf, CookieSecureAsTheSettingSays) {
  // Must precede app(), which builds the pipeline from the settings in force.
  ScopedSettings secure(Settings(json{{"ALLOWED_HOSTS", {"testserver"}}, {"CSRF_COOKIE_SECURE", true}}));
  WebTestClient client(app(), mwtest::client_options(true));
  const http::Response r = client.get("/token/");
  ASSERT_NE(r.cookie(kCsrfCookie), nullptr);
  EXPECT_TRUE(r.cookie(kCsrfCookie)->secure);
}

TEST(CsrfTokens, MaskRoundTripAndDomains) {
  const std::string secret = auth::random_alphanumeric(kCsrfSecretLength);
  // Repeated because each mask is random: the round trip has to hold whatever mask is drawn.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(unmask_csrf_token(mask_csrf_secret(secret)), secret);
  EXPECT_EQ(unmask_csrf_token("corto"), "");
  // An empty result is the answer for unreadable input, here by its characters and above by its
  // length.
  EXPECT_EQ(unmask_csrf_token(std::string(64, '%')), "");
  EXPECT_TRUE(is_same_domain("App.Velmora.es", "app.velmora.es"));
  EXPECT_TRUE(is_same_domain("x.velmora.es", ".velmora.es"));
  EXPECT_TRUE(is_same_domain("velmora.es", ".velmora.es"));
  // A leading dot covers the domain itself and its subdomains, but the match must fall on a label
  // boundary: "evilvelmora.es" ends in "velmora.es", not in ".velmora.es".
  EXPECT_FALSE(is_same_domain("evilvelmora.es", ".velmora.es"));
  EXPECT_FALSE(is_same_domain("velmora.es", ""));
}

}  // namespace
}  // namespace vel::core::middleware
