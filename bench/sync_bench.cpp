// Synchronisation through the real HTTP API on loopback, against saving the
// same rows through the record layer.
//
// The cloud application (the cloud URL configuration, device tokens
// required, every local write annotated) is served by our HTTP server on
// 127.0.0.1 over a migrated SQLite file in a throw-away folder; the desktop
// side is the sync transport (TransporteHTTP) with a device token.
//
// BM_SyncPush10k: 10,000 new customers pushed as outbox entries, in batches
//   of 500 (one request each), applied and recorded in the ledger.
// BM_SyncPull10k: 10,000 ledger rows pulled from cursor 0 in pages of 500,
//   each change with its row as it is now.
// BM_RecordLayerSave10k: the same 10,000 customers saved one by one through
//   the record layer in transactions of 500, as on the cloud (annotated).
// Each reports changes per second (counter "cambios_s").
//
// With VEL_BENCH_PG_DSN (libpq "key=value" words: host, port, dbname, user,
// password) the cloud runs on that PostgreSQL database instead, as in
// production; use a throw-away database, it is migrated and filled.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vel_api/cambios.h"
#include "vel_api/models.h"
#include "vel_api/transporte.h"
#include "vel_core/db/db.h"
#include "vel_core/db/registry.h"
#include "vel_core/http/server.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/taller.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/settings.h"
#include "vel_server/config/wsgi.h"
#include "vel_ui/legal.h"

namespace {

namespace fs = std::filesystem;
namespace http = vel::core::http;
namespace config = vel::server::config;
namespace api = vel::api;
using nlohmann::json;
using vel::core::Uuid;

constexpr int kCambios = 10'000;
constexpr int kLote = 500;
constexpr std::size_t kHilos = 4;

// The DATABASES entry of a libpq connection string of plain key=value words.
json base_postgresql(const std::string& dsn) {
  json base = {{"ENGINE", "postgresql"}, {"ATOMIC_REQUESTS", true}, {"CONN_MAX_AGE", 60}};
  const std::pair<const char*, const char*> claves[] = {
      {"host", "HOST"}, {"port", "PORT"}, {"dbname", "NAME"}, {"user", "USER"}, {"password", "PASSWORD"}};
  std::istringstream palabras(dsn);
  for (std::string palabra; palabras >> palabra;) {
    const auto igual = palabra.find('=');
    if (igual == std::string::npos) continue;
    for (const auto& [libpq, ajuste] : claves)
      if (palabra.substr(0, igual) == libpq) base[ajuste] = palabra.substr(igual + 1);
  }
  return base;
}

// The cloud application on loopback with one workshop and one device.
struct Nube {
  fs::path data_dir;
  config::Aplicacion app;
  std::unique_ptr<http::Server> server;
  std::string base_url;
  std::string token;
  Uuid taller;

  Nube() {
    data_dir = fs::temp_directory_path() / ("velmora-sync-bench-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    // The installation file lives in the throw-away folder, its terms accepted.
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    vel::core::Settings settings = config::cargar_settings(config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}});
    json& s = settings.mutable_values();
    // The cloud's sync rules over the local SQLite file.
    s["ROOT_URLCONF"] = "vel_server.config.urls_cloud";
    s["VEL_SYNC_REQUIERE_TOKEN"] = true;
    s["VEL_ANOTAR_CAMBIOS_LOCALES"] = json::array({"*"});
    s["VEL_OUTBOX_ACTIVO"] = false;
    if (const char* dsn = std::getenv("VEL_BENCH_PG_DSN"); dsn != nullptr && *dsn != '\0') {
      s["DATABASES"]["default"] = base_postgresql(dsn);
    }
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());

    vel::domain::Taller t;
    t.nombre_comercial = "Taller de medida";
    t.razon_social = "Taller de medida S.L.";
    t.nif = "B12345678";
    t.save();
    taller = t.id.get();
    token = api::DispositivoSync::crear(t, "PC de medida").token;
    vel::core::db::close_connection();

