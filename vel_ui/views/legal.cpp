#include "vel_ui/views/legal.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "vel_core/log.h"
#include "vel_core/middleware/messages.h"
#include "vel_core/settings.h"
#include "vel_domain/middleware.h"
#include "vel_ui/legal.h"
#include "vel_ui/permisos.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

namespace http = vel::core::http;
using nlohmann::json;

namespace {

json librerias() {
  json filas = json::array();
  for (const auto& [nombre, licencia] : LIBRERIAS) filas.push_back({{"nombre", nombre}, {"licencia", licencia}});
  return filas;
}

// The pending flash messages (those the update check leaves on its way back).
json mensajes(http::Request& request) {
  json filas = json::array();
  try {
    for (const auto& m : core::middleware::messages(request)) filas.push_back({{"nivel", m.tag()}, {"texto", m.text}});
  } catch (const std::logic_error&) {
    // Outside the messages middleware there is nothing to show.
  }
  return filas;
}

http::Response pagina_onboarding(const core::templates::Engine& engine, http::Request& request,
                                 std::string_view error) {
  return render_page(engine, request, "vel_ui/onboarding.html",
                     {{"titulo", "Bienvenida"}, {"error", error}, {"TERMINOS_VERSION", TERMINOS_VERSION}});
}

// The update check is the desktop's, and its guard lets in the
// administrator alone (SOLO_ADMIN, as registered): anyone else would get a
// 403 on pressing the button, so they do not see it. With login off (the
// single-user desktop) the guard lets everyone through.
bool muestra_actualizar(const http::Request& request) {
  if (!core::settings().flag("VEL_OUTBOX_ACTIVO")) return false;
  if (!core::settings().flag("VEL_REQUIERE_LOGIN")) return true;
  const domain::PerfilUsuario* perfil = domain::request_perfil(request);
  return perfil != nullptr && std::find(SOLO_ADMIN.begin(), SOLO_ADMIN.end(), perfil->rol.get()) != SOLO_ADMIN.end();
}

}  // namespace

http::Response acerca(const core::templates::Engine& engine, http::Request& request) {
  return render_page(engine, request, "vel_ui/legal/acerca.html",
                     {{"titulo", "Acerca de"},
                      {"TITULAR", TITULAR},
                      {"LIBRERIAS", librerias()},
                      {"mostrar_actualizar", muestra_actualizar(request)},
                      {"mensajes", mensajes(request)}});
}

http::Response terminos(const core::templates::Engine& engine, http::Request& request) {
  return render_page(engine, request, "vel_ui/legal/terminos.html",
                     {{"titulo", "Términos de licencia"},
                      {"TITULAR", TITULAR},
                      {"DESARROLLADOR", DESARROLLADOR},
                      {"TERMINOS_VERSION", TERMINOS_VERSION}});
}

http::Response aviso_legal(const core::templates::Engine& engine, http::Request& request) {
  return render_page(engine, request, "vel_ui/legal/aviso.html",
                     {{"titulo", "Aviso legal"}, {"TITULAR", TITULAR}, {"DESARROLLADOR", DESARROLLADOR}});
}

http::Response privacidad_app(const core::templates::Engine& engine, http::Request& request) {
  return render_page(engine, request, "vel_ui/legal/privacidad_app.html",
                     {{"titulo", "Privacidad del programa"}, {"TITULAR", TITULAR}, {"DESARROLLADOR", DESARROLLADOR}});
}

http::Response onboarding(const core::templates::Engine& engine, http::Request& request) {
  if (request.method != "POST") return pagina_onboarding(engine, request, "");
  if (request.form.get("acepta") != std::optional<std::string>("1"))
    return pagina_onboarding(engine, request, ERROR_ONBOARDING);
  try {
    marcar_onboarding(TERMINOS_VERSION);
  } catch (const std::exception& e) {
    // The terms count as accepted only once they are on disk.
    core::log::error_exc(core::log::get("vel_ui.legal"), "No se pudo registrar la aceptación de los términos", e);
    return pagina_onboarding(engine, request, ERROR_ONBOARDING_GUARDAR);
  }
  return http::Response::redirect(url_o(request, "vel_ui:inicio", "/"));
}

}  // namespace vel::ui
