#pragma once
// The staff menu of the page shell: one entry per screen area, shown when
// the configuration mounts its route and the signed-in staff member's role
// may open it (with login off, the single-user desktop, every entry shows).
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/router.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

struct EntradaMenu {
  std::string_view titulo;
  std::string_view nombre;  // URL name of the area's first screen
  std::span<const std::string_view> roles;
};

// In the order the menu shows them; a new screen area adds its row here.
inline constexpr auto MENU = std::to_array<EntradaMenu>({
    {"Inicio", "vel_ui:inicio", TODO_STAFF},
    {"Clientes", "vel_ui:clientes_list", TODO_STAFF},
    {"Vehículos", "vel_ui:vehiculos_list", TODO_STAFF},
    {"Presupuestos", "vel_ui:presupuestos_list", TODO_STAFF},
    {"Órdenes", "vel_ui:ordenes_list", TODO_STAFF},
    {"Agenda", "vel_ui:agenda", TODO_STAFF},
    {"Avisos", "vel_ui:avisos", TODO_STAFF},
    {"Facturas", "vel_ui:facturas_list", GESTION},
    {"Productos", "vel_ui:productos_list", TODO_STAFF},
    {"Pedidos", "vel_ui:pedidos_list", TODO_STAFF},
    {"Informes", "vel_ui:informes", GESTION},
    {"Catálogo", "vel_ui:catalogo_marcas", SOLO_ADMIN},
    {"Maestros", "vel_ui:config_familias", SOLO_ADMIN},
    {"Branding", "vel_ui:config_branding", SOLO_ADMIN},
    {"Ajustes", "vel_ui:config_taller", SOLO_ADMIN},
    {"Importar y exportar", "vel_ui:config_importexport", GESTION},
});

// An entry with its address in the running configuration.
struct EnlaceMenu {
  std::string titulo;
  std::string url;
  std::vector<std::string> roles;
};

// The entries whose routes `router` mounts, resolved once at start.
std::vector<EnlaceMenu> enlaces_menu(const core::http::Router& router);

// Whether the request's staff member sees an entry of `roles`.
bool menu_visible(const core::http::Request& request, const std::vector<std::string>& roles);

}  // namespace vel::ui
