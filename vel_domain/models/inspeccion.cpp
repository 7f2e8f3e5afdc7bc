/*
 * Supplies the labels for the drawing and the damage severity of an inspection pin, and composes
 * the pin's one-line text from its number and a detail.
 */
#include "vel_domain/models/inspeccion.h"

namespace vel::domain {

const orm::Choices& VistaInspeccion::choices() {
  static const orm::Choices list{{std::string(superior), "Superior"},
                                 {std::string(frontal), "Parte delantera"},
                                 {std::string(lateral_derecho), "Lado derecho"},
                                 {std::string(lateral_izquierdo), "Lado izquierdo"},
                                 {std::string(trasera), "Parte trasera"}};
  return list;
}

const orm::Choices& SeveridadDano::choices() {
  static const orm::Choices list{
      {std::string(leve), "Leve"}, {std::string(moderado), "Moderado"}, {std::string(grave), "Grave"}};
  return list;
}

std::string PuntoInspeccion::str() const {
  // Only an exactly empty description falls back to the drawing's label; blanks count as text. Pin
  // 3 on "frontal" without a description reads "Punto 3: Parte delantera".
  const std::string detalle =
      descripcion.get().empty() ? VistaInspeccion::choices().label(vista.get()) : descripcion.get();
  return "Punto " + std::to_string(numero.get()) + ": " + detalle;
}

}  // namespace vel::domain
