/*
 * Attaches a session object to each request, lets the inner handlers use it, and then decides from
 * its flags whether to delete the cookie, save the session or leave the response alone. The
 * session is shared through the request attributes, where find_session() and session() look it up.
 * The order of the checks after the handler matters, because each one relies on the earlier ones
 * having returned.
 */
#include "vel_core/middleware/sessions.h"

#include <memory>
#include <stdexcept>

#include "vel_core/text.h"

namespace vel::core::middleware {

namespace {

constexpr std::string_view kAttribute = "session";
using SessionPtr = std::shared_ptr<sessions::Session>;

}  // namespace

SessionOptions session_options(const Settings& s, std::string alias) {
  return {.alias = std::move(alias), .cookie_secure = s.flag("SESSION_COOKIE_SECURE")};
}

sessions::Session* find_session(http::Request& request) {
  SessionPtr* p = request.attributes.get<SessionPtr>(kAttribute);
  return p ? p->get() : nullptr;
}

sessions::Session& session(http::Request& request) {
  sessions::Session* s = find_session(request);
  if (s == nullptr) throw std::logic_error("La petición no tiene sesión: falta el middleware de sesiones");
  return *s;
}

// Compares whole comma-separated names, trimmed and ignoring case: with "Accept, Cookie", asking
// for "cookie" changes nothing, while "Origin" gives "Accept, Cookie, Origin".
void patch_vary(http::Response& response, std::string_view value) {
  std::string vary = response.headers.value("Vary");
  std::size_t start = 0;
  // An empty header makes one pass over an empty piece; after the last name start is size + 1,
  // which ends the loop.
  while (start <= vary.size()) {
    auto comma = vary.find(',', start);
    if (comma == std::string::npos) comma = vary.size();
    if (text::iequals(text::strip(std::string_view(vary).substr(start, comma - start)), value)) return;
    start = comma + 1;
  }
  response.headers.set("Vary", vary.empty() ? std::string(value) : vary + ", " + std::string(value));
}

http::Middleware session_middleware(SessionOptions options) {
  return [options = std::move(options)](http::Request& request, const http::Handler& next) {
    const auto cookie = request.cookies.find(kSessionCookie);
    const bool had_cookie = cookie != request.cookies.end();
    auto session = std::make_shared<sessions::Session>(sessions::SessionStore(options.alias),
                                                       had_cookie ? cookie->second : std::string());
    request.attributes.set<SessionPtr>(std::string(kAttribute), session);

    http::Response response = next(request);

    // A session nobody touched is left as it is, without reading it.
    if (!session->accessed() && !session->modified()) return response;
    // Empty means neither a key nor any data; a session that still has a key is not treated as
    // emptied.
    const bool empty = session->key().empty() && session->empty();
    if (had_cookie && empty) {
      response.delete_cookie(kSessionCookie);
      patch_vary(response, "Cookie");
      return response;
    }
    // Set even when the session was only read, since the answer may then depend on the cookie and
    // caches must know.
    patch_vary(response, "Cookie");
    // An empty session without a cookie is not stored, so it creates no row and no cookie.
    if (!session->modified() || empty || response.status >= 500) return response;
    try {
      session->save();
    } catch (const sessions::SessionInterrupted& e) {
      // Replaces the view's response entirely; no session cookie is set.
      return http::Response::text(e.what(), 400);
    }
    // Built after save(), so the cookie carries the key the session was saved under. Each save
    // sends the cookie again with its full lifetime.
    response.set_cookie({.name = std::string(kSessionCookie),
                         .value = session->key(),
                         .max_age = sessions::SessionStore(options.alias).age().count(),
                         .path = "/",
                         .http_only = true,
                         .secure = options.cookie_secure,
                         .same_site = http::SameSite::lax});
    return response;
  };
}

}  // namespace vel::core::middleware
