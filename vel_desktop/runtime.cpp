/*
 * Works out which SQLite file the settings point at and hands it to backup_local, and wraps the
 * sync worker so that none of its errors reach the caller. A backup goes first to the folder
 * beside the database and then, if the preferences name one, to an external folder. The copy on
 * close reuses that path with the due test switched off.
 */
#include "vel_desktop/runtime.h"

#include <string>
#include <string_view>

#include "vel_api/worker.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_desktop/backup_local.h"
#include "vel_server/config/entorno_local.h"

namespace vel::desktop::runtime {

namespace fs = std::filesystem;
namespace entorno_local = server::config::entorno_local;

namespace {

// The file name of the default database; '' when the settings define none.
std::string nombre_bd_default() {
  // Each level's type is checked before it is read, so an absent or mistyped entry gives ""
  // instead of an exception.
  const auto& bases = core::settings().get("DATABASES");
  if (!bases.is_object()) return "";
  const auto def = bases.find("default");
  if (def == bases.end() || !def->is_object()) return "";
  const auto nombre = def->find("NAME");
  return nombre != def->end() && nombre->is_string() ? nombre->get<std::string>() : "";
}

// "file:x?mode=memory&cache=shared" counts as in memory; "file:x.sqlite3" does not.
bool en_memoria(std::string_view nombre) {
  return nombre == ":memory:" || (nombre.starts_with("file:") && nombre.find("mode=memory") != std::string_view::npos);
}

}  // namespace

std::optional<fs::path> backup_sqlite(bool forzar) {
  const std::string nombre = nombre_bd_default();
  // An in-memory database (":memory:", or the shared-memory URIs of the test
  // deployment) has no file to copy.
  if (en_memoria(nombre)) return std::nullopt;
  const fs::path ruta_bd(nombre);

  // hacer_backup reports failure by returning none, never by throwing, so a failed internal copy
  // does not stop the external one.
  const auto interna = backup_local::hacer_backup(ruta_bd, ruta_bd.parent_path() / "backups", backup_local::MAX_COPIAS,
                                                  backup_local::UMBRAL_HORAS, forzar);

  // Stripped so that a value of blanks alone means no external folder.
  const std::string externa = core::text::strip(entorno_local::preferencias_backup().carpeta_externa);
  if (!externa.empty()) {
    backup_local::hacer_backup(ruta_bd, fs::path(externa), backup_local::MAX_COPIAS, backup_local::UMBRAL_HORAS,
                               forzar);
  }
  return interna;
}

void backup_al_cerrar() noexcept {
  try {
    // Forced, because a start-up copy less than 20 hours old would otherwise suppress this one.
    if (entorno_local::preferencias_backup().al_cerrar) backup_sqlite(true);
  } catch (...) {
    // Closing goes on whatever happened to the copy.
  }
}

// --- Sync worker --------------------------------------------------------

void start_sync_worker() noexcept {
  // An exception leaving a noexcept function would terminate the program; here the desktop keeps
  // serving without sync.
  try {
    api::arrancar_worker();
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel.desktop.runtime"), "No se pudo arrancar el worker de sync.", e);
  }
}

bool stop_sync_worker() noexcept { return api::parar_worker(); }

}  // namespace vel::desktop::runtime
