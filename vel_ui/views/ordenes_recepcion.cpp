#include "vel_ui/views/ordenes_recepcion.h"

namespace vel::ui {

void anadir_contexto_recepcion(nlohmann::json&, const domain::OrdenReparacion&, const domain::Taller&,
                               core::http::Request&) {}

}  // namespace vel::ui
