/*
 * Records stock movements and looks up a supplier's latest purchase price. A movement locks the
 * article row, works out the new stock from it, stores the movement with the resulting figure and
 * then updates the article, all in one atomic block, so the history and the current stock change
 * together. The caller's article is left as it was.
 */
#include "vel_domain/services/inventario.h"

#include "vel_core/db/db.h"
#include "vel_core/errors.h"

namespace vel::domain::services {

namespace db = core::db;

MovimientoStock aplicar_movimiento(const Articulo& articulo, const DatosMovimiento& datos) {
  if (datos.cantidad.sign() <= 0) throw core::DomainError("La cantidad del movimiento debe ser mayor que cero.");

  const std::string alias = articulo.db_alias().empty()
                                ? db::alias_for(Articulo::model_meta().label, db::Operation::write)
                                : articulo.db_alias();
  db::Atomic savepoint(alias);
  // Stock is read again under the lock because the caller's copy may be stale: with 10 in stock,
  // two simultaneous outputs of 3 end at 4, not 7.
  Articulo bloqueado = Articulo::objects().using_(alias).select_for_update().get({{"pk", articulo.id.get()}});

  const core::Decimal previo = bloqueado.stock_actual.get();
  core::Decimal nuevo;
  if (datos.tipo == TipoMovimiento::entrada) {
    nuevo = previo + datos.cantidad;
  } else if (datos.tipo == TipoMovimiento::salida) {
    nuevo = previo - datos.cantidad;  // may go below zero: consumption is sometimes recorded late
  } else if (datos.tipo == TipoMovimiento::ajuste) {
    // With 10 in stock, an ajuste of 4 leaves 4.
    nuevo = datos.cantidad;  // a physical count, not a difference
  } else {
    throw core::DomainError("Tipo de movimiento desconocido: '" + datos.tipo + "'");
  }

  MovimientoStock movimiento;
  movimiento.taller = bloqueado.taller.id();
  movimiento.articulo = bloqueado.id.get();
  movimiento.tipo = datos.tipo;
  movimiento.cantidad = datos.cantidad;
  movimiento.stock_resultante = nuevo;
  movimiento.coste_unitario = datos.coste_unitario;
  movimiento.motivo = datos.motivo;
  movimiento.referencia = datos.referencia;
  if (datos.fecha) movimiento.fecha = *datos.fecha;
  movimiento.save(orm::SaveOptions{.using_ = alias});

  bloqueado.stock_actual = nuevo;
  bloqueado.save(orm::SaveOptions{.update_fields = {"stock_actual", "actualizado_en", "version_fila"}});
  return movimiento;
}

std::optional<PrecioCompraProveedor> precio_compra_actual(const Articulo& articulo, const Proveedor& proveedor) {
  // Newest fecha first, with the later creado_en deciding between prices of the same fecha; none
  // when the supplier has no price for the article.
  return PrecioCompraProveedor::objects()
      .filter({{"articulo", articulo.id.get()}, {"proveedor", proveedor.id.get()}})
      .order_by({"-fecha", "-creado_en"})
      .first();
}

}  // namespace vel::domain::services
