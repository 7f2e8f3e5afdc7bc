/*
 * Builds responses and turns cookies, file names and redirect targets into header text. The static
 * builders go through the constructor, which sets Content-Type; redirect and file then add their
 * own header. Cookies stay in the response as structs and are checked only by to_header, so a bad
 * name or value throws when the header is written, not when set_cookie is called.
 */
#include "vel_core/http/response.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "vel_core/text.h"

namespace vel::core::http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The gaps between the ranges are the double quote (0x22), comma (0x2C), semicolon (0x3B) and
// backslash (0x5C); blanks, controls and bytes from 0x7F up fall outside too.
bool is_cookie_octet(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b == 0x21 || (b >= 0x23 && b <= 0x2B) || (b >= 0x2D && b <= 0x3A) || (b >= 0x3C && b <= 0x5B) ||
         (b >= 0x5D && b <= 0x7E);
}

// Printable ASCII that may stand inside a quoted string without escapes.
bool is_plain_quotable(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x20 && b <= 0x7E && c != '"' && c != '\\';
}

// Goes over the input once, so the ampersands it writes are not escaped again.
std::string html_escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Cookie::to_header() const {
  if (!is_token(name)) throw std::invalid_argument("Nombre de cookie no válido: " + name);
  if (!std::all_of(value.begin(), value.end(), is_cookie_octet)) {
    throw std::invalid_argument("Valor de cookie con caracteres no permitidos en la cookie " + name);
  }
  // The path is written unquoted, so a ';' in it would start a new attribute.
  if (!std::all_of(path.begin(), path.end(), [](char c) { return is_plain_quotable(c) && c != ';'; })) {
    throw std::invalid_argument("Ruta de cookie no válida en la cookie " + name);
  }
  std::string out = name + "=" + value;
  if (max_age) {
    out += "; Max-Age=" + std::to_string(*max_age);
    if (*max_age <= 0) out += "; Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  }
  if (!path.empty()) out += "; Path=" + path;
  if (http_only) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (same_site) {
    case SameSite::lax: out += "; SameSite=Lax"; break;
    case SameSite::strict: out += "; SameSite=Strict"; break;
    case SameSite::none: out += "; SameSite=None"; break;
    case SameSite::unset: break;
  }
  return out;
}

std::string content_disposition(std::string_view filename, Disposition disposition) {
  std::string out = disposition == Disposition::attachment ? "attachment" : "inline";
  const std::string name = text::decode_lossy(filename);
  if (name.empty()) return out;
  if (std::all_of(name.begin(), name.end(), is_plain_quotable)) return out + "; filename=\"" + name + "\"";

  std::string fallback;
  for (const char c : text::ascii_fold(name)) {
    if (is_plain_quotable(c)) fallback.push_back(c);
  }
  // A fallback left empty or blank gives way to a fixed word, while filename* still carries the
  // real name. For café.pdf the fallback is cafe.pdf and filename* ends in caf%C3%A9.pdf.
  if (fallback.find_first_not_of(' ') == std::string::npos) fallback = "descarga";
  // RFC 5987 attr-char: letters, digits and "!#$&+-.^_`|~" stay as they are.
  return out + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + text::percent_encode(name, "!#$&+^`|");
}

Response::Response(int status_, std::string body_, std::string_view content_type) : status(status_), body(std::move(body_)) {
  if (!content_type.empty()) headers.set("Content-Type", content_type);
}

Response Response::html(std::string body, int status) { return Response(status, std::move(body), kHtml); }

Response Response::text(std::string body, int status) {
  return Response(status, std::move(body), "text/plain; charset=utf-8");
}

Response Response::json(const nlohmann::json& value, int status) {
  // With nlohmann's default strict handler, dump would throw on invalid UTF-8 and one bad string
  // would cost the whole response.
  return Response(status, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

Response Response::redirect(std::string_view url, int status) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
    throw std::invalid_argument("Código de redirección no válido: " + std::to_string(status));
  }
  Response r(status, {}, kHtml);
  // IRI to URI: reserved characters and existing escapes stay, the rest is encoded.
  r.headers.set("Location", text::percent_encode(url, "/#%[]=:;$&()+,!?*@'~"));
  return r;
}

Response Response::not_found(std::string_view message) {
  return html("<!doctype html><html lang=\"es\"><head><meta charset=\"utf-8\"><title>No encontrado</title></head>"
              "<body><h1>No encontrado</h1><p>" +
                  html_escape(message) + "</p></body></html>",
              404);
}

Response Response::file(std::string bytes, std::string_view content_type, std::string_view filename,
                        Disposition disposition) {
  Response r(200, std::move(bytes), content_type);
  r.headers.set("Content-Disposition", content_disposition(filename, disposition));
  return r;
}

void Response::set_cookie(Cookie c) {
  // A cookie of the same name on another path stays as a separate entry. The erase must precede
  // the move, since the lambda reads c.
  std::erase_if(cookies, [&](const Cookie& old) { return old.name == c.name && old.path == c.path; });
  cookies.push_back(std::move(c));
}

void Response::delete_cookie(std::string_view name, std::string_view path) {
  Cookie c;
  c.name = std::string(name);
  c.path = std::string(path);
  // Going through set_cookie also replaces a value set earlier on this response. The path must be
  // the one the cookie was set with; another path leaves the client's copy in place.
  c.max_age = 0;
  set_cookie(std::move(c));
}

const Cookie* Response::cookie(std::string_view name) const {
  // The newest entry wins when several paths share the name, and a deleted cookie is found too,
  // with max_age 0. The pointer may dangle after the next set_cookie.
  for (auto it = cookies.rbegin(); it != cookies.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

}  // namespace vel::core::http
