#pragma once
// Registration-date estimate of a Spanish plate of the national series
// (September 2000 onwards: four digits and three consonants), from the
// letters alone and a table of known first plates of each period. Offline
// and free; none for any other kind of plate.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vel::domain::services {

namespace fecha_matricula {
// Upper case, every blank and hyphen removed.
std::string normalizar(std::string_view matricula);
}  // namespace fecha_matricula

// (year, month 1-12) estimated for the plate, or none when it is not of the
// form 0000BBB with letters of the series.
std::optional<std::pair<int, int>> estimar_fecha_matriculacion(std::string_view matricula);

// The estimate as "mm/yyyy", or empty text.
std::string fecha_estimada_str(std::string_view matricula);

}  // namespace vel::domain::services
