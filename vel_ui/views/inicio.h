#pragma once
// The home page of the staff screens: the workshop's dashboard (counters,
// the reminders due, the open repair orders, the next appointments and an
// explorer of estimates and orders over a date range, with charts).
#include <nlohmann/json.hpp>

#include "vel_core/datetime.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// An inclusive range of local days.
struct Rango {
  core::Date desde;
  core::Date hasta;
};

// The explorer's range from the query: "desde" and "hasta" (yyyy-mm-dd; a
// missing or malformed one is 1 January of this year and today), swapped
// when reversed.
Rango _rango_dashboard(const core::http::Request& request);

// The dashboard's context for the current workshop.
nlohmann::json contexto_inicio(const core::http::Request& request, const Rango& rango);

// GET /: the first-run welcome on a desktop that has not accepted the
// terms; otherwise the dashboard (an empty page without workshop).
core::http::Response inicio(const Engine& engine, core::http::Request& request);

// The home page, the global search and the reminder screens.
void rutas_inicio(Pantallas& p);

}  // namespace vel::ui
