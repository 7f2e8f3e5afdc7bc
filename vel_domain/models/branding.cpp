/*
 * Labels the places where a branding image can appear, builds the text form of an assignment and
 * finds the image file for one workshop and place. The list is built on first use, so the
 * `destino` field can ask for it whatever the order of static initialisation.
 */
#include "vel_domain/models/branding.h"

#include "vel_domain/models/util.h"

namespace vel::domain {

const orm::Choices& DestinoBranding::choices() {
  static const orm::Choices list{{std::string(logo_web), "Logo de la web"},
                                 {std::string(favicon), "Favicon"},
                                 {std::string(icono_movil), "Icono de la app (móvil)"},
                                 {std::string(pdf_or), "PDF de órdenes"},
                                 {std::string(pdf_presu), "PDF de presupuestos"},
                                 {std::string(marca_agua), "Marca de agua (PDF)"}};
  return list;
}

std::string AsignacionBranding::str() const {
  const auto img = detail::referido(imagen);
  // Without a loaded image the text ends after the arrow.
  return DestinoBranding::choices().label(destino.get()) + " → " + (img ? img->str() : std::string());
}

std::optional<std::string> imagen_branding(const core::Uuid& taller, std::string_view destino) {
  // One query: the assignment joined with its image.
  const auto rows = AsignacionBranding::todos()
                        .filter({{"taller", taller},
                                 {"destino", destino},
                                 {"borrado_en__isnull", true},
                                 {"imagen__borrado_en__isnull", true}})
                        .limit(1)
                        .values_list({"imagen__imagen"});
  // The row test must come first, since front() on an empty result is undefined. A null image
  // column also gives none.
  if (rows.empty() || rows.front().front().is_null()) return std::nullopt;
  return rows.front().front().as<std::string>();
}

}  // namespace vel::domain
