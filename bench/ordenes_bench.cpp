// The repair orders of a busy workshop: 100,000 orders in the workshop among
// five workshops (120,000 in all), on the desktop settings with sign-in
// required, SQLite file, the same 8 workers as the desktop.
//
// BM_OrdenesVsShellWrk: wrk against the page shell (the signed-in home page),
// the order list (first page) and the page of an order with 50 lines, one
// after the other, each on a fresh server; requests per second, p50 and p99 of
// each and the share of the shell's rate (targets: list and order page at
// least 20 %).
// BM_OrdenPdf50Lineas / BM_OrdenPdfRuta50Lineas / BM_OrdenPagina50Lineas: in
// process, building that order's PDF (pdf_orden), its PDF route and its page
// through the whole pipeline.
//
//   bench/pipeline_wrk.sh Orden   (VEL_BENCH_WRK_SECONDS, VEL_BENCH_WRK_CONNECTIONS,
//                                 VEL_BENCH_ORDENES, default 100000;
//                                 VEL_BENCH_CONSERVAR keeps the database)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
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
#include "vel_ui/pdf/documentos.h"
#include "wrk_support.h"

namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace config = vel::server::config;
namespace domain = vel::domain;
using vel::core::Decimal;
using vel::core::Uuid;
using velbench::env_int;
using velbench::run_wrk;

constexpr std::size_t kWorkers = 8;
constexpr int kTalleres = 5;
constexpr int kLineas = 50;
// Orders per customer (each customer has one vehicle).
constexpr int kOrdenesPorCliente = 10;

// ---------------------------------------------------------------- data

