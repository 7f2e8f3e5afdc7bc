#pragma once
// Saved import and export recipes: a named column mapping and options.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"

namespace vel::domain {

struct ModoImportExport {
  // `import`/`export` as stored; `export` is a C++ keyword.
  static constexpr std::string_view importar = "import";
  static constexpr std::string_view exportar = "export";
  static const orm::Choices& choices();
};

// The business entity of a recipe.
struct EntidadImportExport {
  static constexpr std::string_view cliente = "cliente";
  static constexpr std::string_view vehiculo = "vehiculo";
  static constexpr std::string_view producto = "producto";
  static constexpr std::string_view orden = "orden";
  static constexpr std::string_view factura = "factura";
  static const orm::Choices& choices();
};

// csv and xlsx are free layouts; the other three name accounting programs'
// layouts and are choices of the record only.
struct FormatoImportExport {
  static constexpr std::string_view csv = "csv";
  static constexpr std::string_view xlsx = "xlsx";
  static constexpr std::string_view contaplus = "contaplus";
  static constexpr std::string_view sage50 = "sage50";
  static constexpr std::string_view contasol = "contasol";
  static const orm::Choices& choices();
};

class PlantillaImportExport : public orm::Model<PlantillaImportExport, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {
        .app = "vel_domain",
        .name = "PlantillaImportExport",
        .verbose = "Plantilla de importación/exportación",
        .verbose_plural = "Plantillas de importación/exportación",
        .ordering = {"modo", "entidad", "nombre"},
        .constraints = {{.name = "uniq_plantilla_importexport_por_taller", .fields = {"taller", "modo", "nombre"}}}};
  }

  orm::Field<std::string> nombre{this, "nombre", orm::text(120)};
  orm::Field<std::string> modo{this, "modo", orm::text(6).choices(ModoImportExport::choices()),
                               std::string(ModoImportExport::importar)};
  orm::Field<std::string> entidad{this, "entidad", orm::text(10).choices(EntidadImportExport::choices()),
                                  std::string(EntidadImportExport::cliente)};
  orm::Field<std::string> formato{this, "formato", orm::text(12).choices(FormatoImportExport::choices()),
                                  std::string(FormatoImportExport::csv)};
  // The user's ordered selection (its shape is the import/export screen's).
  orm::Field<nlohmann::json> mapeo{this, "mapeo", orm::json_list().blank(), nlohmann::json::array()};
  orm::Field<nlohmann::json> opciones{this, "opciones", orm::json_object().blank(), nlohmann::json::object()};

  // "{label of modo} · {label of entidad} · {nombre}".
  std::string str() const override;
};

}  // namespace vel::domain
