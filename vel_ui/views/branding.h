#pragma once
// The Settings screen "Branding": the workshop's gallery of corporate images
// and, for each place where the system shows a brand image, which gallery
// image it shows.
//
//   config_branding          GET  /config/branding/                       page with both sections
//   branding_imagen_subir    POST /config/branding/imagen/subir/          gallery section
//   branding_imagen_borrar   POST /config/branding/imagen/<uuid:pk>/borrar/
//   branding_asignar         POST /config/branding/<str:destino>/asignar/ assignments section
//
// Every view is for the administrator alone (the routes wrap them in
// requiere_rol(SOLO_ADMIN)), works on the request's workshop inside
// usar_taller and sends a request without one to the home page. A
// partial-page request gets its section alone (the "_" fragment), any other
// the whole page. Refusals are texts inside the section concerned and leave
// gallery and assignments as they were; ids of another workshop are 404.
#include <array>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/templates/engine.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// Largest side, in pixels, of a stored gallery image.
inline constexpr int LADO_MAXIMO_BRANDING = 512;

// A destination with its label and the help text shown beside it.
struct DescripcionDestino {
  std::string_view destino;
  std::string_view etiqueta;
  std::string_view descripcion;
};

// The destinations in the order the screen lists them.
inline constexpr std::array<DescripcionDestino, 6> DESCRIPCIONES_DESTINO = {{
    {"logo_web", "Logo de la web", "Cabecera de la web y el portal"},
    {"favicon", "Favicon", "Pestaña del navegador"},
    {"icono_movil", "Icono de la app (móvil)", "Icono al añadir a pantalla de inicio del móvil"},
    {"pdf_or", "PDF de órdenes", "Cabecera del PDF de órdenes"},
    {"pdf_presu", "PDF de presupuestos", "Cabecera del PDF de presupuestos"},
    {"marca_agua", "Marca de agua (PDF)", "Fondo tenue en cada página de los PDF — usa un PNG con transparencia"},
}};

core::http::Response config_branding(const core::templates::Engine& engine, core::http::Request& request);
core::http::Response branding_imagen_subir(const core::templates::Engine& engine, core::http::Request& request);
core::http::Response branding_imagen_borrar(const core::templates::Engine& engine, core::http::Request& request);
core::http::Response branding_asignar(const core::templates::Engine& engine, core::http::Request& request);

void rutas_branding(Pantallas& p);

}  // namespace vel::ui
