#pragma once
// Stock movements and current purchase prices. The caller opens usar_taller
// for the article's workshop: articles and prices are read through the
// tenant accessor.
#include <optional>
#include <string>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_domain/models/articulo.h"
#include "vel_domain/models/movimiento_stock.h"
#include "vel_domain/models/precio_compra.h"
#include "vel_domain/models/proveedor.h"

namespace vel::domain::services {

// One movement: `tipo` a TipoMovimiento value; `cantidad` the amount moved,
// or for an adjustment the counted stock; `fecha` by default today's local
// date.
struct DatosMovimiento {
  std::string tipo;
  core::Decimal cantidad;
  std::string motivo{};
  std::string referencia{};
  core::Decimal coste_unitario{};
  std::optional<core::Date> fecha{};
};

// The one way to move stock. Refuses a quantity not greater than zero
// (checked first) and an unknown kind with core::DomainError; reads the
// article again with its row locked until the caller's transaction ends,
// writes the ledger row with the resulting stock (an exit may leave it
// negative, an adjustment sets it to the count) and saves the article with
// only stock_actual and the two stamps. All of it in one savepoint: a failure
// writes nothing. An article the tenant accessor does not see raises
// orm::DoesNotExist before anything is written. Returns the ledger row.
//
//   aplicar_movimiento(articulo, {.tipo = "salida", .cantidad = Decimal(2), .referencia = "Manual"});
MovimientoStock aplicar_movimiento(const Articulo& articulo, const DatosMovimiento& datos);

// The current purchase price of the article at the supplier: the live row
// with the newest `fecha` (the newest created on the same day); none when
// there is no price.
std::optional<PrecioCompraProveedor> precio_compra_actual(const Articulo& articulo, const Proveedor& proveedor);

}  // namespace vel::domain::services
