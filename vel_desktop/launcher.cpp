#include "vel_desktop/launcher.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "vel_api/worker.h"
#include "vel_core/log.h"
#include "vel_desktop/runtime.h"
#include "vel_desktop/updater.h"
#include "vel_desktop/ventana.h"
#include "vel_ui/views/actualizacion.h"

namespace vel::desktop::launcher {

namespace {

// One sleep of the headless loop.
constexpr std::time_t kSuenoSeg = 3600;

void dormir_hasta_senal(const sigset_t& senales) {
  const timespec hora{kSuenoSeg, 0};
  while (true) {
    const int senal = sigtimedwait(&senales, nullptr, &hora);
    if (senal > 0) {
      core::log::get("vel.desktop.runtime")->info("Señal {} recibida: cerrando", senal);
      return;
    }
    // EAGAIN: one more hour; EINTR: another signal's handler ran.
  }
}

}  // namespace

sigset_t senales_de_parada() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGHUP);
  return s;
}

Pasos pasos_del_programa(const sigset_t& senales) {
  return {
      .check_and_apply = [](bool no_window) { updater::check_and_apply(no_window); },
      .setup_framework = runtime::setup_framework,
      .ensure_db = runtime::ensure_db,
      .backup_sqlite = [] { runtime::backup_sqlite(); },
      .free_port = runtime::free_port,
      .start_server = [](int port) { runtime::start_server(port); },
      .start_sync_worker = runtime::start_sync_worker,
      .servir_sin_ventana =
          [senales](const std::string& url) {
            std::cout << "[vel-desktop] sirviendo en " << url << " (Ctrl+C para salir)" << std::endl;
            dormir_hasta_senal(senales);
          },
      .servir_con_ventana = [senales](const std::string& url) { ventana::abrir(url, senales); },
      .stop_sync_worker = runtime::stop_sync_worker,
      .backup_al_cerrar = runtime::backup_al_cerrar,
  };
}

int main(const std::vector<std::string>& argv, const Pasos& pasos) {
  const bool no_window = std::find(argv.begin(), argv.end(), "--no-window") != argv.end();
  pasos.check_and_apply(no_window);
  pasos.setup_framework();
  pasos.ensure_db();
  // Before the server and the worker: nothing else writes during the copy.
  pasos.backup_sqlite();
  const int port = pasos.free_port();
  pasos.start_server(port);
  const std::string url = runtime::local_url(port);
  pasos.start_sync_worker();

  struct Cierre {
    const Pasos& p;
    ~Cierre() {
      // Both steps never throw; a test's replacement must not stop the other.
      try {
        p.stop_sync_worker();
      } catch (...) {
      }
      try {
        p.backup_al_cerrar();
      } catch (...) {
      }
    }
  } cierre{pasos};
  if (no_window) {
    pasos.servir_sin_ventana(url);
  } else {
    pasos.servir_con_ventana(url);
  }
  return 0;
}

int main(const std::vector<std::string>& argv) {
  // Blocked before any thread starts, so every thread inherits the mask and
  // only the serving phase takes them.
  const sigset_t senales = senales_de_parada();
  pthread_sigmask(SIG_BLOCK, &senales, nullptr);
  // The about page's check uses this program's updater.
  ui::registrar_comprobador_actualizaciones([] {
    const auto r = updater::comprobar_a_demanda();
    return ui::ResultadoActualizacion{r.estado, r.version_nueva};
  });
  // The sync worker: started after the server, stopped first at shut-down.
  // A pass still inside a request after the bounded wait keeps its thread
  // alive, so the program then ends without static destructors.
  static std::atomic<bool> worker_colgado{false};
  runtime::set_hooks_worker({
      .arrancar =
          [] {
            try {
              api::arrancar_worker();
            } catch (const std::exception& e) {
              core::log::warning_exc(core::log::get("vel.desktop.runtime"), "No se pudo arrancar el worker de sync.",
                                     e);
            }
          },
      .parar = [] { worker_colgado = !api::parar_worker(); },
  });
  int estado = 1;
  try {
    estado = main(argv, pasos_del_programa(senales));
  } catch (const std::exception& e) {
    if (!worker_colgado) throw;
    std::fprintf(stderr, "velmora-desktop: %s\n", e.what());
  }
  if (worker_colgado) {
    std::cout.flush();
    std::fflush(nullptr);
    std::quick_exit(estado);
  }
  return estado;
}

}  // namespace vel::desktop::launcher
