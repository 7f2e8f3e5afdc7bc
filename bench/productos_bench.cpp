// The product list of a busy store under load: the list page (first page),
// a search and the low-stock filter, with 50,000 articles in one workshop
// among five, against the page shell (the home page of the same signed-in
// administrator), on the desktop settings with sign-in required, SQLite
// file, same 8 workers. One article in ten has a minimum and one in fifty is
// below it. wrk gives requests per second and the p99 latency of each.
//
//   bench/pipeline_wrk.sh ProductosList   (VEL_BENCH_WRK_SECONDS, VEL_BENCH_WRK_CONNECTIONS,
//                                         VEL_BENCH_ARTICULOS, default 50000;
//                                         VEL_BENCH_CONSERVAR keeps the database)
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
using vel::core::Decimal;

// Measures with wrk how many requests per second the product pages serve compared with the plain
// page shell. On first use a fixture builds a migrated database in a temporary folder, fills five
// workshops, signs in an administrator of the large one and keeps the cookies. The benchmark then
// starts one server over that application and loads the four pages in turn with those cookies. The
// results go into counters, read by position in the list of cases.
constexpr std::size_t kWorkers = 8;
constexpr int kTalleres = 5;

const char* const kPiezas[] = {"Filtro de aceite", "Pastillas de freno", "Disco de freno", "Bujía",
                               "Amortiguador",     "Correa de distribución", "Batería", "Escobilla"};
const char* const kFamilias[] = {"Filtros", "Frenos", "Encendido", "Suspensión", "Motor", "Electricidad"};

// Saves n articles in one transaction. The names repeat every 8 and the families every 6, so i =
// 13 gives "Correa de distribución modelo 13" in "Frenos" with reference REF-100013. References
// start again for each workshop.
void sembrar_articulos(const vel::core::Uuid& taller, const vel::core::Uuid& proveedor, int n) {
  vel::core::db::Atomic tx;
  for (int i = 0; i < n; ++i) {
    domain::Articulo a;
    a.taller = taller;
    a.referencia = "REF-" + std::to_string(100000 + i);
    a.descripcion = std::string(kPiezas[i % 8]) + " modelo " + std::to_string(i);
    a.familia = kFamilias[i % 6];
    a.pvp = Decimal::from_units(1000 + i % 9000, 2);
    // Stock runs from 0 to 49. At i = 50 it is 0 against a minimum of 5 + 1 = 6, so the article is
    // low; at i = 60 it is 10 against a minimum of 1, so it is not.
    a.stock_actual = Decimal::from_units(i % 50, 0);
    // One in ten with a minimum; one in fifty below it.
    if (i % 10 == 0) a.stock_minimo = Decimal::from_units(i % 50 == 0 ? 5 : 0, 0) + Decimal::from_units(1, 0);
    if (i % 3 == 0) a.proveedor_habitual = proveedor;
    a.save();
  }
}

struct ProductosApp {
  fs::path data_dir;
  config::Aplicacion app;
  std::string cookie;

  ProductosApp() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-productos-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    // The order of these steps matters: the settings are installed before the databases are
    // configured from them, and the tables are migrated before anything is saved.
    vel::core::Settings settings = config::cargar_settings(
        config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}, {"VEL_REQUIERE_LOGIN", "1"}});
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());

    const int grande = velbench::env_int("VEL_BENCH_ARTICULOS", 50000);
    std::optional<domain::PerfilUsuario> admin;
    vel::api::suprimir_outbox([&] {
      for (int t = 0; t < kTalleres; ++t) {
        domain::Taller taller;
        taller.nombre_comercial = "Taller " + std::to_string(t);
        taller.razon_social = taller.nombre_comercial.get() + " S.L.";
        // One digit is appended, so the value keeps nine characters only while kTalleres is at
        // most 10.
        taller.nif = "B0000000" + std::to_string(t);
        taller.save();
        // Needs the id of the saved workshop and lasts until the end of this turn, so the
        // supplier, the articles and the profile are all created within it.
        domain::UsarTaller scope(taller.id.get());
        domain::Proveedor proveedor;
        proveedor.taller = taller.id.get();
        proveedor.nombre = "Recambios " + std::to_string(t);
        proveedor.save();
        // With 50,000 articles in the first workshop, the other four get 2,500 each, 60,000 in
        // total.
        sembrar_articulos(taller.id.get(), proveedor.id.get(), t == 0 ? grande : grande / 20);
        // The profile belongs to the large workshop, the one whose list is to be measured.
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
    // Both pages are tried before any load, so that a redirect or an error page is not measured in
    // their place.
    if (web.get(velbench::kPaginaMarco).status != 200) throw std::runtime_error("la página de ayuda no responde 200");
    if (web.get("/productos/").status != 200) throw std::runtime_error("la lista de productos no responde 200");
    cookie = "sessionid=" + web.session_key().value_or("") + "; csrftoken=" + web.csrf_cookie().value_or("");
  }
  ~ProductosApp() {
    // Only the presence of the variable counts; even an empty value keeps the folder.
    if (std::getenv("VEL_BENCH_CONSERVAR") != nullptr) {
      std::printf("base de datos conservada en %s\n", data_dir.string().c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
};

ProductosApp& productos() {
  static ProductosApp app;
  return app;
}

void BM_ProductosListVsShellWrk(benchmark::State& state) {
  // Tested before productos() is first called, so without wrk the database is not built.
  if (!velbench::have_wrk()) {
    state.SkipWithError("wrk no está instalado (bench/pipeline_wrk.sh lo instala)");
    return;
  }
  // The order is fixed: the shell comes first, and the counters below read positions 1 to 3. The
  // search words occur in seeded names such as "Disco de freno modelo 122".
  std::vector<velbench::CasoWrk> casos = {{"marco (página de ayuda)", velbench::kPaginaMarco, {}},
                                          {"lista de productos, primera página", "/productos/", {}},
                                          {"búsqueda de productos", "/productos/buscar/?q=freno+modelo+12", {}},
                                          {"solo bajo stock", "/productos/?bajo_stock=1", {}}};
  for (auto _ : state) {
    http::Server server(productos().app.handler, config::opciones_servidor(vel::core::settings(), kWorkers));
    const int port = server.bind("127.0.0.1", 0);
    server.start_in_thread();
    // The cases run one after another on the same server, so they don't compete for its workers.
    for (velbench::CasoWrk& c : casos) c.r = velbench::run_wrk(port, c.path, productos().cookie);
    server.stop();
  }
  if (!velbench::informar_casos(state, casos, "lista >= 20 %")) return;
  state.counters["lista_req_s"] = casos[1].r.requests_per_second;
  state.counters["busqueda_req_s"] = casos[2].r.requests_per_second;
  state.counters["bajo_stock_req_s"] = casos[3].r.requests_per_second;
}
// One iteration is enough, since each case is a whole wrk run and a second pass would overwrite
// its result.
BENCHMARK(BM_ProductosListVsShellWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
