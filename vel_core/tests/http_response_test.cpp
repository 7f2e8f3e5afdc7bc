/*
 * Checks what goes back to a client: header values, redirects, download names, cookies and body
 * helpers, mostly compared with the exact text expected. The header, filename and cookie tests
 * share one rule: a value must not be able to end its header line and start another. The later
 * tests run handlers, with a Pipeline that wraps an endpoint in middleware and a TestClient that
 * sends requests to a handler and keeps cookies between calls.
 */
#include "vel_core/http/response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "vel_core/http/handler.h"
#include "vel_core/http/test_client.h"

namespace http = vel::core::http;
using namespace std::literals;

TEST(HttpResponse, HeaderValuesCannotCarryLineBreaks) {
  http::Headers h;
  // The sv suffix keeps the full length, so the NUL and the b after it are part of the value; a
  // plain literal would end at the NUL. CR, LF and NUL are dropped and the rest stays inside
  // X-Nota.
  h.set("X-Nota", "a\r\nSet-Cookie: sessionid=robada\n\0b"sv);
  EXPECT_EQ(h.value("x-nota"), "aSet-Cookie: sessionid=robadab");
  EXPECT_FALSE(h.has("Set-Cookie"));
  // Names are refused rather than repaired: empty, with a space, with a line break, or with a
  // letter outside ASCII.
  for (const char* name : {"", "X Nota", "X-Nota\r\nSet-Cookie", "Ñ"}) {
    EXPECT_THROW(h.set(name, "v"), std::invalid_argument) << name;
  }
}

TEST(HttpResponse, RedirectTargetIsEncodedIntoOneHeader) {
  struct Case {
    std::string url;
    std::string location;
  };
  // What is already encoded, such as %20, is left alone, while line breaks, blanks, quotes and
  // non-ASCII bytes are encoded. Reserved characters such as ? & = # and : keep their role in the
  // URL.
  const Case cases[] = {
      {"/clientes/?q=1&x=%20", "/clientes/?q=1&x=%20"},
      {"/x\r\nSet-Cookie: a=b", "/x%0D%0ASet-Cookie:%20a=b"},
      {"/buscar/?q=Peña \"grande\"", "/buscar/?q=Pe%C3%B1a%20%22grande%22"},
      {"https://example.com/a#b", "https://example.com/a#b"},
  };
  for (const auto& c : cases) {
    const http::Response r = http::Response::redirect(c.url);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), c.location);
    EXPECT_EQ(r.headers.size(), 2u) << c.url;  // Content-Type and Location only
  }
  EXPECT_EQ(http::Response::redirect("/a/", 301).status, 301);
  EXPECT_THROW(http::Response::redirect("/a/", 200), std::invalid_argument);
}

