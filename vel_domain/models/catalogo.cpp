/*
 * Maps fuel labels to codes, packs the codes into the comma-joined text that combustibles_lista
 * splits again, and fills empty slugs when brands and models are saved. A code must therefore
 * contain no comma.
 */
#include "vel_domain/models/catalogo.h"

#include <algorithm>

#include "vel_core/text.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

namespace text = core::text;

std::string_view codigo_combustible(std::string_view etiqueta) {
  const std::string limpia = text::strip(etiqueta);
  for (const auto& [label, code] : COMBUSTIBLE_POR_ETIQUETA) {
    if (label == limpia) return code;
  }
  return Combustible::otro;
}

std::string combustibles_csv(const std::vector<std::string>& etiquetas) {
  std::vector<std::string_view> codes;
  for (const auto& e : etiquetas) {
    const std::string_view code = codigo_combustible(e);
    // "Diésel" and "Diesel" share a code, so the pair adds one entry; several unknown labels
    // likewise add a single `otro`.
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  std::string out;
  for (auto code : codes) {
    if (!out.empty()) out += ",";
    out += code;
  }
  return out;
}

namespace {

void rellenar_slug(orm::Field<std::string>& slug, const std::string& nombre, std::size_t max) {
  // Cut after slugify, so that the limit applies to the text that is stored.
  if (slug.get().empty() && !nombre.empty()) slug = text::cut(text::slugify(nombre), max);
}

}  // namespace

void MarcaVehiculo::before_save(const orm::SaveOptions& options) {
  rellenar_slug(slug, nombre, kSlugMax);
  BaseTenantModel::before_save(options);
}

std::vector<std::string> ModeloVehiculo::combustibles_lista() const {
  std::vector<std::string> out;
  const std::string& s = combustibles;
  std::size_t start = 0;
  // "a,,b" gives "a" and "b": start goes 0, 2, 3, then 5, past the size of 4. Empty text gives an
  // empty list.
  while (start <= s.size()) {
    const std::size_t end = std::min(s.find(',', start), s.size());
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string ModeloVehiculo::str() const {
  const auto m = detail::referido(marca);
  return text::strip((m ? m->str() : std::string()) + " " + nombre.get());
}

void ModeloVehiculo::before_save(const orm::SaveOptions& options) {
  rellenar_slug(slug, nombre, kSlugMax);
  BaseTenantModel::before_save(options);
}

}  // namespace vel::domain
