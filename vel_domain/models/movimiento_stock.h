/*
 * Records one stock change of one article, with the kind of change, the amount and the stock it
 * left. The kind field is bound to the same choice table that str() reads its label from, so codes
 * and labels are kept in one place.
 */
#pragma once
// One row of the stock ledger (append-only by convention).
#include <string>
#include <string_view>

#include "vel_domain/models/articulo.h"
#include "vel_domain/models/base.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

struct TipoMovimiento {
  static constexpr std::string_view entrada = "entrada";
  static constexpr std::string_view salida = "salida";
  static constexpr std::string_view ajuste = "ajuste";
  static const orm::Choices& choices();
};

class MovimientoStock : public orm::Model<MovimientoStock, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "MovimientoStock",
            .verbose = "Movimiento de stock",
            .verbose_plural = "Movimientos de stock",
            .ordering = {"-fecha", "-creado_en"}};
  }

  // Protect refuses to delete an article that still has movements, so no ledger row loses its
  // subject.
  orm::Ref<Articulo> articulo{this, "articulo", orm::ref(orm::OnDelete::protect).related_name("movimientos")};
  // The initializer runs for each object built, so a row is dated when it is made and not when the
  // program started.
  orm::Field<core::Date> fecha{this, "fecha", orm::date().dynamic_default(), detail::hoy()};
  // No default kind is given, so the code that creates a row has to choose one.
  orm::Field<std::string> tipo{this, "tipo", orm::text(10).choices(TipoMovimiento::choices())};
  // The amount moved, or for an adjustment the counted stock.
  orm::Field<core::Decimal> cantidad{this, "cantidad", orm::decimal(10, 3), detail::dec(0, 3)};
  orm::Field<core::Decimal> stock_resultante{this, "stock_resultante", orm::decimal(10, 3), detail::dec(0, 3)};
  orm::Field<core::Decimal> coste_unitario{this, "coste_unitario", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<std::string> motivo{this, "motivo", orm::text(160).blank()};
  orm::Field<std::string> referencia{this, "referencia", orm::text(60).blank()};

  // "{label of tipo} {cantidad} · {article id}".
  std::string str() const override;
};

}  // namespace vel::domain
