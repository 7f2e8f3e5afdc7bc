/*
 * Turns the settings into options and builds the outermost checks on a request: host first, then
 * the redirect to https, then the headers added to the response on its way back. A refused host or
 * a redirect ends the request before the inner handlers are called. Patterns and the HSTS value
 * are prepared once, when the middleware is built, and shared by the requests.
 */
#include "vel_core/middleware/security.h"

#include <memory>

// GCC 12 reports a false "may be used uninitialized" inside libstdc++'s
// <regex> at -O2; the warning is off for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>

#include "vel_core/log.h"
#include "vel_core/middleware/host.h"

namespace vel::core::middleware {

SecurityOptions security_options(const Settings& s) {
  SecurityOptions o;
  o.allowed_hosts = s.list("ALLOWED_HOSTS");
  // The local names apply only when DEBUG is on and the list is empty; a configured list is not
  // extended by them.
  if (o.allowed_hosts.empty() && s.flag("DEBUG")) o.allowed_hosts = {".localhost", "127.0.0.1", "[::1]"};
  o.ssl_redirect = s.flag("SECURE_SSL_REDIRECT");
  o.redirect_exempt = s.list("SECURE_REDIRECT_EXEMPT");
  o.hsts_seconds = s.integer("SECURE_HSTS_SECONDS");
  o.hsts_include_subdomains = s.flag("SECURE_HSTS_INCLUDE_SUBDOMAINS");
  return o;
}

http::Middleware security_middleware(SecurityOptions options) {
  auto exempt = std::make_shared<std::vector<std::regex>>();
  // Compiled here so that a bad pattern throws while the pipeline is being built, not during a
  // request.
  for (const auto& pattern : options.redirect_exempt) exempt->emplace_back(pattern, std::regex::ECMAScript);
  std::string hsts;
  if (options.hsts_seconds > 0) {
    // With 3600 seconds and subdomains included the value is "max-age=3600; includeSubDomains"; at
    // zero or below it stays empty and no header is sent.
    hsts = "max-age=" + std::to_string(options.hsts_seconds);
    if (options.hsts_include_subdomains) hsts += "; includeSubDomains";
  }

  return [options = std::move(options), exempt, hsts](http::Request& request, const http::Handler& next) {
    const auto host = validated_host(request, options.allowed_hosts);
    if (!host) {
      log::get("vel.security")->warn("Host no permitido en la cabecera Host: {}", request.headers.value("Host"));
      return http::Response::text(std::string(kDisallowedHost), 400);
    }
    // Must come before next, so that inner code asking for request_host() gets the recorded value.
    detail::remember_host(request, *host);

    if (options.ssl_redirect && !request.is_secure()) {
      // "/healthz/" becomes "healthz/", which is the form that a pattern such as "^healthz/?$"
      // expects.
      const std::string path = request.path.substr(request.path.starts_with('/') ? 1 : 0);
      bool is_exempt = false;
      for (const auto& re : *exempt) is_exempt = is_exempt || std::regex_search(path, re);
      if (!is_exempt) return http::Response::redirect("https://" + *host + request.full_path(), 301);
    }

    http::Response response = next(request);
    // Sent only on secure requests, and a value set further in is kept, as with the headers below.
    if (!hsts.empty() && request.is_secure() && !response.headers.has("Strict-Transport-Security"))
      response.headers.set("Strict-Transport-Security", hsts);
    if (!response.headers.has("X-Content-Type-Options")) response.headers.set("X-Content-Type-Options", "nosniff");
    if (!response.headers.has("Referrer-Policy")) response.headers.set("Referrer-Policy", "same-origin");
    if (!response.headers.has("Cross-Origin-Opener-Policy"))
      response.headers.set("Cross-Origin-Opener-Policy", "same-origin");
    return response;
  };
}

}  // namespace vel::core::middleware
