/*
 * Copies the code of each line type, keeping order and duplicates, for templates to compare.
 */
#include "vel_ui/templatetags/tipos_linea.h"

namespace vel::ui::tags {

std::vector<std::string> codigos_de(const std::vector<domain::TipoProducto>& tipos) {
  std::vector<std::string> codigos;
  codigos.reserve(tipos.size());
  for (const auto& t : tipos) codigos.push_back(t.codigo.get());
  return codigos;
}

}  // namespace vel::ui::tags
