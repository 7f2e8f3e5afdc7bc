#pragma once
// The home page of the staff screens.
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// GET /: the first-run welcome on a desktop that has not accepted the
// terms; otherwise the home page.
core::http::Response inicio(const Engine& engine, core::http::Request& request);

void rutas_inicio(Pantallas& p);

}  // namespace vel::ui
