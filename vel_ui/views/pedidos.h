#pragma once
// The purchase-order screens: the list and its live search, the new order,
// the order page with its state actions and its lines section (add, edit,
// delete while the order is not received; the received mark and the returns
// in every state).
//
//   pedidos_list                      GET       /pedidos/                                              page
//   pedidos_buscar                    GET       /pedidos/buscar/                                       fragment
//   pedido_nuevo                      GET POST  /pedidos/nuevo/                                        page, or redirect
//   pedido_detail                     GET       /pedidos/<uuid:pk>/                                    page
//   pedido_estado                     POST      /pedidos/<uuid:pk>/estado/                             redirect
//   pedido_lineas                     GET       /pedidos/<uuid:pk>/lineas/                             lines section
//   pedido_linea_nueva                POST      /pedidos/<uuid:pk>/linea/nueva/                        lines section
//   pedido_linea_editar               GET POST  /pedidos/<uuid:pk>/linea/<uuid:lid>/editar/            lines section
//   pedido_linea_borrar               POST      /pedidos/<uuid:pk>/linea/<uuid:lid>/borrar/            lines section
//   pedido_linea_recibir              POST      /pedidos/<uuid:pk>/linea/<uuid:lid>/recibir/           lines section
//   pedido_linea_devolucion           POST      /pedidos/<uuid:pk>/linea/<uuid:lid>/devolucion/        lines section
//   pedido_linea_devolucion_resolver  POST      /pedidos/<uuid:pk>/linea/<uuid:lid>/devolucion/resolver/ lines section
//
// Every view works on the request's workshop inside usar_taller; an order or
// line of another workshop, a tombstone or a malformed id is 404, and so is
// a posted supplier or article of another workshop. Every change locks the
// order row first and looks at the order's state under that lock: of two
// receipts of one order only the first books stock, and a second submit of
// a mark finds it already made.
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// One state action of a purchase order: its name, the state it leads to and
// the state it starts from.
struct TransicionPedido {
  std::string_view accion;
  std::string_view a;
  std::string_view desde;
  std::string_view etiqueta;  // the page's button
};

// "recibido" is final: nothing leads out of it, so a receipt books stock once.
inline constexpr std::array<TransicionPedido, 3> TRANSICIONES_PEDIDO = {{
    {"enviar", domain::EstadoPedido::enviado, domain::EstadoPedido::borrador, "Marcar como enviado"},
    {"recibir", domain::EstadoPedido::recibido, domain::EstadoPedido::enviado, "Recibir en almacén"},
    {"reabrir", domain::EstadoPedido::borrador, domain::EstadoPedido::enviado, "Volver a borrador"},
}};

// The reason and reference of the stock entries of a receipt (the reference
// is followed by the order number).
inline constexpr std::string_view MOTIVO_RECEPCION_PEDIDO = "Recepción de pedido";
inline constexpr std::string_view PREFIJO_REFERENCIA_PEDIDO = "PED-";
// Most orders a list or search shows, and most articles the add row offers.
inline constexpr int MAX_PEDIDOS_LISTA = 50;
inline constexpr int MAX_ARTICULOS_PEDIDO = 500;
// The refusals of a posted number that no line can hold.
inline constexpr std::string_view MSG_CANTIDAD_NO_VALIDA = "La cantidad no es un número válido.";
inline constexpr std::string_view MSG_PRECIO_NO_VALIDO = "El precio unitario no es un número válido.";

// The transition `accion` allows from `estado`, or none.
const TransicionPedido* transicion_pedido(std::string_view accion, std::string_view estado);

// The lines may be added, edited and deleted until the order is received.
bool _pedido_editable(const domain::PedidoProveedor& pedido);

// Counters of the order's live lines: lines still to arrive (neither a return
// nor received) and returns the supplier has not settled yet.
struct PendientesPedido {
  std::int64_t por_recibir = 0;
  std::int64_t devoluciones_pendientes = 0;
};
PendientesPedido _pedido_pendientes(const std::vector<domain::LineaPedidoProveedor>& lineas);

// Books the stock entry of every live line with a live article that is not a
// return (ticked as received or not): an "entrada" of the line's quantity at
// its unit price, reason MOTIVO_RECEPCION_PEDIDO, reference "PED-{numero}".
// Runs in the caller's transaction, which holds the order's row lock. Lines
// without article, returns, lines whose article has been deleted and lines
// without a positive quantity book nothing. Returns the movements.
std::vector<domain::MovimientoStock> _recibir_pedido_a_almacen(const domain::PedidoProveedor& pedido);

core::http::Response pedidos_list(const Engine& engine, core::http::Request& request);
core::http::Response pedidos_buscar(const Engine& engine, core::http::Request& request);
core::http::Response pedido_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response pedido_detail(const Engine& engine, core::http::Request& request);
core::http::Response pedido_estado(const Engine& engine, core::http::Request& request);
core::http::Response pedido_lineas(const Engine& engine, core::http::Request& request);
core::http::Response pedido_linea_nueva(const Engine& engine, core::http::Request& request);
core::http::Response pedido_linea_editar(const Engine& engine, core::http::Request& request);
core::http::Response pedido_linea_borrar(const Engine& engine, core::http::Request& request);
core::http::Response pedido_linea_recibir(const Engine& engine, core::http::Request& request);
core::http::Response pedido_linea_devolucion(const Engine& engine, core::http::Request& request);
core::http::Response pedido_linea_devolucion_resolver(const Engine& engine, core::http::Request& request);

void rutas_pedidos(Pantallas& p);

}  // namespace vel::ui
