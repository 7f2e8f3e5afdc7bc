#include "vel_ui/permisos.h"

#include <algorithm>
#include <utility>

#include "vel_core/auth/auth.h"
#include "vel_core/errors.h"
#include "vel_core/http/router.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models/perfil.h"

namespace vel::ui {

namespace http = core::http;

std::string url_o(const http::Request& request, std::string_view name, std::string_view fallback) {
  return url_o(request, name, {}, fallback);
}

std::string url_o(const http::Request& request, std::string_view name,
                  const std::vector<std::pair<std::string, std::string>>& params, std::string_view fallback) {
  if (const http::Router* router = http::dispatching_router(request)) {
    try {
      return router->reverse(name, params);
    } catch (const http::NoReverseMatch&) {
      // not mounted in this configuration
    }
  }
  return std::string(fallback);
}

namespace {

// Where the sign-in leads back to: the request's path, or for a fragment the
// page that asked for it (HX-Current-URL), so that a session that ended while
// a page polled does not land on the bare fragment.
std::string volver_a(const http::Request& request) {
  if (core::middleware::is_htmx(request)) {
    if (const auto actual = request.headers.get("HX-Current-URL")) {
      const std::string_view url = *actual;
      const std::size_t esquema = url.find("://");
      const std::size_t ruta = esquema == std::string_view::npos ? std::string_view::npos : url.find('/', esquema + 3);
      if (ruta != std::string_view::npos) return std::string(url.substr(ruta));
    }
  }
  return request.path;
}

}  // namespace

http::Handler GuardiaRol::operator()(http::Handler view) const {
  return [roles = roles_, view = std::move(view)](http::Request& request) {
    if (!core::settings().flag("VEL_REQUIERE_LOGIN")) return view(request);
    if (!core::auth::is_authenticated(request)) {
      // The sign-in view checks the address before use.
      const std::string destino =
          url_o(request, "vel_ui:entrar", "/entrar/") + "?next=" + core::text::percent_encode(volver_a(request));
      return core::middleware::htmx_aware_redirect(request, destino);
    }
    const domain::PerfilUsuario* perfil = domain::request_perfil(request);
    if (perfil != nullptr && perfil->rol.get() == domain::Rol::cliente)
      return core::middleware::htmx_aware_redirect(request, "/portal/");
    if (perfil == nullptr || std::find(roles.begin(), roles.end(), perfil->rol.get()) == roles.end())
      throw core::PermissionDenied();
    return view(request);
  };
}

GuardiaRol requiere_rol(std::span<const std::string_view> roles) {
  return GuardiaRol(std::vector<std::string>(roles.begin(), roles.end()));
}

GuardiaRol requiere_rol(std::initializer_list<std::string_view> roles) {
  return GuardiaRol(std::vector<std::string>(roles.begin(), roles.end()));
}

}  // namespace vel::ui
