#pragma once
// Cached answers of the outside plate-lookup services, and the normalised
// vehicle data every lookup gives.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "vel_domain/models/base.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

// One answer obtained from an outside service; its own index list replaces
// the index pair of the workshop records.
class ConsultaMatricula : public orm::Model<ConsultaMatricula, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "ConsultaMatricula",
            .verbose = "Consulta de matrícula",
            .verbose_plural = "Consultas de matrícula",
            .indexes = {{.name = "idx_consulta_matricula", .fields = {"taller", "matricula"}}},
            .replace_base_indexes = true};
  }

  orm::Field<std::string> matricula{
      this, "matricula",
      orm::text(15).verbose("Matrícula normalizada").help("Matrícula en mayúsculas sin espacios ni guiones.")};
  orm::Field<nlohmann::json> payload{
      this, "payload",
      orm::json_object().verbose("Respuesta cruda de la API").help("JSON tal cual lo devolvió el proveedor."),
      nlohmann::json::object()};
  orm::Field<std::string> proveedor{this, "proveedor", orm::text(40).verbose("Proveedor de datos"),
                                    "servicio-matricula"};
  orm::Field<core::Instant> consultado_en{
      this, "consultado_en", orm::instant().dynamic_default().verbose("Fecha y hora de la consulta"), detail::ahora()};

  // "{matricula} ({proveedor})".
  std::string str() const override { return matricula.get() + " (" + proveedor.get() + ")"; }
};

// The normalised vehicle data of a lookup (a plain value).
struct DatosVehiculo {
  std::string marca;
  std::string modelo;
  std::optional<std::int64_t> anio;
  // A fuel code of Vehiculo, or empty.
  std::string combustible;
  std::string vin;
  std::string codigo_motor;
  std::optional<std::int64_t> cilindrada_cc;
  std::optional<core::Date> fecha_matriculacion;
  std::optional<std::int64_t> ktype;
  std::map<std::string, nlohmann::json> extras;

  bool operator==(const DatosVehiculo&) const = default;
};

}  // namespace vel::domain
