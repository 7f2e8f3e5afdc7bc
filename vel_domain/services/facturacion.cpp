/*
 * Issues invoices from repair orders, rectifies them and cancels them, numbering each new one
 * within a yearly series. The operations share one path: quick checks on the caller's objects,
 * then a transaction that locks the stored rows and repeats the checks that another writer may
 * have overturned. Issuing then takes the next number of the locked series, inserts the invoice,
 * advances the counter and saves the lines. The caller's object is replaced only after the
 * transaction block has closed, so an exception leaves it as it was.
 */
#include "vel_domain/services/facturacion.h"

#include <vector>

#include "vel_core/db/db.h"
#include "vel_core/decimal.h"
#include "vel_core/errors.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/linea.h"

namespace vel::domain::services {

namespace db = core::db;
using core::Decimal;
using core::DomainError;

namespace {

constexpr std::string_view kOrdenNoFacturable = "La orden ya está facturada o anulada: no se puede volver a facturar.";
constexpr std::string_view kOrdenSinLineas = "La orden no tiene líneas: no se puede emitir una factura vacía.";
constexpr std::string_view kF1SinNif =
    "Para una factura completa (F1) el cliente debe tener NIF. Sin NIF, emita una factura simplificada (F2).";
constexpr std::string_view kMotivoRectificativa = "El motivo de la rectificativa es obligatorio.";
constexpr std::string_view kTipoRectificativaNoValido =
    "Tipo de rectificativa no válido: debe ser 'S' (por sustitución) o 'I' (por diferencias).";
constexpr std::string_view kSoloRectificarEmitida = "Solo se puede rectificar una factura emitida.";
constexpr std::string_view kYaRectificada = "La factura ya tiene una rectificativa.";
constexpr std::string_view kMotivoAnulacion = "El motivo de la anulación es obligatorio.";
constexpr std::string_view kSoloAnularEmitida = "Solo se puede anular una factura emitida.";
constexpr std::string_view kAnularRectificada =
    "La factura ya tiene una rectificativa: anúlela desde ese flujo, no con anulación pura.";

[[noreturn]] void rehusar(std::string_view mensaje) { throw DomainError(std::string(mensaje)); }

// An unset and an empty setting both mean "pc". The value selects the series code and decides
// whether this node may issue invoices.
std::string nodo() {
  const std::string n = core::settings().str("VEL_NODO", "pc");
  return n.empty() ? std::string("pc") : n;
}

// The transactions below must be opened on the database that the invoice is written to, or they
// would not cover its save.
std::string alias_escritura() { return db::alias_for(Factura::model_meta().label, db::Operation::write); }

Taller taller_de(const orm::Ref<>& ref) { return Taller::todos().get({{"pk", ref.id()}}); }

// Used twice when issuing: on the caller's order for an early refusal, and on the locked row for
// the answer that counts.
bool facturable(const OrdenReparacion& orden) {
  return orden.estado.get() != EstadoOR::facturada && orden.estado.get() != EstadoOR::anulada;
}

// A deleted rectifying invoice does not count, so its original can be rectified or cancelled
// again.
bool tiene_rectificativa_viva(const core::Uuid& factura) {
  return Factura::todos().filter({{"factura_rectificada", factura}, {"borrado_en__isnull", true}}).exists();
}

// New invoice lines copied from `origen` (quantity negated when rectifying),
// and the invoice's totals set from them.
std::vector<LineaDocumento> copiar_lineas(const std::vector<LineaDocumento>& origen, Factura& factura, bool negar) {
  // The copies take the invoice's id before it is inserted, so the caller must save the invoice
  // first and the lines after it. The totals are added up from the copies rather than the source
  // lines, so a negated quantity carries through to them. Call this before inserting the invoice,
  // which would otherwise be stored without its totals.
  std::vector<LineaDocumento> copias;
  copias.reserve(origen.size());
  Decimal base = Decimal::from_scaled(0, 2);
  Decimal cuota = Decimal::from_scaled(0, 2);
  for (const LineaDocumento& o : origen) {
    LineaDocumento& c = copias.emplace_back();
    c.taller = factura.taller.id();
    c.factura = factura.id.get();
    c.tipo = o.tipo.get();
    c.articulo = o.articulo.get();
    c.descripcion = o.descripcion.get();
    // Only the quantity changes sign: 2 units become -2, while price, discount and VAT rate stay
    // as they were.
    c.cantidad = negar ? -o.cantidad.get() : o.cantidad.get();
    c.precio_unitario = o.precio_unitario.get();
    c.descuento_pct = o.descuento_pct.get();
    c.tipo_iva = o.tipo_iva.get();
    c.orden = o.orden.get();
    base += c.base_linea();
    cuota += c.cuota_iva_linea();
  }
  factura.base_imponible = base;
  factura.cuota_iva = cuota;
  factura.total = base + cuota;
  return copias;
}

// Inserts the invoice in a savepoint of its own, so a full number already
// used by a live invoice of the workshop is reported without spoiling the
// caller's transaction.
void insertar_factura(Factura& factura, const std::string& alias) {
  try {
    db::Atomic punto(alias);
    factura.save();
  } catch (const db::IntegrityError& e) {
    // The savepoint has already been rolled back here, since `punto` is destroyed before the
    // handler runs. Only a uniqueness conflict is reworded; other integrity errors go on
    // unchanged.
    if (e.kind() != db::IntegrityError::Kind::unique) throw;
    throw DomainError("Ya existe una factura con el número '" + factura.numero_completo.get() + "' en este taller.");
  }
}

// Expects the locked series row and must run in the transaction that inserts the invoice: if that
// rolls back, the counter goes back with it and the number is free for the next attempt. Limiting
// the fields leaves the rest of the series row alone.
void consumir_numero(Serie& serie, std::int64_t numero) {
  serie.ultimo_numero = numero;
  serie.save({.update_fields = {"ultimo_numero", "actualizado_en", "version_fila"}});
}

// A number given by the caller replaces only the printed text. The integer still comes from the
// series and still advances its counter.
std::string numero_final(const Serie& serie, std::int64_t numero, const std::string& dado) {
  return dado.empty() ? formatear_numero_completo(serie.codigo.get(), serie.anio_ejercicio.get(), numero) : dado;
}

// Call it inside a transaction, which holds the lock until it ends. Use the returned row and not
// the argument, whose counter may have been read before another invoice was issued.
Serie bloquear_serie(const Serie& serie) {
  return Serie::todos().filter({{"pk", serie.id.get()}}).select_for_update().get();
}

// Numbers of a series follow the dates: an invoice cannot be dated before
// the last one already numbered in its series. Checked with the series row
// locked, so two issues at once cannot interleave their dates.
void verificar_orden_de_fechas(const Serie& serie, const core::Date& fecha) {
  const auto ultima = Factura::todos()
                          .filter({{"serie", serie.id.get()}, {"borrado_en__isnull", true}})
                          .order_by({"-fecha_expedicion"})
                          .first();
  // Equal dates pass: if the latest live invoice is from the 15th, another of the 15th is accepted
  // and one of the 14th is refused.
  if (ultima && fecha < ultima->fecha_expedicion.get()) {
    throw DomainError("La fecha de expedición " + fecha.dmy_slash() +
                      " es anterior a la de la última factura de la serie " + serie.codigo.get() + "/" +
                      std::to_string(serie.anio_ejercicio.get()) + " (" +
                      ultima->fecha_expedicion.get().dmy_slash() +
                      "): las facturas de una serie se numeran en orden de fecha.");
  }
}

// Locks the invoice's row and checks, on the stored row, that it may still be
// rectified or cancelled: two concurrent attempts on one invoice are
// serialised here and the second sees the first one's result.
Factura bloquear_factura(const Factura& factura, std::string_view no_emitida, std::string_view rectificada) {
  // Rectifying locks the invoice before the series, just as issuing locks the order before the
  // series. Keep the document first and the series second, so that two transactions do not wait
  // for each other.
  Factura actual = Factura::todos().filter({{"pk", factura.id.get()}}).select_for_update().get();
  if (actual.estado.get() != EstadoFactura::EMITIDA) rehusar(no_emitida);
  if (tiene_rectificativa_viva(actual.id.get())) rehusar(rectificada);
  return actual;
}

[[noreturn]] void serie_inactiva(const std::string& codigo, std::int64_t anio) {
  throw DomainError("La serie de facturación " + codigo + "/" + std::to_string(anio) +
                    " está desactivada: reactívela para poder emitir facturas en ella.");
}

}  // namespace

// Appended to the node's series code so that each kind of document has its own numbering: with
// code A, simplified invoices go to AS, rectifying ones to AR and the rest to A.
std::string_view sufijo_serie_por_tipo(std::string_view tipo_documento) {
  if (tipo_documento == TipoDocumento::SIMPLIFICADA) return "S";
  if (tipo_documento == TipoDocumento::RECTIFICATIVA) return "R";
  return "";
}

bool puede_facturar(const Taller& taller) {
  const std::string& origen = taller.facturacion_origen.get();
  // The configured origin is compared with the node name as plain text, so a node whose name is
  // not the configured one can issue only when both origins are allowed.
  return origen == OrigenFacturacion::ambos || origen == nodo();
}

void verificar_puede_facturar(const Taller& taller) {
  if (puede_facturar(taller)) return;
  const std::string equipo = nodo() == "pc" ? "el PC del taller" : "la web";
  throw DomainError("Desde " + equipo + " no se pueden emitir facturas en este taller (configurado: «" +
                    OrigenFacturacion::choices().label(taller.facturacion_origen.get()) +
                    "»). Cámbialo en Configuración → Facturación.");
}

// Finds the series for this node, document type and year, or creates it. The code joins the node's
// own prefix and the type's suffix, which lets the PC and the web number separately when their
// prefixes differ. A deactivated series stops the operation instead of being replaced by a new
// one.
Serie obtener_serie(const Taller& taller, std::string_view tipo_documento, std::int64_t anio) {
  const std::string codigo = (nodo() == "pc" ? taller.serie_pc.get() : taller.serie_web.get()) +
                             std::string(sufijo_serie_por_tipo(tipo_documento));
  const auto vivas = Serie::todos().filter(
      {{"taller", taller.id.get()}, {"codigo", codigo}, {"anio_ejercicio", anio}, {"borrado_en__isnull", true}});
  // One read, so a series created by another writer meanwhile is seen whole.
  auto buscar = [&]() -> std::optional<Serie> {
    std::vector<Serie> series = vivas.order_by({"creado_en", "id"}).all();
    for (Serie& s : series)
      if (s.activa.get()) return std::move(s);
    // A second live series of that code and year is impossible: an inactive
    // one stays inactive until someone reactivates it.
    if (!series.empty()) serie_inactiva(codigo, anio);
    return std::nullopt;
  };
  if (auto s = buscar()) return std::move(*s);

  Serie nueva;
  nueva.taller = taller.id.get();
  nueva.codigo = codigo;
  nueva.tipo_documento = std::string(tipo_documento);
  nueva.anio_ejercicio = anio;
  try {
    // The savepoint confines a failed insertion, so the search in the handler can still run within
    // a transaction the caller may have open.
    db::Atomic punto(db::alias_for(Serie::model_meta().label, db::Operation::write));
    nueva.save();
  } catch (const db::IntegrityError& e) {
    // Another writer created the same series first: use that one.
    if (e.kind() != db::IntegrityError::Kind::unique) throw;
    if (auto s = buscar()) return std::move(*s);
    // The conflict was real but no matching live series turned up, so the original error is the
    // useful one to report.
    throw;
  }
  return nueva;
}

// A preview that neither locks nor reserves anything. Issuing computes the number again from the
// locked row, so it can differ if another invoice is issued in between.
std::pair<std::int64_t, std::string> proponer_numeracion(const Serie& serie) {
  const std::int64_t numero = serie.ultimo_numero.get() + 1;
  return {numero, formatear_numero_completo(serie.codigo.get(), serie.anio_ejercicio.get(), numero)};
}

Factura emitir_factura_desde_or(OrdenReparacion& orden, std::string_view tipo, const core::Date& fecha_expedicion,
                                const Serie& serie, const OpcionesEmision& opciones) {
  verificar_puede_facturar(taller_de(orden.taller));
  // An early refusal based on the caller's copy, which may be out of date; the same test is
  // repeated on the locked row.
  if (!facturable(orden)) rehusar(kOrdenNoFacturable);
  const std::vector<LineaDocumento> lineas =
      LineaDocumento::todos()
          .filter({{"orden_reparacion", orden.id.get()}, {"borrado_en__isnull", true}})
          .order_by({"orden", "id"})
          .all();
  if (lineas.empty()) rehusar(kOrdenSinLineas);
  const Cliente cliente = Cliente::todos().get({{"pk", orden.cliente.id()}});
  const DatosFiscales fiscal = cliente.datos_fiscales(opciones.usar_datos_empresa);
  // A NIF made only of spaces counts as missing. Other invoice types are accepted without one.
  if (tipo == TipoFactura::F1 && core::text::strip(fiscal.nif).empty()) rehusar(kF1SinNif);

  const std::string alias = alias_escritura();
  Factura f;
  OrdenReparacion bloqueada;
  {
    db::Atomic tx(alias);
    // A second attempt on the same order waits here until the first has ended, then reads the
    // state it left and is refused if the order was invoiced.
    bloqueada = OrdenReparacion::todos().filter({{"pk", orden.id.get()}}).select_for_update().get();
    if (!facturable(bloqueada)) rehusar(kOrdenNoFacturable);
    Serie s = bloquear_serie(serie);
    verificar_orden_de_fechas(s, fecha_expedicion);

    const std::int64_t numero = s.ultimo_numero.get() + 1;
    f.taller = bloqueada.taller.id();
    f.serie = s.id.get();
    f.numero = numero;
    f.numero_completo = numero_final(s, numero, opciones.numero_completo);
    f.tipo = std::string(tipo);
    f.cliente = bloqueada.cliente.id();
    // Name, NIF and address are copied as values, so the invoice keeps the details it was issued
    // with when the customer record changes.
    f.cliente_nombre = fiscal.nombre;
    f.cliente_nif = fiscal.nif;
    f.cliente_direccion = fiscal.direccion;
    f.vehiculo = bloqueada.vehiculo.id();
    f.orden_reparacion = bloqueada.id.get();
    f.fecha_expedicion = fecha_expedicion;
    // Left unset when no actual delivery is recorded. The stored instant is converted to the local
    // day, which near midnight can differ from the UTC one.
    if (const auto& entrega = bloqueada.fecha_entrega_real.get()) f.fecha_operacion = core::local_date(*entrega);
    f.estado = std::string(EstadoFactura::EMITIDA);
    f.referencia_externa = opciones.referencia_externa;
    f.pdf_externo = opciones.pdf_externo;
    std::vector<LineaDocumento> copias = copiar_lineas(lineas, f, false);

    // The order matters: the invoice goes in before the lines that refer to it, and the counter
    // moves only once the number has been accepted.
    insertar_factura(f, alias);
    consumir_numero(s, numero);
    for (LineaDocumento& c : copias) c.save();
    bloqueada.estado = std::string(EstadoOR::facturada);
    bloqueada.save();
  }
  // Reached only when the block has closed without an exception, so the caller never sees an
  // invoiced state that was rolled back.
  orden = bloqueada;
  return f;
}

// A simplified invoice (F2) is rectified with R5, and any other type with R1.
std::string _tipo_rectificativa_para(const Factura& factura) {
  return std::string(factura.tipo.get() == TipoFactura::F2 ? TipoFactura::R5 : TipoFactura::R1);
}

Factura crear_rectificativa(Factura& factura, std::string_view motivo, const OpcionesRectificativa& opciones) {
  const Taller taller = taller_de(factura.taller);
  verificar_puede_facturar(taller);
  if (core::text::strip(motivo).empty()) rehusar(kMotivoRectificativa);
  if (opciones.tipo_rectificativa != TipoRectificativa::SUSTITUCION &&
      opciones.tipo_rectificativa != TipoRectificativa::DIFERENCIAS)
    rehusar(kTipoRectificativaNoValido);
  if (factura.estado.get() != EstadoFactura::EMITIDA) rehusar(kSoloRectificarEmitida);
  if (tiene_rectificativa_viva(factura.id.get())) rehusar(kYaRectificada);

  const core::Date fecha = opciones.fecha_expedicion.value_or(core::today_local());
  // The year comes from the issue date and not from the clock, so a document dated in December
  // belongs to that year's series. This runs before the transaction below: unless the caller has
  // one open, a series created here remains even if the rectification then fails.
  const Serie serie = obtener_serie(taller, TipoDocumento::RECTIFICATIVA, fecha.year());

  const std::string alias = alias_escritura();
  Factura r;
  Factura anulada = factura;
  {
    db::Atomic tx(alias);
    // Everything copied into the new invoice comes from this stored row, not from the caller's
    // object, which may hold unsaved or outdated values.
    const Factura original = bloquear_factura(factura, kSoloRectificarEmitida, kYaRectificada);
    Serie s = bloquear_serie(serie);
    verificar_orden_de_fechas(s, fecha);

    const std::int64_t numero = s.ultimo_numero.get() + 1;
    r.taller = original.taller.id();
    r.serie = s.id.get();
    r.numero = numero;
    r.numero_completo = numero_final(s, numero, opciones.numero_completo);
    r.tipo = _tipo_rectificativa_para(original);
    r.cliente = original.cliente.get();
    r.cliente_nombre = original.cliente_nombre.get();
    r.cliente_nif = original.cliente_nif.get();
    r.cliente_direccion = original.cliente_direccion.get();
    r.vehiculo = original.vehiculo.get();
    r.orden_reparacion = original.orden_reparacion.get();
    r.fecha_expedicion = fecha;
    r.estado = std::string(EstadoFactura::EMITIDA);
    r.factura_rectificada = original.id.get();
    r.motivo_rectificacion = std::string(motivo);
    r.referencia_externa = opciones.referencia_externa;
    r.pdf_externo = opciones.pdf_externo;
    r.tipo_rectificativa = opciones.tipo_rectificativa;
    // The original's amounts, number and date are kept here with their own sign, while the new
    // invoice's totals come from the negated lines.
    r.base_rectificada = original.base_imponible.get();
    r.cuota_rectificada = original.cuota_iva.get();
    r.numero_rectificada = original.numero_completo.get();
    r.fecha_rectificada = original.fecha_expedicion.get();
    const std::vector<LineaDocumento> lineas =
        LineaDocumento::todos()
            .filter({{"factura", original.id.get()}, {"borrado_en__isnull", true}})
            .order_by({"orden", "id"})
            .all();
    std::vector<LineaDocumento> copias = copiar_lineas(lineas, r, true);

    insertar_factura(r, alias);
    consumir_numero(s, numero);
    for (LineaDocumento& c : copias) c.save();

    // The caller's invoice is what is saved (so its frozen fields are checked
    // against the stored row), its version continuing from the locked row's;
    // the caller's object changes only once everything is written.
    anulada.estado = std::string(EstadoFactura::ANULADA);
    // Uses the final number, so it has to follow the numbering above.
    anulada.motivo_anulacion = "Rectificada por " + r.numero_completo.get();
    anulada.version_fila = original.version_fila.get();
    anulada.save({.update_fields = {"estado", "motivo_anulacion", "version_fila", "actualizado_en"}});
  }
  factura = anulada;
  return r;
}

Factura& anular_factura(Factura& factura, std::string_view motivo, std::string_view referencia_externa) {
  // The reason is checked before the reference is added to it, so a reference alone is not enough.
  // "Duplicada" with reference 123 is stored as "Duplicada — Ref. sede: 123".
  std::string razon = core::text::strip(motivo);
  if (razon.empty()) rehusar(kMotivoAnulacion);
  if (factura.estado.get() != EstadoFactura::EMITIDA) rehusar(kSoloAnularEmitida);
  if (tiene_rectificativa_viva(factura.id.get())) rehusar(kAnularRectificada);
  if (!referencia_externa.empty()) razon += " — Ref. sede: " + std::string(referencia_externa);

  Factura anulada = factura;
  {
    // Cancelling creates no document and uses no number, so the series is not locked; the
    // invoice's own row is enough.
    db::Atomic tx(alias_escritura());
    const Factura actual = bloquear_factura(factura, kSoloAnularEmitida, kAnularRectificada);
    anulada.estado = std::string(EstadoFactura::ANULADA);
    anulada.motivo_anulacion = razon;
    anulada.version_fila = actual.version_fila.get();
    // Only errors raised by the save get this prefix. Refusals from bloquear_factura happen before
    // it and keep their own wording. Either way the exception leaves the block and the transaction
    // is rolled back.
    try {
      anulada.save({.update_fields = {"estado", "motivo_anulacion", "version_fila", "actualizado_en"}});
    } catch (const DomainError& e) {
      throw DomainError("No se puede anular la factura: " + e.message());
    }
  }
  factura = anulada;
  return factura;
}

}  // namespace vel::domain::services
