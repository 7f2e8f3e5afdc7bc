/*
 * Supplies the value and label pairs of the built-in article types, built once on first call and
 * shared afterwards.
 */
#include "vel_domain/models/articulo.h"

namespace vel::domain {

const orm::Choices& TipoArticulo::choices() {
  static const orm::Choices list{{std::string(recambio), "Recambio"},
                                 {std::string(mano_obra), "Mano de obra"},
                                 {std::string(tasa), "Tasa"},
                                 {std::string(servicio), "Servicio"}};
  return list;
}

}  // namespace vel::domain
