#pragma once
// The request's host as the client named it, checked against ALLOWED_HOSTS.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/http/request.h"

namespace vel::core::middleware {

// ("dominio.es", "8000") from "Dominio.es.:8000": lower case, a final dot
// dropped, "[::1]" kept whole. Both empty when the text is not a host name
// or IP literal with an optional port.
std::pair<std::string, std::string> split_domain_port(std::string_view host);

// Whether the domain (as split_domain_port gives it) matches an entry: "*"
// matches anything, ".dominio.es" the domain and its subdomains, anything
// else the exact name (case ignored).
bool host_allowed(std::string_view domain, const std::vector<std::string>& allowed_hosts);

// The Host header as sent when its domain is allowed; nothing otherwise
// (also for a missing or malformed header).
std::optional<std::string> validated_host(const http::Request& request, const std::vector<std::string>& allowed_hosts);

// The host recorded on the request by the security middleware (the Host
// header as sent); the header itself when the middleware did not run.
std::string request_host(const http::Request& request);

namespace detail {
void remember_host(http::Request& request, std::string host);
}

}  // namespace vel::core::middleware
