#pragma once
// The store screens: suppliers (list with live search, card, create, edit)
// and stock articles, "productos" on screen (list with live search and a
// low-stock filter, card, create, edit), the article's purchase-price
// history per supplier, its stock ledger (kardex) with manual movements, and
// the article suggestions of the line-entry rows of orders and estimates.
//
//   proveedores_list       GET       proveedores/                        page proveedores_list.html
//   proveedores_buscar     GET       proveedores/buscar/                 fragment _proveedores_tabla.html
//   proveedor_nuevo        GET POST  proveedores/nuevo/                  proveedor_form.html, or → card
//   proveedor_detail       GET       proveedores/<uuid:pk>/              page proveedor_detail.html
//   proveedor_editar       GET POST  proveedores/<uuid:pk>/editar/       proveedor_form.html, or → card
//   productos_list         GET       productos/                          page productos_list.html
//   productos_buscar       GET       productos/buscar/                   fragment _productos_tabla.html
//   articulos_buscar       GET       articulos/buscar/                   JSON {articulos: [...]}
//   producto_nuevo         GET POST  productos/nuevo/                    producto_form.html, or → card
//   producto_detail        GET       productos/<uuid:pk>/                page producto_detail.html
//   producto_editar        GET POST  productos/<uuid:pk>/editar/         producto_form.html, or → card
//   producto_precio_nuevo  POST      productos/<uuid:pk>/precio/nuevo/   fragment _precios_compra.html
//   producto_movimiento    POST      productos/<uuid:pk>/movimiento/     fragment _inventario_section.html
//
// Every view works on the request's workshop inside usar_taller; a supplier
// or article of another workshop, a tombstoned one or a malformed id is 404,
// and the forms offer only the workshop's own suppliers, so a posted
// supplier id of another workshop is an invalid choice. The two card
// actions change data on POST only (a GET shows the block as it is) and
// answer their block alone to htmx, the whole card otherwise.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/decimal.h"
#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/orm/query.h"
#include "vel_domain/models/articulo.h"
#include "vel_domain/models/proveedor.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Rows of the supplier list and its search (no paging).
inline constexpr int MAX_PROVEEDORES_LISTA = 50;
// Article suggestions of a line-entry row.
inline constexpr int MAX_SUGERENCIAS_ARTICULO = 10;
// The shortest text that is looked up for suggestions.
inline constexpr std::size_t MIN_BUSQUEDA_SUGERENCIAS = 2;
// The reference of a movement entered on the card.
inline constexpr std::string_view REFERENCIA_MOVIMIENTO_MANUAL = "Manual";
// The width of MovimientoStock::motivo.
inline constexpr std::size_t MOTIVO_MOVIMIENTO_MAX = 160;

inline constexpr std::string_view MSG_MOVIMIENTO_TIPO = "Elige un tipo de movimiento válido.";
inline constexpr std::string_view MSG_MOVIMIENTO_CANTIDAD = "La cantidad no es un número válido.";
inline constexpr std::string_view MSG_MOVIMIENTO_MOTIVO_LARGO = "El motivo no puede superar los 160 caracteres.";
// An exit or entry whose resulting stock does not fit the stock column.
inline constexpr std::string_view MSG_MOVIMIENTO_STOCK_FUERA = "El stock resultante sería demasiado grande.";

// Low on stock: a minimum above 0 and the current stock below it. An
// article without minimum is never low.
bool _es_bajo_stock(const domain::Articulo& articulo);

// The article's reference at its supplier, over its live purchase prices
// newest date first: the first one of the usual supplier that has one; else
// the first non-empty one of any supplier; else ''. The caller has set the
// workshop.
std::string _ref_proveedor_habitual(const domain::Articulo& articulo);

// The current workshop's live suppliers, active or not, by name; a
// non-empty `q` keeps those whose nombre, nif, telefono or persona_contacto
// contains it, ignoring case.
core::orm::Query<domain::Proveedor> _filtrar_proveedores(std::string_view q);

// The current workshop's live articles, active or not, by description; a
// non-empty `q` keeps those whose referencia, codigo_barras, descripcion or
// familia contains it, ignoring case.
core::orm::Query<domain::Articulo> _filtrar_productos(std::string_view q);

// A posted movement quantity: "," read as ".", blanks stripped; none unless
// it is a finite decimal that fits the ledger's quantity column (10 digits,
// 3 decimals). Its sign is left to the stock service.
std::optional<core::Decimal> _cantidad_movimiento(std::string_view texto);

core::http::Response proveedores_list(const Engine& engine, core::http::Request& request);
core::http::Response proveedores_buscar(const Engine& engine, core::http::Request& request);
core::http::Response proveedor_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response proveedor_detail(const Engine& engine, core::http::Request& request);
core::http::Response proveedor_editar(const Engine& engine, core::http::Request& request);
core::http::Response productos_list(const Engine& engine, core::http::Request& request);
core::http::Response productos_buscar(const Engine& engine, core::http::Request& request);
core::http::Response articulos_buscar(const Engine& engine, core::http::Request& request);
core::http::Response producto_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response producto_detail(const Engine& engine, core::http::Request& request);
core::http::Response producto_editar(const Engine& engine, core::http::Request& request);
core::http::Response producto_precio_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response producto_movimiento(const Engine& engine, core::http::Request& request);

void rutas_almacen(Pantallas& p);

}  // namespace vel::ui
