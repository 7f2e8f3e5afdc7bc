/*
 * Turns the fixed menu table into links and decides who sees them. Entries whose route the router
 * cannot reverse are skipped and the rest keep the table's order.
 */
#include "vel_ui/menu.h"

#include <algorithm>

#include "vel_core/settings.h"
#include "vel_domain/middleware.h"

namespace vel::ui {

std::vector<EnlaceMenu> enlaces_menu(const core::http::Router& router) {
  std::vector<EnlaceMenu> enlaces;
  for (const EntradaMenu& entrada : MENU) {
    try {
      enlaces.push_back({std::string(entrada.titulo), router.reverse(entrada.nombre),
                         std::vector<std::string>(entrada.roles.begin(), entrada.roles.end())});
    } catch (const core::http::NoReverseMatch&) {
      // not mounted here (central-only deployment, or the area is not built)
    }
  }
  return enlaces;
}

bool menu_visible(const core::http::Request& request, const std::vector<std::string>& roles) {
  // With login off the profile is not consulted; with it on, a request without a profile sees no
  // entry.
  if (!core::settings().flag("VEL_REQUIERE_LOGIN")) return true;
  const domain::PerfilUsuario* perfil = domain::request_perfil(request);
  return perfil != nullptr && std::find(roles.begin(), roles.end(), perfil->rol.get()) != roles.end();
}

}  // namespace vel::ui
