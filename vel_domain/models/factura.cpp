/*
 * Formats invoice numbers, labels the invoice codes and keeps stored invoices from being altered.
 * Deletion and bulk operations are refused outright, while an ordinary save passes through
 * before_save, which compares the object with its stored row before the base hook runs. What may
 * still change is the emitida to anulada step and the fields in CAMPOS_FACTURA_MUTABLES.
 */
#include "vel_domain/models/factura.h"

#include <algorithm>
#include <cstdio>

#include "vel_core/errors.h"

namespace vel::domain {

namespace {

bool es_mutable(std::string_view campo) {
  return std::find(CAMPOS_FACTURA_MUTABLES.begin(), CAMPOS_FACTURA_MUTABLES.end(), campo) !=
         CAMPOS_FACTURA_MUTABLES.end();
}

}  // namespace

std::string formatear_numero_completo(std::string_view codigo, std::int64_t anio, std::int64_t numero) {
  // Two 64-bit numbers take at most 20 characters each, so with two dashes and the terminator 43
  // bytes suffice.
  char cola[48];
  // Code "A", year 2024 and number 42 give "A-2024-00042". The widths are minimums: 123456 is
  // printed whole.
  std::snprintf(cola, sizeof cola, "-%04lld-%05lld", static_cast<long long>(anio), static_cast<long long>(numero));
  return std::string(codigo) + cola;
}

const orm::Choices& TipoFactura::choices() {
  static const orm::Choices list{{std::string(F1), "Factura completa"},
                                 {std::string(F2), "Factura simplificada"},
                                 {std::string(F3), "Factura en sustitución de simplificadas"},
                                 {std::string(R1), "Rectificativa (error fundado en derecho y art. 80.1/2/6 LIVA)"},
                                 {std::string(R2), "Rectificativa (art. 80.3, concurso)"},
                                 {std::string(R3), "Rectificativa (art. 80.4, incobrable)"},
                                 {std::string(R4), "Rectificativa (resto)"},
                                 {std::string(R5), "Rectificativa de simplificada"}};
  return list;
}

const orm::Choices& TipoRectificativa::choices() {
  static const orm::Choices list{{std::string(SUSTITUCION), "Por sustitución"},
                                 {std::string(DIFERENCIAS), "Por diferencias"}};
  return list;
}

const orm::Choices& EstadoFactura::choices() {
  static const orm::Choices list{{std::string(EMITIDA), "Emitida"}, {std::string(ANULADA), "Anulada"}};
  return list;
}

const orm::Choices& EstadoCobro::choices() {
  static const orm::Choices list{{std::string(PENDIENTE), "Pendiente"}, {std::string(PAGADA), "Pagada"}};
  return list;
}

const orm::Choices& MedioCobro::choices() {
  static const orm::Choices list{{std::string(EFECTIVO), "Efectivo"},
                                 {std::string(TARJETA), "Tarjeta"},
                                 {std::string(TRANSFERENCIA), "Transferencia"},
                                 {std::string(BIZUM), "Bizum"}};
  return list;
}

void Factura::delete_() const { throw core::DomainError(std::string(kBorradoRehusado)); }

void Factura::rehusar_operacion_masiva(const orm::Meta&, orm::BulkOp op) {
  const std::string_view nombre = op == orm::BulkOp::update ? "QuerySet.update()" : "QuerySet.delete()";
  std::string mensaje(MSG_BULK_FISCAL);
  // MSG_BULK_FISCAL must contain "{op}"; without it find returns npos and replace throws
  // std::out_of_range in place of the DomainError.
  mensaje.replace(mensaje.find("{op}"), 4, nombre);
  throw core::DomainError(mensaje);
}

void Factura::before_save(const orm::SaveOptions& options) {
  // A save limited to update_fields is checked even if the object does not count as stored.
  if (is_stored() || !options.update_fields.empty()) verificar_inmutabilidad(options);
  BaseTenantModel::before_save(options);
}

void Factura::verificar_inmutabilidad(const orm::SaveOptions& options) const {
  orm::QuerySet q = orm::QuerySet::todos(meta()).filter({{"pk", pk_value()}});
  // The save's database takes precedence over the object's, so the comparison reads the row in the
  // database being written.
  const std::string& alias = !options.using_.empty() ? options.using_ : db_alias();
  if (!alias.empty()) q = q.using_(alias);
  const std::unique_ptr<orm::Record> guardada = q.first();
  // With no stored row there is nothing to protect, and the save goes on.
  if (!guardada) return;

  // Soft deletion is tested here because the field loop below skips borrado_en.
  if (borrado_en.get().has_value() && guardada->get_value("borrado_en").is_null())
    throw core::DomainError(std::string(kSoftDeleteRehusado));

  const orm::Value estado_guardado = guardada->get_value("estado");
  const std::string& antes = estado_guardado.as<std::string>();
  // An unchanged state passes, as does emitida to anulada; anulada back to emitida is refused.
  if (estado.get() != antes && !(antes == EstadoFactura::EMITIDA && estado.get() == EstadoFactura::ANULADA)) {
    throw core::DomainError("El estado de una factura solo admite la transición emitida->anulada: '" + antes +
                            "' no puede pasar a '" + estado.get() +
                            "'. Una anulación no se deshace (emítase de nuevo si procede).");
  }

  // Goes through the model's whole field list, so a newly added field is frozen unless it is
  // listed as mutable. Fields outside update_fields are compared too. A cancellation gets through
  // only if `estado` is in the mutable list.
  for (const orm::FieldInfo& f : meta().fields) {
    if (f.name == "borrado_en" || es_mutable(f.name)) continue;
    if (get_value(f.name) != guardada->get_value(f.name)) {
      throw core::DomainError("Una factura emitida es inmutable: no se puede modificar '" + f.name +
                              "'. Corríjase con una rectificativa o anulación.");
    }
  }
}

std::string Factura::str() const {
  // The stored full number is preferred; the fallback joins series and number without year or zero
  // padding, such as "-42" when the series cannot be loaded.
  if (!numero_completo.get().empty()) return numero_completo;
  const auto s = detail::referido(serie);
  return (s ? s->str() : std::string()) + "-" + std::to_string(numero.get());
}

}  // namespace vel::domain
