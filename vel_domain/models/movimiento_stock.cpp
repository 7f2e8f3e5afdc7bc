/*
 * Supplies the label table for the movement kinds and builds a ledger row's display text from that
 * label, the amount and the article id.
 */
#include "vel_domain/models/movimiento_stock.h"

namespace vel::domain {

const orm::Choices& TipoMovimiento::choices() {
  static const orm::Choices list{
      {std::string(entrada), "Entrada"}, {std::string(salida), "Salida"}, {std::string(ajuste), "Ajuste"}};
  return list;
}

std::string MovimientoStock::str() const {
  return TipoMovimiento::choices().label(tipo.get()) + " " + cantidad->to_string() + " · " + detail::id_texto(articulo);
}

}  // namespace vel::domain
