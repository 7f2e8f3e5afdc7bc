#pragma once
// Management commands of the import and export package:
//   importar_piloto  the pilot workshop's migration out of its previous
//                    program (dry run unless --aplicar)
#include "vel_core/command.h"

namespace vel::domain::importexport {

void register_importexport_commands(core::CommandRegistry& registry);

}  // namespace vel::domain::importexport
