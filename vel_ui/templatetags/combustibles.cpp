/*
 * Turns fuel codes into short chip texts from one constant table, which serves both the full list
 * for the screen and the look-up of a single code.
 */
#include "vel_ui/templatetags/combustibles.h"

#include <array>
#include <utility>

#include "vel_core/text.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::ui::tags {

namespace {

using domain::Combustible;

// The order of the rows is the order of the chips.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kAbreviaturas = {{
    {Combustible::gasolina, "G"},
    {Combustible::diesel, "D"},
    {Combustible::hibrido, "H"},
    {Combustible::hibrido_enchufable, "HE"},
    {Combustible::electrico, "E"},
    {Combustible::glp, "GLP"},
    {Combustible::gnc, "GNC"},
}};

}  // namespace

nlohmann::json combustibles_meta() {
  nlohmann::json lista = nlohmann::json::array();
  for (const auto& [codigo, abrev] : kAbreviaturas) {
    lista.push_back({{"codigo", codigo}, {"abrev", abrev}, {"nombre", Combustible::choices().label(codigo)}});
  }
  return lista;
}

// For example "glp" style codes found in the table give their chip, while "otro" gives "OTRO".
std::string abrev_combustible(std::string_view codigo) {
  for (const auto& [c, abrev] : kAbreviaturas)
    if (c == codigo) return std::string(abrev);
  return core::text::upper(codigo);
}

}  // namespace vel::ui::tags
