// Synchronisation through the real HTTP API on loopback: a desktop pushing
// 10,000 outbox entries (passes of 300 through TransporteHTTP to the cloud's
// /sync/ views, each node on a SQLite file of its own as the test deployment
// runs them) and a fresh desktop pulling the 10,000 changes (pages of 500),
// against saving the same rows through the record layer in one transaction.
// Items per second are changes per second.
//
//   build/bench/bench/vel_bench --benchmark_filter=Sync   (VEL_BENCH_SYNC_CAMBIOS, default 10000)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vel_api/aplicar.h"
#include "vel_api/captura.h"
#include "vel_api/cambios.h"
#include "vel_api/enrutado.h"
#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_api/transporte.h"
#include "vel_api/views.h"
#include "vel_api/worker.h"
#include "vel_core/db/db.h"
#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"
#include "vel_core/settings.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace {

namespace fs = std::filesystem;
namespace api = vel::api;
namespace db = vel::core::db;
namespace http = vel::core::http;
namespace orm = vel::core::orm;
namespace domain = vel::domain;
using nlohmann::json;

int cambios() {
  const char* v = std::getenv("VEL_BENCH_SYNC_CAMBIOS");
  return v && *v ? std::atoi(v) : 10000;
}

// A cloud and desktops, each on a SQLite file of its own, and the cloud's
// /sync/ routes served on loopback.
struct Despliegue {
  fs::path carpeta = fs::temp_directory_path() / ("vel_sync_bench_" + std::to_string(::getpid()) + "_" +
                                                 std::to_string(++creados()));
  mutable std::vector<std::string> aliases;
  std::unique_ptr<http::LiveServer> nube;
  std::unique_ptr<vel::core::ScopedSettings> ajustes;
  vel::core::Uuid taller;

  Despliegue() {
    fs::remove_all(carpeta);
    fs::create_directories(carpeta);
    domain::register_records();
    api::register_records();
    base("cloud");
    http::Routes raiz;
    raiz.include("sync/", api::urls(), "vel_api");
    auto router = std::make_shared<const http::Router>(raiz);
    nube = std::make_unique<http::LiveServer>([router](http::Request& r) {
      api::UsarDbSeparada separada;
      return router->dispatch(r);
    });
    db::set_router([](std::string_view, db::Operation) { return std::string("cloud"); });
    domain::Taller t;
    t.nombre_comercial = "Talleres Banco";
    t.razon_social = "Talleres Banco S.L.";
    t.nif = "B00000001";
    t.save();
    taller = t.id.get();
    api::anotar_cambio_local_servidor(t, api::OpSync::upsert, "cloud");
    ajustes = std::make_unique<vel::core::ScopedSettings>(
        vel::core::Settings(json{{"SYNC_REMOTE_URL", nube->url("")}, {"VEL_OUTBOX_ACTIVO", true}}));
  }
  static int& creados() {
    static int n = 0;
    return n;
  }
  ~Despliegue() {
    api::desconectar_outbox();
    nube.reset();
    db::set_router(nullptr);
    for (const auto& a : aliases) db::close_connection(a);
    std::error_code ec;
    fs::remove_all(carpeta, ec);
  }

  // A node's database; a desktop that already holds the workshop record
  // gets a copy of the cloud's.
  void base(const std::string& alias, bool con_taller = true) const {
    db::configure(db::DatabaseConfig::sqlite_file(alias, (carpeta / (alias + ".sqlite3")).string()));
    aliases.push_back(alias);
    std::vector<const orm::Meta*> metas = domain::domain_metas();
    for (const auto* m : api::api_metas()) metas.push_back(m);
    orm::create_tables(metas, alias);
    if (alias == "cloud" || !con_taller) return;
    domain::Taller copia = domain::Taller::todos().using_("cloud").filter({{"pk", taller}}).get();
    copia.save_raw({.using_ = alias});
  }
  // Reads and writes of this thread go to the desktop `alias` from now on.
  static void escritorio(const std::string& alias) { db::set_router(api::RutaSync(alias, "cloud")); }
  api::TransporteHTTP transporte() const { return api::TransporteHTTP(nube->url(""), taller.str()); }

  void clientes(int n) const {
    db::Atomic tx(api::db_local());
    for (int i = 0; i < n; ++i) {
      domain::Cliente c;
      c.taller = taller;
      c.nombre = "Cliente " + std::to_string(i);
      c.telefono = "6" + std::to_string(10000000 + i);
      c.save();
    }
  }
};

void BM_SyncGuardarRegistros(benchmark::State& state) {
  Despliegue d;
  const int n = cambios();
  int ronda = 0;
  for (auto _ : state) {
    state.PauseTiming();
    d.base("local" + std::to_string(++ronda));
    Despliegue::escritorio("local" + std::to_string(ronda));
    state.ResumeTiming();
    d.clientes(n);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SyncGuardarRegistros)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncPushHttp(benchmark::State& state) {
  Despliegue d;
  const int n = cambios();
  int ronda = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string alias = "push" + std::to_string(++ronda);
    d.base(alias);
    Despliegue::escritorio(alias);
    api::conectar_outbox();
    d.clientes(n);
    api::desconectar_outbox();
    auto t = d.transporte();
    state.ResumeTiming();
    std::int64_t enviados = 0;
    for (api::ResultadoPush r; (r = api::empujar(t, d.taller)).enviados + r.en_error > 0;) enviados += r.enviados;
    if (enviados != n) state.SkipWithError("no se enviaron todos los cambios");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SyncPushHttp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncPullHttp(benchmark::State& state) {
  Despliegue d;
  const int n = cambios();
  {
    // The cloud's ledger: n customers pushed by a first desktop.
    d.base("origen");
    Despliegue::escritorio("origen");
    api::conectar_outbox();
    d.clientes(n);
    api::desconectar_outbox();
    auto t = d.transporte();
    while (api::empujar(t, d.taller).enviados > 0) {
    }
  }
  int ronda = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string alias = "pull" + std::to_string(++ronda);
    d.base(alias, false);
    Despliegue::escritorio(alias);
    auto t = d.transporte();
    state.ResumeTiming();
    std::int64_t aplicados = 0;
    for (std::int64_t antes = -1, cursor = 0; cursor != antes;) {
      antes = cursor;
      const api::ResultadoPull r = api::tirar(t, d.taller);
      aplicados += r.aplicados;
      cursor = r.cursor;
    }
    // The workshop record comes first, then the customers.
    if (aplicados != n + 1) state.SkipWithError("no se aplicaron todos los cambios");
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SyncPullHttp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
