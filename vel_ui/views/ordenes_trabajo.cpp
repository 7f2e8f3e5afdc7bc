#include "vel_ui/views/ordenes_trabajo.h"

namespace vel::ui {

void anadir_contexto_trabajo(nlohmann::json&, const domain::OrdenReparacion&, const domain::Taller&,
                             core::http::Request&) {}

}  // namespace vel::ui
