#pragma once
// The security middleware, first in the pipeline:
//   - a Host header that ALLOWED_HOSTS does not admit is answered 400;
//   - with SECURE_SSL_REDIRECT, a plain-HTTP request is sent (301) to the
//     same address over https, unless its path without the leading "/"
//     matches one of SECURE_REDIRECT_EXEMPT (regular expressions searched
//     anywhere, as "^healthz/?$" for the health probe);
//   - secure responses carry Strict-Transport-Security when
//     SECURE_HSTS_SECONDS is positive (with includeSubDomains when
//     SECURE_HSTS_INCLUDE_SUBDOMAINS);
//   - every response carries X-Content-Type-Options: nosniff,
//     Referrer-Policy: same-origin and Cross-Origin-Opener-Policy:
//     same-origin, unless the view set them.
// Whether a request is secure (X-Forwarded-Proto behind the proxy) is decided
// when the request is built (http::RequestPolicy).
#include <cstdint>
#include <string>
#include <vector>

#include "vel_core/http/handler.h"
#include "vel_core/settings.h"

namespace vel::core::middleware {

inline constexpr std::string_view kDisallowedHost = "Petición incorrecta (400): el host no está permitido.";

struct SecurityOptions {
  std::vector<std::string> allowed_hosts;
  bool ssl_redirect = false;
  std::vector<std::string> redirect_exempt;  // regular expressions (ECMAScript)
  std::int64_t hsts_seconds = 0;
  bool hsts_include_subdomains = false;
};
// From the settings; with DEBUG and no ALLOWED_HOSTS, the local names
// ".localhost", "127.0.0.1" and "[::1]".
SecurityOptions security_options(const Settings& s);

// std::regex_error for an exempt pattern that does not compile (settings
// come from code, never from requests).
http::Middleware security_middleware(SecurityOptions options);

}  // namespace vel::core::middleware
