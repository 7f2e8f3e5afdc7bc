// The dashboard and the global search of a busy workshop: 100,000 customers
// with one vehicle each, 100,000 repair orders and 20,000 appointments in
// the workshop (a second, small workshop beside it), a tenth of the vehicles
// with a next ITV date between two months ago and ten months ahead; desktop
// settings with sign-in required, SQLite file, the same 8 workers as the
// desktop.
//
// BM_InicioVsShellWrk: wrk against the signed-in page shell (the help page:
// the frame with static content), the dashboard and a global search, each on
// a fresh server; requests per second, p50 and p99 of each and the share of
// the shell's rate (target: the dashboard at least 10 %).
// BM_InicioAvisos / BM_InicioContexto / BM_InicioBuscar: in process, where a
// dashboard request spends its time: deriving the reminders, the whole
// context, and the search route.
//
//   bench/pipeline_wrk.sh Inicio   (VEL_BENCH_WRK_SECONDS, VEL_BENCH_WRK_CONNECTIONS,
//                                  VEL_BENCH_CLIENTES, default 100000; VEL_BENCH_TALLERES;
//                                  VEL_BENCH_CONSERVAR keeps the database)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
#include "vel_ui/views/avisos.h"
#include "vel_ui/views/inicio.h"
#include "wrk_support.h"

namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace config = vel::server::config;
namespace domain = vel::domain;
using vel::core::Date;
using vel::core::Uuid;
using velbench::env_int;
using velbench::run_wrk;

constexpr std::size_t kWorkers = 8;
constexpr const char* kShell = velbench::kPaginaMarco;
// The plus sign stands for a space in a query string, so the text searched is "jose 1", without
// the accent that the seeded names carry ("José 13").
constexpr const char* kBusqueda = "/buscar/?q=jose+1";

const char* const kNombres[] = {"Ana", "Luis", "María", "José", "Carmen", "Javier", "Lucía", "Pedro", "Elena", "Raúl"};
const char* const kApellidos[] = {"García", "Martínez", "López", "Sánchez", "Pérez", "Gómez", "Fernández", "Ruiz"};
const char* const kMarcas[][2] = {{"SEAT", "León"}, {"Renault", "Clio"}, {"Peugeot", "308"}, {"Toyota", "Corolla"},
                                  {"Volkswagen", "Golf"}};
// Ten entries, indexed by i % 10 in sembrar. "entregada" fills four of them, so 40 % of the orders
// are delivered.
const char* const kEstadosOr[] = {"entregada", "entregada", "entregada", "facturada", "terminada",
                                  "en_curso",  "abierta",   "pendiente_pieza", "entregada", "anulada"};
const char* const kEstadosPre[] = {"borrador", "enviado", "aceptado", "rechazado", "convertido"};
const char* const kEstadosCita[] = {"cumplida", "cumplida", "pendiente", "confirmada", "cancelada", "solicitada"};

// Builds a plate from the index: the last four digits of i, then three letters that act as base-20
// digits, the first one changing fastest. For example, 123456 gives "3456RBB", since 123456 /
// 10000 is 12 and letter 12 is R. Plates are distinct for i from 0 up to 80 million.
std::string matricula(int i) {
  static const char kLetras[] = "BCDFGHJKLMNPRSTVWXYZ";
  // Exactly seven characters plus the terminating null.
  char placa[8];
  std::snprintf(placa, sizeof placa, "%04d%c%c%c", i % 10000, kLetras[(i / 10000) % 20], kLetras[(i / 200000) % 20],
                kLetras[(i / 4000000) % 20]);
  return placa;
}

