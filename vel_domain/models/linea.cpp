/*
 * Labels the built-in line kinds; LineaDocumento declares `tipo` without this list, because
 * product type codes may be stored there too.
 */
#include "vel_domain/models/linea.h"

namespace vel::domain {

const orm::Choices& TipoLinea::choices() {
  static const orm::Choices list{{std::string(mano_obra), "Mano de obra"},
                                 {std::string(recambio), "Recambio"},
                                 {std::string(tasa), "Tasa medioambiental"},
                                 {std::string(texto), "Texto"}};
  return list;
}

}  // namespace vel::domain