TEST(HttpResponse, ContentDispositionIsSafe) {
  struct Case {
    std::string filename;
    http::Disposition disposition;
    std::string expected;
  };
  // filename holds an ASCII fallback; filename* is added when that differs from the real name and
  // carries it in percent-encoded UTF-8. García Ñu becomes Garcia Nu, characters without an ASCII
  // form vanish (日本.txt leaves .txt), and a fallback left empty becomes descarga.
  const Case cases[] = {
      {"OR-12.pdf", http::Disposition::inline_, "inline; filename=\"OR-12.pdf\""},
      {"informes_2024-01-01_2024-01-31.xlsx", http::Disposition::attachment,
       "attachment; filename=\"informes_2024-01-01_2024-01-31.xlsx\""},
      {"Presupuesto García Ñu.pdf", http::Disposition::attachment,
       "attachment; filename=\"Presupuesto Garcia Nu.pdf\"; "
       "filename*=UTF-8''Presupuesto%20Garc%C3%ADa%20%C3%91u.pdf"},
      {"a\"b\\c\r\nSet-Cookie: x.csv", http::Disposition::attachment,
       "attachment; filename=\"abcSet-Cookie: x.csv\"; filename*=UTF-8''a%22b%5Cc%0D%0ASet-Cookie%3A%20x.csv"},
      {"日本.txt", http::Disposition::attachment,
       "attachment; filename=\".txt\"; filename*=UTF-8''%E6%97%A5%E6%9C%AC.txt"},
      {"\"\"", http::Disposition::attachment, "attachment; filename=\"descarga\"; filename*=UTF-8''%22%22"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::content_disposition(c.filename, c.disposition), c.expected);

  const http::Response f = http::Response::file("a;b\n", "text/csv; charset=utf-8", "plantilla_tarifas.csv");
  EXPECT_EQ(f.headers.value("Content-Disposition"), "attachment; filename=\"plantilla_tarifas.csv\"");
  EXPECT_EQ(f.content_type(), "text/csv; charset=utf-8");
  EXPECT_EQ(f.body, "a;b\n");
}

TEST(HttpResponse, CookieSerialisation) {
  http::Cookie c{"sessionid", "abc123", 1209600, "/", true, true, http::SameSite::lax};
  EXPECT_EQ(c.to_header(), "sessionid=abc123; Max-Age=1209600; Path=/; HttpOnly; Secure; SameSite=Lax");
  http::Response r;
  r.set_cookie(c);
  // A cookie of the same name is replaced, so two remain: sessionid with its new value and the
  // deletion of csrftoken.
  r.set_cookie({.name = "sessionid", .value = "otro"});
  r.delete_cookie("csrftoken");
  ASSERT_EQ(r.cookies.size(), 2u);
  EXPECT_EQ(r.cookie("sessionid")->value, "otro");
  // A deletion is itself a cookie, empty and already expired, so that the browser discards its
  // copy.
  EXPECT_EQ(r.cookie("csrftoken")->to_header(), "csrftoken=; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Path=/");
  // A bad name, value or path throws when the header is built: a semicolon would start a new
  // cookie attribute and a line break a new header.
  for (const http::Cookie& bad :
       {http::Cookie{.name = "a b", .value = "v"}, http::Cookie{.name = "a", .value = "v;w"},
        http::Cookie{.name = "a", .value = "v\r\nX: y"}, http::Cookie{.name = "a", .value = "v", .path = "/;x"}}) {
    EXPECT_THROW((void)bad.to_header(), std::invalid_argument) << bad.name << "=" << bad.value;
  }
}

TEST(HttpResponse, Helpers) {
  EXPECT_EQ(http::Response::json({{"detalle", "Falta el tenant."}, {"n", 1}}, 400).body,
            R"({"detalle":"Falta el tenant.","n":1})");
  // The byte FF is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(http::Response::json(nlohmann::json("a\xFF")).body, "\"a\xEF\xBF\xBD\"");  // never throws
  EXPECT_EQ(http::Response::text("ok").content_type(), "text/plain; charset=utf-8");
  const http::Response nf = http::Response::not_found("<b>");
  EXPECT_EQ(nf.status, 404);
  EXPECT_NE(nf.body.find("&lt;b&gt;"), std::string::npos);
}

TEST(HttpPipeline, MiddlewareRunsInOrderAroundTheEndpoint) {
  std::string trace;
  const auto mark = [&trace](std::string name) {
    // name is captured by value because the returned lambda outlives the call to mark(); trace is
    // captured by reference and must outlive the handler.
    return [&trace, name](http::Request& req, const http::Handler& next) {
      trace += name + ">";
      req.attributes.set(name, true);
      http::Response r = next(req);
      trace += "<" + name;
      return r;
    };
  };
  http::Pipeline p;
  p.use(mark("a")).use(mark("b"));
  p.use([](http::Request& req, const http::Handler& next) {
    // Returning without next() ends the chain here: the endpoint does not run, yet a and b still
    // see the response on its way back, hence a>b><b<a.
    if (req.path == "/corto/") return http::Response::text("cortado", 403);
    return next(req);
  });
  const http::Handler app = p.build([&trace](http::Request& req) {
    trace += "vista";
    return http::Response::text(req.attributes.has("a") && req.attributes.has("b") ? "ok" : "falta");
  });

  http::TestClient client(app);
  EXPECT_EQ(client.get("/").body, "ok");
  EXPECT_EQ(trace, "a>b>vista<b<a");
  trace.clear();
  EXPECT_EQ(client.get("/corto/").status, 403);
  EXPECT_EQ(trace, "a>b><b<a");
}

TEST(HttpTestClient, KeepsCookiesLikeABrowser) {
  const http::Handler app = [](http::Request& req) {
    // The answer shows the cookie that the request brought, so one set by /entrar/ appears from
    // the next request on.
    http::Response r = http::Response::text(req.cookies.contains("sid") ? req.cookies.at("sid") : "-");
    if (req.path == "/entrar/") r.set_cookie({.name = "sid", .value = "s1"});
    if (req.path == "/salir/") r.delete_cookie("sid");
    return r;
  };
  http::TestClient client(app);
  EXPECT_EQ(client.get("/").body, "-");
  client.post("/entrar/");
  EXPECT_EQ(client.get("/").body, "s1");
  client.get("/salir/");
  EXPECT_EQ(client.get("/").body, "-");
}

TEST(HttpTestClient, SendsFormsAndUploadsThroughTheSameParser) {
  const http::Handler app = [](http::Request& req) {
    const http::UploadedFile* f = req.files.get("foto");
    return http::Response::text(req.method + " " + req.form.get("nota", "") + " " +
                                (f ? f->filename + ":" + f->content_type + ":" + f->bytes : "-") + " " +
                                req.headers.value("Host"));
  };
  http::TestClient client(app);
  EXPECT_EQ(client.post("/", {{"nota", "a&b=c ñ"}}).body, "POST a&b=c ñ - testserver");
  // A quote in a file name travels as %22, as browsers send it, and stays so.
  EXPECT_EQ(client.post_multipart("/", {{"nota", "n"}}, {{"foto", "coche\".jpg", "image/png", "\x89PNG\r\n--"}}).body,
            "POST n coche%22.jpg:image/png:\x89PNG\r\n-- testserver");

  http::TestClientOptions small;
  // nota=demasiado+larga takes 20 bytes, over the limit of 10, and the refusal arrives as a 400
  // response rather than as an exception.
  small.request.max_body_bytes = 10;
  http::TestClient limited(app, small);
  const http::Response r = limited.post("/", {{"nota", "demasiado larga"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Los datos enviados son demasiado grandes.");
}
