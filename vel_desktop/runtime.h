#pragma once
// Steps of the desktop's start-up and shut-down that the launcher calls on its
// main thread, in this order: setup_framework, ensure_db (migrations, then
// seed_catalogo and seed_maestros_producto), backup_sqlite, free_port,
// start_server, start_sync_worker; and at the end stop_sync_worker, then
// backup_al_cerrar. Log records go to the logger "vel.desktop.runtime".
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vel_server/config/settings.h"

namespace vel::desktop::runtime {

// The settings module used when VEL_SETTINGS_MODULE names none.
inline constexpr std::string_view DEFAULT_SETTINGS = server::config::kModuloLocal;
inline constexpr const char* SERVER_HOST = "127.0.0.1";
inline constexpr std::size_t SERVER_THREADS = 8;

// Sets VEL_SETTINGS_MODULE to DEFAULT_SETTINGS when it is absent, then loads
// the settings, configures the databases and registers every package.
void setup_framework();

// Applies every pending migration (silently; a failure propagates), then the
// two seeding steps, then closes the main thread's database connections.
void ensure_db();

// The seeding commands, run silently only when the database holds some
// workshop (tombstoned ones counted): otherwise one info line says the
// seeding waits for a later start. A failure is one warning line; never
// throws.
void seed_catalogo() noexcept;
void seed_maestros_producto() noexcept;

// Copy of the default database into the data folder's backups/ and, when the
// installation file names one, into the external folder; each folder has its
// own due test (unless `forzar`) and its own rotation. The path of the
// internal copy, or none (no copy due, copy failed, or an in-memory
// database, which is never copied). Failures are logged, not thrown.
std::optional<std::filesystem::path> backup_sqlite(bool forzar = false);

// Copy on close: a forced backup_sqlite() when the installation file's backup
// preferences ask for it. Never throws.
void backup_al_cerrar() noexcept;

// A TCP port of 127.0.0.1 free right now (bound to port 0 and released).
int free_port();

// The web application served on 127.0.0.1:`port` with SERVER_THREADS workers
// by a detached thread of its own, "vel-httplib", which ends with the process.
// Binding happens before it returns (ServerError when the port is taken).
struct HiloServidor {
  std::string nombre;
  int port = 0;
};
HiloServidor start_server(int port);

// "http://127.0.0.1:PORT/".
std::string local_url(int port);

// The background sync worker is started after the server and stopped first at
// shut-down, without waiting for a pass that is running. The sync worker plugs
// in here: its start (idempotent, returns at once) and its stop (idempotent,
// never throws) are set by whoever links it into the program; unset, both
// steps do nothing.
struct HooksWorker {
  std::function<void()> arrancar;
  std::function<void()> parar;
};
void set_hooks_worker(HooksWorker hooks);
void start_sync_worker();
void stop_sync_worker() noexcept;

}  // namespace vel::desktop::runtime
