// velmora-server: the cloud deployment's entry point.
//
// Cloud settings unless VEL_SETTINGS_MODULE names others; the cloud's
// start-up refusals (placeholder secret key, localhost-only hosts, media on
// the volume) end it with status 1 and their message. It listens on VEL_HOST
// (default 127.0.0.1) and VEL_PORT (default 8000) with 8 workers until
// SIGINT or SIGTERM. Migrations are a deployment step (velmora-manage
// migrate), not done here.
//
// To try it on a workstation: VEL_DEBUG=1 lifts the refusals; the database
// is the PostgreSQL of VEL_DB_* (only opened by views that need it).
#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <string>

#include "vel_core/http/server.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"

namespace {

namespace config = vel::server::config;
namespace http = vel::core::http;

constexpr std::size_t kWorkers = 8;

// A TCP port 1-65535 written in decimal digits only, or -1.
int leer_puerto(const std::string& texto) {
  int port = 0;
  const auto [end, ec] = std::from_chars(texto.data(), texto.data() + texto.size(), port);
  if (ec != std::errc() || end != texto.data() + texto.size() || texto.empty() || port < 1 || port > 65535) return -1;
  return port;
}

}  // namespace

int main() {
  sigset_t senales;
  sigemptyset(&senales);
  sigaddset(&senales, SIGINT);
  sigaddset(&senales, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);

  try {
    const vel::core::Env env = vel::core::process_env();
    const std::string host = vel::core::env_get(env, "VEL_HOST", "127.0.0.1");
    const std::string texto_puerto = vel::core::env_get(env, "VEL_PORT", "8000");
    const int port = leer_puerto(texto_puerto);
    if (port < 0) {
      std::fprintf(stderr, "velmora-server: VEL_PORT no es un puerto válido (1-65535): '%s'\n", texto_puerto.c_str());
      return 2;
    }

    const vel::core::Settings& settings = config::inicializar(config::kModuloAsgi);
    const config::Aplicacion app = config::aplicacion();
    http::Server server(app.handler, config::opciones_servidor(settings, kWorkers));
    server.bind(host, port);
    server.start_in_thread();
    vel::core::log::get("vel.server")
        ->info("velmora-server escuchando en {}:{} ({})", host, port, settings.str("SETTINGS_MODULE"));

    int senal = 0;
    sigwait(&senales, &senal);
    server.stop();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-server: no se puede arrancar: %s\n", e.what());
    return 1;
  }
}
