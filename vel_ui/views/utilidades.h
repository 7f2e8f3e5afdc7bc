#pragma once
// What the back-office screens share: the role sets handed to requiere_rol,
// the open repair-order states, the page size of the lists, the values of
// the origin filter, the chart colours, the workshop of a screen request and
// the WhatsApp chat link; and the screen utilities: the edit lock of a
// repair order, paging, the origin filter, lenient readers of posted values,
// the posted document line, the vehicle form context and the customer-facing
// address of a page. None of the utilities throws on request input.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/decimal.h"
#include "vel_core/http/request.h"
#include "vel_core/orm/query.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/maestros_producto.h"
#include "vel_domain/models/orden.h"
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

// Repair-order states in which the order and all its sections are locked.
inline constexpr std::array<std::string_view, 2> ESTADOS_OR_NO_EDITABLE = {"facturada", "anulada"};
// Closed repair-order states (dashboard figures).
inline constexpr std::array<std::string_view, 3> ESTADOS_OR_CERRADAS = {"entregada", "facturada", "anulada"};
// Longest document-line description (the width of LineaDocumento::descripcion).
inline constexpr std::size_t LINEA_DESC_MAX = 200;

// False once the order is invoiced or cancelled; every section action of a
// repair order checks it.
bool _or_editable(const domain::OrdenReparacion& orden);

// One page of a paged list, with what the paging links need.
template <class T>
struct Pagina {
  std::vector<T> filas;
  std::int64_t numero = 1;
  std::int64_t num_paginas = 1;
  std::int64_t total = 0;

  bool tiene_anterior() const { return numero > 1; }
  bool tiene_siguiente() const { return numero < num_paginas; }
  std::int64_t anterior() const { return numero - 1; }
  std::int64_t siguiente() const { return numero + 1; }
};

// The context of the paging fragment "vel_ui/taller/_paginacion.html",
// under the key "pagina" beside `qs_extra`: numero, num_paginas, total,
// varias_paginas, tiene_anterior, anterior, tiene_siguiente, siguiente
// (null when there is none).
template <class T>
nlohmann::json contexto_pagina(const Pagina<T>& pagina) {
  return {{"numero", pagina.numero},
          {"num_paginas", pagina.num_paginas},
          {"total", pagina.total},
          {"varias_paginas", pagina.num_paginas > 1},
          {"tiene_anterior", pagina.tiene_anterior()},
          {"anterior", pagina.tiene_anterior() ? nlohmann::json(pagina.anterior()) : nlohmann::json(nullptr)},
          {"tiene_siguiente", pagina.tiene_siguiente()},
          {"siguiente", pagina.tiene_siguiente() ? nlohmann::json(pagina.siguiente()) : nlohmann::json(nullptr)}};
}

// Pages of `total` rows (at least one page).
std::int64_t numero_de_paginas(std::int64_t total, std::int64_t tamano = TAMANO_PAGINA_LISTADOS);
// The page asked for by `valor` (the query parameter "pagina"): 1 when it is
// missing, empty or not a whole number ("2.0" is not); the last page when
// it is below 1 or beyond the last.
std::int64_t numero_de_pagina(const std::optional<std::string>& valor, std::int64_t num_paginas);

// Page of TAMANO_PAGINA_LISTADOS rows of a query, as "pagina" asks. The
// page asked for is read first: a page that comes back short, or an empty
// first page, tells the total by itself, and only a full page makes the
// rows be counted (the count reads every row the filter keeps; a page of an
// index-ordered list stops at its last row). A page below the first or
// beyond the last is read after the count, as the last.
template <class T>
Pagina<T> _pagina(const core::orm::Query<T>& filas, const core::http::Request& request) {
  constexpr std::int64_t kTamano = TAMANO_PAGINA_LISTADOS;
  const std::optional<std::string> valor = request.query.get("pagina");
  // The page as if the list had no end: a number below 1 or beyond 64 bits
  // gives that end, and past kSinFin / kTamano no offset fits in 64 bits.
  constexpr std::int64_t kSinFin = std::numeric_limits<std::int64_t>::max();
  const std::int64_t pedida = numero_de_pagina(valor, kSinFin);
  Pagina<T> pagina;
  if (pedida < kSinFin / kTamano) {
    const std::int64_t desde = (pedida - 1) * kTamano;
    pagina.filas = filas.slice(desde, desde + kTamano).all();
    const auto leidas = static_cast<std::int64_t>(pagina.filas.size());
    // An empty page past the first lies beyond the last.
    if (leidas > 0 || desde == 0) {
      pagina.total = leidas == kTamano ? filas.count() : desde + leidas;
      // Unless rows went away between the page and the count.
      if (pagina.total >= desde + leidas) {
        pagina.num_paginas = numero_de_paginas(pagina.total);
        pagina.numero = pedida;
        return pagina;
      }
    }
  }
  pagina.total = filas.count();
  pagina.num_paginas = numero_de_paginas(pagina.total);
  pagina.numero = numero_de_pagina(valor, pagina.num_paginas);
  pagina.filas.clear();
  if (pagina.total > 0) {
    const std::int64_t desde = (pagina.numero - 1) * kTamano;
    pagina.filas = filas.slice(desde, desde + kTamano).all();
  }
  return pagina;
}

// The same over a list built in memory.
template <class T>
Pagina<T> _pagina(std::vector<T> filas, const core::http::Request& request) {
  Pagina<T> pagina;
  pagina.total = static_cast<std::int64_t>(filas.size());
  pagina.num_paginas = numero_de_paginas(pagina.total);
  pagina.numero = numero_de_pagina(request.query.get("pagina"), pagina.num_paginas);
  const auto desde = static_cast<std::size_t>((pagina.numero - 1) * TAMANO_PAGINA_LISTADOS);
  const auto hasta = std::min(filas.size(), desde + static_cast<std::size_t>(TAMANO_PAGINA_LISTADOS));
  for (std::size_t i = desde; i < hasta; ++i) pagina.filas.push_back(std::move(filas[i]));
  return pagina;
}

