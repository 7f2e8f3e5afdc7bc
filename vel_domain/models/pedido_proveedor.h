/*
 * Models a purchase order and its lines, where one order can mix goods bought with goods sent
 * back. A line flagged as a return counts negative in total_linea(), and the order's total() adds
 * those signed amounts, so it can fall below zero. The total is computed on each call and not
 * stored, so it follows later changes to the saved lines.
 */
#pragma once
// Purchase orders to suppliers and their lines (prices without VAT).
#include <cstdint>
#include <string>
#include <string_view>

#include "vel_domain/models/articulo.h"
#include "vel_domain/models/base.h"
#include "vel_domain/models/proveedor.h"
#include "vel_domain/models/util.h"

namespace vel::domain {

// Progress of an order with its supplier; a new order starts as borrador.
struct EstadoPedido {
  static constexpr std::string_view borrador = "borrador";
  static constexpr std::string_view enviado = "enviado";
  static constexpr std::string_view recibido = "recibido";
  static const orm::Choices& choices();
};

// Reason of a return.
struct MotivoDevolucion {
  static constexpr std::string_view garantia = "garantia";
  static constexpr std::string_view equivocacion = "equivocacion";
  static constexpr std::string_view otro = "otro";
  static const orm::Choices& choices();
};

class PedidoProveedor : public orm::Model<PedidoProveedor, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    // The constraint makes numero unique within a workshop. In the listing the number settles the
    // order of purchases made on the same date, highest first.
    return {.app = "vel_domain",
            .name = "PedidoProveedor",
            .verbose = "Pedido a proveedor",
            .verbose_plural = "Pedidos a proveedor",
            .ordering = {"-fecha", "-numero"},
            .composition = {"lineas"},
            .constraints = {{.name = "uniq_pedido_proveedor_numero_por_taller", .fields = {"taller", "numero"}}}};
  }

  // A supplier with orders cannot be deleted.
  orm::Ref<Proveedor> proveedor{this, "proveedor", orm::ref(orm::OnDelete::protect).related_name("pedidos")};
  orm::Field<std::int64_t> numero{this, "numero", orm::uint32()};
  orm::Field<core::Date> fecha{this, "fecha", orm::date().dynamic_default(), detail::hoy()};
  orm::Field<std::string> estado{this, "estado", orm::text(10).choices(EstadoPedido::choices()),
                                 std::string(EstadoPedido::borrador)};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};

  // Sum of total_linea of the live lines (returns subtract), to 0.01.
  core::Decimal total() const;

  std::string str() const override { return "PED-" + std::to_string(numero.get()); }
};

// One item bought or returned. Each line has its own received flag, so a partly delivered order
// can be recorded.
class LineaPedidoProveedor : public orm::Model<LineaPedidoProveedor, BaseTenantModel> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_domain",
            .name = "LineaPedidoProveedor",
            .verbose = "Línea de pedido a proveedor",
            .verbose_plural = "Líneas de pedido a proveedor",
            .ordering = {"orden"}};
  }

  orm::Ref<PedidoProveedor> pedido{this, "pedido", orm::ref(orm::OnDelete::cascade).related_name("lineas")};
  // Optional: a line may name goods outside the article list, and deleting an article only empties
  // this reference. The line stays readable because it has its own descripcion and price.
  orm::Ref<Articulo> articulo{this, "articulo",
                              orm::ref(orm::OnDelete::set_null).null().blank().related_name("lineas_pedido")};
  orm::Field<std::string> descripcion{this, "descripcion", orm::text(200)};
  orm::Field<core::Decimal> cantidad{this, "cantidad", orm::decimal(10, 3), detail::dec(1000, 3)};
  orm::Field<core::Decimal> precio_unitario{this, "precio_unitario", orm::decimal(12, 2), detail::dec(0, 2)};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint32(), 0};
  orm::Field<bool> recibida{this, "recibida", orm::boolean(), false};
  // The line returns goods to the supplier.
  orm::Field<bool> es_devolucion{this, "es_devolucion", orm::boolean(), false};
  // Blank for ordinary lines, which have no reason to give. The longest code, "equivocacion",
  // fills all 12 characters, so a longer code needs a wider column.
  orm::Field<std::string> motivo_devolucion{this, "motivo_devolucion",
                                            orm::text(12).blank().choices(MotivoDevolucion::choices())};
  // The supplier has settled the return.
  orm::Field<bool> devolucion_resuelta{this, "devolucion_resuelta", orm::boolean(), false};

  // cantidad × precio_unitario to 0.01 (halves away from zero), negated for a return.
  core::Decimal total_linea() const;
  // False for every ordinary line, whatever devolucion_resuelta holds, since that flag only has
  // meaning on a return.
  bool pendiente_devolucion() const { return es_devolucion && !devolucion_resuelta; }

  std::string str() const override { return descripcion.get() + " ×" + cantidad->to_string(); }
};

}  // namespace vel::domain
