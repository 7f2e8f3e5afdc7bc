/*
 * Declares the vehicle record, which belongs to a workshop and points to one customer, with the
 * code sets used by its choice columns. Only the plate and the customer must be supplied: the
 * other columns are blank, null or have a default. Optional numbers and dates use null for "not
 * known", while optional texts use the empty string. Related columns, such as a reading and its
 * date, are stored side by side and nothing here derives one from the other.
 */
#pragma once
// A customer's vehicle. Make and model are free text, not catalogue references.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/cliente.h"

namespace vel::domain {

struct Combustible {
  static constexpr std::string_view gasolina = "gasolina";
  static constexpr std::string_view diesel = "diesel";
  static constexpr std::string_view hibrido = "hibrido";
  static constexpr std::string_view hibrido_enchufable = "hibrido_enchufable";
  static constexpr std::string_view electrico = "electrico";
  static constexpr std::string_view glp = "glp";
  static constexpr std::string_view gnc = "gnc";
  static constexpr std::string_view otro = "otro";
  static const orm::Choices& choices();
};

// Environmental badge.
struct DistintivoAmbiental {
  // The stored codes differ from the labels: "0_AZUL" is shown as "0 (azul)". Compare against
  // these constants, not against the displayed text.
  static constexpr std::string_view CERO_AZUL = "0_AZUL";
  static constexpr std::string_view ECO = "ECO";
  static constexpr std::string_view C_VERDE = "C_VERDE";
  static constexpr std::string_view B_AMARILLO = "B_AMARILLO";
  static constexpr std::string_view SIN = "SIN";
  static const orm::Choices& choices();
};

// How the vehicle data were filled in.
struct FuenteAutocompletado {
  static constexpr std::string_view api_matricula = "api_matricula";
  static constexpr std::string_view manual = "manual";
  static const orm::Choices& choices();
};

// Body shape; picks the drawing set of the body inspection.
struct Carroceria {
  static constexpr std::string_view turismo = "turismo";
  static constexpr std::string_view turismo_pequeno = "turismo_pequeno";
  static constexpr std::string_view suv = "suv";
  static constexpr std::string_view furgoneta = "furgoneta";
  static const orm::Choices& choices();
};

class Vehiculo : public orm::Model<Vehiculo, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Vehiculo",
            .verbose = "Vehículo",
            .verbose_plural = "Vehículos",
            .constraints = {{.name = "uniq_vehiculo_matricula_por_taller", .fields = {"taller", "matricula"}}}};
  }

  // Stored as the screens normalise it; the record does not change it.
  orm::Field<std::string> matricula{this, "matricula", orm::text(15)};
  orm::Field<std::string> vin_bastidor{this, "vin_bastidor", orm::text(20).blank()};
  // With protect, a customer who still has vehicles cannot be deleted; the vehicles have to go or
  // be reassigned first. The related name lets a customer reach them as "vehiculos".
  orm::Ref<Cliente> cliente{this, "cliente", orm::ref(orm::OnDelete::protect).related_name("vehiculos")};
  orm::Field<std::string> marca{this, "marca", orm::text(60).blank()};
  orm::Field<std::string> modelo{this, "modelo", orm::text(80).blank()};
  orm::Field<std::string> version_comercial{this, "version_comercial", orm::text(120).blank()};
  // The value is held in 64 bits, but the column type is a 16-bit unsigned one, so its range ends
  // at 65535.
  orm::Field<std::optional<std::int64_t>> anio_matriculacion{this, "anio_matriculacion", orm::uint16().null().blank()};
  // Empty means the fuel was not recorded, which differs from "otro", a known fuel outside the
  // list. The longest code, "hibrido_enchufable", takes 18 of the 20 characters.
  orm::Field<std::string> combustible{this, "combustible", orm::text(20).blank().choices(Combustible::choices())};
  orm::Field<std::optional<std::int64_t>> cilindrada_cc{this, "cilindrada_cc", orm::uint32().null().blank()};
  // Both power figures are stored as entered: setting the kW does not update the CV below, so code
  // that changes one has to deal with the other.
  orm::Field<std::optional<std::int64_t>> potencia_kw{this, "potencia_kw", orm::uint32().null().blank()};
  orm::Field<std::optional<std::int64_t>> potencia_cv{this, "potencia_cv", orm::uint32().null().blank()};
  orm::Field<std::string> codigo_motor{this, "codigo_motor", orm::text(40).blank()};
  orm::Field<std::string> tipo_mine{this, "tipo_mine", orm::text(40).blank()};
  // K-Type number of the parts catalogues.
  orm::Field<std::optional<std::int64_t>> ktype_id{this, "ktype_id", orm::uint32().null().blank()};
  // Empty and "SIN" are different answers: the first says nothing was recorded, the second that
  // the vehicle has no badge. "B_AMARILLO" uses all 10 characters.
  orm::Field<std::string> distintivo_ambiental{this, "distintivo_ambiental",
                                               orm::text(10).blank().choices(DistintivoAmbiental::choices())};
  orm::Field<std::optional<core::Date>> fecha_ultima_itv{this, "fecha_ultima_itv", orm::date().null().blank()};
  orm::Field<std::optional<core::Date>> fecha_proxima_itv{this, "fecha_proxima_itv", orm::date().null().blank()};
  // The reading and the date below are independent columns, so update them together or the date
  // will describe an older reading.
  orm::Field<std::optional<std::int64_t>> km_actual{this, "km_actual", orm::uint32().null().blank()};
  orm::Field<std::optional<core::Date>> fecha_km_actual{this, "fecha_km_actual", orm::date().null().blank()};
  orm::Field<std::optional<core::Date>> fecha_proxima_revision{this, "fecha_proxima_revision",
                                                               orm::date().null().blank()};
  orm::Field<std::optional<std::int64_t>> km_proxima_revision{this, "km_proxima_revision",
                                                              orm::uint32().null().blank()};
  // Not blank and set to "turismo" by default, so a new vehicle already has a shape from which a
  // drawing set can be picked.
  orm::Field<std::string> carroceria{this, "carroceria", orm::text(16).choices(Carroceria::choices()),
                                     std::string(Carroceria::turismo)};
  orm::Field<std::string> color{this, "color", orm::text(40).blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};
  // Starts as "manual"; code that fills in the data from the plate lookup has to set the other
  // value itself.
  orm::Field<std::string> fuente_autocompletado{this, "fuente_autocompletado",
                                                orm::text(14).choices(FuenteAutocompletado::choices()),
                                                std::string(FuenteAutocompletado::manual)};
  // Indexed so that imported rows can be found by origin. Empty on a vehicle that did not come
  // from an import, and no constraint ties it to importado_ref.
  orm::Field<std::string> importado_de{this, "importado_de", orm::text(20).blank().index()};
  orm::Field<std::string> importado_ref{
      this, "importado_ref",
      orm::text(40).blank().help("Id/nº de este registro en el programa de origen (trazabilidad).")};

  // "{matricula} · {marca} {modelo}" with trailing blanks trimmed.
  std::string str() const override;
};

}  // namespace vel::domain
