// Sign-in over every workshop with autenticar_por_telefono on SQLite: one
// workshop against 100, each with a few staff profiles, the user's profile in
// the last workshop created. The candidates of all workshops come from one
// query and only they are hash-checked, so 100 workshops should cost no more
// than about twice one. Hashes use 1,000 iterations in both cases.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "vel_core/auth/password.h"
#include "vel_core/auth/user.h"
#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/settings.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/services/identidad.h"

namespace {

using namespace vel;
namespace orm = core::orm;

// Compares sign-in times as the number of workshops grows, for an identifier that exists and for
// one that does not. Each benchmark call builds a Fixture, which creates and fills its own SQLite
// file, directs database access to it, and deletes it at the end. Setup stays outside the timed
// loop, so only autenticar_por_telefono is measured.
constexpr int kPerfilesPorTaller = 3;

struct Fixture {
  std::string path;
  std::string alias;
  std::unique_ptr<core::ScopedSettings> settings;

  explicit Fixture(int talleres) {
    // The workshop count is part of both alias and file name, so the two sizes never share a
    // database. The library may call a benchmark several times while choosing its iterations, and
    // each call must start from an empty file.
    alias = "bench_identidad_" + std::to_string(talleres);
    path = (std::filesystem::temp_directory_path() /
            ("vel_identidad_bench_" + std::to_string(::getpid()) + "_" + std::to_string(talleres) + ".sqlite3"))
               .string();
    core::db::configure(core::db::DatabaseConfig::sqlite_file(alias, path));
    settings = std::make_unique<core::ScopedSettings>(core::Settings(nlohmann::json{{"PASSWORD_ITERATIONS", 1000}}));
    // Routing has to be in place before the saves below, which name no alias themselves.
    route();
    domain::register_records();
    orm::create_tables({&core::auth::register_user_record()}, alias);
    orm::create_tables(domain::domain_metas(), alias);
    core::context::set_tenant_strict_override(false);
    // Lives until the constructor ends, so the whole seed is committed at once and before any
    // timing.
    core::db::Atomic tx(alias);
    // Hashed once and shared by all the other staff, which keeps setup short: with 100 workshops
    // that saves 299 hashes.
    const std::string hash = core::auth::make_password("otra-clave");
    for (int t = 0; t < talleres; ++t) {
      domain::Taller taller;
      taller.nombre_comercial = "Taller " + std::to_string(t);
      taller.razon_social = taller.nombre_comercial.get() + " S.L.";
      taller.nif = "B00000001";
      taller.save();
      for (int p = 0; p < kPerfilesPorTaller; ++p) {
        domain::PerfilUsuario perfil;
        perfil.taller = taller.id.get();
        // Unique while p stays below 10: t = 42 and p = 2 give "+34611000422". None of these
        // equals the number looked up in either benchmark.
        perfil.telefono_login = "+3461" + std::to_string(1000000 + t * 10 + p);
        perfil.password_hash = hash;
        perfil.save();
      }
      // With one workshop this is also the first, giving 4 profiles in total; with 100 there are
      // 301.
      if (t == talleres - 1) {
        domain::PerfilUsuario perfil;
        perfil.taller = taller.id.get();
        perfil.telefono_login = "+34600111222";
        perfil.password_hash = core::auth::make_password("clave-buena");
        perfil.save();
      }
    }
  }
  ~Fixture() {
    core::db::close_connection(alias);
    std::error_code ec;
    // SQLite may keep "-wal" and "-shm" files beside the database, so they go too. The connection
    // is closed first, and a file that does not exist is no error.
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s, ec);
  }
  void route() const {
    // The router gets its own copy of the alias, so it holds no reference to a Fixture that may
    // already be gone.
    const std::string a = alias;
    core::db::set_router([a](std::string_view, core::db::Operation) { return a; });
  }
};

void BM_AutenticarPorTelefono(benchmark::State& state) {
  const auto talleres = static_cast<int>(state.range(0));
  Fixture fx(talleres);
  fx.route();
  for (auto _ : state) {
    auto perfil = domain::services::autenticar_por_telefono("600 111 222", "clave-buena");
    // A rejected sign-in stops the run, so a quick failure is never reported as a fast success.
    if (!perfil) throw std::runtime_error("la autenticación debía aceptar la clave");
    benchmark::DoNotOptimize(perfil);
  }
  state.counters["talleres"] = talleres;
}
BENCHMARK(BM_AutenticarPorTelefono)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

// An identifier no workshop knows: one dummy verification, whatever the count.
void BM_AutenticarDesconocido(benchmark::State& state) {
  const auto talleres = static_cast<int>(state.range(0));
  Fixture fx(talleres);
  fx.route();
  for (auto _ : state) benchmark::DoNotOptimize(domain::services::autenticar_por_telefono("699 999 999", "x"));
  state.counters["talleres"] = talleres;
}
BENCHMARK(BM_AutenticarDesconocido)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
