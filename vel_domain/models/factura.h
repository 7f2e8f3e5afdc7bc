#pragma once
// The invoice archive: an append-only fiscal record, never physically deleted.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/serie.h"
#include "vel_domain/models/util.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

// Fiscal invoice type of the VERI*FACTU invoice record.
struct TipoFactura {
  static constexpr std::string_view F1 = "F1";
  static constexpr std::string_view F2 = "F2";
  static constexpr std::string_view F3 = "F3";
  static constexpr std::string_view R1 = "R1";
  static constexpr std::string_view R2 = "R2";
  static constexpr std::string_view R3 = "R3";
  static constexpr std::string_view R4 = "R4";
  static constexpr std::string_view R5 = "R5";
  static const orm::Choices& choices();
};

struct TipoRectificativa {
  static constexpr std::string_view SUSTITUCION = "S";
  static constexpr std::string_view DIFERENCIAS = "I";
  static const orm::Choices& choices();
};

struct EstadoFactura {
  static constexpr std::string_view EMITIDA = "emitida";
  static constexpr std::string_view ANULADA = "anulada";
  static const orm::Choices& choices();
};

struct EstadoCobro {
  static constexpr std::string_view PENDIENTE = "pendiente";
  static constexpr std::string_view PAGADA = "pagada";
  static const orm::Choices& choices();
};

struct MedioCobro {
  static constexpr std::string_view EFECTIVO = "efectivo";
  static constexpr std::string_view TARJETA = "tarjeta";
  static constexpr std::string_view TRANSFERENCIA = "transferencia";
  static constexpr std::string_view BIZUM = "bizum";
  static const orm::Choices& choices();
};

// The invoice fields that may differ between the stored row and a later save;
// every other field is frozen at insert. The sync apply takes the same list.
inline constexpr std::array<std::string_view, 10> CAMPOS_FACTURA_MUTABLES{
    "estado",       "motivo_anulacion", "motivo_rectificacion", "referencia_externa", "pdf_externo",
    "estado_cobro", "fecha_cobro",      "medio_cobro",          "version_fila",       "actualizado_en"};

// Refusal of a bulk operation; {op} names it.
inline constexpr std::string_view MSG_BULK_FISCAL =
    "Operación masiva no permitida sobre Factura (documento fiscal append-only): {op} saltaría la inmutabilidad de "
    "Factura.save()/delete(). Corríjase con una rectificativa o anulación (editando la instancia con save()).";

// "F-2026-00004": code, four-digit year, number zero-padded to five digits
// (more digits above 99999).
std::string formatear_numero_completo(std::string_view codigo, std::int64_t anio, std::int64_t numero);

// Append-only: inserted once; afterwards only CAMPOS_FACTURA_MUTABLES may
// change, `estado` only from emitida to anulada, and it is never deleted nor
// tombstoned. Every refusal is a core::DomainError. Queries of Factura, through
// either accessor, refuse bulk updates and deletes.
class Factura : public orm::Model<Factura, BaseTenantModel> {
 public:
  static constexpr std::string_view kBorradoRehusado =
      "Una factura no se borra: es un documento fiscal append-only (corríjase con rectificativa o anulación).";
  static constexpr std::string_view kSoftDeleteRehusado =
      "Una factura no se borra (ni con soft-delete): corríjase con rectificativa/anulación.";

  static orm::ModelSpec spec() {
    return {
        .app = "vel_domain",
        .name = "Factura",
        .verbose = "Factura",
        .verbose_plural = "Facturas",
        .constraints = {{.name = "uniq_factura_numero_completo_por_taller", .fields = {"taller", "numero_completo"}}},
        .refuse_delete = std::string(kBorradoRehusado),
        .bulk_guard = &rehusar_operacion_masiva};
  }

  // The bulk guard of Factura's queries: always throws the MSG_BULK_FISCAL refusal.
  [[noreturn]] static void rehusar_operacion_masiva(const orm::Meta& meta, orm::BulkOp op);