    app = config::crear_aplicacion(vel::core::settings(), vel::core::staticfiles::source_root());
    server = std::make_unique<http::Server>(app.handler, config::opciones_servidor(vel::core::settings(), kHilos));
    const int port = server->bind("127.0.0.1", 0);
    server->start_in_thread();
    base_url = "http://127.0.0.1:" + std::to_string(port);
  }
  ~Nube() {
    server->stop();
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }

  api::TransporteHTTP transporte() const { return api::TransporteHTTP(base_url, "", token); }
};

Nube& nube() {
  static Nube n;
  return n;
}

// A new customer of the workshop, not stored.
vel::domain::Cliente cliente_nuevo(const Uuid& taller, int i) {
  vel::domain::Cliente c;
  c.taller = taller;
  c.nombre = "Cliente " + std::to_string(i);
  c.apellidos = "Pérez García";
  c.telefono = "600" + std::to_string(100000 + i);
  c.email = "cliente" + std::to_string(i) + "@example.com";
  c.version_fila = 1;
  return c;
}

// kCambios outbox entries of new customers, in push batches.
std::vector<std::vector<api::CambioPush>> lotes_nuevos(const Uuid& taller) {
  std::vector<std::vector<api::CambioPush>> lotes;
  for (int i = 0; i < kCambios; ++i) {
    if (i % kLote == 0) lotes.emplace_back();
    lotes.back().push_back({.client_change_id = Uuid::v7().str(),
                            .entidad = "vel_domain.Cliente",
                            .op = "upsert",
                            .payload = api::serializar_fila(cliente_nuevo(taller, i))});
  }
  return lotes;
}

void BM_SyncPush10k(benchmark::State& state) {
  Nube& n = nube();
  api::TransporteHTTP transporte = n.transporte();
  for (auto _ : state) {
    state.PauseTiming();
    const auto lotes = lotes_nuevos(n.taller);
    state.ResumeTiming();
    for (const auto& lote : lotes) {
      const json r = transporte.push(lote);
      if (r.size() != lote.size() || r.at(0).at("resultado") != "aplicado") {
        state.SkipWithError("el push no aplicó el lote");
        return;
      }
    }
  }
  state.counters["cambios_s"] = benchmark::Counter(kCambios, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SyncPush10k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SyncPull10k(benchmark::State& state) {
  Nube& n = nube();
  api::TransporteHTTP transporte = n.transporte();
  if (api::cursor_actual(n.taller) < kCambios) {
    for (const auto& lote : lotes_nuevos(n.taller)) transporte.push(lote);
  }
  for (auto _ : state) {
    std::int64_t cursor = 0;
    int recibidos = 0;
    while (recibidos < kCambios) {
      const api::RespuestaPull pagina = transporte.pull(cursor);
      if (pagina.cambios.empty()) break;
      recibidos += static_cast<int>(pagina.cambios.size());
      cursor = pagina.cursor;
    }
    if (recibidos < kCambios) {
      state.SkipWithError("el pull devolvió menos cambios de los esperados");
      return;
    }
  }
  state.counters["cambios_s"] = benchmark::Counter(kCambios, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SyncPull10k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RecordLayerSave10k(benchmark::State& state) {
  Nube& n = nube();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<vel::domain::Cliente> clientes;
    clientes.reserve(kCambios);
    for (int i = 0; i < kCambios; ++i) {
      clientes.push_back(cliente_nuevo(n.taller, i));
      clientes.back().version_fila = 0;
    }
    state.ResumeTiming();
    for (int i = 0; i < kCambios; i += kLote) {
      vel::core::db::atomic("default", [&] {
        for (int j = i; j < i + kLote; ++j) clientes[static_cast<std::size_t>(j)].save();
      });
    }
  }
  state.counters["cambios_s"] = benchmark::Counter(kCambios, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RecordLayerSave10k)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
