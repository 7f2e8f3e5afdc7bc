#pragma once
// The one line record of estimates, repair orders and invoices. A line
// belongs to exactly one of them; copies never share rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/articulo.h"
#include "vel_domain/models/base.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

// Kind of a line; a line's `tipo` may also hold a TipoProducto code.
struct TipoLinea {
  static constexpr std::string_view mano_obra = "mano_obra";
  static constexpr std::string_view recambio = "recambio";
  static constexpr std::string_view tasa = "tasa";
  static constexpr std::string_view texto = "texto";
  static const orm::Choices& choices();
};

class LineaDocumento : public orm::Model<LineaDocumento, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "LineaDocumento",
            .verbose = "Línea de documento",
            .verbose_plural = "Líneas de documento",
            .ordering = {"orden"}};
  }

  orm::Ref<OrdenReparacion> orden_reparacion{this, "orden_reparacion",
                                             orm::ref(orm::OnDelete::cascade).null().blank().related_name("lineas")};
  orm::Ref<Factura> factura{this, "factura", orm::ref(orm::OnDelete::protect).null().blank().related_name("lineas")};
  orm::Ref<Presupuesto> presupuesto{this, "presupuesto",
                                    orm::ref(orm::OnDelete::cascade).null().blank().related_name("lineas")};
  orm::Field<std::string> tipo{this, "tipo", orm::text(10), std::string(TipoLinea::recambio)};
  // The stock article the line was taken from.
  orm::Ref<Articulo> articulo{this, "articulo", orm::ref(orm::OnDelete::protect).null().blank()};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200)};
  // Negative on rectifying invoices.
  orm::Field<core::Decimal> cantidad{this, "cantidad", orm::decimal(10, 3), detail::dec(1000, 3)};
  // Euros, without VAT.
  orm::Field<core::Decimal> precio_unitario{this, "precio_unitario", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> descuento_pct{this, "descuento_pct", orm::decimal(5, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> tipo_iva{this, "tipo_iva", orm::decimal(5, 2), detail::dec(2100, 2)};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};
  // The customer's decision: approved, rejected or pending (null); informative only.
  orm::Field<std::optional<bool>> aprobada{this, "aprobada", orm::nullable_boolean()};

  // The line's money, in euros with 2 decimals: the base is quantity × unit
  // price less the discount, the VAT is the base at the line's rate, each
  // rounded to 0.01 with halves away from zero; the total is their sum.
  core::Decimal base_linea() const;
  core::Decimal cuota_iva_linea() const;
  core::Decimal total_linea() const;

  // A stored line that belongs to an invoice (by its stored link) never
  // changes: saving it raises core::DomainError, with the "borrar" text when
  // the save would tombstone it and the "modificar" text otherwise. Creating
  // a line with its invoice set is allowed.
  void save(const orm::SaveOptions& options = {}) override;
  // Physical deletion; refused with the "borrar" text for a line linked to an
  // invoice (stored or on the object).
  void delete_();

  // "{descripcion} ×{cantidad}", the quantity as stored.
  std::string str() const override { return descripcion.get() + " ×" + cantidad->to_string(); }
};

}  // namespace vel::domain
