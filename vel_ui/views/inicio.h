#pragma once
// The home page of the staff screens: the workshop's dashboard (counters,
// the reminders due, the open repair orders, the next appointments and an
// explorer of estimates and orders over a date range, with charts).
#include <nlohmann/json.hpp>

#include "vel_core/datetime.h"
#include "vel_ui/views/informes.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Colour of the chart rows other than the filtered state.
inline constexpr std::string_view COLOR_ATENUADO = "#d8dde5";

// The dashboard's chart data over the range: "presupuestos" and
// "ordenes_estado" ({etiquetas, numeros, colores}, with the state filters;
// with a filter set every other row is drawn in COLOR_ATENUADO) and
// "facturacion" ({etiquetas, total}). Inside the workshop.
nlohmann::json _datos_dashboard(const core::Date& desde, const core::Date& hasta, std::string_view estado_pre,
                                std::string_view estado_or);

// The dashboard's context for the current workshop over the explorer's range.
nlohmann::json contexto_inicio(const core::http::Request& request, const RangoInforme& rango);

// GET /: the first-run welcome on a desktop that has not accepted the
// terms; otherwise the dashboard (an empty page without workshop).
core::http::Response inicio(const Engine& engine, core::http::Request& request);

// The home page, the global search and the reminder screens.
void rutas_inicio(Pantallas& p);

}  // namespace vel::ui
