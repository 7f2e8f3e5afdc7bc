#pragma once
// The vehicle screens: the list with live search, the new-vehicle form with
// its three plate lookups, the vehicle card (orders, estimates, maintenance
// history, photos, parts links) with the shortcut that sets the next ITV and
// service dates, the conversion of a maintenance record into a repair order,
// the edit form and the deactivation.
//
//   vehiculos_list                GET       vehiculos/                                   page
//   vehiculos_buscar              GET       vehiculos/buscar/                            table fragment
//   vehiculo_nuevo                GET POST  clientes/<uuid:pk>/vehiculo/nuevo/           form, or to the customer
//   vehiculo_autocompletar        GET       clientes/<uuid:pk>/vehiculo/autocompletar/   field block (paid lookup)
//   vehiculo_fecha_estimada       GET       clientes/<uuid:pk>/vehiculo/fecha-estimada/  date hint
//   vehiculo_buscar_beta          GET       clientes/<uuid:pk>/vehiculo/buscar-beta/     field block (parts shop)
//   vehiculo_detail               GET POST  vehiculos/<uuid:pk>/                         card; POST: next dates
//   vehiculo_mantenimiento_nuevo  POST      vehiculos/<uuid:pk>/mantenimiento/nuevo/     history fragment
//   mantenimiento_crear_or        POST      mantenimientos/<uuid:pk>/crear-or/           to the repair order
//   vehiculo_editar               GET POST  vehiculos/<uuid:pk>/editar/                  form, or to the card
//   vehiculo_desactivar           POST      vehiculos/<uuid:pk>/desactivar/              to the list
//
// The three POST actions answer GET too, without changing anything: the
// history block as it is, the order a converted record already has (else
// the card), and the card.
//
// Every view works on the request's workshop inside usar_taller and reads
// through its live rows: an id of another workshop, a tombstone or a
// malformed id is 404. Without a workshop the list shows an empty page and
// the rest go home. Bad input is refused with a Spanish message in the
// context, never a server error; the lookups never fail the request.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/orm/query.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/matricula.h"
#include "vel_domain/services/matricula_trodo.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

inline constexpr std::string_view MSG_VEHICULO_REPETIDO = "Ya existe un vehículo con esa matrícula.";
inline constexpr std::string_view MSG_MATRICULA_NO_ENCONTRADA = "Matrícula no encontrada en la API.";
inline constexpr std::string_view MSG_BETA_SIN_DATOS =
    "Beta: no se han podido traer los datos de Trodo. Usa «Consulta de pago» o rellena a mano (la fecha se ha "
    "estimado igualmente por la matrícula).";

// The current workshop's live vehicles narrowed by origin (`importado`) and
// by `q` (make or model containing it, ignoring case, or the plate
// containing its plate form), ordered by plate.
core::orm::Query<domain::Vehiculo> _filtrar_vehiculos(std::string_view q, std::string_view filtro_importado);

core::http::Response vehiculos_list(const Engine& engine, core::http::Request& request);
core::http::Response vehiculos_buscar(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_autocompletar(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_fecha_estimada(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_buscar_beta(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_detail(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_mantenimiento_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response mantenimiento_crear_or(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_editar(const Engine& engine, core::http::Request& request);
core::http::Response vehiculo_desactivar(const Engine& engine, core::http::Request& request);

void rutas_vehiculos(Pantallas& p);

namespace detail {
// The calls the plate lookups of the screens make; empty (the default) for
// the services' own HTTP calls and desktop rule. Tests set them to reach a
// loopback fake with short time-outs.
void fijar_transportes_matricula(domain::services::TransporteMatricula pago,
                                 domain::services::TransporteTrodo beta);
}  // namespace detail

}  // namespace vel::ui
