#include "vel_ui/tenant.h"

#include <string>

#include "vel_core/errors.h"
#include "vel_core/settings.h"
#include "vel_domain/middleware.h"

namespace vel::ui {

std::optional<domain::Taller> taller_de_request(const core::http::Request& request, bool exigir) {
  if (const domain::Taller* taller = domain::request_taller(request)) return *taller;
  // No ordering is imposed: several live workshops only happen outside the
  // single-workshop desktop, where login decides.
  std::vector<domain::Taller> vivos = domain::Taller::objects().limit(2).all();
  if (vivos.empty()) return std::nullopt;
  if (vivos.size() > 1 && exigir && core::settings().flag("VEL_REQUIERE_LOGIN"))
    throw core::PermissionDenied(std::string(ERROR_TALLER_AMBIGUO));
  return std::move(vivos.front());
}

}  // namespace vel::ui
