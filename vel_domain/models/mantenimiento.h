/*
 * Records work done on a vehicle, with its cost and the date or mileage at which the next job is
 * due. Each record belongs to one vehicle and may also point to a repair order. The kind codes
 * give `tipo` its choices and default, and their labels feed the display text.
 */
#pragma once
// One maintenance intervention in a vehicle's history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/util.h"
#include "vel_domain/models/vehiculo.h"

namespace vel::domain {

struct TipoMantenimiento {
  // These codes are the stored values, so renaming one leaves existing rows without a matching
  // label. The longest, "cambio_aceite", has 13 characters and `tipo` is declared with 14.
  static constexpr std::string_view cambio_aceite = "cambio_aceite";
  static constexpr std::string_view revision = "revision";
  static constexpr std::string_view frenos = "frenos";
  static constexpr std::string_view neumaticos = "neumaticos";
  static constexpr std::string_view distribucion = "distribucion";
  static constexpr std::string_view itv = "itv";
  static constexpr std::string_view otro = "otro";
  static const orm::Choices& choices();
};

class RegistroMantenimiento : public orm::Model<RegistroMantenimiento, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "RegistroMantenimiento",
            .verbose = "Mantenimiento",
            .verbose_plural = "Mantenimientos",
            .ordering = {"-fecha"}};
  }

  // A vehicle with maintenance records is protected from deletion, so its history cannot lose its
  // subject.
  orm::Ref<Vehiculo> vehiculo{this, "vehiculo", orm::ref(orm::OnDelete::protect).related_name("mantenimientos")};
  orm::Field<std::string> tipo{this, "tipo", orm::text(14).choices(TipoMantenimiento::choices()),
                               std::string(TipoMantenimiento::otro)};
  // The initialiser runs for each object constructed, so the default date is not frozen at program
  // start.
  orm::Field<core::Date> fecha{this, "fecha", orm::date().dynamic_default(), detail::hoy()};
  // Null means the mileage was not recorded, which stays distinct from a real 0.
  orm::Field<std::optional<std::int64_t>> km{this, "km", orm::uint32().null().blank()};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200).blank()};
  orm::Field<std::optional<core::Decimal>> coste{this, "coste", orm::decimal(12, 2).null().blank()};
  // Deleting the order only clears this link; the maintenance record remains in the vehicle's
  // history.
  orm::Ref<OrdenReparacion> orden_reparacion{
      this, "orden_reparacion", orm::ref(orm::OnDelete::set_null).null().blank().related_name("mantenimientos")};
  // Independent of `proximo_km`: either, both or neither may be set.
  orm::Field<std::optional<core::Date>> proxima_fecha{this, "proxima_fecha", orm::date().null().blank()};
  orm::Field<std::optional<std::int64_t>> proximo_km{this, "proximo_km", orm::uint32().null().blank()};

  // "{label of tipo} · {plate} · {fecha}".
  std::string str() const override;
};

}  // namespace vel::domain
