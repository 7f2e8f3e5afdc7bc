/*
 * Builds inline SVG icons as text from a constant table of drawings keyed by name. icono() picks
 * the drawing, wraps it in an svg element that sets size grid, stroke and class, and returns
 * markup ready to insert raw. nombres_iconos() lists the keys of that same table, so what it
 * returns can be passed back to icono(). empieza_por() is an independent text test and shares
 * nothing with the drawings.
 */
#include "vel_ui/templatetags/iconos.h"

#include <array>
#include <utility>

#include "vel_core/text.h"

namespace vel::ui::tags {

namespace {

using Dibujo = std::pair<std::string_view, std::string_view>;

// Shared by the "avisos" and "campana" rows, so a change here alters both icons.
constexpr std::string_view kCampana =
    R"(<path d="M6 16V11a6 6 0 0 1 12 0v5l1.5 2h-15z"/><path d="M10 20.5a2 2 0 0 0 4 0"/>)";
constexpr std::string_view kHoja =
    R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/>)";

// Each drawing holds just the inner shapes. Colour, line width and line ends are inherited from
// the svg element that icono() writes, so a new drawing must fit the 24 by 24 grid and needs no
// stroke attributes of its own.
constexpr std::array kDibujos = std::to_array<Dibujo>({
    {"inicio", R"(<path d="M3 11l9-7 9 7"/><path d="M5 10v10h14V10"/><path d="M10 20v-6h4v6"/>)"},
    {"clientes",
     R"(<circle cx="9" cy="8" r="3.5"/><path d="M2.5 20a6.5 6.5 0 0 1 13 0"/><path d="M16 4.5a3.5 3.5 0 0 1 0 7"/><path d="M18 14.5a6.5 6.5 0 0 1 3.5 5.5"/>)"},
    {"vehiculos",
     R"(<path d="M4 15l2-6a2 2 0 0 1 2-1.5h8a2 2 0 0 1 2 1.5l2 6"/><rect x="3" y="15" width="18" height="4" rx="1.5"/><circle cx="7.5" cy="17" r="1"/><circle cx="16.5" cy="17" r="1"/><path d="M5 19v2M19 19v2"/>)"},
    {"presupuestos",
     R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 12h6M9 15h6M9 18h4"/>)"},
    {"ordenes", R"(<rect x="5" y="4" width="14" height="17" rx="2"/><path d="M9 4V3h6v1"/><path d="M9 13l2 2 4-4"/>)"},
    {"agenda", R"(<rect x="3" y="5" width="18" height="16" rx="2"/><path d="M3 10h18"/><path d="M8 3v4M16 3v4"/>)"},
    {"avisos", kCampana},
    {"productos", R"(<path d="M12 3l8 4.5v9L12 21l-8-4.5v-9z"/><path d="M4 7.5l8 4.5 8-4.5"/><path d="M12 12v9"/>)"},
    {"proveedores",
     R"(<path d="M2 6h11v10H2z"/><path d="M13 9h4l3 3.5V16h-7"/><circle cx="6" cy="17.5" r="1.8"/><circle cx="17" cy="17.5" r="1.8"/>)"},
    {"pedidos",
     R"(<path d="M3 4h2l2.2 10.5a1.5 1.5 0 0 0 1.5 1.2h8.6a1.5 1.5 0 0 0 1.5-1.1L21 8H6"/><circle cx="9" cy="19.5" r="1.3"/><circle cx="17" cy="19.5" r="1.3"/><path d="M13.5 9.5v4M11.5 11.5h4"/>)"},
    {"catalogo",
     R"(<rect x="4" y="4" width="7" height="7" rx="1.5"/><rect x="13" y="4" width="7" height="7" rx="1.5"/><rect x="4" y="13" width="7" height="7" rx="1.5"/><rect x="13" y="13" width="7" height="7" rx="1.5"/>)"},
    {"informes", R"(<path d="M4 4v16h16"/><path d="M8 16v-4M12 16V8M16 16v-6"/>)"},
    {"familias", R"(<path d="M12 3l9 4.5-9 4.5-9-4.5z"/><path d="M3 12l9 4.5 9-4.5"/><path d="M3 16.5L12 21l9-4.5"/>)"},
    {"tipos",
     R"(<rect x="4" y="5" width="5" height="5" rx="1"/><rect x="4" y="14" width="5" height="5" rx="1"/><path d="M12 7.5h8M12 16.5h8"/>)"},
    {"ubicaciones",
     R"(<path d="M12 21s-6.5-6-6.5-11a6.5 6.5 0 0 1 13 0c0 5-6.5 11-6.5 11z"/><circle cx="12" cy="10" r="2.5"/>)"},
    {"usuarios",
     R"(<circle cx="8" cy="8" r="3"/><circle cx="16" cy="8" r="3"/><path d="M2.5 19a5.5 5.5 0 0 1 11 0"/><path d="M10.5 19a5.5 5.5 0 0 1 11 0"/>)"},
    {"buscar", R"(<circle cx="11" cy="11" r="6.5"/><path d="M16 16l4.5 4.5"/>)"},
    {"menu", R"(<path d="M4 6h16M4 12h16M4 18h16"/>)"},
    {"cerrar", R"(<path d="M6 6l12 12M18 6L6 18"/>)"},
    {"coche",
     R"(<path d="M3 15v-3l2.5-4.5h9L18 11l3 1v3h-2"/><path d="M9 15h6"/><circle cx="7" cy="15.5" r="2"/><circle cx="17" cy="15.5" r="2"/>)"},
    {"campana", kCampana},
    {"bandeja", R"(<path d="M4 13l2.5-8h11L20 13"/><path d="M4 13v6h16v-6h-5l-1 2h-4l-1-2z"/>)"},
    {"dispositivos", R"(<rect x="3" y="4" width="18" height="12" rx="1.5"/><path d="M9 20h6M12 16v4"/>)"},
    {"facturas",
     R"(<path d="M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z"/><path d="M14 3v5h5"/><path d="M9 11h3M9 14h6M9 17h6"/>)"},
    {"taller", R"(<path d="M3 10l9-6 9 6"/><path d="M5 9v11h14V9"/><path d="M10 20v-5h4v5"/>)"},
    {"backup_nube",
     R"(<path d="M7 18a4.5 4.5 0 0 1-.5-9 6 6 0 0 1 11.5 1.5A3.8 3.8 0 0 1 17.5 18"/><path d="M12 20v-8M9 15l3-3 3 3"/>)"},
    {"ayuda",
     R"(<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 0 1 5 .5c0 1.7-2.5 2-2.5 4"/><path d="M12 17.5v.01"/>)"},
    {"importexport", R"(<path d="M8 20V5M4.5 8.5L8 5l3.5 3.5"/><path d="M16 4v15M12.5 15.5L16 19l3.5-3.5"/>)"},
    {"mensajes", R"(<path d="M4 5h16v11H9l-4 3.5V16H4z"/><path d="M8 9h8M8 12.5h5"/>)"},
});
// The build stops here when a row is added or removed without adjusting the count.
static_assert(kDibujos.size() == 29);

// A square from 4 to 20 on both axes, which leaves the same margin of 4 on every side of the grid.
constexpr std::string_view kDesconocido = R"(<rect x="4" y="4" width="16" height="16" rx="3"/>)";

}  // namespace

