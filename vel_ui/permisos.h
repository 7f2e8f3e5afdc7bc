#pragma once
// The role guard of the staff views.
//
//   ui.add("clientes/", requiere_rol(GESTION)(clientes), "clientes");
//
// With VEL_REQUIERE_LOGIN off (the single-user desktop) the view always
// runs. Otherwise, in this order:
//   1. nobody signed in: to the sign-in page, "/entrar/?next=" + the path
//      (401 with HX-Redirect for a partial-page request, else 302);
//   2. a customer's profile: to "/portal/" the same way (customers never get
//      a staff page, whatever the role set);
//   3. no live active profile, or a role outside the set: PermissionDenied,
//      answered by the pipeline with the page "vel_ui/403.html" (403);
//   4. otherwise the view runs.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/http/handler.h"

namespace vel::ui {

// Wraps views with the guard of one role set.
class GuardiaRol {
 public:
  explicit GuardiaRol(std::vector<std::string> roles) : roles_(std::move(roles)) {}

  core::http::Handler operator()(core::http::Handler view) const;
  const std::vector<std::string>& roles() const { return roles_; }

 private:
  std::vector<std::string> roles_;
};

// The guard allowing `roles` (Rol values).
GuardiaRol requiere_rol(std::span<const std::string_view> roles);
GuardiaRol requiere_rol(std::initializer_list<std::string_view> roles);

// The absolute path of a URL name of the configuration dispatching the
// request, or `fallback` when it has no such route (or outside a dispatch):
// the links of a screen to screens another configuration may not mount.
std::string url_o(const core::http::Request& request, std::string_view name, std::string_view fallback);
// The same for a route with parameters ({{"pk", id}}).
std::string url_o(const core::http::Request& request, std::string_view name,
                  const std::vector<std::pair<std::string, std::string>>& params, std::string_view fallback);

}  // namespace vel::ui
