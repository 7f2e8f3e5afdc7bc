// The record layer against a bare prepared-statement loop on SQLite: 10,000
// inserts of a 30-field workshop record in one transaction, and reading them
// back. The target is at most twice the time of the raw loop.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "vel_core/db/db.h"
#include "vel_core/orm/orm.h"
#include "vel_domain/models/base.h"

namespace {

using namespace vel;
using core::Date;
using core::Decimal;
using core::Instant;
using core::Uuid;
namespace orm = core::orm;

// Times writing and reading the same 30-column rows through the record layer and through
// hand-written SQLite calls. Both sides use the one table bench_ficha in a temporary file that a
// shared fixture creates on first use and removes at exit. The raw functions open their own
// connection to that file and name the columns by hand, so the model, the bound values and the
// column numbers have to change together. The insert benchmarks leave their last rows behind, and
// the read benchmarks reuse them or fill the table when the count differs.
constexpr int kRows = 10'000;

// Supplies the workshop that the Ficha rows refer to: the fixture saves a single one and hands its
// id to both insert loops.
class TallerBench : public orm::Model<TallerBench, domain::BaseModel> {
 public:
  static orm::ModelSpec spec() { return {.app = "vel_domain", .name = "Taller", .table = "bench_taller"}; }
  orm::Field<std::string> nombre{this, "nombre", orm::text(40)};
};

// 7 base fields and 23 of its own.
class Ficha : public orm::Model<Ficha, domain::BaseTenantModel> {
 public:
  // No table is given here, yet the raw SQL and clear() use bench_ficha, so a change of app or
  // name has to be carried into those strings.
  static orm::ModelSpec spec() { return {.app = "bench", .name = "Ficha"}; }
  orm::Field<std::string> codigo{this, "codigo", orm::text(20)};
  orm::Field<std::string> nombre{this, "nombre", orm::text(80)};
  orm::Field<std::string> apellidos{this, "apellidos", orm::text(80).blank()};
  orm::Field<std::string> nif{this, "nif", orm::text(15).blank()};
  orm::Field<std::string> telefono{this, "telefono", orm::text(20).blank()};
  orm::Field<std::string> email{this, "email", orm::email().blank()};
  orm::Field<std::string> direccion{this, "direccion", orm::text(200).blank()};
  orm::Field<std::string> municipio{this, "municipio", orm::text(80).blank()};
  orm::Field<std::string> provincia{this, "provincia", orm::text(50).blank()};
  orm::Field<std::string> codigo_postal{this, "codigo_postal", orm::text(10).blank()};
  orm::Field<std::string> notas{this, "notas", orm::long_text().blank()};
  // The last argument is the starting value. fill() leaves activo, consiente, descuento and iva
  // alone, so these defaults are what gets saved and the raw loop binds the same values by hand.
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<bool> consiente{this, "consiente", orm::boolean(), false};
  orm::Field<Decimal> importe{this, "importe", orm::decimal(10, 2), Decimal(0)};
  orm::Field<Decimal> descuento{this, "descuento", orm::decimal(5, 2), Decimal(0)};
  orm::Field<Decimal> iva{this, "iva", orm::decimal(5, 2), Decimal(21)};
  orm::Field<Decimal> total{this, "total", orm::decimal(12, 2), Decimal(0)};
  orm::Field<std::int64_t> unidades{this, "unidades", orm::uint32()};
  orm::Field<std::int64_t> orden{this, "orden", orm::uint16()};
  orm::Field<std::int64_t> km{this, "km", orm::int64()};
  orm::Field<Date> fecha{this, "fecha", orm::date()};
  orm::Field<std::optional<Date>> fecha_itv{this, "fecha_itv", orm::date().null().blank()};
  orm::Field<std::optional<Instant>> visto_en{this, "visto_en", orm::instant().null().blank()};
};

struct Fixture {
  std::string path;
  std::string alias = "bench";
  Uuid taller;

