#pragma once
// Body-inspection pins placed on the drawings at reception.
#include <cstdint>
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

// The five drawings of the body inspection.
struct VistaInspeccion {
  static constexpr std::string_view superior = "superior";
  static constexpr std::string_view frontal = "frontal";
  static constexpr std::string_view lateral_derecho = "lateral_derecho";
  static constexpr std::string_view lateral_izquierdo = "lateral_izquierdo";
  static constexpr std::string_view trasera = "trasera";
  static const orm::Choices& choices();
};

struct SeveridadDano {
  static constexpr std::string_view leve = "leve";
  static constexpr std::string_view moderado = "moderado";
  static constexpr std::string_view grave = "grave";
  static const orm::Choices& choices();
};

class PuntoInspeccion : public orm::Model<PuntoInspeccion, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "PuntoInspeccion",
            .verbose = "Punto de inspección",
            .verbose_plural = "Puntos de inspección",
            .ordering = {"numero"}};
  }

  orm::Ref<OrdenReparacion> orden_reparacion{this, "orden_reparacion",
                                             orm::ref(orm::OnDelete::cascade).related_name("puntos_inspeccion")};
  orm::Field<std::string> vista{this, "vista", orm::text(20).choices(VistaInspeccion::choices())};
  // Position in percent (0 to 100) of the drawing's view box, not pixels.
  orm::Field<core::Decimal> x{this, "x", orm::decimal(6, 3), detail::dec(0, 3)};
  orm::Field<core::Decimal> y{this, "y", orm::decimal(6, 3), detail::dec(0, 3)};
  // Readable sequence within the order.
  orm::Field<std::int64_t> numero{this, "numero", orm::uint32()};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200).blank()};
  orm::Field<std::string> severidad{this, "severidad", orm::text(10).choices(SeveridadDano::choices()),
                                    std::string(SeveridadDano::moderado)};

  // "Punto {numero}: {descripcion, else the label of vista}".
  std::string str() const override;
};

}  // namespace vel::domain
