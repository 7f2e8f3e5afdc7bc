#pragma once
// The codes of the workshop's line types, so a line-type select can tell
// whether a line's stored code is still in the master table (and keep it
// as an extra option when it is not).
//
// In the templates: the view passes codigos_de() of its type list as a list.
#include <string>
#include <vector>

#include "vel_domain/models/maestros_producto.h"

namespace vel::ui::tags {

// The `codigo` of each type, in order; empty for an empty list.
std::vector<std::string> codigos_de(const std::vector<domain::TipoProducto>& tipos);

}  // namespace vel::ui::tags
