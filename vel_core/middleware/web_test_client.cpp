/*
 * Wraps the plain test client and adds what the pipeline expects: a CSRF token, the htmx header
 * and a session cookie. Each request method prepares its headers and form first and then hands
 * them to the inner client. The cookie jar of that client is the only state shared between calls,
 * so a planted CSRF cookie or a forced login affects the requests that follow.
 */
#include "vel_core/middleware/web_test_client.h"

#include "vel_core/auth/auth.h"
#include "vel_core/auth/password.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/sessions/store.h"

namespace vel::core::middleware {

WebTestClient::WebTestClient(http::Handler app, http::TestClientOptions options, std::string session_alias)
    : client_(std::move(app), std::move(options)), session_alias_(std::move(session_alias)) {}

// Returns a masked token made from the jar's secret. It has to run before the request is sent,
// because it may plant the cookie that the token is checked against.
std::string WebTestClient::prepare_csrf() {
  auto& jar = client_.cookies();
  auto it = jar.find(kCsrfCookie);
  if (it == jar.end())
    it = jar.insert_or_assign(std::string(kCsrfCookie), auth::random_alphanumeric(kCsrfSecretLength)).first;
  // Unmasking first brings the cookie's value to the plain secret, which is then masked for
  // sending.
  return mask_csrf_secret(unmask_csrf_token(it->second));
}

http::Headers WebTestClient::headers_for(const WebRequest& extra, bool header_token) {
  // Works on a copy, so the caller's WebRequest can be reused.
  http::Headers headers = extra.headers;
  if (extra.htmx) headers.set("HX-Request", "true");
  if (header_token) headers.set(kCsrfHeader, prepare_csrf());
  return headers;
}

http::Response WebTestClient::get(std::string_view target, const WebRequest& extra) {
  // Only csrf_header has an effect here; a GET has no form to carry the field, and csrf alone is
  // ignored.
  return client_.get(target, headers_for(extra, extra.csrf_header));
}

http::Response WebTestClient::post(std::string_view target, http::MultiDict form, const WebRequest& extra) {
  // When both flags are set the header wins and the form is left without the token.
  if (extra.csrf && !extra.csrf_header) form.set(std::string(kCsrfField), prepare_csrf());
  return client_.post(target, form, headers_for(extra, extra.csrf_header));
}

http::Response WebTestClient::request(std::string_view method, std::string_view target, std::string body,
                                      std::string_view content_type, const WebRequest& extra) {
  // The body is raw text with no form to add a field to, so either flag sends the token in the
  // header.
  return client_.request(method, target, std::move(body), content_type,
                         headers_for(extra, extra.csrf || extra.csrf_header));
}

void WebTestClient::force_login(const auth::User& user) {
  sessions::SessionStore store(session_alias_);
  // The id is stored as text. An existing session cookie is replaced in the jar, while its stored
  // session is not touched here.
  const std::string key = store.create({{std::string(auth::kSessionUserId), std::to_string(user.id.get())},
                                        {std::string(auth::kSessionUserHash), user.session_auth_hash()}});
  client_.cookies().insert_or_assign(std::string(kSessionCookie), key);
}

void WebTestClient::drop_session() { client_.cookies().erase(std::string(kSessionCookie)); }

std::optional<std::string> WebTestClient::session_key() {
  auto& jar = client_.cookies();
  const auto it = jar.find(kSessionCookie);
  return it == jar.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::optional<std::string> WebTestClient::csrf_cookie() {
  auto& jar = client_.cookies();
  const auto it = jar.find(kCsrfCookie);
  return it == jar.end() ? std::nullopt : std::optional<std::string>(it->second);
}

}  // namespace vel::core::middleware
