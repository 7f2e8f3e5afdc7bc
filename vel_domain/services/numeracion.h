#pragma once
// The visible numbers of repair orders, estimates and purchase orders: one
// sequence per workshop and record kind, given on insert.
#include <cstdint>
#include <functional>

#include "vel_core/uuid.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/pedido_proveedor.h"
#include "vel_domain/models/presupuesto.h"

namespace vel::domain::services {

inline constexpr int MAX_REINTENTOS_NUMERO = 10;

// Gives a new record (not yet stored, `taller` set) the workshop's highest
// number of its kind plus one, counting tombstones, and inserts it inside a
// savepoint of the caller's transaction. When another writer took that number
// first (a unique violation), the savepoint is rolled back (with whatever the
// attempt captured or registered to run on commit) and the number is read
// again; after MAX_REINTENTOS_NUMERO failed attempts the last integrity error
// is raised. Returns the record.
OrdenReparacion& asignar_numero_y_guardar(OrdenReparacion& orden);
Presupuesto& asignar_numero_y_guardar(Presupuesto& presupuesto);
PedidoProveedor& asignar_numero_y_guardar(PedidoProveedor& pedido);

namespace detail {
// Called after the highest number has been read and before the insert, with
// the record kind, the workshop and the number about to be taken. Empty by
// default; tests set it to play another writer that takes the number in
// between (on SQLite writers are serialised, so no real race can be staged).
using TrasLeerNumero = std::function<void(const core::orm::Meta& meta, const core::Uuid& taller, std::int64_t numero)>;
void fijar_tras_leer_numero(TrasLeerNumero fn);
}  // namespace detail

}  // namespace vel::domain::services
