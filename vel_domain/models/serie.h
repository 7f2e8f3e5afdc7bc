/*
 * Declares the numbering series and the document types it can be tied to. The unique constraint
 * allows a workshop one row per code and year, and that row carries its own counter. A new year
 * therefore needs a new row: F/2026 may stand at 57 while F/2027 starts at 0.
 */
#pragma once
// An invoice numbering series: one counter per workshop, code and fiscal year.
#include <cstdint>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"

namespace vel::domain {

struct TipoDocumento {
  static constexpr std::string_view FACTURA = "factura";
  static constexpr std::string_view SIMPLIFICADA = "simplificada";
  static constexpr std::string_view RECTIFICATIVA = "rectificativa";
  static const orm::Choices& choices();
};

class Serie : public orm::Model<Serie, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Serie",
            .verbose = "Serie de facturación",
            .verbose_plural = "Series de facturación",
            .constraints = {
                {.name = "uniq_serie_codigo_ejercicio_por_taller", .fields = {"taller", "codigo", "anio_ejercicio"}}}};
  }

  orm::Field<std::string> codigo{this, "codigo", orm::text(10)};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(100).blank()};
  // The longest stored value, "rectificativa", has 13 characters and fits the 14 allowed here.
  orm::Field<std::string> tipo_documento{this, "tipo_documento", orm::text(14).choices(TipoDocumento::choices()),
                                         std::string(TipoDocumento::FACTURA)};
  // The last number consumed in this series.
  orm::Field<std::int64_t> ultimo_numero{this, "ultimo_numero", orm::uint32(), 0};
  // No initial value is given, so whoever creates a series has to set the year.
  orm::Field<std::int64_t> anio_ejercicio{this, "anio_ejercicio", orm::uint16()};
  // Only active series are picked for new invoices.
  orm::Field<bool> activa{this, "activa", orm::boolean(), true};

  // "F/2026".
  std::string str() const override { return codigo.get() + "/" + std::to_string(anio_ejercicio.get()); }
};

}  // namespace vel::domain
