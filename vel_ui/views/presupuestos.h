#pragma once
// The estimate screens: the list, the new estimate under a customer, the
// estimate page with its lines and photos, the state actions, the choice of
// billing the future invoice to the customer's company, the conversion into
// a repair order and the printed estimate.
//
//   presupuestos_list               GET       /presupuestos/                                   page
//   presupuesto_nuevo               GET POST  /clientes/<uuid:pk>/presupuesto/nuevo/           page, or redirect
//   presupuesto_detail              GET       /presupuestos/<uuid:pk>/                         page
//   presupuesto_lineas              GET       /presupuestos/<uuid:pk>/lineas/                  lines section
//   presupuesto_linea_nueva         POST      /presupuestos/<uuid:pk>/linea/nueva/             lines section
//   presupuesto_linea_editar        GET POST  /presupuestos/<uuid:pk>/linea/<uuid:lid>/editar/ lines section
//   presupuesto_linea_borrar        POST      /presupuestos/<uuid:pk>/linea/<uuid:lid>/borrar/ lines section
//   presupuesto_estado              POST      /presupuestos/<uuid:pk>/estado/                  redirect
//   presupuesto_facturacion_toggle  POST      /presupuestos/<uuid:pk>/facturacion/             redirect
//   presupuesto_convertir           POST      /presupuestos/<uuid:pk>/convertir/               redirect
//   presupuesto_foto_subir          POST      /presupuestos/<uuid:pk>/foto/subir/ (multipart)  photos section
//   presupuesto_foto_borrar         POST      /presupuestos/<uuid:pk>/foto/<uuid:fid>/borrar/  photos section
//   presupuesto_pdf                 GET       /presupuestos/<uuid:pk>/pdf/                     PDF inline
//
// Reading (list, page, PDF) is open to all staff; every change needs
// GESTION. Every view works on the request's workshop inside usar_taller
// (none: the list is empty, the others go home); an estimate, line, photo,
// customer or vehicle of another workshop, a tombstone or a malformed id is
// 404. Only a convertible estimate changes: on a rejected or converted one
// every action answers the unchanged section or page. A GET on an action
// changes nothing. The actions that change an estimate lock its row first,
// so a second submit of the conversion (a double click, two staff at once)
// waits for the first and then goes to the order it made.
#include <array>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/models.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Folder of the estimate photos; %Y and %m are the year and month of the upload.
inline constexpr std::string_view CARPETA_FOTOS_PRESUPUESTO = "presupuestos/fotos/%Y/%m/";

// The new-estimate form of a customer without live vehicles.
inline constexpr std::string_view MSG_PRESUPUESTO_SIN_VEHICULOS =
    "Este cliente no tiene vehículos. Da de alta uno antes de hacer el presupuesto.";

// A state action of the estimate page: `accion` (the posted value) moves an
// estimate to `destino` from `origen`, or from any convertible state when
// `origen` is empty.
struct AccionPresupuesto {
  std::string_view accion;
  std::string_view destino;
  std::string_view origen;
  std::string_view etiqueta;  // the button
};
inline constexpr std::array<AccionPresupuesto, 5> ACCIONES_PRESUPUESTO = {{
    {"enviar", "enviado", "borrador", "Marcar enviado"},
    {"aceptar", "aceptado", "enviado", "Marcar aceptado"},
    {"pendiente_pieza", "pendiente_pieza", "", "Pendiente de pieza"},
    {"pendiente_contactar", "pendiente_contactar", "", "Pendiente cliente"},
    {"rechazar", "rechazado", "", "Rechazar"},
}};

core::http::Response presupuestos_list(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_nuevo(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_detail(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_lineas(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_linea_nueva(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_linea_editar(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_linea_borrar(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_estado(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_facturacion_toggle(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_convertir(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_foto_subir(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_foto_borrar(const Engine& engine, core::http::Request& request);
core::http::Response presupuesto_pdf(const Engine& engine, core::http::Request& request);

void rutas_presupuestos(Pantallas& p);

}  // namespace vel::ui
