// A supplier's price list of 10,000 rows imported into a store of 10,000
// articles (every row matches one), on a SQLite file: reading the CSV or the
// XLSX file and applying it with _importar_tarifas, in one transaction, as
// the import screen does. Rows per second, and the process's resident-set
// peak before the first import (rss_base_kb: the store built, the file in
// memory) and after the runs (rss_pico_kb); and BM_TarifaHostil, the time
// and the peak of refusing a hostile file. Run each case in a process of its
// own so the peak is that case's:
//
//   bench/tarifas_memoria.sh   (a Release tree's vel_bench)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/orm/orm.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/views/tarifas.h"

namespace {

namespace fs = std::filesystem;
namespace domain = vel::domain;
namespace core = vel::core;

constexpr int kFilas = 10'000;

std::string referencia(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "REF-%05d", i);
  return buf;
}
std::string precio(int i) { return std::to_string(3 + i % 97) + "," + std::to_string(10 + i % 90); }

long maxrss_kb() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return uso.ru_maxrss;
}

struct Almacen {
  fs::path ruta;
  domain::Taller taller;
  domain::Proveedor proveedor;
  std::string csv, xlsx;

  Almacen() {
    ruta = fs::temp_directory_path() / ("vel_tarifas_bench_" + std::to_string(::getpid()) + ".sqlite3");
    core::db::configure(core::db::DatabaseConfig::sqlite_file("default", ruta.string()));
    domain::register_records();
    core::orm::create_tables(domain::domain_metas(), "default");
    taller.nombre_comercial = "Banco";
    taller.razon_social = "Banco S.L.";
    taller.nif = "B00000001";
    taller.save();
    domain::UsarTaller scope(taller.id.get());
    proveedor.taller = taller.id.get();
    proveedor.nombre = "Recambios";
    proveedor.save();
    {
      core::db::Atomic tx;
      for (int i = 0; i < kFilas; ++i) {
        domain::Articulo a;
        a.taller = taller.id.get();
        a.referencia = referencia(i);
        a.descripcion = "Artículo " + std::to_string(i);
        a.save();
      }
    }
    csv = "referencia;referencia_proveedor;precio_compra\r\n";
    for (int i = 0; i < kFilas; ++i) csv += referencia(i) + ";P" + std::to_string(i) + ";" + precio(i) + " €\r\n";

    const fs::path libro = fs::temp_directory_path() / ("vel_tarifas_bench_" + std::to_string(::getpid()) + ".xlsx");
    lxw_workbook* wb = workbook_new(libro.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Tarifa");
    worksheet_write_string(ws, 0, 0, "referencia", nullptr);
    worksheet_write_string(ws, 0, 1, "referencia_proveedor", nullptr);
    worksheet_write_string(ws, 0, 2, "precio_compra", nullptr);
    for (int i = 0; i < kFilas; ++i) {
      const auto fila = static_cast<lxw_row_t>(i + 1);
      worksheet_write_string(ws, fila, 0, referencia(i).c_str(), nullptr);
      worksheet_write_string(ws, fila, 1, ("P" + std::to_string(i)).c_str(), nullptr);
      worksheet_write_number(ws, fila, 2, 3 + i % 97 + (10 + i % 90) / 100.0, nullptr);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("no se pudo escribir el libro");
    std::ifstream in(libro, std::ios::binary);
    xlsx.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(libro);
  }
};

// Removes the database files at exit; touches nothing of the libraries,
// whose own statics may be gone by then.
struct Limpieza {
  fs::path ruta;
  ~Limpieza() {
    std::error_code ec;
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(ruta.string() + s, ec);
  }
};

// Built on first use and never destroyed (see Limpieza).
Almacen& almacen() {
  static Almacen* a = new Almacen;
  static Limpieza limpieza{a->ruta};
  return *a;
}

template <class Leer>
void importar(benchmark::State& state, const std::string& bytes, Leer leer) {
  Almacen& a = almacen();
  const long base = maxrss_kb();
  domain::UsarTaller scope(a.taller.id.get());
  for (auto _ : state) {
    const auto resumen = vel::ui::_importar_tarifas(a.taller, a.proveedor, leer(bytes));
    if (resumen.importadas != kFilas) state.SkipWithError("no se importaron todas las filas");
  }
  state.SetItemsProcessed(state.iterations() * kFilas);
  state.counters["bytes_fichero"] = static_cast<double>(bytes.size());
  state.counters["rss_base_kb"] = static_cast<double>(base);
  state.counters["rss_pico_kb"] = static_cast<double>(maxrss_kb());
}

void BM_TarifaCsv10000(benchmark::State& state) { importar(state, almacen().csv, vel::ui::_filas_csv); }
void BM_TarifaXlsx10000(benchmark::State& state) { importar(state, almacen().xlsx, vel::ui::_filas_xlsx); }

// The readers alone, for the share of reading in the whole import.
void BM_TarifaCsv10000Lectura(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vel::ui::_filas_csv(almacen().csv));
  state.SetItemsProcessed(state.iterations() * kFilas);
}
void BM_TarifaXlsx10000Lectura(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vel::ui::_filas_xlsx(almacen().xlsx));
  state.SetItemsProcessed(state.iterations() * kFilas);
}

