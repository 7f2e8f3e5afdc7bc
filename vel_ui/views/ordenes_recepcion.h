#pragma once
// Reception and body inspection of a repair order: two sections of the order
// page. The reception tab (Vehículo) keeps the fuel level, the entry
// mileage, the car's general state and the checklist of the items left in
// the car; the inspection tab (Inspección) keeps the numbered damage pins
// placed on the drawings of the car's body, view by view, in one of three
// drawing styles, and prints them as the inspection sheet.
//
//   orden_vehiculo        POST /ordenes/<uuid:pk>/vehiculo/                          reception section
//   orden_inspeccion      GET  /ordenes/<uuid:pk>/inspeccion/?vista=&estilo=         inspection section
//   orden_punto_nuevo     POST /ordenes/<uuid:pk>/inspeccion/punto/nuevo/            inspection section
//   orden_punto_editar    POST /ordenes/<uuid:pk>/inspeccion/punto/<uuid:pid>/editar/
//   orden_punto_borrar    POST /ordenes/<uuid:pk>/inspeccion/punto/<uuid:pid>/borrar/
//   orden_inspeccion_pdf  GET  /ordenes/<uuid:pk>/inspeccion/pdf/                    inspection sheet (PDF)
//
// Every view is open to all staff, works on the request's workshop (an order
// of another workshop or a tombstoned one is 404) and answers its section's
// fragment. Other methods, and every action on an invoiced or cancelled
// order, answer the section unchanged. Unreadable values are ignored, never
// an error.
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/decimal.h"
#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/taller.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// The eight segments of the fuel gauge, in percent; a segment is full when
// the level is set and reaches its value.
inline constexpr std::array<int, 8> SEGMENTOS_COMBUSTIBLE = {12, 25, 38, 50, 62, 75, 88, 100};

// Longest stored inventory text (the width of inventario_vehiculo).
inline constexpr std::size_t INVENTARIO_MAX = 400;
// Longest pin description (the width of PuntoInspeccion::descripcion).
inline constexpr std::size_t PUNTO_DESC_MAX = 200;

// Drawing styles: the static folder of their drawings, the class of the
// drawing's box on the page and the colour of their chooser.
struct EstiloDibujo {
  std::string_view estilo;
  std::string_view valor;
};
inline constexpr std::array<EstiloDibujo, 3> ESTILO_FOLDER = {
    {{"esquema", "inspeccion"}, {"color", "inspeccion-realista"}, {"volumen", "inspeccion-volumen"}}};
inline constexpr std::array<EstiloDibujo, 3> ESTILO_CLASE = {
    {{"esquema", "estilo-esquema"}, {"color", "estilo-realista"}, {"volumen", "estilo-volumen"}}};
inline constexpr std::array<EstiloDibujo, 3> ESTILO_SWATCH = {
    {{"esquema", "#cdd6e2"}, {"color", "#9cc0e3"}, {"volumen", "#2a5790"}}};

// Body paints offered in the two coloured styles: label, swatch, and two CSS
// filters meant to recolour the blue drawing, `tv` for the `volumen` style
// and `tr` for the `color` style (the page applies `tv` in both; see
// _ctx_inspeccion). Chosen in the page only, never stored.
struct PinturaInspeccion {
  std::string_view lbl;
  std::string_view sw;
  std::string_view tv;
  std::string_view tr;
};
inline constexpr std::array<PinturaInspeccion, 7> PINTURAS_INSPECCION = {{
    {"Azul", "#2f5e98", "", ""},
    {"Naranja", "#FF6B2C", "hue-rotate(182deg) saturate(1.45) brightness(1.05)",
     "sepia(.34) saturate(1.9) hue-rotate(-14deg) brightness(1.01)"},
    {"Rojo", "#c0392b", "hue-rotate(150deg) saturate(1.35)", "sepia(.42) saturate(2.5) hue-rotate(-34deg) brightness(.99)"},
    {"Verde", "#1f8a4c", "hue-rotate(278deg) saturate(1.1)", "sepia(.34) saturate(1.7) hue-rotate(52deg)"},
    {"Gris", "#7a8696", "saturate(.16) brightness(1.05)", "saturate(.25)"},
    {"Negro", "#1a2230", "saturate(.1) brightness(.5)", "saturate(.15) brightness(.62)"},
    {"Blanco", "#e9eef3", "saturate(.2) brightness(1.6)", "saturate(.2) brightness(1.22)"},
}};

