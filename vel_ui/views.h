#pragma once
// What the back-office screens share: the role sets handed to requiere_rol,
// the open repair-order states, the page size of the lists, the values of
// the origin filter, the chart colours, the workshop of a screen request and
// the WhatsApp chat link.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vel_core/http/request.h"
#include "vel_domain/models/perfil.h"
#include "vel_domain/models/taller.h"

namespace vel::ui {

using domain::Rol;

// Every staff member: reading, repair-order work, agenda, help, addresses.
inline constexpr std::array<std::string_view, 3> TODO_STAFF = {Rol::admin, Rol::mecanico, Rol::facturacion};
// Management: customers, vehicles, estimates, stock, purchasing, invoicing,
// reports, import and export.
inline constexpr std::array<std::string_view, 2> GESTION = {Rol::admin, Rol::facturacion};
// The administrator alone: configuration, catalogue, masters, branding.
inline constexpr std::array<std::string_view, 1> SOLO_ADMIN = {Rol::admin};

// Repair-order states that count as open ("terminada" is neither open nor
// closed).
inline constexpr std::array<std::string_view, 6> ESTADOS_OR_ABIERTAS = {
    "abierta", "en_curso", "pendiente_pieza", "pieza_pedida", "pendiente_contactar", "servicio_externo"};

// Rows per page of every paged staff list.
inline constexpr int TAMANO_PAGINA_LISTADOS = 50;

// Values of the list filter `importado`: '' (or anything else) all rows,
// "importados" rows with an import origin, "nativos" rows without one.
struct FiltroImportado {
  static constexpr std::string_view todos = "";
  static constexpr std::string_view importados = "importados";
  static constexpr std::string_view nativos = "nativos";
};
inline constexpr std::array<std::string_view, 3> FILTROS_IMPORTADO = {
    FiltroImportado::todos, FiltroImportado::importados, FiltroImportado::nativos};

// Chart colours of the dashboard and the reports; a key missing from a
// table is drawn in COLOR_SIN_TABLA.
inline constexpr std::string_view COLOR_SIN_TABLA = "#9aa4b2";
using ColorDe = std::pair<std::string_view, std::string_view>;
inline constexpr std::array<ColorDe, 5> COLORES_PRESUPUESTO = {{{"borrador", "#9aa4b2"},
                                                                {"enviado", "#0b5cab"},
                                                                {"aceptado", "#137333"},
                                                                {"rechazado", "#b3261e"},
                                                                {"convertido", "#1b8f4d"}}};
inline constexpr std::array<ColorDe, 6> COLORES_OR_ESTADO = {{{"abierta", "#0b5cab"},
                                                              {"en_curso", "#3b82f6"},
                                                              {"terminada", "#0f9d58"},
                                                              {"entregada", "#137333"},
                                                              {"facturada", "#c98a16"},
                                                              {"anulada", "#b3261e"}}};
// Repair-order types by position, repeating.
inline constexpr std::array<std::string_view, 8> PALETA_TIPO = {"#0b5cab", "#137333", "#c98a16", "#b3261e",
                                                                "#6d28d9", "#0891b2", "#be185d", "#4d7c0f"};

// The colour of `clave` in a table, else COLOR_SIN_TABLA.
template <std::size_t N>
constexpr std::string_view color_de(const std::array<ColorDe, N>& tabla, std::string_view clave) {
  for (const auto& [k, color] : tabla)
    if (k == clave) return color;
  return COLOR_SIN_TABLA;
}
// The palette colour of the type at `posicion` (0-based).
constexpr std::string_view color_tipo(std::size_t posicion) { return PALETA_TIPO[posicion % PALETA_TIPO.size()]; }

// The workshop of a screen request: taller_de_request with exigir (several
// live workshops with login required → PermissionDenied, 403). The screen
// then works inside usar_taller of it.
std::optional<domain::Taller> _taller(const core::http::Request& request);

// WhatsApp's click-to-chat address for the phone with `texto` prepared, or
// nothing when the phone does not normalise (the caller hides its button).
std::optional<std::string> wa_link(std::string_view telefono, std::string_view texto);

}  // namespace vel::ui
