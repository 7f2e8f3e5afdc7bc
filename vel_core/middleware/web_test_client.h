#pragma once
// The test client for the whole pipeline: http::TestClient plus what a
// browser and a signed-in user bring along.
//
//   middleware::WebTestClient client(app);
//   client.force_login(user);
//   auto r = client.post("/clientes/nuevo/", {{"nombre", "Ana"}}, {.csrf = true});
//   auto f = client.get("/clientes/", {.htmx = true});
//
// Cookies persist between requests (the session and CSRF cookies among
// them). With `csrf`, the token is sent masked in the form field (or, with
// `csrf_header`, in X-CSRFToken); when the jar has no CSRF cookie yet, one
// is planted first, as a page visit would have done.
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/auth/user.h"
#include "vel_core/http/test_client.h"

namespace vel::core::middleware {

struct WebRequest {
  bool csrf = false;         // send the token in the form field (POST)
  bool csrf_header = false;  // send it in X-CSRFToken instead
  bool htmx = false;         // HX-Request: true
  http::Headers headers{};
};

class WebTestClient {
 public:
  // `session_alias`: database of the session table, for force_login().
  explicit WebTestClient(http::Handler app, http::TestClientOptions options = {},
                         std::string session_alias = "default");

  http::Response get(std::string_view target, const WebRequest& extra = {});
  http::Response post(std::string_view target, http::MultiDict form = {}, const WebRequest& extra = {});
  http::Response request(std::string_view method, std::string_view target, std::string body = {},
                         std::string_view content_type = {}, const WebRequest& extra = {});

  // Signs the user in without the sign-in page: a new stored session with
  // the user's id and hash, its key in the cookie jar.
  void force_login(const auth::User& user);
  // Forgets the session cookie (the stored session stays).
  void drop_session();

  std::optional<std::string> session_key();
  std::optional<std::string> csrf_cookie();
  http::TestClient& raw() { return client_; }

 private:
  std::string prepare_csrf();
  http::Headers headers_for(const WebRequest& extra, bool header_token);

  http::TestClient client_;
  std::string session_alias_;
};

}  // namespace vel::core::middleware
