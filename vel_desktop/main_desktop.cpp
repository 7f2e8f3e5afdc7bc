// velmora-desktop: the desktop deployment's launcher.
//
// With --no-window (anywhere among the arguments) it serves the web
// application headless: desktop settings unless VEL_SETTINGS_MODULE names
// others, pending migrations applied, the start-up backup copy when one is
// due, the server bound on a free port of 127.0.0.1 with 8 workers, and only
// then the address printed:
//   [vel-desktop] sirviendo en http://127.0.0.1:PORT/ (Ctrl+C para salir)
// It serves until interrupted (Ctrl+C or SIGTERM), makes the copy on close
// when the installation file asks for it, and ends with status 0.
// A failure while loading the settings or migrating ends it with status 1
// before anything is served.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "vel_core/db/registry.h"
#include "vel_core/http/server.h"
#include "vel_core/log.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/version.h"
#include "vel_desktop/runtime.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"

namespace {

namespace config = vel::server::config;
namespace http = vel::core::http;

constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kWorkers = 8;

// Applies the pending schema steps of every application, silently, and
// closes the connection so the server's threads open their own.
void preparar_base_de_datos() {
  auto& conn = vel::core::db::connection("default");
  vel::core::migrations::migrate(conn, vel::core::migrations::registry());
  vel::core::db::close_connection("default");
}

int servir_sin_ventana(const sigset_t& senales) {
  const auto logger = vel::core::log::get("vel.desktop.runtime");
  const vel::core::Settings& settings = config::inicializar(config::kModuloWsgi);
  preparar_base_de_datos();
  // Before the server starts, so nothing else writes during the copy.
  vel::desktop::runtime::backup_sqlite();

  const config::Aplicacion app = config::aplicacion();
  http::Server server(app.handler, config::opciones_servidor(settings, kWorkers));
  // Bound here, on port 0: the port printed is the one already listening,
  // never one that another process could take in between.
  const int port = server.bind(kHost, 0);
  server.start_in_thread();
  const std::string url = std::string("http://") + kHost + ":" + std::to_string(port) + "/";
  std::cout << "[vel-desktop] sirviendo en " << url << " (Ctrl+C para salir)" << std::endl;
  vel::desktop::runtime::start_sync_worker();

  int senal = 0;
  sigwait(&senales, &senal);
  logger->info("Señal {} recibida: parando el servidor", senal);
  const bool worker_parado = vel::desktop::runtime::stop_sync_worker();
  server.stop();
  vel::desktop::runtime::backup_al_cerrar();
  if (!worker_parado) {
    // A pass is still finishing its request: end without static destructors.
    std::cout.flush();
    std::quick_exit(0);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool sin_ventana = std::find(args.begin(), args.end(), "--no-window") != args.end();
  if (!sin_ventana) {
    std::fprintf(stderr, "velmora-desktop %s: la ventana aún no está disponible; arranca con --no-window\n",
                 vel::core::kVersion);
    return 2;
  }

  // Ctrl+C and SIGTERM are blocked in every thread (the server's inherit the
  // mask) and taken by the main thread alone, in sigwait.
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  try {
    return servir_sin_ventana(senales);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-desktop: no se puede arrancar: %s\n", e.what());
    return 1;
  }
}