// `clientes` customers with one vehicle and one repair order each (opened
// every ten minutes up to now), an estimate for every tenth, and `citas`
// appointments spread over a year around today.
void sembrar(const domain::Taller& taller, int clientes, int citas) {
  const Uuid& tid = taller.id.get();
  const Date hoy = vel::core::today_local();
  const vel::core::Instant ahora = vel::core::Instant::now();
  // Pairs each customer with their own vehicle, so an appointment drawn from here never joins a
  // customer to someone else's vehicle.
  std::vector<std::pair<Uuid, Uuid>> ids;
  ids.reserve(clientes);
  for (int i = 0; i < clientes; ++i) {
    domain::Cliente c;
    c.taller = tid;
    c.nombre = std::string(kNombres[i % 10]) + " " + std::to_string(i);
    // The divisors make the names vary at different speeds: the first surname changes every 10
    // customers and the second every 80. Customer 85 is "Javier 85", "García Martínez". The
    // combination repeats after 640, but the number in the name keeps each customer distinct.
    c.apellidos = std::string(kApellidos[(i / 10) % 8]) + " " + kApellidos[(i / 80) % 8];
    c.telefono = "6" + std::to_string(10000000 + i);
    c.email = "cliente" + std::to_string(i) + "@correo.es";
    c.save();
    domain::Vehiculo v;
    v.taller = tid;
    v.cliente = c.id.get();
    v.matricula = matricula(i);
    v.marca = kMarcas[i % 5][0];
    v.modelo = kMarcas[i % 5][1];
    // The offset runs from -60 to 299 days and repeats every 3,600 customers: i = 0 is 60 days
    // overdue, i = 600 is due today and i = 3590 is due in 299 days.
    if (i % 10 == 0) v.fecha_proxima_itv = hoy.add_days(-60 + (i / 10) % 360);
    v.save();
    ids.emplace_back(c.id.get(), v.id.get());
    domain::OrdenReparacion o;
    o.taller = tid;
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    o.numero = i + 1;
    o.estado = std::string(kEstadosOr[i % 10]);
    // The first order is the oldest and the last was opened ten minutes ago; 100,000 orders reach
    // back about 694 days. The LL suffix makes the product 64-bit, as an int would overflow beyond
    // some 3.5 million customers.
    o.fecha_apertura = ahora.plus_seconds(-600LL * (clientes - i));
    o.save();
    if (i % 10 == 0) {
      domain::Presupuesto p;
      p.taller = tid;
      p.cliente = c.id.get();
      p.vehiculo = v.id.get();
      p.numero = i / 10 + 1;
      // Here i is a multiple of ten, so i % 5 would be 0 every time; dividing by ten first lets
      // the estimates go through all five states.
      p.estado = std::string(kEstadosPre[(i / 10) % 5]);
      p.fecha = vel::core::local_date(o.fecha_apertura.get());
      p.save();
    }
  }
  for (int i = 0; i < citas; ++i) {
    domain::Cita c;
    c.taller = tid;
    // The stride of 7919 scatters consecutive appointments over the customers: with 100,000 of
    // them, i = 1 takes customer 7919 and i = 13 takes 2947. It shares no factor with 100,000, so
    // 20,000 appointments reach 20,000 different customers. The cast comes before the product to
    // keep it from overflowing an int. The list must not be empty when there are appointments,
    // which the sizes passed by InicioApp ensure.
    const auto& [cliente, vehiculo] = ids[(static_cast<std::size_t>(i) * 7919) % ids.size()];
    c.cliente = cliente;
    c.vehiculo = vehiculo;
    // Dates run from 300 days ago to 64 days ahead, and i = 300 falls on today.
    c.fecha = hoy.add_days(-300 + i % 365);
    c.motivo = std::string(i % 3 == 0 ? "itv" : "reparacion");
    // As 6 is a multiple of 3, the "itv" appointments only get states 0 and 3 of the table,
    // "cumplida" or "confirmada".
    c.estado = std::string(kEstadosCita[i % 6]);
    c.save();
  }
}

// Holds what the benchmarks share: the seeded database, the application handler, the signed-in
// user for in-process requests and the same kind of session as a cookie header for wrk.
struct InicioApp {
  fs::path data_dir;
  config::Aplicacion app;
  std::string cookie;
  std::optional<domain::Taller> taller;
  std::optional<vel::core::auth::User> usuario;

  // The order matters: settings, databases and migrations come first, then the data, then the
  // application, and last the user and the session, which need both the profile and the handler.
  InicioApp() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-inicio-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::Settings settings = config::cargar_settings(
        config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}, {"VEL_REQUIERE_LOGIN", "1"}});
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());

    const int grande = env_int("VEL_BENCH_CLIENTES", 100000);
    const auto inicio = std::chrono::steady_clock::now();
    std::optional<domain::PerfilUsuario> admin;
    vel::api::suprimir_outbox([&] {
      vel::core::db::Atomic tx;
      // VEL_BENCH_TALLERES 1 leaves the workshop alone (a desktop can open it without signing in).
      for (int t = 0; t < std::max(1, env_int("VEL_BENCH_TALLERES", 2)); ++t) {
        domain::Taller tt;
        tt.nombre_comercial = "Taller " + std::to_string(t);
        tt.razon_social = tt.nombre_comercial.get() + " S.L.";
        tt.nif = "B0000000" + std::to_string(t);
        tt.save();
        domain::UsarTaller scope(tt.id.get());
        // With the default 100,000, the first workshop gets 100,000 customers and 20,000
        // appointments, and any other gets 5,000 and 1,000. Below 20 customers the other workshops
        // get none, and no appointments either.
        sembrar(tt, t == 0 ? grande : grande / 20, t == 0 ? grande / 5 : grande / 100);
        if (t == 0) taller = tt;
      }
    });
    // Runs once the transaction above has ended, so the profile is created for a workshop that is
    // already stored.
    vel::api::suprimir_outbox([&] {
      domain::UsarTaller scope(taller->id.get());
      admin = domain::services::crear_perfil(
          taller->id.get(), {.rol = std::string(domain::Rol::admin), .telefono = "600000001", .password = "x"});
    });
    std::printf("sembrados %d clientes, vehículos y órdenes y %d citas en el taller en %.1f s\n", grande, grande / 5,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count());
    vel::core::db::close_connection();
    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());

    // cliente_web dereferences this user, so it must be loaded before the first client is made.
    usuario = vel::core::auth::User::objects().filter({{"pk", *admin->user.get()}}).get();
    vel::core::middleware::WebTestClient web = cliente_web();
    // Requests each measured page once and stops the run unless it answers 200. Otherwise wrk
    // could end up timing a redirect or an error page, which would look fast.
    for (const std::string path : {kShell, "/", kBusqueda}) {
      const http::Response r = web.get(path);
      if (r.status != 200) throw std::runtime_error(path + " responde " + std::to_string(r.status));
    }
    // Taken from the client after its requests, so that wrk presents an established session and
    // each of its requests counts as signed in.
    cookie = "sessionid=" + web.session_key().value_or("") + "; csrftoken=" + web.csrf_cookie().value_or("");
  }
  ~InicioApp() {
    // Only the presence of the variable counts: any value, even "0", keeps the directory.
    if (std::getenv("VEL_BENCH_CONSERVAR") != nullptr) {
      std::printf("base de datos conservada en %s\n", data_dir.string().c_str());
      return;
    }
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }

  // Returns a new client already signed in without going through the login form. It calls the
  // application handler directly, so its requests involve no port and no server workers.
  vel::core::middleware::WebTestClient cliente_web() const {
    http::TestClientOptions options;
    options.host = "127.0.0.1";
    vel::core::middleware::WebTestClient web(app.handler, options);
    web.force_login(*usuario);
    return web;
  }
};

