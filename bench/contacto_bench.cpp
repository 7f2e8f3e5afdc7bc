// The contact screens of a busy workshop under load: the portal bubble that
// every open staff page asks for every 15 seconds, the portal inbox and the
// polled bubbles of one customer's thread, with 100,000 messages and 5,000
// appointments in the workshop among ten workshops, against the page shell
// (the home page of the same signed-in administrator), on the desktop
// settings with sign-in required, SQLite file, same 8 workers. wrk gives
// requests per second and the p99 latency of each.
//
//   bench/pipeline_wrk.sh Contacto   (VEL_BENCH_WRK_SECONDS, VEL_BENCH_WRK_CONNECTIONS,
//                                    VEL_BENCH_MENSAJES, default 100000;
//                                    VEL_BENCH_CONSERVAR keeps the database)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "vel_api/supresion.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/http/server.h"
#include "vel_core/middleware/web_test_client.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_domain/models.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "vel_ui/legal.h"
#include "wrk_support.h"

namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace config = vel::server::config;
namespace domain = vel::domain;

constexpr std::size_t kWorkers = 8;
constexpr int kTalleres = 10;
constexpr int kClientes = 2000;
constexpr int kCitas = 5000;
constexpr int kHilo = 300;  // messages of the customer whose thread is polled

const char* const kEstados[] = {"confirmada", "cumplida", "cancelada", "pendiente", "cumplida",
                                "confirmada", "cumplida", "cancelada", "propuesta", "solicitada"};

// `n` messages over the workshop's customers, the first customer's thread
// `kHilo` long; one in 2,000 unread by the workshop, as a workshop that
// keeps up with its inbox has.
void sembrar(const vel::core::Uuid& taller, int n, vel::core::Uuid& primero) {
  vel::core::db::Atomic tx;
  std::vector<vel::core::Uuid> clientes;
  for (int i = 0; i < kClientes; ++i) {
    domain::Cliente c;
    c.taller = taller;
    c.nombre = std::string("Cliente ").append(std::to_string(i));
    c.telefono = std::to_string(610000000 + i);
    c.save();
    clientes.push_back(c.id.get());
  }
  primero = clientes.front();
  for (int i = 0; i < n; ++i) {
    domain::MensajeCliente m;
    m.taller = taller;
    m.cliente = i < kHilo ? clientes.front() : clientes[static_cast<std::size_t>(i) % clientes.size()];
    m.autor = std::string(i % 2 == 0 ? domain::AutorMensaje::cliente : domain::AutorMensaje::taller);
    m.texto = std::string("Mensaje ").append(std::to_string(i)).append(": ¿cuándo puedo pasar a recoger el coche?");
    m.leido_taller = i >= kHilo && i % 2000 != 1;
    m.leido_cliente = true;
    m.save();
  }
  for (int i = 0; i < kCitas; ++i) {
    domain::Cita c;
    c.taller = taller;
    c.cliente = clientes[static_cast<std::size_t>(i) % clientes.size()];
    c.estado = std::string(kEstados[i % 10]);
    // The requests of the last weeks only: older ones have been answered.
    if (c.estado.get() == "solicitada" && i < kCitas - 300) c.estado = std::string("cumplida");
    c.fecha = vel::core::today_local().add_days(i % 400 - 200);
    c.save();
  }
}

struct ContactoApp {
  fs::path data_dir;
  config::Aplicacion app;
  std::string cookie;
  std::string hilo;

  ContactoApp() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-contacto-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::Settings settings = config::cargar_settings(
        config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}, {"VEL_REQUIERE_LOGIN", "1"}});
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());

    const int grande = velbench::env_int("VEL_BENCH_MENSAJES", 100000);
    std::optional<domain::PerfilUsuario> admin;
    vel::core::Uuid cliente;
    vel::api::suprimir_outbox([&] {
      for (int t = 0; t < kTalleres; ++t) {
        domain::Taller taller;
        taller.nombre_comercial = "Taller " + std::to_string(t);
        taller.razon_social = taller.nombre_comercial.get() + " S.L.";
        taller.nif = "B0000000" + std::to_string(t);
        taller.save();
        domain::UsarTaller scope(taller.id.get());
        vel::core::Uuid primero;
        sembrar(taller.id.get(), t == 0 ? grande : grande / 20, primero);
        if (t == 0) {
          cliente = primero;
          admin = domain::services::crear_perfil(
              taller.id.get(), {.rol = std::string(domain::Rol::admin), .telefono = "600000001", .password = "x"});
        }
      }
    });
    vel::core::db::close_connection();
    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());

    http::TestClientOptions options;
    options.host = "127.0.0.1";
    vel::core::middleware::WebTestClient web(app.handler, options);
    web.force_login(vel::core::auth::User::objects().filter({{"pk", *admin->user.get()}}).get());
    if (web.get(velbench::kPaginaMarco).status != 200) throw std::runtime_error("la página de ayuda no responde 200");
    hilo = "/clientes/" + cliente.str() + "/mensajes/hilo/";
    // The first read marks the thread; the polls after it only read.
    if (web.get(hilo).status != 200) throw std::runtime_error("el hilo no responde 200");
    cookie = "sessionid=" + web.session_key().value_or("") + "; csrftoken=" + web.csrf_cookie().value_or("");
  }
  ~ContactoApp() {
    if (std::getenv("VEL_BENCH_CONSERVAR") != nullptr) {
      std::printf("base de datos conservada en %s\n", data_dir.string().c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
};

ContactoApp& contacto() {
  static ContactoApp app;
  return app;
}

void BM_ContactoVsShellWrk(benchmark::State& state) {
  if (!velbench::have_wrk()) {
    state.SkipWithError("wrk no está instalado (bench/pipeline_wrk.sh lo instala)");
    return;
  }
  std::vector<velbench::CasoWrk> casos = {{"marco (página de ayuda)", velbench::kPaginaMarco, {}},
                                          {"glóbulo del portal", "/globulo-portal/", {}},
                                          {"bandeja del portal", "/bandeja/", {}},
                                          {"hilo de 300 mensajes", contacto().hilo, {}}};
  for (auto _ : state) {
    http::Server server(contacto().app.handler, config::opciones_servidor(vel::core::settings(), kWorkers));
    const int port = server.bind("127.0.0.1", 0);
    server.start_in_thread();
    for (velbench::CasoWrk& c : casos) c.r = velbench::run_wrk(port, c.path, contacto().cookie);
    server.stop();
  }
  if (!velbench::informar_casos(state, casos, "el glóbulo lo pide cada página abierta cada 15 s: cerca del marco")) return;
  state.counters["globulo_req_s"] = casos[1].r.requests_per_second;
  state.counters["bandeja_req_s"] = casos[2].r.requests_per_second;
  state.counters["hilo_req_s"] = casos[3].r.requests_per_second;
}
BENCHMARK(BM_ContactoVsShellWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
