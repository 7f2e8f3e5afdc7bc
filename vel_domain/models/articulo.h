#pragma once
// A stock article with its prices, VAT rate and stock.
#include <string>
#include <string_view>

#include "vel_domain/models/base.h"
#include "vel_domain/models/proveedor.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

struct TipoArticulo {
  static constexpr std::string_view recambio = "recambio";
  static constexpr std::string_view mano_obra = "mano_obra";
  static constexpr std::string_view tasa = "tasa";
  static constexpr std::string_view servicio = "servicio";
  static const orm::Choices& choices();
};

class Articulo : public orm::Model<Articulo, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "Articulo",
            .verbose = "Artículo",
            .verbose_plural = "Artículos",
            .constraints = {{.name = "uniq_articulo_referencia_por_taller", .fields = {"taller", "referencia"}}},
            // The product list: one workshop's live articles by description;
            // and its low-stock figure, which reads only the articles with a
            // minimum and their two stock columns.
            .indexes = {{.name = "idx_articulo_listado", .fields = {"taller", "descripcion", "id"}, .live_only = true},
                        {.name = "idx_articulo_stock_minimo",
                         .fields = {"taller", "stock_minimo", "stock_actual"},
                         .live_only = true}}};
  }

  orm::Field<std::string> referencia{this, "referencia", orm::text(60)};
  orm::Field<std::string> codigo_barras{this, "codigo_barras", orm::text(40).blank()};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200)};
  // A FamiliaProducto name, stored as text.
  orm::Field<std::string> familia{this, "familia", orm::text(80).blank()};
  // A TipoArticulo value or the codigo of one of the workshop's product types.
  orm::Field<std::string> tipo{this, "tipo", orm::text(10), std::string(TipoArticulo::recambio)};
  // May be negative.
  orm::Field<core::Decimal> stock_actual{this, "stock_actual", orm::decimal(10, 3), detail::dec(0, 3)};
  orm::Field<core::Decimal> stock_minimo{this, "stock_minimo", orm::decimal(10, 3), detail::dec(0, 3)};
  // A UbicacionProducto name stored as text (narrower than a master's name).
  orm::Field<std::string> ubicacion{this, "ubicacion", orm::text(40).blank()};
  orm::Field<core::Decimal> coste_medio{this, "coste_medio", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> precio_compra{this, "precio_compra", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> pvp{this, "pvp", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Decimal> tipo_iva{this, "tipo_iva", orm::decimal(5, 2), detail::dec(2100, 2)};
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Ref<Proveedor> proveedor_habitual{this, "proveedor_habitual",
                                         orm::ref(orm::OnDelete::set_null).null().blank().related_name("articulos")};

  std::string str() const override { return referencia.get() + " · " + descripcion.get(); }
};

}  // namespace vel::domain