  orm::Ref<Serie> serie{this, "serie", orm::ref(orm::OnDelete::protect).related_name("facturas")};
  // The series counter value this invoice consumed.
  orm::Field<std::int64_t> numero{this, "numero", orm::uint32()};
  orm::Field<std::string> numero_completo{this, "numero_completo", orm::text(40)};
  orm::Field<std::string> tipo{this, "tipo", orm::text(2).choices(TipoFactura::choices()),
                               std::string(TipoFactura::F1)};
  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).null().blank().related_name("facturas")};
  orm::Ref<Vehiculo> vehiculo{this, "vehiculo", orm::ref(orm::OnDelete::protect).null().blank()};
  orm::Ref<OrdenReparacion> orden_reparacion{this, "orden_reparacion",
                                             orm::ref(orm::OnDelete::protect).null().blank().related_name("facturas")};
  // The recipient's fiscal identity, frozen at issue.
  orm::Field<std::string> cliente_nombre{this, "cliente_nombre", orm::text(160).blank()};
  orm::Field<std::string> cliente_nif{this, "cliente_nif", orm::text(20).blank()};
  orm::Field<std::string> cliente_direccion{this, "cliente_direccion", orm::text(250).blank()};
  orm::Field<core::Date> fecha_expedicion{this, "fecha_expedicion", orm::date().dynamic_default(), detail::hoy()};
  orm::Field<std::optional<core::Date>> fecha_operacion{this, "fecha_operacion", orm::date().null().blank()};
  orm::Field<core::Decimal> base_imponible{this, "base_imponible", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> cuota_iva{this, "cuota_iva", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> total{this, "total", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<std::string> estado{this, "estado", orm::text(8).choices(EstadoFactura::choices()),
                                 std::string(EstadoFactura::EMITIDA)};
  // The tax agency's reference of the issued invoice.
  orm::Field<std::string> referencia_externa{this, "referencia_externa", orm::text(100).blank()};
  // The PDF downloaded from the tax agency.
  orm::Field<std::string> pdf_externo{this, "pdf_externo", orm::file("facturas/aeat/%Y/%m/").blank()};
  orm::Ref<Factura> factura_rectificada{this, "factura_rectificada",
                                        orm::ref(orm::OnDelete::protect).null().blank().related_name("rectificativas")};
  orm::Field<std::string> motivo_rectificacion{this, "motivo_rectificacion", orm::text(200).blank()};
  orm::Field<std::string> motivo_anulacion{this, "motivo_anulacion", orm::text(200).blank()};
  orm::Field<std::string> tipo_rectificativa{this, "tipo_rectificativa",
                                             orm::text(1).blank().choices(TipoRectificativa::choices())};
  orm::Field<std::optional<core::Decimal>> base_rectificada{this, "base_rectificada",
                                                            orm::decimal(12, 2).null().blank()};
  orm::Field<std::optional<core::Decimal>> cuota_rectificada{this, "cuota_rectificada",
                                                             orm::decimal(12, 2).null().blank()};
  orm::Field<std::string> numero_rectificada{this, "numero_rectificada", orm::text(40).blank()};
  orm::Field<std::optional<core::Date>> fecha_rectificada{this, "fecha_rectificada", orm::date().null().blank()};
  orm::Field<std::string> estado_cobro{this, "estado_cobro", orm::text(10).choices(EstadoCobro::choices()),
                                       std::string(EstadoCobro::PENDIENTE)};
  orm::Field<std::optional<core::Date>> fecha_cobro{this, "fecha_cobro", orm::date().null().blank()};
  orm::Field<std::string> medio_cobro{this, "medio_cobro", orm::text(14).blank().choices(MedioCobro::choices())};

  // A tax-agency reference or a PDF is present.
  bool registrada_aeat() const { return !referencia_externa.get().empty() || !pdf_externo.get().empty(); }

  // An invoice is never physically deleted: always throws DomainError.
  [[noreturn]] void delete_() const;

  // numero_completo; when empty, "{serie}-{numero}" (F/2026-4).
  std::string str() const override;

 protected:
  // On an update (a stored invoice, or a save limited to some fields) runs
  // the immutability check, then the base's stamping.
  void before_save(const orm::SaveOptions& options) override;

 private:
  // Compares this object with the stored row; throws DomainError on the first
  // forbidden change. No stored row: nothing to check (an insert).
  void verificar_inmutabilidad(const orm::SaveOptions& options) const;
};

}  // namespace vel::domain
