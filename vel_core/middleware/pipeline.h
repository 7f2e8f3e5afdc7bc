#pragma once
// The standard middleware pipeline of every deployment, in this order:
//
//   error guard      exceptions of the middleware below → 500/403/404 pages
//   security         allowed hosts, HTTPS redirect, HSTS and security headers
//   static files     (slot; the static/media middleware)
//   sessions         cookie "sessionid"
//   common           append-slash 301
//   CSRF             cookie "csrftoken", token and origin checks
//   authentication   the request's user
//   flash messages
//   tenant           (slot; TenantMiddleware of vel_domain)
//   htmx             partial-page request detection
//   frame options    X-Frame-Options: DENY
//   view guard       per-request transaction, view exceptions → pages
//
//   auto app = middleware::standard_pipeline(core::settings(),
//                  {.router = router, .tenant = domain::tenant_middleware()}).build(*router);
#include <memory>
#include <string>
#include <vector>

#include "vel_core/http/router.h"
#include "vel_core/middleware/errors.h"
#include "vel_core/settings.h"

namespace vel::core::middleware {

struct PipelineOptions {
  // The router the application dispatches to, for the append-slash rule.
  std::shared_ptr<const http::Router> router{};
  // Slots filled by other packages; an empty one is left out.
  http::Middleware static_files{};
  http::Middleware tenant{};
  // Pages for 403, 404 and 500 (built-in ones when empty).
  ErrorPageRenderer error_pages{};
  // Paths not checked by CSRF (the synchronisation API checks device tokens).
  std::vector<std::string> csrf_exempt_prefixes = {"/sync/"};
  // Database of the session table.
  std::string session_alias = "default";
};

http::Pipeline standard_pipeline(const Settings& settings, PipelineOptions options = {});

}  // namespace vel::core::middleware
