/*
 * Turns hand-written raw requests into parsed ones and checks what a handler would read from them,
 * such as the decoded path, query, form, cookies, uploads and client address. Parsing goes through
 * build(), which fills a RawRequest and hands it to build_request() with a policy; size limits and
 * trust in proxy headers come from that policy. Refused input shows up as a thrown BadRequest. The
 * attribute test alone starts from an empty Request and parses nothing.
 */
#include "vel_core/http/request.h"

#include <gtest/gtest.h>

#include "vel_core/http/test_client.h"

namespace http = vel::core::http;

namespace {

// The socket address is the same for each request built here, so a test that expects another
// remote_addr proves that it was taken from a header.
http::Request build(std::string method, std::string target, http::Headers headers = {}, std::string body = {},
                    http::RequestPolicy policy = {}) {
  http::RawRequest raw;
  raw.method = std::move(method);
  raw.target = std::move(target);
  raw.headers = std::move(headers);
  raw.body = std::move(body);
  raw.remote_addr = "10.0.0.7";
  return http::build_request(std::move(raw), policy);
}

}  // namespace

TEST(HttpRequest, TargetAndQuery) {
  // The query is split at & and = before decoding, so x=c%26d yields the single value c&d, and +
  // becomes a space. A name without =, such as vacio, is present with an empty value, which
  // differs from an absent one.
  const http::Request r = build("GET", "/clientes/Jos%C3%A9%20Mar%C3%ADa/?pagina=1&x=a+b&x=c%26d&vacio&pagina=3&&");
  EXPECT_EQ(r.path, "/clientes/José María/");
  EXPECT_EQ(r.raw_path, "/clientes/Jos%C3%A9%20Mar%C3%ADa/");
  EXPECT_EQ(r.full_path(), "/clientes/Jos%C3%A9%20Mar%C3%ADa/?pagina=1&x=a+b&x=c%26d&vacio&pagina=3&&");
  EXPECT_EQ(r.query.get("pagina"), "3");  // the last value wins
  EXPECT_EQ(r.query.get_all("x"), (std::vector<std::string>{"a b", "c&d"}));
  EXPECT_EQ(r.query.get("vacio"), "");
  EXPECT_FALSE(r.query.get("otro").has_value());
  EXPECT_EQ(r.query.get("otro", "def"), "def");
  EXPECT_EQ(r.remote_addr, "10.0.0.7");
}

TEST(HttpRequest, UrlEncodedFormOnlyForPost) {
  const http::Headers form{{"Content-Type", "application/x-www-form-urlencoded; charset=UTF-8"}};
  const http::Request post = build("POST", "/", form, "nombre=Jos%C3%A9&nota=l%C3%ADnea+1%0D%0Al%C3%ADnea+2");
  EXPECT_EQ(post.form.get("nombre"), "José");
  EXPECT_EQ(post.form.get("nota"), "línea 1\r\nlínea 2");
  const http::Request put = build("PUT", "/", form, "nombre=x");
  // A PUT with the same content type leaves form empty and keeps the bytes in body for the view to
  // read itself.
  EXPECT_TRUE(put.form.empty());
  EXPECT_EQ(put.body, "nombre=x");
}

TEST(HttpRequest, HeadersAreCaseInsensitiveAndCookiesParsed) {
  const http::Request r = build("GET", "/", {{"hx-request", "true"}, {"Cookie", "sessionid=abc; csrftoken=\"xyz\""},
                                             {"COOKIE", "sessionid=def"}});
  EXPECT_EQ(r.headers.value("HX-Request"), "true");
  // Both Cookie fields are read in order and the later sessionid replaces the earlier one; the
  // quotes around xyz are not part of the value.
  EXPECT_EQ(r.cookies.at("sessionid"), "def");
  EXPECT_EQ(r.cookies.at("csrftoken"), "xyz");
}

TEST(HttpRequest, ForwardedProtoOnlyWhenTrusted) {
  struct Case {
    bool trusted;
    std::string header;
    bool secure;
  };
  // With trust on, the first entry of the list decides after its blanks are trimmed, so "http,
  // https" is not secure. The comparison is case-sensitive, so HTTPS does not count either.
  const Case cases[] = {
      {false, "https", false},
      {true, "https", true},
      {true, " https , http", true},
      {true, "http, https", false},
      {true, "HTTPS", false},
  };
  for (const auto& c : cases) {
    http::RequestPolicy policy;
    policy.trust_forwarded_proto = c.trusted;
    const http::Request r = build("GET", "/", {{"X-Forwarded-Proto", c.header}}, {}, policy);
    EXPECT_EQ(r.is_secure(), c.secure) << c.trusted << " " << c.header;
  }
}

