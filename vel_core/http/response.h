#pragma once
// An HTTP response built by a view or middleware: status, headers, cookies and
// body, with helpers for the usual kinds of answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vel_core/http/headers.h"
#include "vel_core/http/request.h"

namespace vel::core::http {

enum class SameSite { unset, lax, strict, none };

struct Cookie {
  std::string name{};
  std::string value{};
  std::optional<std::int64_t> max_age{};  // seconds; none = a session cookie
  std::string path = "/";
  bool http_only = false;
  bool secure = false;
  SameSite same_site = SameSite::unset;

  // "name=value; Max-Age=60; Path=/; HttpOnly; Secure; SameSite=Lax". A cookie
  // deleted with Max-Age 0 also carries an Expires date in 1970 for old
  // clients. Throws std::invalid_argument for a name that is not a token, a
  // value outside the RFC 6265 cookie characters or a path with ";" or
  // control characters: the value must be encoded by the caller.
  std::string to_header() const;
};

enum class Disposition { attachment, inline_ };

// RFC 6266 Content-Disposition for a file name: a plain printable ASCII name
// is sent as filename="..."; any other name as an ASCII fallback (accents
// folded, quotes, backslashes and control characters removed) followed by
// filename*=UTF-8''<percent-encoded name>.
std::string content_disposition(std::string_view filename, Disposition disposition = Disposition::attachment);

class Response {
 public:
  int status = 200;
  Headers headers;
  std::vector<Cookie> cookies;
  std::string body;
  // For middleware and tests (e.g. the context a page was rendered with).
  Attributes attributes;

  Response() = default;
  Response(int status, std::string body, std::string_view content_type);

  static Response html(std::string body, int status = 200);
  static Response text(std::string body, int status = 200);
  // Invalid UTF-8 in strings is replaced, never thrown.
  static Response json(const nlohmann::json& value, int status = 200);
  // 301, 302, 303, 307 or 308 (anything else throws std::invalid_argument).
  // The target is written IRI-to-URI: non-ASCII bytes, blanks and control
  // characters are percent-encoded, so it cannot break out of its header.
  static Response redirect(std::string_view url, int status = 302);
  static Response not_found(std::string_view message = "No se ha encontrado la página.");
  // A file download with a safe Content-Disposition.
  static Response file(std::string bytes, std::string_view content_type, std::string_view filename,
                       Disposition disposition = Disposition::attachment);

  std::string content_type() const { return headers.value("Content-Type"); }
  void set_content_type(std::string_view value) { headers.set("Content-Type", value); }

  // Adds the cookie, replacing one of the same name and path set earlier.
  void set_cookie(Cookie cookie);
  // Tells the client to drop the cookie (Max-Age 0).
  void delete_cookie(std::string_view name, std::string_view path = "/");
  // The cookie set under that name on this response, or null.
  const Cookie* cookie(std::string_view name) const;
};

}  // namespace vel::core::http
