/*
 * Ties each unsafe request to a secret held in the client's cookie. The middleware reads the
 * cookie into a shared state, checks origin and token, runs the handler, and finally writes the
 * cookie if something asked for it. Views reach the same state through csrf_token and
 * rotate_csrf_token, so those must be called while the request is being handled, before the
 * response passes back through the middleware.
 */
#include "vel_core/middleware/csrf.h"

#include <memory>
#include <stdexcept>

#include "vel_core/auth/password.h"
#include "vel_core/log.h"
#include "vel_core/middleware/host.h"
#include "vel_core/middleware/sessions.h"

namespace vel::core::middleware {

namespace {

constexpr std::string_view kAttribute = "csrf";
// The order is part of the token format: a is 0, z 25, A 26, Z 51, 0 is 52 and 9 is 61. Masking
// and unmasking must share it, and the literal 62 in both is its length.
constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::int64_t kCookieAge = 31'449'600;  // one year, in seconds

// One per request, held by shared_ptr so that views and the middleware change the same object. The
// two secrets differ on purpose: the check uses what the client sent, while the response may carry
// a new one.
struct CsrfState {
  std::string secret;         // the secret this response will carry
  std::string client_secret;  // the well-formed secret the client sent, if any
  bool needs_update = false;  // the cookie must be (re)sent
};

CsrfState& state(http::Request& request) {
  auto* s = request.attributes.get<std::shared_ptr<CsrfState>>(kAttribute);
  if (s == nullptr) throw std::logic_error("La petición no pasó por el middleware CSRF");
  return **s;
}

int position(char c) {
  const auto p = kChars.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

// Accepts a plain secret (32) or a masked token (64). It also guarantees that position() never
// gives -1 for the characters that unmask_csrf_token reads.
bool well_formed(std::string_view token) {
  return (token.size() == kCsrfSecretLength || token.size() == kCsrfTokenLength) &&
         token.find_first_not_of(kChars) == std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

struct Url {
  std::string scheme;
  std::string netloc;
};

// Scheme and authority of an absolute address; empty parts when it has none.
Url parse_url(std::string_view s) {
  Url u;
  const auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return u;
  const std::string_view scheme = s.substr(0, sep);
  if (scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") !=
      std::string_view::npos)
    return u;
  std::string_view rest = s.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  u.scheme = lower(scheme);
  u.netloc = std::string(rest);
  return u;
}

// The trusted origins sorted once into the forms the checks need; const afterwards, so requests
// can share it.
class Checker {
 public:
  explicit Checker(const CsrfOptions& options) {
    for (const auto& origin : options.trusted_origins) {
      const Url u = parse_url(origin);
      std::string host = u.netloc;
      while (!host.empty() && host.front() == '*') host.erase(0, 1);
      trusted_hosts_.push_back(host);
      if (origin.find('*') == std::string::npos) {
        exact_origins_.push_back(origin);
      } else {
        subdomain_origins_.push_back({u.scheme, host});
      }
    }
  }

  bool origin_verified(const http::Request& request, std::string_view origin) const {
    // An Origin has no path, so plain text equality with scheme and host is enough. The scheme
    // follows is_secure(): an https Origin on a request seen as insecure does not match here.
    const std::string good = std::string(request.is_secure() ? "https" : "http") + "://" + request_host(request);
    if (origin == good) return true;
    for (const auto& o : exact_origins_)
      if (origin == o) return true;
    // An Origin such as "null" parses to empty parts and matches no pattern, because
    // is_same_domain refuses an empty one.
    const Url u = parse_url(origin);
    for (const auto& [scheme, host] : subdomain_origins_)
      if (u.scheme == scheme && is_same_domain(u.netloc, host)) return true;
    return false;
  }

  // The reason a secure request's Referer is refused, or "" when it passes.
  std::string referer_problem(const http::Request& request) const {
    const auto referer = request.headers.get("Referer");
    if (!referer) return "la petición segura no trae Referer";
    const Url u = parse_url(*referer);
    if (u.scheme.empty() || u.netloc.empty()) return "el Referer está mal formado";
    if (u.scheme != "https") return "el Referer no es https en una petición segura";
    // Trusted hosts are compared without their scheme, since https is already established above.
    for (const auto& host : trusted_hosts_)
      if (is_same_domain(u.netloc, host)) return "";
    if (!is_same_domain(u.netloc, request_host(request))) return "el Referer no coincide con un origen de confianza";
    return "";
  }

 private:
  std::vector<std::string> trusted_hosts_;
  std::vector<std::string> exact_origins_;
  std::vector<std::pair<std::string, std::string>> subdomain_origins_;
};

bool safe_method(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

http::Response failure() {
  return http::Response::html(
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\"><title>Prohibido (403)</title></head>"
      "<body><h1>Prohibido (403)</h1><p>" +
          std::string(kCsrfFailure) + "</p></body></html>\n",
      403);
}

}  // namespace

bool is_same_domain(std::string_view host, std::string_view pattern) {
  if (pattern.empty()) return false;
  const std::string h = lower(host);
  const std::string p = lower(pattern);
  if (p.front() == '.') return h.ends_with(p) || h == std::string_view(p).substr(1);
  return h == p;
}

// The secret must consist of characters from kChars, since position() gives -1 for others.
// Example: the secret character 9 (61) under the mask character c (2) gives (61 + 2) % 62 = 1,
// written b.
std::string mask_csrf_secret(std::string_view secret) {
  const std::string mask = auth::random_alphanumeric(kCsrfSecretLength);
  std::string out = mask;
  for (std::size_t i = 0; i < secret.size() && i < mask.size(); ++i) {
    out.push_back(kChars[static_cast<std::size_t>((position(secret[i]) + position(mask[i])) % 62)]);
  }
  return out;
}

std::string unmask_csrf_token(std::string_view token) {
  if (!well_formed(token)) return {};
  if (token.size() == kCsrfSecretLength) return std::string(token);
  const std::string_view mask = token.substr(0, kCsrfSecretLength);
  const std::string_view cipher = token.substr(kCsrfSecretLength);
  std::string secret;
  for (std::size_t i = 0; i < kCsrfSecretLength; ++i) {
    // Adding 62 before the remainder keeps it from being negative, which would be no valid index.
    // Undoing b under c: 1 - 2 + 62 = 61, the character 9.
    secret.push_back(kChars[static_cast<std::size_t>((position(cipher[i]) - position(mask[i]) + 62) % 62)]);
  }
  return secret;
}

CsrfOptions csrf_options(const Settings& s) {
  CsrfOptions o;
  o.cookie_secure = s.flag("CSRF_COOKIE_SECURE");
  o.trusted_origins = s.list("CSRF_TRUSTED_ORIGINS");
  return o;
}

std::string csrf_token(http::Request& request) {
  CsrfState& s = state(request);
  // Empty when the client sent no cookie; the secret is created on first use, so visitors who
  // never see a form get no cookie. Later calls in the same request mask the same secret.
  if (s.secret.empty()) s.secret = auth::random_alphanumeric(kCsrfSecretLength);
  // Set even for an existing secret, which renews the cookie's age.
  s.needs_update = true;
  return mask_csrf_secret(s.secret);
}

void rotate_csrf_token(http::Request& request) {
  CsrfState& s = state(request);
  // Tokens already masked during this request carry the old secret and will not match the new
  // cookie, so rotate before rendering a form.
  s.secret = auth::random_alphanumeric(kCsrfSecretLength);
  s.needs_update = true;
}

http::Middleware csrf_middleware(CsrfOptions options) {
  // Built before the lambda's capture moves options away.
  auto checker = std::make_shared<const Checker>(options);
  return [options = std::move(options), checker](http::Request& request, const http::Handler& next) {
    auto st = std::make_shared<CsrfState>();
    if (const auto c = request.cookies.find(kCsrfCookie); c != request.cookies.end()) {
      if (well_formed(c->second)) {
        // Both cookie forms end as the plain secret, the form the token is compared with below.
        st->client_secret = unmask_csrf_token(c->second);
        st->secret = st->client_secret;
        // An old masked cookie is replaced by its plain secret.
        st->needs_update = c->second.size() != kCsrfSecretLength;
      } else {
        // client_secret stays empty, so an unsafe request is still refused for lack of a cookie,
        // and the refusal delivers the fresh secret.
        st->secret = auth::random_alphanumeric(kCsrfSecretLength);
        st->needs_update = true;
      }
    }
    // Must precede next(), or csrf_token and rotate_csrf_token throw std::logic_error.
    request.attributes.set(std::string(kAttribute), st);

    // Reads the state after the handler has run, so it sees what the view changed. Refusals pass
    // through it too; an exception from next() does not, and then no cookie is set here.
    const auto finish = [&](http::Response response) {
      if (st->needs_update) {
        response.set_cookie({.name = std::string(kCsrfCookie),
                             .value = st->secret,
                             .max_age = kCookieAge,
                             .path = "/",
                             .http_only = false,
                             .secure = options.cookie_secure,
                             .same_site = http::SameSite::lax});
        patch_vary(response, "Cookie");
        st->needs_update = false;
      }
      return response;
    };
    const auto reject = [&](std::string_view reason) {
      log::get("vel.security.csrf")->warn("Prohibido ({}): {}", reason, request.raw_path);
      return finish(failure());
    };

    bool exempt = safe_method(request.method);
    // Plain prefix test: "/sync/" covers "/sync/a" but not "/sync".
    for (const auto& prefix : options.exempt_prefixes) exempt = exempt || request.path.starts_with(prefix);
    if (!exempt) {
      // An Origin header settles the matter alone and the Referer is not consulted. An insecure
      // request without Origin goes straight on to the token.
      if (const auto origin = request.headers.get("Origin")) {
        if (!checker->origin_verified(request, *origin)) return reject("el origen " + *origin + " no es de confianza");
      } else if (request.is_secure()) {
        if (std::string problem = checker->referer_problem(request); !problem.empty()) return reject(problem);
      }
      if (st->client_secret.empty()) return reject("falta la cookie CSRF");
      std::string token;
      std::string source = "el formulario";
      // An empty form field counts as missing and falls back to the header, as do methods other
      // than POST.
      if (request.method == "POST") token = request.form.get(kCsrfField, "");
      if (token.empty()) {
        const auto header = request.headers.get(kCsrfHeader);
        if (!header) return reject("falta el token CSRF");
        token = *header;
        source = "la cabecera " + std::string(kCsrfHeader);
      }
      if (!well_formed(token)) return reject("el token CSRF de " + source + " tiene un formato incorrecto");
      // Compared with what the client sent, not with st->secret, which may be new. Unmasking makes
      // a 64-character token and its plain secret equal, and the comparison's time does not tell
      // how many characters matched.
      if (!auth::constant_time_equals(unmask_csrf_token(token), st->client_secret))
        return reject("el token CSRF de " + source + " no coincide");
    }
    return finish(next(request));
  };
}

}  // namespace vel::core::middleware
