#pragma once
// The staff route table of vel_ui (namespace "vel_ui"), mounted at the root
// of every deployment.
//
// The table holds routes only: each screen area registers its own routes
// (rutas_clientes, rutas_vehiculos, ...) with their paths, URL names, role
// sets and methods through Pantallas (views/pantalla.h); the views live in
// vel_ui/views/ by area.
#include <memory>

#include "vel_core/http/router.h"
#include "vel_core/templates/engine.h"

namespace vel::ui {

// The staff route table; its views render with `engine`.
core::http::Routes urls(std::shared_ptr<const core::templates::Engine> engine);

}  // namespace vel::ui