InicioApp& datos() {
  // Seeding happens on the first call. If the constructor throws, the static stays uninitialised
  // and a later call would start over.
  static InicioApp app;
  return app;
}

void BM_InicioVsShellWrk(benchmark::State& state) {
  // Checked before datos() so that a machine without wrk skips at once and does not seed the
  // database first.
  if (!velbench::have_wrk()) {
    state.SkipWithError("wrk no está instalado (bench/pipeline_wrk.sh lo instala)");
    return;
  }
  InicioApp& a = datos();
  // The counters below read this list by position: 0 is the frame used as the reference, 1 the
  // dashboard and 2 the search. Keep the order when adding cases.
  std::vector<velbench::CasoWrk> casos = {
      {"marco (página de ayuda)", kShell, {}}, {"panel de inicio", "/", {}}, {"búsqueda global", kBusqueda, {}}};
  for (auto _ : state) {
    for (velbench::CasoWrk& c : casos) {
      http::Server server(a.app.handler, config::opciones_servidor(vel::core::settings(), kWorkers));
      // Port 0 lets the system pick a free one, and bind returns the number that wrk needs.
      // Stopping the server before the next case keeps leftover work from one page out of the
      // figures of another.
      const int port = server.bind("127.0.0.1", 0);
      server.start_in_thread();
      c.r = run_wrk(port, c.path, a.cookie);
      server.stop();
    }
  }
  // When the report returns false, the counters are left out.
  if (!velbench::informar_casos(state, casos, "panel de inicio >= 10 % del marco")) return;
  state.counters["inicio_req_s"] = casos[1].r.requests_per_second;
  state.counters["buscar_req_s"] = casos[2].r.requests_per_second;
  state.counters["inicio_p99_ms"] = casos[1].r.p99_ms;
  state.counters["buscar_p99_ms"] = casos[2].r.p99_ms;
}
// One iteration already runs wrk for its full duration on each case. Real time is used because the
// work happens in wrk and the server threads, so the CPU time of this thread would say little.
BENCHMARK(BM_InicioVsShellWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_InicioAvisos(benchmark::State& state) {
  InicioApp& a = datos();
  // _calcular_avisos takes no arguments, so the workshop comes from this scope.
  domain::UsarTaller scope(a.taller->id.get());
  std::size_t n = 0;
  for (auto _ : state) n = vel::ui::_calcular_avisos().size();
  // The number of reminders is reported next to the time because the cost is only comparable
  // between runs that derive a similar number.
  state.counters["avisos"] = static_cast<double>(n);
}
BENCHMARK(BM_InicioAvisos)->Unit(benchmark::kMillisecond);

// Times a complete dashboard request, from the handler to the finished body. Set against
// BM_InicioAvisos, it shows how much of the request goes on deriving the reminders.
void BM_InicioContexto(benchmark::State& state) {
  InicioApp& a = datos();
  vel::core::middleware::WebTestClient web = a.cliente_web();
  for (auto _ : state) {
    const http::Response r = web.get("/");
    if (r.status != 200) {
      state.SkipWithError("el panel de inicio no responde 200");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_InicioContexto)->Unit(benchmark::kMillisecond);

void BM_InicioBuscar(benchmark::State& state) {
  InicioApp& a = datos();
  // Signing in happens once, outside the timed loop, so only the search requests are measured.
  vel::core::middleware::WebTestClient web = a.cliente_web();
  for (auto _ : state) {
    const http::Response r = web.get(kBusqueda);
    if (r.status != 200) {
      state.SkipWithError("la búsqueda no responde 200");
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_InicioBuscar)->Unit(benchmark::kMillisecond);

}  // namespace