// An empty prefix matches everything, even an absent text. "/clientes/3/" starts with
// "/clientes/", but the prefix "/" matches every absolute path, so a home entry needs a stricter
// test than this one.
bool empieza_por(std::optional<std::string_view> texto, std::string_view prefijo) {
  return texto.value_or(std::string_view()).starts_with(prefijo);
}

// The result is built by joining text, with no cache: each call scans the table and returns a new
// string.
std::string icono(std::string_view nombre, std::string_view clase_extra) {
  // Set before the search, so a name that matches no row keeps the fallback drawing.
  std::string_view dibujo = kDesconocido;
  for (const auto& [n, d] : kDibujos) {
    if (n == nombre) {
      dibujo = d;
      break;
    }
  }
  std::string clase = "ico";
  // Stripping first keeps a blank extra class from leaving a trailing space: " activo " gives "ico
  // activo", and "  " gives plain "ico".
  if (const std::string extra = core::text::strip(clase_extra); !extra.empty()) clase += " " + extra;
  // The class is escaped because the caller supplies part of it, and a quote in it would otherwise
  // end the attribute. aria-hidden keeps the icon from screen readers, so a button that shows
  // nothing else needs its own label.
  std::string svg = "<svg class=\"" + core::text::escape_html(clase) +
                    "\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.7\" "
                    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\">";
  // The drawing goes in unescaped, since escaping would show its tags as text. It comes from the
  // constants above, never from the caller's name.
  svg += dibujo;
  svg += "</svg>";
  return svg;
}

// The views point at string literals and outlive the vector. The fallback drawing has no name, so
// it is not listed.
std::vector<std::string_view> nombres_iconos() {
  std::vector<std::string_view> nombres;
  for (const auto& [n, d] : kDibujos) nombres.push_back(n);
  return nombres;
}

}  // namespace vel::ui::tags
