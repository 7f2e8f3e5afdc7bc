/*
 * Builds the list of document types once, on the first call, pairing each stored value with its
 * Spanish label.
 */
#include "vel_domain/models/serie.h"

namespace vel::domain {

const orm::Choices& TipoDocumento::choices() {
  static const orm::Choices list{{std::string(FACTURA), "Factura completa"},
                                 {std::string(SIMPLIFICADA), "Factura simplificada"},
                                 {std::string(RECTIFICATIVA), "Factura rectificativa"}};
  return list;
}

}  // namespace vel::domain
