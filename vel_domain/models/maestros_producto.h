#pragma once
// The product masters that fill the choice lists of articles and lines. They
// are not referenced: articles and lines store the name (or code) as text.
#include <cstdint>
#include <string>

#include "vel_domain/models/base.h"

namespace vel::domain {

// Article family (filters, brakes, oils...).
class FamiliaProducto : public orm::Model<FamiliaProducto, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "FamiliaProducto",
            .verbose = "Familia de producto",
            .verbose_plural = "Familias de producto",
            .ordering = {"orden", "nombre"},
            .constraints = {{.name = "uniq_familia_producto_nombre_por_taller", .fields = {"taller", "nombre"}}}};
  }

  orm::Field<std::string> nombre{this, "nombre", orm::text(80)};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};

  std::string str() const override { return nombre; }
};

// Place in the store (a shelf, the counter...).
class UbicacionProducto : public orm::Model<UbicacionProducto, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "UbicacionProducto",
            .verbose = "Ubicación de producto",
            .verbose_plural = "Ubicaciones de producto",
            .ordering = {"orden", "nombre"},
            .constraints = {{.name = "uniq_ubicacion_producto_nombre_por_taller", .fields = {"taller", "nombre"}}}};
  }

  orm::Field<std::string> nombre{this, "nombre", orm::text(80)};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};

  std::string str() const override { return nombre; }
};

// Line and product type: `codigo` is the stable value stored in `tipo` of
// articles and document lines, `nombre` the label shown.
class TipoProducto : public orm::Model<TipoProducto, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "TipoProducto",
            .verbose = "Tipo de producto",
            .verbose_plural = "Tipos de producto",
            .ordering = {"orden", "nombre"},
            .constraints = {{.name = "uniq_tipo_producto_codigo_por_taller", .fields = {"taller", "codigo"}},
                            {.name = "uniq_tipo_producto_nombre_por_taller", .fields = {"taller", "nombre"}}}};
  }

  orm::Field<std::string> nombre{this, "nombre", orm::text(80)};
  orm::Field<std::string> codigo{this, "codigo", orm::text(10)};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};

  std::string str() const override { return nombre; }
};

}  // namespace vel::domain
