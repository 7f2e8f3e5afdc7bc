// The customer list of a busy workshop under load: the list page (first
// page) and a search, with 100,000 customers in the workshop among ten
// workshops, against the page shell (the home page of the same signed-in
// administrator), on the desktop settings with sign-in required, SQLite file,
// same 8 workers. wrk gives requests per second and the p99 latency of each.
//
//   bench/pipeline_wrk.sh ClientesList   (VEL_BENCH_WRK_SECONDS, VEL_BENCH_WRK_CONNECTIONS,
//                                        VEL_BENCH_CLIENTES, default 100000;
//                                        VEL_BENCH_CONSERVAR keeps the database)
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

// Seeds a temporary SQLite database once, signs an administrator in through an in-process client,
// and then lets wrk replay that session against a real server on loopback. ListaApp holds the
// state every case shares: the data directory, the application and the cookie header. lista()
// builds it on first use, so the check for wrk comes first and nothing is seeded when the tool is
// absent. The cookie made in process also works over the network because the test client and the
// server run the same handler on the same database.
constexpr std::size_t kWorkers = 8;
constexpr int kTalleres = 10;

// The sizes of these two tables, 10 and 8, are written out as the moduli in sembrar_clientes;
// change them together, or names go unused or the index runs past the end.
const char* const kNombres[] = {"Ana", "Luis", "María", "José", "Carmen", "Javier", "Lucía", "Pedro", "Elena", "Raúl"};
const char* const kApellidos[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Fernández", "Ruiz"};

// Inserts the n customers in one transaction, since a commit for each row would make a large
// SQLite seed very slow. The workshop must already be saved; n of zero inserts nothing.
void sembrar_clientes(const vel::core::Uuid& taller, int n) {
  vel::core::db::Atomic tx;
  for (int i = 0; i < n; ++i) {
    domain::Cliente c;
    c.taller = taller;
    c.nombre = std::string(kNombres[i % 10]) + " " + std::to_string(i);
    // The divisors step each surname more slowly than the one before: i = 123 gives "José 123"
    // with "Pérez Martínez" (12 % 8 = 4, 123 / 80 = 1). Name combinations repeat after 640 rows,
    // but the number in nombre keeps customers distinct.
    c.apellidos = std::string(kApellidos[(i / 10) % 8]) + " " + kApellidos[(i / 80) % 8];
    // Starting at 10000000 keeps the number at eight digits, so the telephone has nine for i below
    // 90,000,000. Numbers repeat between workshops because i restarts in each.
    c.telefono = "6" + std::to_string(10000000 + i);
    c.nif = std::to_string(10000000 + i) + "Z";
    c.save();
  }
}

// The desktop application with sign-in required over ten workshops, the
// first holding the big customer list; the administrator's cookies.
struct ListaApp {
  fs::path data_dir;
  config::Aplicacion app;
  std::string cookie;

  ListaApp() {
    // The process id keeps two runs at the same time from sharing a database.
    data_dir = fs::temp_directory_path() / ("velmora-bench-clientes-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::Settings settings = config::cargar_settings(
        config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}, {"VEL_REQUIERE_LOGIN", "1"}});
    // Settings must be installed before the next line, which configures the databases from the
    // installed copy.
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());

    const int grande = velbench::env_int("VEL_BENCH_CLIENTES", 100000);
    // Filled inside the callback when t is 0 and dereferenced after it, so the loop must run at
    // least once.
    std::optional<domain::PerfilUsuario> admin;
    vel::api::suprimir_outbox([&] {
      for (int t = 0; t < kTalleres; ++t) {
        domain::Taller taller;
        taller.nombre_comercial = "Taller " + std::to_string(t);
        taller.razon_social = taller.nombre_comercial.get() + " S.L.";
        taller.nif = "B0000000" + std::to_string(t);
        taller.save();
        domain::UsarTaller scope(taller.id.get());
        // With the default, the first workshop gets 100,000 customers and the other nine 5,000
        // each, 145,000 rows in all. The division drops the remainder, so a value below 20 leaves
        // the others empty.
        sembrar_clientes(taller.id.get(), t == 0 ? grande : grande / 20);
        if (t == 0)
          admin = domain::services::crear_perfil(
              taller.id.get(), {.rol = std::string(domain::Rol::admin), .telefono = "600000001", .password = "x"});
      }
    });
    vel::core::db::close_connection();
    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());

    http::TestClientOptions options;
    options.host = "127.0.0.1";
    vel::core::middleware::WebTestClient web(app.handler, options);
    web.force_login(vel::core::auth::User::objects().filter({{"pk", *admin->user.get()}}).get());
    // Proves the session reaches the page before any load is applied; otherwise wrk could be
    // timing error answers or redirects.
    if (web.get(velbench::kPaginaMarco).status != 200) throw std::runtime_error("la página de ayuda no responde 200");
    cookie = "sessionid=" + web.session_key().value_or("") + "; csrftoken=" + web.csrf_cookie().value_or("");
  }
  ~ListaApp() {
    // VEL_BENCH_CONSERVAR keeps the database for profiling its queries.
    if (std::getenv("VEL_BENCH_CONSERVAR") != nullptr) {
      std::printf("base de datos conservada en %s\n", data_dir.string().c_str());
      return;
    }
    // The error_code overload reports a failed removal without throwing, which matters in a
    // destructor that runs at program exit.
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
};

ListaApp& lista() {
  static ListaApp app;
  return app;
}

void BM_ClientesListVsShellWrk(benchmark::State& state) {
  if (!velbench::have_wrk()) {
    state.SkipWithError("wrk no está instalado (bench/pipeline_wrk.sh lo instala)");
    return;
  }
  // The order matters: the counters below read the list as casos[1] and the search as casos[2].
  // The search text decodes to "garcía l".
  std::vector<velbench::CasoWrk> casos = {{"marco (página de ayuda)", velbench::kPaginaMarco, {}},
                             {"lista de clientes, primera página", "/clientes/", {}},
                             {"búsqueda de clientes", "/clientes/buscar/?q=garc%C3%ADa+l", {}}};
  for (auto _ : state) {
    http::Server server(lista().app.handler, config::opciones_servidor(vel::core::settings(), kWorkers));
    // Port 0 lets the system choose a free port, and bind returns the one wrk must use.
    const int port = server.bind("127.0.0.1", 0);
    server.start_in_thread();
    for (velbench::CasoWrk& c : casos) c.r = velbench::run_wrk(port, c.path, lista().cookie);
    server.stop();
  }
  if (!velbench::informar_casos(state, casos, "lista >= 20 %, búsqueda >= 10 %")) return;
  state.counters["lista_req_s"] = casos[1].r.requests_per_second;
  state.counters["busqueda_req_s"] = casos[2].r.requests_per_second;
}
// One iteration is enough because each already contains a full wrk run per case. Real time is used
// since the work happens in server threads and another process, which this thread's CPU time would
// miss.
BENCHMARK(BM_ClientesListVsShellWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
