// The money of document lines and of repair orders and estimates, the freeze
// of invoice lines, and the conversion of an estimate into a repair order.
#include <string>

#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/services/numeracion.h"

namespace vel::domain {

namespace db = core::db;

namespace {

// Used by delete_ and also by save, when the save would mark a stored invoice line as deleted.
constexpr const char* kNoBorrar = "No se puede borrar una línea de una factura emitida (documento append-only).";
constexpr const char* kNoModificar = "No se puede modificar una línea de una factura emitida (documento append-only).";

// Percentages are multiplied by 0.01 instead of divided by 100, which leaves a_centimos as the one
// place where line amounts are rounded.
const core::Decimal kCentesima = core::Decimal::from_units(1, 2);  // x / 100 as an exact product

core::Decimal a_centimos(const core::Decimal& v) { return v.quantize(2, core::Rounding::half_up); }

// `documento` is the name of the line's link field, "orden_reparacion" or "presupuesto", and `id`
// the document it points to. Soft-deleted lines are left out, so they count neither in totals nor
// in a conversion. An empty alias leaves the choice of database to the query.
orm::Query<LineaDocumento> lineas_vivas(std::string_view documento, const core::Uuid& id, const std::string& alias) {
  auto q = LineaDocumento::todos().filter({{std::string(documento), id}, {"borrado_en__isnull", true}});
  return alias.empty() ? q : q.using_(alias);
}

struct Sumas {
  // Starting at 0.00 gives a document without lines a zero total.
  core::Decimal base = core::Decimal::from_units(0, 2);
  core::Decimal iva = core::Decimal::from_units(0, 2);
};

// Sums of the per-line amounts; nothing is rounded again.
Sumas sumar(std::string_view documento, const core::Uuid& id, const std::string& alias) {
  Sumas s;
  // Three lines of 0.12 at 21 % carry 0.03 tax each, 0.09 in all, whereas 21 % of their 0.36 sum
  // would round to 0.08.
  for (const auto& linea : lineas_vivas(documento, id, alias).all()) {
    s.base += linea.base_linea();
    s.iva += linea.cuota_iva_linea();
  }
  return s;
}

std::string alias_de(const orm::Record& r) {
  // The record's own database wins; a record without one uses the database chosen for writes of
  // its model.
  return r.db_alias().empty() ? db::alias_for(r.meta().label, db::Operation::write) : r.db_alias();
}

}  // namespace

// ---------------------------------------------------------------- LineaDocumento

core::Decimal LineaDocumento::base_linea() const {
  // 3 units at 19.99 with 15 % off: 59.97 less 8.9955 is 50.9745, rounded once to 50.97.
  const core::Decimal bruto = cantidad.get() * precio_unitario.get();
  const core::Decimal descuento = bruto * (descuento_pct.get() * kCentesima);
  return a_centimos(bruto - descuento);
}

// The tax is taken on the rounded base: 21 % of 50.97 is 10.7037, so 10.70.
core::Decimal LineaDocumento::cuota_iva_linea() const { return a_centimos(base_linea() * tipo_iva.get() * kCentesima); }

core::Decimal LineaDocumento::total_linea() const {
  const core::Decimal base = base_linea();
  // Adds the same two rounded amounts, 50.97 + 10.70 = 61.67. Rounding only at the end would give
  // 61.68 and no longer match the printed parts.
  return base + a_centimos(base * tipo_iva.get() * kCentesima);
}

void LineaDocumento::save(const orm::SaveOptions& options) {
  // A new line may be inserted with an invoice already set, and a stored line without one may gain
  // it here. Once the stored row has the link, every later save is refused.
  if (is_stored()) {
    // The decision rests on the stored link, not on the object's.
    auto q = todos().filter({{"pk", id.get()}});
    if (!db_alias().empty()) q = q.using_(db_alias());
    if (const auto guardada = q.first(); guardada && guardada->factura.has_value()) {
      // Picks the message only: newly marking the line as deleted reports a refused deletion,
      // anything else a refused change.
      const bool tombstone = esta_borrado() && !guardada->esta_borrado();
      throw core::DomainError(tombstone ? kNoBorrar : kNoModificar);
    }
  }
  BaseTenantModel::save(options);
}

void LineaDocumento::delete_() {
  auto q = todos().filter({{"pk", id.get()}});
  if (!db_alias().empty()) q = q.using_(db_alias());
  // Either link is enough to refuse. The stored row is read only when the object shows no invoice,
  // which catches an object loaded before the line was invoiced.
  bool de_factura = factura.has_value();
  if (!de_factura) {
    const auto guardada = q.first();
    de_factura = guardada && guardada->factura.has_value();
  }
  if (de_factura) throw core::DomainError(kNoBorrar);
  q.delete_();
}

// ---------------------------------------------------------------- document totals

core::Decimal OrdenReparacion::base_imponible() const { return sumar("orden_reparacion", id.get(), db_alias()).base; }
core::Decimal OrdenReparacion::total_iva() const { return sumar("orden_reparacion", id.get(), db_alias()).iva; }
core::Decimal OrdenReparacion::total() const {
  // One call supplies both sums, so they come from the same read of the lines.
  const Sumas s = sumar("orden_reparacion", id.get(), db_alias());
  return s.base + s.iva;
}

core::Decimal Presupuesto::base_imponible() const { return sumar("presupuesto", id.get(), db_alias()).base; }
core::Decimal Presupuesto::total_iva() const { return sumar("presupuesto", id.get(), db_alias()).iva; }
core::Decimal Presupuesto::total() const {
  const Sumas s = sumar("presupuesto", id.get(), db_alias());
  return s.base + s.iva;
}

// ---------------------------------------------------------------- conversion

OrdenReparacion Presupuesto::convertir_a_orden(std::optional<std::int64_t> numero) {
  // Both the state and the link are required to return early. On that path `numero` is ignored.
  if (estado.get() == EstadoPresupuesto::convertido && orden_generada.has_value()) {
    return *orden_generada.fetch(db_alias());  // repeated calls create nothing
  }
  const std::string alias = alias_de(*this);
  // One savepoint, so a failure half-way leaves neither an order without its
  // lines nor an estimate pointing at nothing.
  db::Atomic savepoint(alias);

  OrdenReparacion orden;
  orden.taller = taller.id();
  orden.cliente = cliente.get();
  orden.vehiculo = vehiculo.get();
  orden.descripcion_averia_cliente = descripcion.get();
  if (numero) {
    // A number given by the caller is used as it is; otherwise the numbering service assigns one
    // and saves the order.
    orden.numero = *numero;
    orden.save(orm::SaveOptions{.using_ = alias});
  } else {
    services::asignar_numero_y_guardar(orden);
  }

  // Lines with equal `orden` are taken by creation time. Since quantity, price, discount and tax
  // rate are copied and amounts are computed from them, each copy has the same amounts as its
  // source.
  for (const auto& origen : lineas_vivas("presupuesto", id.get(), alias).order_by({"orden", "creado_en"}).all()) {
    LineaDocumento copia;
    copia.taller = taller.id();
    copia.orden_reparacion = orden.id.get();
    copia.orden = origen.orden.get();
    copia.tipo = origen.tipo.get();
    copia.articulo = origen.articulo.get();
    copia.descripcion = origen.descripcion.get();
    copia.cantidad = origen.cantidad.get();
    copia.precio_unitario = origen.precio_unitario.get();
    copia.descuento_pct = origen.descuento_pct.get();
    copia.tipo_iva = origen.tipo_iva.get();
    copia.save(orm::SaveOptions{.using_ = alias});
  }

  // The estimate is marked last, after the order and its lines are saved; from then on the early
  // return above applies.
  estado = std::string(EstadoPresupuesto::convertido);
  orden_generada = orden.id.get();
  save(orm::SaveOptions{.using_ = alias});
  return orden;
}

}  // namespace vel::domain