// The socket is 10.0.0.7 (the proxy in front, when there is one).
TEST(HttpRequest, ClientAddressFromTrustedProxiesOnly) {
  struct Case {
    std::size_t proxies;
    std::vector<std::string> forwarded;  // X-Forwarded-For fields, in order
    std::string address;
  };
  // Entries are counted from the right, one per trusted proxy: with 2 proxies and three entries,
  // the middle one is the client. Too few entries, or a chosen entry that is empty or no IP
  // address, fall back to the socket address.
  const Case cases[] = {
      {0, {"1.2.3.4"}, "10.0.0.7"},
      {1, {}, "10.0.0.7"},
      {1, {"1.2.3.4"}, "1.2.3.4"},
      {1, {" 6.6.6.6 , 1.2.3.4 "}, "1.2.3.4"},  // what the client wrote itself stays out
      {1, {"6.6.6.6", "1.2.3.4"}, "1.2.3.4"},
      {2, {"6.6.6.6, 1.2.3.4, 10.0.0.2"}, "1.2.3.4"},
      {2, {"1.2.3.4"}, "10.0.0.7"},  // fewer entries than proxies
      {1, {"2001:db8::1"}, "2001:db8::1"},
      {1, {"1.2.3.4, desconocido"}, "10.0.0.7"},
      {1, {"1.2.3.4,"}, "10.0.0.7"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& f : c.forwarded) headers.add("X-Forwarded-For", f);
    http::RequestPolicy policy;
    policy.trusted_proxies = c.proxies;
    EXPECT_EQ(build("GET", "/", headers, {}, policy).remote_addr, c.address)
        << c.proxies << " " << (c.forwarded.empty() ? "-" : c.forwarded.back());
  }
}

TEST(HttpRequest, MultipartFieldsAndFiles) {
  const std::string body =
      "preamble\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"descripcion\"\r\n\r\n"
      "Rayón en la puerta\r\n"
      "--XyZ\r\n"
      "content-disposition: form-data; name=\"foto\"; filename=\"C:\\fotos\\coche \\\"1\\\".jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n"
      "\xFF\xD8\r\n--not-the-boundary\r\n\xFF\xD9\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"vacio\"; filename=\"\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"doc\"; filename=\"../../etc/passwd\"\r\n\r\n"
      "x\r\n"
      "--XyZ--\r\n";
  const http::Request r = build("POST", "/subir/", {{"Content-Type", "multipart/form-data; boundary=\"XyZ\""}}, body);
  EXPECT_EQ(r.form.get("descripcion"), "Rayón en la puerta");
  const http::UploadedFile* foto = r.files.get("foto");
  ASSERT_NE(foto, nullptr);
  // The client's folder is cut off after the last path separator, and the escaped quotes come back
  // as plain ones.
  EXPECT_EQ(foto->filename, "coche \"1\".jpg");
  EXPECT_EQ(foto->content_type, "image/jpeg");
  // The line break before a delimiter belongs to the delimiter, so the bytes end at D9. The inner
  // line that starts with -- is data, because the boundary XyZ does not follow.
  EXPECT_EQ(foto->bytes, "\xFF\xD8\r\n--not-the-boundary\r\n\xFF\xD9");
  EXPECT_FALSE(r.files.contains("vacio"));  // an empty file input sends no file
  EXPECT_FALSE(r.form.contains("vacio"));
  ASSERT_NE(r.files.get("doc"), nullptr);
  EXPECT_EQ(r.files.get("doc")->filename, "passwd");
  EXPECT_TRUE(r.body.empty());
}

TEST(HttpRequest, BrokenMultipartIsABadRequest) {
  // In order: no bytes, a part without a closing delimiter, part headers that never end, and text
  // without a delimiter.
  const char* bodies[] = {
      "",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nsin final",
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
      "nada que ver",
  };
  for (const char* body : bodies) {
    EXPECT_THROW(build("POST", "/", {{"Content-Type", "multipart/form-data; boundary=XyZ"}}, body), http::BadRequest)
        << body;
  }
  // Without a boundary parameter the parts cannot be told apart, so the request is refused.
  EXPECT_THROW(build("POST", "/", {{"Content-Type", "multipart/form-data"}}, "x"), http::BadRequest);
}

TEST(HttpRequest, NonFileBodyLimit) {
  http::RequestPolicy policy;
  policy.max_body_bytes = 100;
  const http::Headers form{{"Content-Type", "application/x-www-form-urlencoded"}};
  EXPECT_NO_THROW(build("POST", "/", form, std::string(100, 'a'), policy));
  EXPECT_THROW(build("POST", "/", form, std::string(101, 'a'), policy), http::BadRequest);
  EXPECT_THROW(build("PUT", "/", {}, std::string(101, 'a'), policy), http::BadRequest);

  // In a multipart form the fields count, the files do not.
  const auto multipart = [&](std::string field, std::string file) {
    http::MultipartBody mp = http::encode_multipart({{"nota", std::move(field)}}, {{"foto", "a.jpg", "image/jpeg", std::move(file)}});
    return build("POST", "/", {{"Content-Type", mp.content_type}}, mp.body, policy);
  };
  const http::Request ok = multipart(std::string(94, 'n'), std::string(10'000, 'f'));  // "nota" + 2 + 94 = 100
  EXPECT_EQ(ok.files.get("foto")->size(), 10'000u);
  // One more letter makes 101 and is refused, although the file is a single byte.
  EXPECT_THROW(multipart(std::string(95, 'n'), "f"), http::BadRequest);
}

TEST(HttpRequest, AttributesAreTyped) {
  http::Request r;
  r.attributes.set("taller", std::string("taller-1"));
  r.attributes.set("perfil_id", 7);
  ASSERT_NE(r.attributes.get<std::string>("taller"), nullptr);
  EXPECT_EQ(*r.attributes.get<std::string>("taller"), "taller-1");
  // get() returns null both for a wrong type and for a missing name, so a caller has to test the
  // pointer before using it.
  EXPECT_EQ(r.attributes.get<std::string>("perfil_id"), nullptr);  // another type
  EXPECT_EQ(r.attributes.get<int>("nada"), nullptr);
}
