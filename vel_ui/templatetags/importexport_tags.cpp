/*
 * Reads one value of a JSON map as display text.
 */
#include "vel_ui/templatetags/importexport_tags.h"

namespace vel::ui::tags {

std::string dict_get(const nlohmann::json& mapa, std::string_view clave) {
  if (!mapa.is_object()) return {};
  const auto it = mapa.find(clave);
  // A JSON null gives empty text, not the word "null".
  if (it == mapa.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace vel::ui::tags
