// 10,000 customers imported from CSV and from XLSX along the import screen's
// code path, on a SQLite file: the upload read with its checks and bounds
// (leer_fichero_subido, as the preview does), read again from the pending
// bytes (as the import step does), and written by the screen's _importar_filas
// (importar_clientes in one transaction) into an empty workshop (a new one each iteration, so every row is created). Rows
// per second and the process's resident-set peak before the first import
// (rss_base_kb: the file in memory) and after the runs (rss_pico_kb). Also
// the reading alone. Run each case in a process of its own so the peak is
// that case's:
//
//   bench/importexport_memoria.sh   (a Release tree's vel_bench)
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_core/db/registry.h"
#include "vel_core/orm/orm.h"
#include "vel_domain/importexport/importadores.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/views/importexport.h"

namespace {

namespace fs = std::filesystem;
namespace domain = vel::domain;
namespace core = vel::core;
namespace ie = vel::domain::importexport;

constexpr int kFilas = 10'000;
const std::vector<std::string> kColumnas = {"Nombre",       "Apellidos", "NIF",       "Email",    "Teléfono",
                                            "Dirección",    "CP",        "Municipio", "Provincia", "Notas"};

std::vector<std::string> fila(int i) {
  char nif[16];
  std::snprintf(nif, sizeof nif, "%08dZ", 10'000'000 + i);
  return {"Cliente " + std::to_string(i), "Núñez Peña", nif, "c" + std::to_string(i) + "@correo.es",
          std::to_string(600'000'000 + i), "Calle Mayor " + std::to_string(i % 300), std::to_string(41'000 + i % 99),
          "Écija", "Sevilla", "Cliente desde " + std::to_string(1990 + i % 30)};
}

long maxrss_kb() {
  rusage uso{};
  getrusage(RUSAGE_SELF, &uso);
  return uso.ru_maxrss;
}

struct Banco {
  fs::path ruta;
  std::string csv, xlsx;
  nlohmann::json mapeo = nlohmann::json::array();
  int talleres = 0;

  Banco() {
    ruta = fs::temp_directory_path() / ("vel_importexport_bench_" + std::to_string(::getpid()) + ".sqlite3");
    core::db::configure(core::db::DatabaseConfig::sqlite_file("default", ruta.string()));
    domain::register_records();
    core::orm::create_tables(domain::domain_metas(), "default");
    const char* campos[] = {"nombre", "apellidos", "nif", "email", "telefono",
                            "direccion", "codigo_postal", "municipio", "provincia", "notas"};
    for (std::size_t c = 0; c < kColumnas.size(); ++c) mapeo.push_back({{"columna", kColumnas[c]}, {"campo", campos[c]}});

    for (std::size_t c = 0; c < kColumnas.size(); ++c) csv += (c ? ";" : "") + kColumnas[c];
    csv += "\r\n";
    for (int i = 0; i < kFilas; ++i) {
      const auto f = fila(i);
      for (std::size_t c = 0; c < f.size(); ++c) csv += (c ? ";" : "") + f[c];
      csv += "\r\n";
    }
    const fs::path libro = fs::temp_directory_path() / ("vel_importexport_bench_" + std::to_string(::getpid()) + ".xlsx");
    lxw_workbook* wb = workbook_new(libro.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Clientes");
    for (std::size_t c = 0; c < kColumnas.size(); ++c)
      worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), kColumnas[c].c_str(), nullptr);
    for (int i = 0; i < kFilas; ++i) {
      const auto f = fila(i);
      for (std::size_t c = 0; c < f.size(); ++c)
        worksheet_write_string(ws, static_cast<lxw_row_t>(i + 1), static_cast<lxw_col_t>(c), f[c].c_str(), nullptr);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) throw std::runtime_error("no se pudo escribir el libro");
    std::ifstream in(libro, std::ios::binary);
    xlsx.assign(std::istreambuf_iterator<char>(in), {});
    fs::remove(libro);
  }

  domain::Taller taller_nuevo() {
    domain::Taller t;
    t.nombre_comercial = "Banco " + std::to_string(++talleres);
    t.razon_social = "Banco S.L.";
    t.nif = "B00000001";
    t.save();
    return t;
  }
};

// Removes the database files at exit; touches nothing of the libraries.
struct Limpieza {
  fs::path ruta;
  ~Limpieza() {
    std::error_code ec;
    for (const char* s : {"", "-wal", "-shm"}) fs::remove(ruta.string() + s, ec);
  }
};

Banco& banco() {
  static Banco* b = new Banco;
  static Limpieza limpieza{b->ruta};
  return *b;
}

void importar(benchmark::State& state, const std::string& bytes, const char* nombre) {
  Banco& b = banco();
  const long base = maxrss_kb();
  for (auto _ : state) {
    state.PauseTiming();
    const domain::Taller taller = b.taller_nuevo();
    state.ResumeTiming();
    domain::UsarTaller scope(taller.id.get());
    (void)ie::leer_fichero_subido(bytes, nombre);  // the preview
    const auto filas = ie::leer_fichero_subido(bytes, nombre);  // the import step reads it again
    const auto resumen = vel::ui::_importar_filas("cliente", filas, b.mapeo, taller);
    if (resumen.creadas != kFilas) state.SkipWithError("no se crearon todos los clientes");
  }
  state.SetItemsProcessed(state.iterations() * kFilas);
  state.counters["bytes_fichero"] = static_cast<double>(bytes.size());
  state.counters["rss_base_kb"] = static_cast<double>(base);
  state.counters["rss_pico_kb"] = static_cast<double>(maxrss_kb());
}

void BM_ImportarClientesCsv10000(benchmark::State& state) { importar(state, banco().csv, "clientes.csv"); }
void BM_ImportarClientesXlsx10000(benchmark::State& state) { importar(state, banco().xlsx, "clientes.xlsx"); }

void BM_LeerClientesCsv10000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ie::leer_fichero_subido(banco().csv, "clientes.csv"));
  state.SetItemsProcessed(state.iterations() * kFilas);
}
void BM_LeerClientesXlsx10000(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ie::leer_fichero_subido(banco().xlsx, "clientes.xlsx"));
  state.SetItemsProcessed(state.iterations() * kFilas);
}

// Shaping rows under a 20,000-column header (once quadratic in the width).
void BM_LeerCabeceraAncha(benchmark::State& state) {
  std::string cabecera = "c0", datos = "v0";
  for (int i = 1; i < 20'000; ++i) {
    cabecera += ";c" + std::to_string(i);
    datos += ";v";
  }
  const std::string csv = cabecera + "\n" + datos + "\n" + datos + "\n";
  for (auto _ : state) benchmark::DoNotOptimize(ie::leer_filas(csv, "csv"));
}

BENCHMARK(BM_ImportarClientesCsv10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImportarClientesXlsx10000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LeerClientesCsv10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeerClientesXlsx10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LeerCabeceraAncha)->Unit(benchmark::kMillisecond);

}  // namespace
