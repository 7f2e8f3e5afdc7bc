/*
 * Decides which host a request is for. The Host header is split and its domain compared with the
 * allowed patterns; the accepted text can then be stored on the request, where request_host finds
 * it for later users such as the CSRF origin check.
 */
#include "vel_core/middleware/host.h"

#include "vel_core/middleware/csrf.h"

namespace vel::core::middleware {

namespace {

constexpr std::string_view kAttribute = "host";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// False for empty text, which is why "a.es:" with no port digits is refused.
bool all_of(std::string_view s, std::string_view allowed) {
  return !s.empty() && s.find_first_not_of(allowed) == std::string_view::npos;
}

}  // namespace

// Any malformed input gives two empty strings, and host_allowed refuses an empty domain, so
// callers need no separate error check.
std::pair<std::string, std::string> split_domain_port(std::string_view raw) {
  std::string host;
  host.reserve(raw.size());
  for (const char c : raw) host.push_back(lower(c));
  if (host.empty()) return {};

  std::string domain;
  std::string port;
  if (host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos) return {};
    // The brackets stay in the domain: "[::1]:8000" gives "[::1]" and "8000", so an allowed host
    // must be written with them.
    domain = host.substr(0, close + 1);
    const std::string rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || !all_of(std::string_view(rest).substr(1), "0123456789")) return {};
      port = rest.substr(1);
    }
    // An IPv6 literal: hex digits with at least one colon (dots for an
    // embedded IPv4 address).
    const std::string_view inner = std::string_view(domain).substr(1, domain.size() - 2);
    if (inner.find(':') == std::string_view::npos || !all_of(inner, "0123456789abcdef:.")) return {};
    return {domain, port};
  }
  // Without a colon, substr up to npos takes the whole text. An unbracketed "::1" splits into ":"
  // and "1", and the domain check below refuses the colon.
  const auto colon = host.rfind(':');
  domain = host.substr(0, colon);
  if (colon != std::string::npos) {
    port = host.substr(colon + 1);
    if (!all_of(port, "0123456789")) return {};
  }
  if (!all_of(domain, "abcdefghijklmnopqrstuvwxyz0123456789.-")) return {};
  // "dominio.es." names the same host as "dominio.es", so one pattern serves both; a lone "."
  // becomes empty and is refused later.
  if (domain.back() == '.') domain.pop_back();
  return {domain, port};
}

bool host_allowed(std::string_view domain, const std::vector<std::string>& allowed_hosts) {
  if (domain.empty()) return false;
  for (const auto& pattern : allowed_hosts) {
    // Patterns are matched without the port, and "*" admits any domain that parsed.
    if (pattern == "*" || is_same_domain(domain, pattern)) return true;
  }
  return false;
}

std::optional<std::string> validated_host(const http::Request& request, const std::vector<std::string>& allowed_hosts) {
  const std::string host = request.headers.value("Host");
  const auto [domain, port] = split_domain_port(host);
  if (!host_allowed(domain, allowed_hosts)) return std::nullopt;
  // Returns the header as sent, with its port and letter case, because origins are compared with
  // the port included.
  return host;
}

std::string request_host(const http::Request& request) {
  // Before remember_host has run, the answer is the raw header, which has not been checked against
  // the allowed hosts.
  if (const auto* host = request.attributes.get<std::string>(kAttribute)) return *host;
  return request.headers.value("Host");
}

void detail::remember_host(http::Request& request, std::string host) {
  request.attributes.set(std::string(kAttribute), std::move(host));
}

}  // namespace vel::core::middleware
