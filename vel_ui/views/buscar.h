#pragma once
// The top bar's global search: customers, vehicles and repair orders as the
// user types.
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Results of each kind at most.
inline constexpr int BUSCAR_MAXIMO = 6;

// GET buscar/?q=: the results fragment, or an empty body without workshop
// or with fewer than 2 characters. Texts match ignoring case and accents.
core::http::Response buscar_global(const Engine& engine, core::http::Request& request);

}  // namespace vel::ui
