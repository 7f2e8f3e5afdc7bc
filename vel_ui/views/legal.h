#pragma once
// The program's informative pages (about, terms, legal notice, the program's
// privacy policy) and the desktop's first-run welcome. None needs a sign-in
// or a role: they must open on a fresh installation before any user exists.
//
//   acerca          "vel_ui/legal/acerca.html"        TITULAR, LIBRERIAS, mostrar_actualizar, mensajes
//   terminos        "vel_ui/legal/terminos.html"      TITULAR, DESARROLLADOR, TERMINOS_VERSION
//   aviso_legal     "vel_ui/legal/aviso.html"         TITULAR, DESARROLLADOR
//   privacidad_app  "vel_ui/legal/privacidad_app.html" TITULAR, DESARROLLADOR
//   onboarding      "vel_ui/onboarding.html"          error, TERMINOS_VERSION (GET and POST)
//
// mostrar_actualizar: the update-check button, on the desktop only and for
// those the check's guard lets in (an administrator; anyone with login off).
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/templates/engine.h"

namespace vel::ui {

inline constexpr std::string_view ERROR_ONBOARDING =
    "Debes leer y aceptar los Términos de licencia y el Aviso legal para continuar.";
inline constexpr std::string_view ERROR_ONBOARDING_GUARDAR =
    "No se ha podido guardar la aceptación en el fichero de configuración del programa. Inténtalo de nuevo.";

core::http::Response acerca(const core::templates::Engine& engine, core::http::Request& request);
core::http::Response terminos(const core::templates::Engine& engine, core::http::Request& request);
core::http::Response aviso_legal(const core::templates::Engine& engine, core::http::Request& request);
core::http::Response privacidad_app(const core::templates::Engine& engine, core::http::Request& request);

// GET: the page with an empty error. POST: `acepta` exactly "1" records
// TERMINOS_VERSION in the installation file and redirects home; anything
// else (or a failed write) renders the page again with the error.
core::http::Response onboarding(const core::templates::Engine& engine, core::http::Request& request);

}  // namespace vel::ui