// Page 1 of an empty list (the lists of a request without a workshop).
template <class T>
Pagina<T> _pagina_vacia() {
  return Pagina<T>{};
}

// The parameters with a value, form-encoded in the order given and followed
// by "&" ("q=ana&"), '' when none has one: the `qs_extra` that the paging
// links put before "pagina=N".
std::string _qs_pagina(std::initializer_list<std::pair<std::string_view, std::string_view>> parametros);

// The query parameter "importado" when it is one of FILTROS_IMPORTADO, else
// '' (all rows).
std::string _filtro_importado(const core::http::Request& request);

// The query narrowed by origin: "importados" keeps the rows with an
// `importado_de`, "nativos" those without; anything else keeps all.
template <class T>
core::orm::Query<T> _aplicar_filtro_importado(const core::orm::Query<T>& consulta, std::string_view filtro) {
  if (filtro == FiltroImportado::importados) return consulta.exclude({{"importado_de", ""}});
  if (filtro == FiltroImportado::nativos) return consulta.filter({{"importado_de", ""}});
  return consulta;
}

// The UUID of a posted or query value; none when missing, empty or not a UUID
// (upper-case and unhyphenated forms are read too).
std::optional<core::Uuid> _uuid_o_none(const std::optional<std::string>& valor);

// A posted decimal: `valor` (or `defecto` when it is missing or empty) with
// "," read as "." and surrounding blanks removed; text that is not a finite
// decimal gives the decimal of `defecto` (zero if even that is not one).
core::Decimal _dec(const std::optional<std::string>& valor, std::string_view defecto = "0");

// A posted whole number (optional sign, surrounding blanks); none when
// missing, empty, not whole or beyond 64 bits.
std::optional<std::int64_t> _entero(const std::optional<std::string>& valor);

// The workshop's active product types by `orden`, then `nombre`; empty
// without a workshop. The caller has made it the current workshop.
std::vector<domain::TipoProducto> _tipos_linea(const std::optional<domain::Taller>& taller);

// The posted "descripcion" of a document line without NUL characters,
// trimmed and cut to LINEA_DESC_MAX characters ('' when missing).
std::string _linea_descripcion(const core::http::MultiDict& post);

// The type to store on a document line: the posted "tipo" (trimmed) when it
// is a TipoLinea value or the code of one of `tipos`; else `actual` (an edit
// keeps the line's type) when given, else "recambio".
std::string _linea_tipo(const core::http::MultiDict& post, const std::vector<domain::TipoProducto>& tipos,
                        const std::optional<std::string>& actual = std::nullopt);

// A posted amount for a decimal(precision, scale) column: _dec of the text
// (or `defecto` when it is empty or unparsable), rounded to the column's
// decimals; a number the column cannot hold keeps `defecto`.
core::Decimal dec_columna(const std::optional<std::string>& valor, const std::string& defecto, int precision,
                          int scale);

// A decimal as the line inputs show it and take it back: decimal comma, no
// thousands separator, trailing zeros of the fraction kept to `minimo`.
std::string dec_input(const core::Decimal& d, int minimo);

// A quantity as printed: whole numbers without decimals, else two or three.
std::string cantidad_txt(const core::Decimal& d);

// A percentage without trailing zeros ("21 %", "7,5 %").
std::string porcentaje_txt(const core::Decimal& d);

// The options of a select over `choices`, as {value, label, selected}.
nlohmann::json opciones(const core::orm::Choices& choices, std::string_view elegida);

// The type choices of a document line's select: the workshop's product types
// (codigo, nombre), else the TipoLinea choices; a stored type that is not
// among them is kept as an extra choice.
nlohmann::json opciones_tipo(const std::vector<domain::TipoProducto>& tipos, std::string_view elegido);

// The name of a document line's type: the workshop's product type of that
// code, else the TipoLinea label.
std::string etiqueta_tipo(const std::vector<domain::TipoProducto>& tipos, const std::string& tipo);

// What the lines sections of orders and estimates show of a line: its
// fields as stored, as printed and as the edit inputs take them, its base
// and total, its type choices and whether it is in edit mode. Each screen
// adds its own addresses (and the order its approval mark).
nlohmann::json linea_documento_json(const domain::LineaDocumento& l, const std::vector<domain::TipoProducto>& tipos,
                                    bool editando);

// Context of the vehicle forms: cliente, combustibles (the Combustible
// choices as {value, label}), marcas (the given list or []),
// trodo_beta_disponible (VEL_TRODO_BETA), then every key of `extra`.
nlohmann::json _ctx_vehiculo(const domain::Cliente& cliente, std::optional<nlohmann::json> marcas = std::nullopt,
                             const nlohmann::json& extra = nlohmann::json::object());

// Where the desktop reads the cloud address linked to its active
// environment; the start-up installs the installation file's reader. Until
// then (and when it gives '') the desktop has no linked cloud.
using FuenteUrlCloud = std::function<std::string()>;
void registrar_fuente_url_cloud(FuenteUrlCloud fuente);

// The absolute address of `path` that a customer can open from a phone: in
// the cloud (VEL_NODO other than "pc") from the request's scheme and host;
// on the desktop from the linked cloud's address (trailing "/" removed);
// none on a desktop without a linked cloud.
std::optional<std::string> url_publica(const core::http::Request& request, std::string_view path);

}  // namespace vel::ui
