#pragma once
// The about page's on-demand update check (module actualizacion_views):
//
//   buscar_actualizacion   POST acerca/buscar-actualizacion/   admin
//
// On the desktop it runs the program's update check on the request's own
// thread (it may take as long as the download), leaves the message of its
// result and returns to the about page; anywhere else it goes home. The
// program registers its updater at start; a build that carries none answers
// SOLO_ESCRITORIO.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/middleware/messages.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

inline constexpr std::string_view SOLO_ESCRITORIO = "Solo disponible en la aplicación de escritorio.";

// The check's result: estado "deshabilitado", "error", "al_dia" or
// "preparada"; version_nueva the staged version for "preparada".
struct ResultadoActualizacion {
  std::string estado;
  std::string version_nueva;
};
using ComprobadorActualizaciones = std::function<ResultadoActualizacion()>;
// Installed by the desktop program at start; an empty one removes it.
void registrar_comprobador_actualizaciones(ComprobadorActualizaciones comprobador);

struct MensajeUpdate {
  core::middleware::MessageLevel nivel;
  std::string_view texto;  // "{version}" stands for version_nueva
};
// State → level and text of the message left for the about page.
const std::map<std::string, MensajeUpdate, std::less<>>& MENSAJES_UPDATE();

core::http::Response buscar_actualizacion(core::http::Request& request);

void rutas_actualizacion(Pantallas& p);

}  // namespace vel::ui
