#pragma once
// A supplier's purchase price of an article on a date; the newest row is the
// current price. Rows are only added.
#include <string>

#include "vel_domain/models/articulo.h"
#include "vel_domain/models/base.h"
#include "vel_domain/models/proveedor.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

class PrecioCompraProveedor : public orm::Model<PrecioCompraProveedor, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "PrecioCompraProveedor",
            .verbose = "Precio de compra",
            .verbose_plural = "Precios de compra",
            .ordering = {"-fecha"}};
  }

  orm::Ref<Articulo> articulo{this, "articulo", orm::ref(orm::OnDelete::protect).related_name("precios_compra")};
  orm::Ref<Proveedor> proveedor{this, "proveedor", orm::ref(orm::OnDelete::protect).related_name("precios_compra")};
  orm::Field<core::Decimal> precio{this, "precio", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<core::Date> fecha{this, "fecha", orm::date().dynamic_default(), detail::hoy()};
  // The supplier's own reference of the article.
  orm::Field<std::string> referencia_proveedor{this, "referencia_proveedor", orm::text(60).blank()};
  orm::Field<std::string> notas{this, "notas", orm::text(200).blank()};

  // "{proveedor} · {articulo} · {precio} €".
  std::string str() const override;
};

}  // namespace vel::domain
