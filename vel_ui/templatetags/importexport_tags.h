#pragma once
// Helpers of the import and export screen.
//
// In the templates: the preview table and the mapping drop-downs look up
// values by a key known only at render time (a file's column name, which
// may hold blanks and capitals). The view does that look-up with dict_get()
// while it builds the context, so the template only walks ready lists.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vel::ui::tags {

// The value under `clave` of the map `mapa` as text (a string as it is,
// another value in its JSON form), or empty text when `mapa` is not a map
// or lacks the key.
std::string dict_get(const nlohmann::json& mapa, std::string_view clave);

}  // namespace vel::ui::tags