const char* const kNombres[] = {"Ana", "Luis", "María", "José", "Carmen", "Javier", "Lucía", "Pedro", "Elena", "Raúl"};
const char* const kApellidos[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Fernández", "Ruiz"};
const char* const kMarcas[][2] = {{"SEAT", "León"}, {"Renault", "Clio"}, {"Peugeot", "308"}, {"Toyota", "Corolla"},
                                  {"Volkswagen", "Golf"}};
const char* const kEstados[] = {"entregada", "entregada", "entregada", "facturada", "terminada",
                                "en_curso",  "abierta",   "pendiente_pieza", "entregada", "anulada"};
const char* const kTipos[] = {"averia", "mantenimiento", "revision", "pre_itv", "neumaticos"};

// "0042BCD": four digits and three consonants, unique for i below 10,000 × 20³.
std::string matricula(int i) {
  static const char kLetras[] = "BCDFGHJKLMNPRSTVWXYZ";
  char placa[8];
  std::snprintf(placa, sizeof placa, "%04d%c%c%c", i % 10000, kLetras[(i / 10000) % 20], kLetras[(i / 200000) % 20],
                kLetras[(i / 4000000) % 20]);
  return placa;
}

// `n` orders of the workshop over n / 10 customers with one vehicle each,
// numbered 1..n and opened every ten minutes up to now, the newest last.
// Returns the newest order.
domain::OrdenReparacion sembrar_ordenes(const domain::Taller& taller, int n) {
  const Uuid& tid = taller.id.get();
  const int clientes = std::max(1, n / kOrdenesPorCliente);
  std::vector<Uuid> ids_cliente, ids_vehiculo;
  ids_cliente.reserve(clientes);
  ids_vehiculo.reserve(clientes);
  for (int i = 0; i < clientes; ++i) {
    domain::Cliente c;
    c.taller = tid;
    c.nombre = std::string(kNombres[i % 10]) + " " + std::to_string(i);
    c.apellidos = std::string(kApellidos[(i / 10) % 8]) + " " + kApellidos[(i / 80) % 8];
    c.telefono = "6" + std::to_string(10000000 + i);
    c.save();
    ids_cliente.push_back(c.id.get());
    domain::Vehiculo v;
    v.taller = tid;
    v.cliente = c.id.get();
    v.matricula = matricula(i);
    v.marca = kMarcas[i % 5][0];
    v.modelo = kMarcas[i % 5][1];
    v.save();
    ids_vehiculo.push_back(v.id.get());
  }
  const vel::core::Instant ahora = vel::core::Instant::now();
  domain::OrdenReparacion o;
  for (int i = 0; i < n; ++i) {
    o = domain::OrdenReparacion();
    o.taller = tid;
    const int k = i % clientes;
    o.cliente = ids_cliente[k];
    o.vehiculo = ids_vehiculo[k];
    o.numero = i + 1;
    o.estado = std::string(kEstados[i % 10]);
    o.tipo = std::string(kTipos[i % 5]);
    o.fecha_apertura = ahora.plus_seconds(-600LL * (n - i));
    o.km_entrada = 20000 + (i % 200) * 1000;
    o.descripcion_averia_cliente = "Revisión y ruido en la suspensión delantera";
    o.save();
  }
  return o;
}

// Fifty lines on the order: parts, labour and a fee, some with a discount.
void sembrar_lineas(const domain::OrdenReparacion& orden) {
  for (int i = 0; i < kLineas; ++i) {
    domain::LineaDocumento l;
    l.taller = orden.taller.get();
    l.orden_reparacion = orden.id.get();
    l.orden = i + 1;
    l.tipo = std::string(i % 5 == 0 ? "mano_obra" : (i % 7 == 0 ? "tasa" : "recambio"));
    l.descripcion = "Recambio de prueba número " + std::to_string(i + 1) + " (filtro, junta y tornillería)";
    l.cantidad = Decimal::from_string(i % 3 == 0 ? "1.500" : "2.000");
    l.precio_unitario = Decimal::from_string(std::to_string(12 + i) + ".95");
    l.descuento_pct = Decimal::from_string(i % 4 == 0 ? "10.00" : "0.00");
    l.tipo_iva = Decimal::from_string("21.00");
    if (i % 6 == 0) l.aprobada = true;
    l.save();
  }
}

// The desktop application with sign-in required over five workshops, the
// first holding 100,000 orders and the four others 5,000 each; the
// administrator's cookies and the order with 50 lines.
struct OrdenesApp {
  fs::path data_dir;
  config::Aplicacion app;
  std::string cookie;
  std::optional<domain::Taller> taller;
  std::optional<domain::OrdenReparacion> orden;
  std::optional<vel::core::auth::User> usuario;

  OrdenesApp() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-ordenes-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::Settings settings = config::cargar_settings(
        config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}, {"VEL_REQUIERE_LOGIN", "1"}});
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());

    const int grande = env_int("VEL_BENCH_ORDENES", 100000);
    const auto inicio = std::chrono::steady_clock::now();
    std::optional<domain::PerfilUsuario> admin;
    vel::api::suprimir_outbox([&] {
      vel::core::db::Atomic tx;
      for (int t = 0; t < kTalleres; ++t) {
        domain::Taller tt;
        tt.nombre_comercial = "Taller " + std::to_string(t);
        tt.razon_social = tt.nombre_comercial.get() + " S.L.";
        tt.nif = "B0000000" + std::to_string(t);
        tt.save();
        domain::UsarTaller scope(tt.id.get());
        domain::OrdenReparacion ultima = sembrar_ordenes(tt, t == 0 ? grande : grande / 20);
        if (t == 0) {
          sembrar_lineas(ultima);
          taller = tt;
          orden = ultima;
        }
      }
    });
    // The profile in its own transaction, as the identity service opens one.
    vel::api::suprimir_outbox([&] {
      domain::UsarTaller scope(taller->id.get());
      admin = domain::services::crear_perfil(
          taller->id.get(), {.rol = std::string(domain::Rol::admin), .telefono = "600000001", .password = "x"});
    });
    const double segundos =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count();
    std::printf("sembradas %d órdenes en %d talleres (%d líneas en OR-%lld) en %.1f s\n",
                grande + (kTalleres - 1) * (grande / 20), kTalleres, kLineas,
                static_cast<long long>(orden->numero.get()), segundos);
    vel::core::db::close_connection();
    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());

    usuario = vel::core::auth::User::objects().filter({{"pk", *admin->user.get()}}).get();
    vel::core::middleware::WebTestClient web = cliente_web();
    for (const std::string& path : {std::string(velbench::kPaginaMarco), std::string("/ordenes/"), ruta_orden()}) {
      const http::Response r = web.get(path);
      if (r.status != 200) throw std::runtime_error(path + " responde " + std::to_string(r.status));
    }
    cookie = "sessionid=" + web.session_key().value_or("") + "; csrftoken=" + web.csrf_cookie().value_or("");
  }
  ~OrdenesApp() {
    if (std::getenv("VEL_BENCH_CONSERVAR") != nullptr) {
      std::printf("base de datos conservada en %s\n", data_dir.string().c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }

  std::string ruta_orden() const { return "/ordenes/" + orden->id.get().str() + "/"; }

  vel::core::middleware::WebTestClient cliente_web() const {
    http::TestClientOptions options;
    options.host = "127.0.0.1";
    vel::core::middleware::WebTestClient web(app.handler, options);
    web.force_login(*usuario);
    return web;
  }
};

OrdenesApp& ordenes() {
  static OrdenesApp app;
  return app;
}

// ---------------------------------------------------------------- benchmarks

void BM_OrdenesVsShellWrk(benchmark::State& state) {
  if (!velbench::have_wrk()) {
    state.SkipWithError("wrk no está instalado (bench/pipeline_wrk.sh lo instala)");
    return;
  }
  OrdenesApp& o = ordenes();
  std::vector<velbench::CasoWrk> casos = {{"marco (página de ayuda)", velbench::kPaginaMarco, {}},
                             {"lista de órdenes, primera página", "/ordenes/", {}},
                             {"página de una orden de 50 líneas", o.ruta_orden(), {}}};
  for (auto _ : state) {
    // A server per case: stopping one waits for its workers, so the slow
    // requests of one case never queue in front of the next one's.
    for (velbench::CasoWrk& c : casos) {
      http::Server server(o.app.handler, config::opciones_servidor(vel::core::settings(), kWorkers));
      const int port = server.bind("127.0.0.1", 0);
      server.start_in_thread();
      c.r = run_wrk(port, c.path, o.cookie);
      server.stop();
    }
  }
  if (!velbench::informar_casos(state, casos, "lista y página de la orden >= 20 % del marco")) return;
  state.counters["lista_req_s"] = casos[1].r.requests_per_second;
  state.counters["orden_req_s"] = casos[2].r.requests_per_second;
  state.counters["lista_p99_ms"] = casos[1].r.p99_ms;
  state.counters["orden_p99_ms"] = casos[2].r.p99_ms;
}
BENCHMARK(BM_OrdenesVsShellWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_OrdenPdf50Lineas(benchmark::State& state) {
  OrdenesApp& o = ordenes();
  domain::UsarTaller scope(o.taller->id.get());
  for (auto _ : state) {
    const std::string pdf = vel::ui::pdf::pdf_orden(*o.orden);
    benchmark::DoNotOptimize(pdf.data());
  }
}
BENCHMARK(BM_OrdenPdf50Lineas)->Unit(benchmark::kMillisecond);

void BM_OrdenPdfRuta50Lineas(benchmark::State& state) {
  OrdenesApp& o = ordenes();
  vel::core::middleware::WebTestClient web = o.cliente_web();
  const std::string path = o.ruta_orden() + "pdf/";
  for (auto _ : state) {
    const http::Response r = web.get(path);
    if (r.status != 200) {
      state.SkipWithError("el PDF de la orden no responde 200");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_OrdenPdfRuta50Lineas)->Unit(benchmark::kMillisecond);

void BM_OrdenPagina50Lineas(benchmark::State& state) {
  OrdenesApp& o = ordenes();
  vel::core::middleware::WebTestClient web = o.cliente_web();
  const std::string path = o.ruta_orden();
  for (auto _ : state) {
    const http::Response r = web.get(path);
    if (r.status != 200) {
      state.SkipWithError("la página de la orden no responde 200");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_OrdenPagina50Lineas)->Unit(benchmark::kMillisecond);

}  // namespace