// Hostile files, each refused as unreadable: the time to refuse it and the
// resident-set peak it costs (run each in its own process).
std::string hostil(int caso) {
  const std::string cabecera = "referencia;referencia_proveedor;precio_compra\n";
  const lxw_row_t filas = caso == 2 ? 65'000 : 110'000;
  switch (caso) {
    case 0:  // 5 MiB of delimiters in one row
      return cabecera + "A" + std::string((5u << 20) - 100, ';');
    case 1: {  // 20,000 columns
      std::string s = "referencia";
      for (int i = 0; i < 20'000; ++i) s += ";c" + std::to_string(i);
      return s + "\n";
    }
    default: {  // case 2: 650,000 cells, past the cell limit; case 3: 1,100,000, past the inflated size
      // Written by a child process, so the writer's memory is not this
      // process's peak.
      const fs::path ruta = fs::temp_directory_path() / ("vel_tarifas_hostil_" + std::to_string(::getpid()) + ".xlsx");
      const pid_t hijo = ::fork();
      if (hijo == 0) {
        lxw_workbook* wb = workbook_new(ruta.c_str());
        lxw_worksheet* ws = workbook_add_worksheet(wb, "Tarifa");
        for (lxw_row_t f = 0; f < filas; ++f)
          for (lxw_col_t c = 0; c < 10; ++c) worksheet_write_number(ws, f, c, f, nullptr);
        ::_exit(workbook_close(wb) == LXW_NO_ERROR ? 0 : 1);
      }
      int estado = 1;
      if (hijo < 0 || ::waitpid(hijo, &estado, 0) != hijo || estado != 0)
        throw std::runtime_error("no se pudo escribir el libro");
      std::ifstream in(ruta, std::ios::binary);
      std::string bytes{std::istreambuf_iterator<char>(in), {}};
      fs::remove(ruta);
      return bytes;
    }
  }
}

void BM_TarifaHostil(benchmark::State& state) {
  const int caso = static_cast<int>(state.range(0));
  const std::string bytes = hostil(caso);
  const long base = maxrss_kb();
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(caso < 2 ? vel::ui::_filas_csv(bytes) : vel::ui::_filas_xlsx(bytes));
      state.SkipWithError("el fichero hostil se leyó");
    } catch (const vel::ui::TarifaIlegible&) {
    }
  }
  state.SetLabel(caso == 0   ? "5 MiB de ';' en una fila"
                 : caso == 1 ? "20.000 columnas"
                 : caso == 2 ? "650.000 celdas"
                             : "1.100.000 celdas");
  state.counters["bytes_fichero"] = static_cast<double>(bytes.size());
  state.counters["rss_base_kb"] = static_cast<double>(base);
  state.counters["rss_pico_kb"] = static_cast<double>(maxrss_kb());
}

BENCHMARK(BM_TarifaHostil)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarifaCsv10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarifaXlsx10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TarifaCsv10000Lectura)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TarifaXlsx10000Lectura)->Unit(benchmark::kMillisecond);

}  // namespace
