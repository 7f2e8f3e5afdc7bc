#pragma once
// The work tabs of the repair-order page: tasks, technical report, photos,
// internal notes and the vehicle's appointments.
#include <nlohmann/json.hpp>

#include "vel_core/http/request.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/taller.h"

namespace vel::ui {

// Adds the keys of the Tareas, Informe, Fotos, Notas and Citas tabs to the
// order page's context.
void anadir_contexto_trabajo(nlohmann::json& contexto, const domain::OrdenReparacion& orden,
                             const domain::Taller& taller, core::http::Request& request);

}  // namespace vel::ui
