#include "vel_domain/services/numeracion.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "vel_core/db/db.h"

namespace vel::domain::services {

namespace db = core::db;

namespace {

detail::TrasLeerNumero& tras_leer_numero() {
  static detail::TrasLeerNumero fn;
  return fn;
}

// The highest number of the kind in the workshop over every row, tombstones
// included, so a deleted document's number is never given again.
std::int64_t numero_maximo(const orm::Meta& meta, const core::Uuid& taller, const std::string& alias) {
  const orm::Value v = orm::QuerySet::todos(meta).using_(alias).filter({{"taller", taller}}).max("numero");
  return v.is_null() ? 0 : v.as<std::int64_t>();
}

template <class T>
T& numerar(T& registro) {
  const orm::Meta& meta = T::model_meta();
  if (registro.is_stored())
    throw std::logic_error(meta.label + ": asignar_numero_y_guardar solo inserta registros nuevos");
  if (!registro.taller.has_value())
    throw std::logic_error(meta.label + ": asignar_numero_y_guardar necesita el taller");
  const core::Uuid taller = registro.taller.id();
  const std::string alias = db::alias_for(meta.label, db::Operation::write);
  // Each attempt stamps and bumps the record; a retry starts from the values
  // it had, so the stored row ends with version 1 like any first save.
  const auto version = registro.version_fila.get();
  const auto stamp = registro.actualizado_en.get();
  for (int intento = 1;; ++intento) {
    const std::int64_t numero = numero_maximo(meta, taller, alias) + 1;
    if (const auto& fn = tras_leer_numero()) fn(meta, taller, numero);
    registro.numero = numero;
    try {
      db::Atomic savepoint(alias);
      registro.save(orm::SaveOptions{.using_ = alias});
      return registro;
    } catch (const db::IntegrityError& e) {
      registro.version_fila = version;
      registro.actualizado_en = stamp;
      // Only a taken number is worth another attempt; other refusals would
      // fail the same way again.
      if (e.kind() != db::IntegrityError::Kind::unique || intento >= MAX_REINTENTOS_NUMERO) throw;
    }
  }
}

}  // namespace

OrdenReparacion& asignar_numero_y_guardar(OrdenReparacion& orden) { return numerar(orden); }
Presupuesto& asignar_numero_y_guardar(Presupuesto& presupuesto) { return numerar(presupuesto); }
PedidoProveedor& asignar_numero_y_guardar(PedidoProveedor& pedido) { return numerar(pedido); }

namespace detail {
void fijar_tras_leer_numero(TrasLeerNumero fn) { tras_leer_numero() = std::move(fn); }
}  // namespace detail

}  // namespace vel::domain::services
