#pragma once
// The repair-order screens: the list, the vehicle picker that starts a new
// order or estimate, the new order, the order page with its lines section,
// the header edit, the annulment and the printed order.
//
//   ordenes_list               GET       /ordenes/                                   page
//   doc_seleccionar_vehiculo   GET       /doc/seleccionar-vehiculo/                  page
//   doc_buscar_vehiculo        GET       /doc/buscar-vehiculo/                       fragment
//   orden_nueva                GET POST  /clientes/<uuid:pk>/orden/nueva/           page, or redirect
//   orden_detail               GET       /ordenes/<uuid:pk>/                         page
//   orden_editar               GET POST  /ordenes/<uuid:pk>/editar/                  page, or redirect
//   orden_anular               GET POST  /ordenes/<uuid:pk>/anular/                  page, or redirect
//   orden_pdf                  GET       /ordenes/<uuid:pk>/pdf/                     PDF inline
//   orden_lineas               GET       /ordenes/<uuid:pk>/lineas/                  lines section
//   orden_linea_nueva          POST      /ordenes/<uuid:pk>/linea/nueva/             lines section
//   orden_linea_editar         GET POST  /ordenes/<uuid:pk>/linea/<uuid:lid>/editar/ lines section
//   orden_linea_borrar         POST      /ordenes/<uuid:pk>/linea/<uuid:lid>/borrar/ lines section
//   orden_linea_aprobar        POST      /ordenes/<uuid:pk>/linea/<uuid:lid>/aprobar/ lines section
//
// Every view works on the request's workshop inside usar_taller (none: the
// list is empty, the others go home); an order, line, customer or vehicle of
// another workshop, a tombstone or a malformed id is 404. An invoiced or
// annulled order is locked: the header edit and the annulment send back to
// the order page, every line action answers the unchanged section. The
// actions that change an order's state or lines lock its row first, so a
// second submit or a concurrent invoice sees the state the first one left.
#include <nlohmann/json.hpp>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// The annulment refused for want of a reason.
inline constexpr std::string_view MSG_MOTIVO_ANULACION = "Indique el motivo de la anulación.";
// The internal note an annulment leaves, followed by the reason.
inline constexpr std::string_view PREFIJO_NOTA_ANULACION = "Orden anulada: ";
// The new-order form of a customer without live vehicles.
inline constexpr std::string_view MSG_CLIENTE_SIN_VEHICULOS =
    "Este cliente no tiene vehículos. Da de alta uno antes de abrir la orden.";
// Most results of the picker's search.
inline constexpr int MAX_RESULTADOS_SELECTOR = 20;
// Seconds a new-order form's submission key is remembered.
inline constexpr int VIDA_CLAVE_ORDEN_NUEVA = 600;

core::http::Response ordenes_list(const Engine& engine, core::http::Request& request);
core::http::Response doc_seleccionar_vehiculo(const Engine& engine, core::http::Request& request);
core::http::Response doc_buscar_vehiculo(const Engine& engine, core::http::Request& request);
core::http::Response orden_nueva(const Engine& engine, core::http::Request& request);
core::http::Response orden_detail(const Engine& engine, core::http::Request& request);
core::http::Response orden_editar(const Engine& engine, core::http::Request& request);
core::http::Response orden_anular(const Engine& engine, core::http::Request& request);
core::http::Response orden_pdf(const Engine& engine, core::http::Request& request);
core::http::Response orden_lineas(const Engine& engine, core::http::Request& request);
core::http::Response orden_linea_nueva(const Engine& engine, core::http::Request& request);
core::http::Response orden_linea_editar(const Engine& engine, core::http::Request& request);
core::http::Response orden_linea_borrar(const Engine& engine, core::http::Request& request);
core::http::Response orden_linea_aprobar(const Engine& engine, core::http::Request& request);

void rutas_ordenes(Pantallas& p);

}  // namespace vel::ui
