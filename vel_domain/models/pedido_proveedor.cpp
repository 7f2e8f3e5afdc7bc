/*
 * Turns purchase-order lines into money: each line rounds its own amount and sets its sign, and
 * the order adds up its live lines.
 */
#include "vel_domain/models/pedido_proveedor.h"

namespace vel::domain {

const orm::Choices& EstadoPedido::choices() {
  static const orm::Choices list{{std::string(borrador), "Borrador"},
                                 {std::string(enviado), "Enviado al proveedor"},
                                 {std::string(recibido), "Recibido"}};
  return list;
}

const orm::Choices& MotivoDevolucion::choices() {
  static const orm::Choices list{
      {std::string(garantia), "Garantía"}, {std::string(equivocacion), "Equivocación"}, {std::string(otro), "Otro"}};
  return list;
}

core::Decimal PedidoProveedor::total() const {
  core::Decimal sum = detail::dec(0, 2);
  // Through todos, so it works without a current workshop.
  auto q = LineaPedidoProveedor::todos().filter({{"pedido", id.get()}, {"borrado_en__isnull", true}});
  // Keeps the line query on the order's own database when it has an alias.
  if (!db_alias().empty()) q = q.using_(db_alias());
  for (const auto& linea : q.all()) sum += linea.total_linea();
  return sum.quantize(2, core::Rounding::half_up);
}

core::Decimal LineaPedidoProveedor::total_linea() const {
  // Rounded before the sign is applied: 1.5 × 0.33 = 0.495 gives 0.50, and -0.50 for a return.
  const core::Decimal t = (cantidad.get() * precio_unitario.get()).quantize(2, core::Rounding::half_up);
  return es_devolucion ? -t : t;
}

}  // namespace vel::domain
