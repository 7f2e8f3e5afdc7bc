#pragma once
// Fuel chips of the catalogue's model table: one abbreviation per fuel code.
//
// In the templates: the view passes combustibles_meta() as a context list
// ({{#combustibles}}{{abrev}}…{{/combustibles}}) and abrev_combustible() of
// each code as a ready value.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vel::ui::tags {

// The seven fuels with a chip, in chip order: {codigo, abrev, nombre} with
// the enumeration's display label ("otro" has no chip).
nlohmann::json combustibles_meta();

// "G", "D", "H", "HE", "E", "GLP", "GNC"; an unlisted code upper-cased.
std::string abrev_combustible(std::string_view codigo);

}  // namespace vel::ui::tags
