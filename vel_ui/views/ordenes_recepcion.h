#pragma once
// The reception (Vehículo) and body-inspection (Inspección) tabs of the
// repair-order page.
#include <nlohmann/json.hpp>

#include "vel_core/http/request.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/taller.h"

namespace vel::ui {

// Adds the keys of the reception and inspection tabs to the order page's
// context (default view, the workshop's sketch style).
void anadir_contexto_recepcion(nlohmann::json& contexto, const domain::OrdenReparacion& orden,
                               const domain::Taller& taller, core::http::Request& request);

}  // namespace vel::ui
