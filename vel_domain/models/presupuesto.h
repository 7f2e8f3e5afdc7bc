#pragma once
// The estimate and its photos.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/util.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

struct EstadoPresupuesto {
  static constexpr std::string_view borrador = "borrador";
  static constexpr std::string_view enviado = "enviado";
  static constexpr std::string_view aceptado = "aceptado";
  static constexpr std::string_view rechazado = "rechazado";
  static constexpr std::string_view convertido = "convertido";
  static constexpr std::string_view pendiente_pieza = "pendiente_pieza";
  static constexpr std::string_view pendiente_contactar = "pendiente_contactar";
  static const orm::Choices& choices();
};

class Presupuesto : public orm::Model<Presupuesto, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Presupuesto",
            .verbose = "Presupuesto",
            .verbose_plural = "Presupuestos",
            .ordering = {"-fecha", "-numero"},
            .composition = {"lineas", "fotos"},
            .constraints = {{.name = "uniq_presupuesto_numero_por_taller", .fields = {"taller", "numero"}}}};
  }

  orm::Field<std::int64_t> numero{this, "numero", orm::uint32()};
  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).related_name("presupuestos")};
  orm::Ref<Vehiculo> vehiculo{this, "vehiculo", orm::ref(orm::OnDelete::protect).related_name("presupuestos")};
  orm::Field<std::string> estado{this, "estado", orm::text(22).choices(EstadoPresupuesto::choices()),
                                 std::string(EstadoPresupuesto::borrador)};
  orm::Field<core::Date> fecha{this, "fecha", orm::date().dynamic_default(), detail::hoy()};
  orm::Field<std::optional<core::Date>> fecha_validez{this, "fecha_validez", orm::date().null().blank()};
  // Becomes the repair order's descripcion_averia_cliente on conversion.
  orm::Field<std::string> descripcion{this, "descripcion", orm::long_text().blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};
  orm::Field<std::optional<core::Instant>> decidido_en_portal_en{
      this, "decidido_en_portal_en",
      orm::instant()
          .null()
          .blank()
          .verbose("Decidido en portal el")
          .help("Timestamp de la decisión del cliente desde su portal (evidencia de firma electrónica simple).")};
  orm::Field<std::string> comentario_cliente{this, "comentario_cliente",
                                             orm::text(300).blank().verbose("Motivo del rechazo (cliente)")};
  orm::Field<bool> facturar_como_empresa{
      this, "facturar_como_empresa",
      orm::boolean()
          .verbose("Facturar como empresa")
          .help("Si se marca, al facturar este presupuesto se propone la identidad de empresa del cliente."),
      false};
  // The repair order this estimate became.
  orm::Ref<OrdenReparacion> orden_generada{
      this, "orden_generada", orm::ref(orm::OnDelete::set_null).null().blank().related_name("presupuestos_origen")};
  orm::Field<std::string> importado_de{this, "importado_de", orm::text(20).blank().index()};
  orm::Field<std::string> importado_ref{this, "importado_ref", orm::text(40).blank()};

  // The estimate may still be converted or rejected.
  bool convertible() const;

  // As for OrdenReparacion: sums over the estimate's live lines.
  core::Decimal base_imponible() const;
  core::Decimal total_iva() const;
  core::Decimal total() const;

  // Makes the repair order of this estimate (its workshop, customer, vehicle
  // and description; every other field at its default), numbered by
  // asignar_numero_y_guardar, or inserted with `numero` as given; copies the
  // live lines in line order into new lines of the order, marks the estimate
  // `convertido` with `orden_generada` and returns the order. An estimate
  // already converted returns its order and creates nothing. Runs in one
  // savepoint of the caller's transaction. Does not check convertible().
  OrdenReparacion convertir_a_orden(std::optional<std::int64_t> numero = std::nullopt);

  std::string str() const override { return "P-" + std::to_string(numero.get()); }
};

// A photo of an estimate (the customer sees them in the portal).
class FotoPresupuesto : public orm::Model<FotoPresupuesto, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "FotoPresupuesto",
            .verbose = "Foto de presupuesto",
            .verbose_plural = "Fotos de presupuesto",
            .ordering = {"orden", "creado_en"}};
  }

  orm::Ref<Presupuesto> presupuesto{this, "presupuesto", orm::ref(orm::OnDelete::cascade).related_name("fotos")};
  orm::Field<std::string> imagen{this, "imagen", orm::image("presupuestos/fotos/%Y/%m/")};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200).blank()};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};

  std::string str() const override;
};

}  // namespace vel::domain
