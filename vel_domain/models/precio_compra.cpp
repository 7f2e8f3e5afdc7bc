/*
 * Builds a purchase price's display text, leaving the supplier or article part empty when
 * detail::referido yields nothing.
 */
#include "vel_domain/models/precio_compra.h"

namespace vel::domain {

std::string PrecioCompraProveedor::str() const {
  const auto p = detail::referido(proveedor);
  const auto a = detail::referido(articulo);
  return (p ? p->str() : std::string()) + " · " + (a ? a->str() : std::string()) + " · " + precio->to_string() + " €";
}

}  // namespace vel::domain
