#include "vel_desktop/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "vel_core/command.h"
#include "vel_core/db/registry.h"
#include "vel_core/http/server.h"
#include "vel_core/log.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_desktop/backup_local.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/seed_commands.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/entorno_local.h"
#include "vel_server/config/wsgi.h"

namespace vel::desktop::runtime {

namespace fs = std::filesystem;
namespace entorno_local = server::config::entorno_local;

namespace {

// The file name of the default database; '' when the settings define none.
std::string nombre_bd_default() {
  const auto& bases = core::settings().get("DATABASES");
  if (!bases.is_object()) return "";
  const auto def = bases.find("default");
  if (def == bases.end() || !def->is_object()) return "";
  const auto nombre = def->find("NAME");
  return nombre != def->end() && nombre->is_string() ? nombre->get<std::string>() : "";
}

bool en_memoria(std::string_view nombre) {
  return nombre == ":memory:" || (nombre.starts_with("file:") && nombre.find("mode=memory") != std::string_view::npos);
}

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel.desktop.runtime"); }

// One seeding command, guarded: postponed without a workshop, a failure logged.
void sembrar(std::string_view comando, std::string_view pospuesto, std::string_view fallo) noexcept {
  try {
    if (domain::Taller::todos().count() == 0) {
      logger()->info("{}", pospuesto);
      return;
    }
    core::CommandRegistry registro;
    domain::register_seed_commands(registro);
    core::call_command(registro, comando, {}, core::CommandOutput::silent());
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), fallo, e);
  } catch (...) {
    logger()->warn("{}", fallo);
  }
}

std::mutex& cerrojo_hooks() {
  static std::mutex m;
  return m;
}

HooksWorker& hooks() {
  static HooksWorker h;
  return h;
}

}  // namespace

void setup_framework() {
  // Not overwritten when the environment already names a module.
  ::setenv("VEL_SETTINGS_MODULE", std::string(DEFAULT_SETTINGS).c_str(), 0);
  server::config::inicializar(DEFAULT_SETTINGS);
}

void ensure_db() {
  auto& conn = core::db::connection("default");
  core::migrations::migrate(conn, core::migrations::registry());
  seed_catalogo();
  seed_maestros_producto();
  // The server's threads open their own connections.
  core::db::close_connection("default");
}

void seed_catalogo() noexcept {
  sembrar("seed_catalogo", "Catálogo pospuesto: aún no hay taller en la BD local (se sembrará después).",
          "seed_catalogo falló en el arranque del escritorio (se reintentará).");
}

void seed_maestros_producto() noexcept {
  sembrar("seed_maestros_producto", "Maestros de producto pospuestos: aún no hay taller en la BD local.",
          "seed_maestros_producto falló en el arranque (se reintentará).");
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no se puede abrir un socket");
  sockaddr_in dir{};
  dir.sin_family = AF_INET;
  dir.sin_port = 0;
  ::inet_pton(AF_INET, SERVER_HOST, &dir.sin_addr);
  socklen_t len = sizeof(dir);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&dir), sizeof(dir)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&dir), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no se encuentra un puerto libre en 127.0.0.1");
  }
  ::close(fd);
  return ntohs(dir.sin_port);
}

HiloServidor start_server(int port) {
  const server::config::Aplicacion app = server::config::aplicacion();
  // Lives as long as the process: the server is never stopped.
  auto* servidor =
      new core::http::Server(app.handler, server::config::opciones_servidor(core::settings(), SERVER_THREADS));
  static auto* vivos = new std::vector<std::unique_ptr<core::http::Server>>();
  vivos->emplace_back(servidor);
  servidor->bind(SERVER_HOST, port);
  HiloServidor hilo{"vel-httplib", port};
  std::thread t([servidor, nombre = hilo.nombre] {
    ::pthread_setname_np(::pthread_self(), nombre.c_str());
    try {
      servidor->serve();
    } catch (const std::exception& e) {
      core::log::error_exc(logger(), "El servidor local se ha detenido", e);
    }
  });
  t.detach();
  return hilo;
}

std::string local_url(int port) { return std::string("http://") + SERVER_HOST + ":" + std::to_string(port) + "/"; }

void set_hooks_worker(HooksWorker h) {
  std::lock_guard lock(cerrojo_hooks());
  hooks() = std::move(h);
}

void start_sync_worker() {
  std::function<void()> arrancar;
  {
    std::lock_guard lock(cerrojo_hooks());
    arrancar = hooks().arrancar;
  }
  if (arrancar) arrancar();
}

void stop_sync_worker() noexcept {
  try {
    std::function<void()> parar;
    {
      std::lock_guard lock(cerrojo_hooks());
      parar = hooks().parar;
    }
    if (parar) parar();
  } catch (...) {
    // Stopping never keeps the program from closing.
  }
}

std::optional<fs::path> backup_sqlite(bool forzar) {
  const std::string nombre = nombre_bd_default();
  // An in-memory database (":memory:", or the shared-memory URIs of the test
  // deployment) has no file to copy.
  if (en_memoria(nombre)) return std::nullopt;
  const fs::path ruta_bd(nombre);

  const auto interna = backup_local::hacer_backup(ruta_bd, ruta_bd.parent_path() / "backups", backup_local::MAX_COPIAS,
                                                  backup_local::UMBRAL_HORAS, forzar);

  const std::string externa = core::text::strip(entorno_local::preferencias_backup().carpeta_externa);
  if (!externa.empty()) {
    backup_local::hacer_backup(ruta_bd, fs::path(externa), backup_local::MAX_COPIAS, backup_local::UMBRAL_HORAS,
                               forzar);
  }
  return interna;
}

void backup_al_cerrar() noexcept {
  try {
    if (entorno_local::preferencias_backup().al_cerrar) backup_sqlite(true);
  } catch (...) {
    // Closing goes on whatever happened to the copy.
  }
}

}  // namespace vel::desktop::runtime
