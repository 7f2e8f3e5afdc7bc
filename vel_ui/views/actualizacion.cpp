/*
 * Runs the registered updater when an administrator asks for it and turns the resulting state into
 * a message on the about page. The updater sits in one process-wide slot behind a mutex:
 * registration replaces it, and the view copies it out before calling it. The state it returns is
 * the key into the message table, whose text may receive the new version.
 */
#include "vel_ui/views/actualizacion.h"

#include <exception>
#include <mutex>
#include <utility>

#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_ui/permisos.h"
#include "vel_ui/urls.h"

namespace vel::ui {

namespace http = vel::core::http;
using core::middleware::MessageLevel;

namespace {

// A local static is built on first use, so registration works even while other globals are still
// being initialised.
std::mutex& cerrojo() {
  static std::mutex m;
  return m;
}

ComprobadorActualizaciones& comprobador() {
  static ComprobadorActualizaciones c;
  return c;
}

std::string con_version(std::string_view texto, const std::string& version) {
  std::string out(texto);
  constexpr std::string_view kMarca = "{version}";
  // Replaces the first marker only. A text without one comes back unchanged, whatever the version
  // is.
  if (const auto at = out.find(kMarca); at != std::string::npos) out.replace(at, kMarca.size(), version);
  return out;
}

}  // namespace

void registrar_comprobador_actualizaciones(ComprobadorActualizaciones c) {
  std::lock_guard lock(cerrojo());
  comprobador() = std::move(c);
}

const std::map<std::string, MensajeUpdate, std::less<>>& MENSAJES_UPDATE() {
  static const std::map<std::string, MensajeUpdate, std::less<>> tabla = {
      {"preparada",
       {MessageLevel::success, "Actualización {version} descargada. Se instalará al reiniciar la aplicación."}},
      {"al_dia", {MessageLevel::info, "Ya tienes la última versión."}},
      {"deshabilitado",
       {MessageLevel::info, "Las actualizaciones automáticas no están disponibles en esta instalación."}},
      {"error",
       {MessageLevel::warning, "No se pudo comprobar ahora (¿sin conexión?). La aplicación lo reintentará sola."}},
  };
  return tabla;
}

http::Response buscar_actualizacion(http::Request& request) {
  if (!core::settings().flag("VEL_OUTBOX_ACTIVO"))
    return http::Response::redirect(url_o(request, "vel_ui:inicio", "/"));
  const std::string acerca = url_o(request, "vel_ui:acerca", "/acerca/");
  ComprobadorActualizaciones comprobar;
  {
    // The lock covers just the copy. Holding it during the check would make a registration wait
    // for a whole download.
    std::lock_guard lock(cerrojo());
    comprobar = comprobador();
  }
  if (!comprobar) {
    core::middleware::info(request, std::string(SOLO_ESCRITORIO));
    return http::Response::redirect(acerca);
  }
  ResultadoActualizacion r;
  try {
    r = comprobar();
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.actualizacion"), "La comprobación de actualizaciones falló", e);
    r = {"error", ""};
  } catch (...) {
    r = {"error", ""};
  }
  auto m = MENSAJES_UPDATE().find(r.estado);
  // A state the table does not know is reported as an error. The table must keep its "error"
  // entry, because m is dereferenced below without another test.
  if (m == MENSAJES_UPDATE().end()) {
    r = {"error", ""};
    m = MENSAJES_UPDATE().find("error");
  }
  core::middleware::add_message(request, m->second.nivel, con_version(m->second.texto, r.version_nueva));
  // The redirect keeps a refresh of the page from running the check again.
  return http::Response::redirect(acerca);
}

void rutas_actualizacion(Pantallas& p) {
  p.add("acerca/buscar-actualizacion/", "buscar_actualizacion", SOLO_ADMIN, {"POST"},
        [](const Engine&, http::Request& r) { return buscar_actualizacion(r); });
}

}  // namespace vel::ui
