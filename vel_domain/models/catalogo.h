#pragma once
// The workshop's copy of the vehicle brand and model catalogue, and the fuel
// labels of the catalogue data file.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_domain/models/base.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

// Labels of the catalogue data file to Combustible codes.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 11> COMBUSTIBLE_POR_ETIQUETA{{
    {"Gasolina", Combustible::gasolina},
    {"Diésel", Combustible::diesel},
    {"Diesel", Combustible::diesel},
    {"Híbrido", Combustible::hibrido},
    {"Hibrido", Combustible::hibrido},
    {"Híbrido enchufable", Combustible::hibrido_enchufable},
    {"Hibrido enchufable", Combustible::hibrido_enchufable},
    {"Eléctrico", Combustible::electrico},
    {"Electrico", Combustible::electrico},
    {"GLP", Combustible::glp},
    {"GNC", Combustible::gnc},
}};

// The code of the label trimmed of surrounding blanks (exact match), `otro`
// when the table lacks it.
std::string_view codigo_combustible(std::string_view etiqueta);
// The codes of the labels, each once in first-seen order, joined by ",".
std::string combustibles_csv(const std::vector<std::string>& etiquetas);

class MarcaVehiculo : public orm::Model<MarcaVehiculo, BaseTenantModel> {
 public:
  static constexpr std::size_t kSlugMax = 80;
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "MarcaVehiculo",
            .verbose = "Marca de vehículo",
            .verbose_plural = "Marcas de vehículo",
            .ordering = {"nombre"},
            .constraints = {{.name = "uniq_marca_slug_por_taller", .fields = {"taller", "slug"}}}};
  }

  orm::Field<std::string> nombre{this, "nombre", orm::text(60)};
  orm::Field<std::string> slug{this, "slug", orm::slug(80).blank()};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<std::optional<std::string>> logo{this, "logo", orm::image("marcas/logos/").null().blank()};

  std::string str() const override { return nombre; }

 protected:
  // An empty slug is filled from the name; a slug already set is kept.
  void before_save(const orm::SaveOptions& options) override;
};

class ModeloVehiculo : public orm::Model<ModeloVehiculo, BaseTenantModel> {
 public:
  static constexpr std::size_t kSlugMax = 100;
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "ModeloVehiculo",
            .verbose = "Modelo de vehículo",
            .verbose_plural = "Modelos de vehículo",
            .ordering = {"nombre"},
            .constraints = {{.name = "uniq_modelo_slug_por_marca_taller", .fields = {"taller", "marca", "slug"}}}};
  }

  orm::Ref<MarcaVehiculo> marca{this, "marca", orm::ref(orm::OnDelete::protect).related_name("modelos")};
  orm::Field<std::string> nombre{this, "nombre", orm::text(80)};
  orm::Field<std::string> slug{this, "slug", orm::slug(100).blank()};
  // Distinct Combustible codes joined by "," in first-seen order.
  orm::Field<std::string> combustibles{this, "combustibles", orm::text(120).blank()};
  orm::Field<std::optional<std::int64_t>> anio_desde{this, "anio_desde", orm::uint16().null().blank()};
  // Null while the model is still made.
  orm::Field<std::optional<std::int64_t>> anio_hasta{this, "anio_hasta", orm::uint16().null().blank()};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};

  // `combustibles` split at ",", empty pieces dropped.
  std::vector<std::string> combustibles_lista() const;

  // The brand's text form and the name, joined by a blank and trimmed.
  std::string str() const override;

 protected:
  void before_save(const orm::SaveOptions& options) override;
};

}  // namespace vel::domain
