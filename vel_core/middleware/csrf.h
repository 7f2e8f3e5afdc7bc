#pragma once
// Cross-site request forgery protection (double-submit cookie).
//
// The secret is 32 characters from [A-Za-z0-9] kept in the cookie
// "csrftoken" (readable by page scripts, SameSite=Lax, Secure when
// CSRF_COOKIE_SECURE says so, one year). Pages receive a masked token: 32
// random characters followed by the secret shifted by them (each character's
// alphabet position added modulo 62), new on every call, so the token in a
// page changes on every response while the secret stays put.
//
// POST, PUT, PATCH and DELETE (any method but GET, HEAD, OPTIONS and TRACE)
// must then pass, in order:
//   1. when the request has an Origin header, it must be the request's own
//      scheme and host, or one of CSRF_TRUSTED_ORIGINS ("https://*.dominio.es"
//      also admits its subdomains); without Origin, a secure request needs a
//      Referer over https to the request's host or a trusted origin's host;
//   2. the token, from the form field "csrfmiddlewaretoken" (POST) or else
//      the header "X-CSRFToken", masked or not, must match the cookie.
// A refusal is answered 403 with "Verificación CSRF fallida. Solicitud
// abortada." and its reason is logged. Paths under an exempt prefix (the
// synchronisation API "/sync/") are not checked.
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/handler.h"
#include "vel_core/settings.h"

namespace vel::core::middleware {

inline constexpr std::string_view kCsrfCookie = "csrftoken";
inline constexpr std::string_view kCsrfField = "csrfmiddlewaretoken";
inline constexpr std::string_view kCsrfHeader = "X-CSRFToken";
inline constexpr std::string_view kCsrfFailure = "Verificación CSRF fallida. Solicitud abortada.";
inline constexpr std::size_t kCsrfSecretLength = 32;
inline constexpr std::size_t kCsrfTokenLength = 64;

struct CsrfOptions {
  bool cookie_secure = false;
  std::vector<std::string> trusted_origins;
  std::vector<std::string> exempt_prefixes = {"/sync/"};
};
CsrfOptions csrf_options(const Settings& s);

http::Middleware csrf_middleware(CsrfOptions options);

// The masked token for a page or form; makes the response carry the cookie.
// Needs the CSRF middleware (std::logic_error otherwise).
std::string csrf_token(http::Request& request);
// A new secret (at sign-in), sent with the response.
void rotate_csrf_token(http::Request& request);

// The token format helpers, exposed for the test client.
std::string mask_csrf_secret(std::string_view secret);
// The secret inside a 64-character token; a 32-character one is returned as
// it is. Empty when the text has neither form.
std::string unmask_csrf_token(std::string_view token);

// True when `host` matches `pattern`: equal ignoring case, or a pattern
// beginning with "." that names the domain or one of its subdomains.
bool is_same_domain(std::string_view host, std::string_view pattern);

}  // namespace vel::core::middleware
