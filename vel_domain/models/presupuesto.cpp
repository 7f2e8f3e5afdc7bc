/*
 * Holds the estimate's state labels, the test for whether it is still open to conversion, and the
 * photo's display text.
 */
#include "vel_domain/models/presupuesto.h"

namespace vel::domain {

const orm::Choices& EstadoPresupuesto::choices() {
  static const orm::Choices list{{std::string(borrador), "Borrador"},
                                 {std::string(enviado), "Enviado"},
                                 {std::string(aceptado), "Aceptado"},
                                 {std::string(rechazado), "Rechazado"},
                                 {std::string(convertido), "Convertido en OR"},
                                 {std::string(pendiente_pieza), "Pendiente de pieza"},
                                 {std::string(pendiente_contactar), "Pendiente Cliente"}};
  return list;
}

// Lists the states that qualify, so rechazado, convertido and any code added later count as not
// convertible until named here. It reads only estado and does not look at orden_generada.
bool Presupuesto::convertible() const {
  const std::string& e = estado;
  return e == EstadoPresupuesto::borrador || e == EstadoPresupuesto::enviado || e == EstadoPresupuesto::aceptado ||
         e == EstadoPresupuesto::pendiente_pieza || e == EstadoPresupuesto::pendiente_contactar;
}

std::string FotoPresupuesto::str() const {
  return "Foto de presupuesto (" + (descripcion.get().empty() ? std::string("sin descripcion") : descripcion.get()) +
         ")";
}

}  // namespace vel::domain
