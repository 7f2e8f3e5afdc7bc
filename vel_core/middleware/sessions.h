#pragma once
// The session middleware: the request's session from the cookie "sessionid",
// saved after the view when it was modified.
//
// The cookie carries only the session key (see vel_core/sessions/store.h);
// it is HttpOnly, SameSite=Lax, Secure when SESSION_COOKIE_SECURE says so,
// and lives two weeks. A session emptied by a sign-out has its cookie
// deleted. Nothing is saved for a 5xx answer. A session whose row vanished
// during the request (a sign-out elsewhere) is answered 400.
#include <string>

#include "vel_core/http/handler.h"
#include "vel_core/sessions/session.h"
#include "vel_core/settings.h"

namespace vel::core::middleware {

inline constexpr std::string_view kSessionCookie = "sessionid";

struct SessionOptions {
  std::string alias = "default";  // database of the session table
  bool cookie_secure = false;
};
SessionOptions session_options(const Settings& s, std::string alias = "default");

http::Middleware session_middleware(SessionOptions options);

// The request's session; std::logic_error when the session middleware has
// not run for it.
sessions::Session& session(http::Request& request);
// The same, or null.
sessions::Session* find_session(http::Request& request);

// Adds `value` to the response's Vary header unless it is already named.
void patch_vary(http::Response& response, std::string_view value);

}  // namespace vel::core::middleware