  Fixture() {
    // The process id in the name keeps two runs at the same time from sharing a file.
    path = (std::filesystem::temp_directory_path() / ("vel_orm_bench_" + std::to_string(::getpid()) + ".sqlite3"))
               .string();
    core::db::configure(core::db::DatabaseConfig::sqlite_file(alias, path));
    const std::string a = alias;
    // Sends each operation to the bench database, whatever the model or kind. The lambda holds its
    // own copy of the alias, so it doesn't depend on the fixture's lifetime.
    core::db::set_router([a](std::string_view, core::db::Operation) { return a; });
    const std::vector<const orm::Meta*> metas{&orm::register_record<TallerBench>(), &orm::register_record<Ficha>()};
    // Dropping first gives empty tables even if a file of the same name was left by an earlier
    // process.
    orm::drop_tables(metas, alias);
    orm::create_tables(metas, alias);
    TallerBench t;
    t.nombre = "Banco";
    t.save();
    taller = t.id;
  }
  ~Fixture() {
    // The connection is closed before its file is deleted. SQLite may keep -wal and -shm files
    // beside the database; the error code makes a missing one harmless.
    core::db::close_connection(alias);
    std::error_code ec;
    for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(path + s, ec);
  }
  void clear() { core::db::connection(alias).execute("DELETE FROM \"bench_ficha\""); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Sets the fields that the raw loop binds with the same values; what is not set here stays at its
// default. For i = 1234, importe is 13579 hundredths, or 135.79, total is 161.71, orden is 234 and
// km is 101234.
void fill(Ficha& f, const Uuid& taller, int i) {
  f.taller = taller;
  f.codigo = "C" + std::to_string(i);
  f.nombre = "Nombre de cliente";
  f.apellidos = "Pérez Gómez";
  f.nif = "12345678Z";
  f.telefono = "600000000";
  f.email = "cliente@example.es";
  f.direccion = "Calle Mayor 1, 3º B";
  f.municipio = "Valladolid";
  f.provincia = "Valladolid";
  f.codigo_postal = "47001";
  f.importe = Decimal::from_scaled(12345 + i, 2);
  f.total = Decimal::from_scaled(14937 + i, 2);
  f.unidades = i;
  f.orden = i % 1000;
  f.km = 100000 + i;
  f.fecha = *Date::from_ymd(2026, 3, 5);
}

void BM_OrmInsert(benchmark::State& state) {
  Fixture& fx = fixture();
  for (auto _ : state) {
    // Emptying the table is kept out of the measured time, so each iteration inserts into an empty
    // table.
    state.PauseTiming();
    fx.clear();
    state.ResumeTiming();
    // Declared inside the iteration, so the end of the transaction is timed too, like the COMMIT
    // of the raw loop.
    core::db::Atomic tx(fx.alias);
    for (int i = 0; i < kRows; ++i) {
      Ficha f;
      fill(f, fx.taller, i);
      f.save();
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void check(int rc, sqlite3* db) {
  // The three accepted codes cover plain calls and both normal results of a step. The message is
  // read from the connection, so this has to run before another call on it replaces the error.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawInsert(benchmark::State& state) {
  Fixture& fx = fixture();
  fx.clear();
  sqlite3* db = nullptr;
  check(sqlite3_open(fx.path.c_str(), &db), db);
  // Waits up to 30 seconds for a lock instead of failing at once, since the record layer has its
  // own connection to the same file.
  sqlite3_busy_timeout(db, 30000);
  const std::string cols =
      "id, creado_en, actualizado_en, version_fila, borrado_en, origen, taller_id, codigo, nombre, apellidos, nif, "
      "telefono, email, direccion, municipio, provincia, codigo_postal, notas, activo, consiente, importe, descuento, "
      "iva, total, unidades, orden, km, fecha, fecha_itv, visto_en";
  // One mark plus 29 more from the loop makes 30, the number of names in cols.
  std::string marks = "?";
  for (int i = 1; i < 30; ++i) marks += ",?";
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, ("INSERT INTO bench_ficha (" + cols + ") VALUES (" + marks + ")").c_str(), -1, &st,
                           nullptr),
        db);
  const std::string taller = fx.taller.str();
  for (auto _ : state) {
    state.PauseTiming();
    check(sqlite3_exec(db, "DELETE FROM bench_ficha", nullptr, nullptr, nullptr), db);
    state.ResumeTiming();
    // Takes the write lock at the start and puts all rows in one transaction; without it each
    // insert would commit by itself.
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    for (int i = 0; i < kRows; ++i) {
      const std::string id = Uuid::v7().str();
      const std::int64_t now = Instant::now().unix_micros();
      const std::string codigo = "C" + std::to_string(i);
      // SQLite numbers parameters from 1. Each bind advances k, so the calls below must stay in
      // the order of cols.
      int k = 1;
      auto text = [&](const std::string& s) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes. Literals passed to this lambda become
        // temporary strings that are gone before the step runs.
        sqlite3_bind_text(st, k++, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
      };
      auto num = [&](std::int64_t v) { sqlite3_bind_int64(st, k++, v); };
      text(id);
      num(now);
      num(now);
      num(1);
      sqlite3_bind_null(st, k++);
      text("escritorio");
      text(taller);
      text(codigo);
      text("Nombre de cliente");
      text("Pérez Gómez");
      text("12345678Z");
      text("600000000");
      text("cliente@example.es");
      text("Calle Mayor 1, 3º B");
      text("Valladolid");
      text("Valladolid");
      text("47001");
      text("");
      num(1);
      num(0);
      num(12345 + i);
      num(0);
      // Decimals are stored as whole hundredths, so 2100 is the model's default iva of 21.
      num(2100);
      num(14937 + i);
      num(i);
      num(i % 1000);
      num(100000 + i);
      text("2026-03-05");
      sqlite3_bind_null(st, k++);
      sqlite3_bind_null(st, k++);
      check(sqlite3_step(st), db);
      // A stepped statement must be reset before it can be bound again. Old bindings survive the
      // reset, but all 30 are replaced on the next turn.
      sqlite3_reset(st);
    }
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

void ensure_rows() {
  Fixture& fx = fixture();
  // With exactly kRows rows the table is used as it is, whichever insert benchmark wrote it. A
  // different count, such as 0 when only the reads are run, leads to a clean refill.
  if (Ficha::todos().count() == kRows) return;
  fx.clear();
  core::db::Atomic tx(fx.alias);
  for (int i = 0; i < kRows; ++i) {
    Ficha f;
    fill(f, fx.taller, i);
    f.save();
  }
}

void BM_OrmRead(benchmark::State& state) {
  ensure_rows();
  for (auto _ : state) {
    std::vector<Ficha> rows = Ficha::todos().all();
    if (rows.size() != kRows) throw std::runtime_error("filas perdidas");
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// What a hand-written reader keeps of each row: the same values, decoded.
struct RawRow {
  // texts holds the eleven columns from codigo to notas; ints holds unidades, orden and km.
  std::string id, origen, taller, texts[11];
  std::int64_t creado, actualizado, version, ints[3];
  bool activo, consiente;
  Decimal decimals[4];
  Date fecha;
};

void BM_RawRead(benchmark::State& state) {
  ensure_rows();
  sqlite3* db = nullptr;
  check(sqlite3_open(fixture().path.c_str(), &db), db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, creado_en, actualizado_en, version_fila, borrado_en, origen, taller_id, codigo, "
                           "nombre, apellidos, nif, telefono, email, direccion, municipio, provincia, codigo_postal, "
                           "notas, activo, consiente, importe, descuento, iva, total, unidades, orden, km, fecha, "
                           "fecha_itv, visto_en FROM bench_ficha",
                           -1, &st, nullptr),
        db);
  auto text = [&](int c) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
  };
  for (auto _ : state) {
    std::vector<RawRow> rows;
    // An error ends this loop just as the last row does; the count check after it catches a short
    // read.
    while (sqlite3_step(st) == SQLITE_ROW) {
      RawRow& r = rows.emplace_back();
      r.id = text(0);
      r.creado = sqlite3_column_int64(st, 1);
      r.actualizado = sqlite3_column_int64(st, 2);
      r.version = sqlite3_column_int64(st, 3);
      r.origen = text(5);
      r.taller = text(6);
      // Result columns count from 0, and 7 is codigo, so this covers 7 to 17. The null columns 4,
      // 28 and 29 are not read.
      for (int i = 0; i < 11; ++i) r.texts[i] = text(7 + i);
      r.activo = sqlite3_column_int64(st, 18) != 0;
      r.consiente = sqlite3_column_int64(st, 19) != 0;
      for (int i = 0; i < 4; ++i) r.decimals[i] = Decimal::from_scaled(sqlite3_column_int64(st, 20 + i), 2);
      for (int i = 0; i < 3; ++i) r.ints[i] = sqlite3_column_int64(st, 24 + i);
      r.fecha = *Date::parse_iso(text(27));
    }
    // Rewinds the query so that the next iteration starts from the first row.
    sqlite3_reset(st);
    if (rows.size() != kRows) throw std::runtime_error("filas perdidas");
    benchmark::DoNotOptimize(rows.data());
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrmInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrmRead)->Unit(benchmark::kMillisecond);

}  // namespace