// Backgrounds behind the drawing: label, swatch, whether it is light, and
// the CSS background. Chosen in the page only, never stored.
struct FondoInspeccion {
  std::string_view lbl;
  std::string_view sw;
  bool claro;
  std::string_view bg;
};
inline constexpr std::array<FondoInspeccion, 6> FONDOS_INSPECCION = {{
    {"Azul noche", "#143a60", false,
     "radial-gradient(120% 130% at 50% 22%, #1a3a5e 0%, #0e2a47 60%, #08182c 100%)"},
    {"Grafito", "#2c333d", false, "radial-gradient(120% 130% at 50% 22%, #3a4452 0%, #232a33 60%, #14181e 100%)"},
    {"Carbón", "#241c18", false, "radial-gradient(120% 130% at 50% 22%, #2c2420 0%, #1a1512 60%, #0c0908 100%)"},
    {"Petróleo", "#0e3f42", false, "radial-gradient(120% 130% at 50% 22%, #154a4e 0%, #0c2f31 60%, #06181a 100%)"},
    {"Borgoña", "#3f1c2a", false, "radial-gradient(120% 130% at 50% 22%, #4a2030 0%, #2e131d 60%, #170a10 100%)"},
    {"Estudio", "#e7ecf2", true, "radial-gradient(120% 120% at 50% 0%, #ffffff 0%, #eef2f7 68%, #e4eaf1 100%)"},
}};
// The first background: Estudio in the `color` style, Azul noche otherwise.
inline constexpr int FONDO_INICIAL_COLOR = 5;
inline constexpr int FONDO_INICIAL = 0;

// A pin coordinate as posted ("32.500", "32,5"): trimmed, "," read as ".",
// a decimal from 0 to 100 inclusive, quantised to 3 places (half to even).
// Anything else is no coordinate.
std::optional<core::Decimal> _coordenada_pct(const std::optional<std::string>& valor);

// The style a request asks for, else the workshop's when it is a style,
// else "esquema".
std::string _estilo_inspeccion(std::string_view pedido, const domain::Taller& taller);

// The static path of a drawing: "vel_ui/<folder>/<carroceria>_<vista>.svg".
// Only known values make up the path: an unknown style counts as "esquema",
// an unknown body type as "turismo", an unknown view as "superior".
std::string _svg_inspeccion(std::string_view estilo, std::string_view carroceria, std::string_view vista);

// The reception context of an order: `segmentos_combustible` (valor, lleno)
// and `inventario_items` (codigo, etiqueta, marcado).
nlohmann::json _ctx_vehiculo_or(const domain::OrdenReparacion& orden);

// The inspection context of an order for a requested view and style (both
// fall back when unknown) and the pin just created, if any; the pins carry
// the addresses of their actions in the request's configuration. Runs
// inside the order's workshop.
nlohmann::json _ctx_inspeccion(const core::http::Request& request, const domain::OrdenReparacion& orden,
                               const domain::Taller& taller, std::string_view vista, std::string_view estilo,
                               const std::optional<core::Uuid>& punto_autofocus = std::nullopt);

// Adds to the order page's context the reception and inspection keys (default
// view, the workshop's style) and what the two section fragments need (their
// addresses, under "recepcion"), so the page includes them as they are.
void anadir_contexto_recepcion(nlohmann::json& contexto, const domain::OrdenReparacion& orden,
                               const domain::Taller& taller, core::http::Request& request);

core::http::Response orden_vehiculo(const Engine& engine, core::http::Request& request);
core::http::Response orden_inspeccion(const Engine& engine, core::http::Request& request);
core::http::Response orden_punto_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response orden_punto_editar(const Engine& engine, core::http::Request& request);
core::http::Response orden_punto_borrar(const Engine& engine, core::http::Request& request);
core::http::Response orden_inspeccion_pdf(const Engine& engine, core::http::Request& request);

void rutas_ordenes_recepcion(Pantallas& p);

}  // namespace vel::ui
