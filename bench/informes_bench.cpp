// The activity figures of a busy workshop's year, in process on the desktop
// settings (SQLite file): VEL_BENCH_DOCUMENTOS estimates, repair orders and
// invoices (default 2,000 each), the estimates and orders with three lines
// each, spread over the year, in a workshop among three.
//
// BM_InformesCalcular: the four figures of the workbook and the PDF
// (_calcular_informes): estimates and orders summed document by document
// from their lines, invoices grouped by the database.
// BM_InformesFacturacionDetalle: the invoicing tab's detail.
// BM_InformesLibro: the workbook of those figures.
//
//   build/bench/bench/vel_bench --benchmark_filter=Informes
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vel_api/supresion.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/migrations/runner.h"
#include "vel_domain/models.h"
#include "vel_domain/tenancy.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "vel_ui/exportar_excel.h"
#include "vel_ui/legal.h"
#include "vel_ui/views/informes.h"
#include "wrk_support.h"

namespace {

namespace fs = std::filesystem;
namespace config = vel::server::config;
namespace domain = vel::domain;
using vel::core::Date;
using vel::core::Decimal;
using vel::core::Uuid;

// Each workshop is seeded with the same number of documents, but the benchmarks measure only the
// first, so two thirds of the rows belong to others. With the default 2,000, the figures cover
// 2,000 invoices out of 6,000.
constexpr int kTalleres = 3;
constexpr int kLineas = 3;
// The lengths of these tables (7, 6 and 5) are repeated as literal moduli in sembrar, so adding or
// removing a state means changing both. "aceptado" and "enviado" appear twice here and so get two
// sevenths of the estimates each.
const char* const kEstadosP[] = {"borrador", "enviado", "aceptado", "rechazado", "convertido", "aceptado", "enviado"};
const char* const kEstadosOR[] = {"entregada", "facturada", "terminada", "en_curso", "abierta", "anulada"};
const char* const kTipos[] = {"averia", "mantenimiento", "revision", "pre_itv", "neumaticos"};

// Saves the lines of one document and links each to exactly one parent: "presupuesto" selects the
// estimate, and any other text, such as the "orden" passed by sembrar, selects the repair order.
// The parent must already be saved, since its id is what the line stores.
void lineas(const Uuid& taller, const char* campo, const Uuid& doc, int i) {
  for (int k = 0; k < kLineas; ++k) {
    domain::LineaDocumento l;
    l.taller = taller;
    if (std::string_view(campo) == "presupuesto")
      l.presupuesto = doc;
    else
      l.orden_reparacion = doc;
    l.orden = k + 1;
    l.descripcion = "Línea " + std::to_string(k + 1);
    // Only the first line has a fractional quantity. For i = 0 the lines are 1.500 × 20.95, 1 ×
    // 21.95 and 1 × 22.95, which is 76.325 before discounts, tax or rounding. Amounts are built
    // from text, so no binary floating point enters them.
    l.cantidad = Decimal::from_string(k == 0 ? "1.500" : "1.000");
    l.precio_unitario = Decimal::from_string(std::to_string(20 + (i + k) % 300) + ".95");
    l.save();
  }
}

// `n` documents of each kind in the workshop, dated over 2026.
void sembrar(const domain::Taller& taller, int n) {
  const Uuid& tid = taller.id.get();
  domain::Cliente c;
  c.taller = tid;
  c.nombre = "Ana";
  c.save();
  domain::Vehiculo v;
  v.taller = tid;
  v.cliente = c.id.get();
  v.matricula = "1234BCD";
  v.save();
  domain::Serie s;
  s.taller = tid;
  s.codigo = "F";
  s.anio_ejercicio = 2026;
  s.save();
  const Date enero = Date::from_ymd(2026, 1, 1).value();
  for (int i = 0; i < n; ++i) {
    // 2026 has 365 days, so i = 0 falls on 1 January, i = 364 on 31 December and i = 365 on 1
    // January again. Every document therefore lies inside the period that InformesApp asks for.
    const Date dia = enero.add_days(i % 365);
    domain::Presupuesto p;
    p.taller = tid;
    p.numero = i + 1;
    p.cliente = c.id.get();
    p.vehiculo = v.id.get();
    p.estado = std::string(kEstadosP[i % 7]);
    p.fecha = dia;
    p.save();
    lineas(tid, "presupuesto", p.id.get(), i);
    domain::OrdenReparacion o;
    o.taller = tid;
    o.numero = i + 1;
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    o.estado = std::string(kEstadosOR[i % 6]);
    // The state repeats every 6 orders and the type every 5, so 30 consecutive orders cover each
    // combination of the two.
    o.tipo = std::string(kTipos[i % 5]);
    // Orders store an instant, not a date. Half past nine in Madrid is 7:30 or 8:30 UTC, so the
    // order stays on the same calendar day in either zone.
    o.fecha_apertura = vel::core::from_madrid(dia, vel::core::TimeOfDay::from_hms(9, 30).value());
    o.save();
    lineas(tid, "orden", o.id.get(), i);
    domain::Factura f;
    f.taller = tid;
    f.serie = s.id.get();
    f.numero = i + 1;
    f.numero_completo = "F-2026-" + std::to_string(i + 1);
    f.fecha_expedicion = dia;
    f.base_imponible = Decimal::from_string(std::to_string(100 + i % 900) + ".50");
    f.cuota_iva = Decimal::from_string(std::to_string(21 + i % 189) + ".11");
    // The total is added up from the two amounts already set, so the three agree: i = 0 gives
    // 100.50 + 21.11 = 121.61. The VAT amount follows its own cycle and is not a percentage of the
    // base.
    f.total = f.base_imponible.get() + f.cuota_iva.get();
    // One invoice in 25 is cancelled, 80 out of 2,000. The payment state is chosen independently,
    // so i = 0 is both cancelled and pending.
    f.estado = std::string(i % 25 == 0 ? "anulada" : "emitida");
    f.estado_cobro = std::string(i % 3 == 0 ? "pendiente" : "pagada");
    f.save();
  }
}

// Owns the temporary database and the period shared by the three benchmarks. They only read from
// it, so the order in which they run does not change the data.
struct InformesApp {
  fs::path data_dir;
  std::optional<domain::Taller> taller;
  Date desde = Date::from_ymd(2026, 1, 1).value();
  Date hasta = Date::from_ymd(2026, 12, 31).value();

  InformesApp() {
    data_dir = fs::temp_directory_path() / ("velmora-bench-informes-" + std::to_string(::getpid()));
    fs::create_directories(data_dir);
    ::setenv("VEL_DATA_BASE", data_dir.string().c_str(), 1);
    // The settings must be installed before the databases are configured from them, and the tables
    // must exist through migrate before anything is saved.
    vel::core::Settings settings = config::cargar_settings(config::kModuloLocal, {{"VEL_DATA_DIR", data_dir.string()}});
    vel::core::install_settings(settings);
    config::configurar_bases_de_datos(vel::core::settings());
    config::registrar_aplicaciones();
    vel::ui::marcar_onboarding(vel::ui::TERMINOS_VERSION);
    vel::core::migrations::migrate(vel::core::db::connection(), vel::core::migrations::registry());
    const int n = velbench::env_int("VEL_BENCH_DOCUMENTOS", 2000);
    const auto inicio = std::chrono::steady_clock::now();
    vel::api::suprimir_outbox([&] {
      // One transaction spans the seeding of every workshop, which spares SQLite a commit per
      // saved row. It closes at the end of the lambda, before the benchmarks query.
      vel::core::db::Atomic tx;
      for (int t = 0; t < kTalleres; ++t) {
        domain::Taller tt;
        tt.nombre_comercial = "Taller " + std::to_string(t);
        tt.razon_social = tt.nombre_comercial.get() + " S.L.";
        tt.nif = "B0000000" + std::to_string(t);
        tt.save();
        // The scope is opened after the workshop is saved, because it needs its id, and lasts
        // until the end of this iteration, so each workshop's rows are written under its own
        // scope.
        domain::UsarTaller scope(tt.id.get());
        sembrar(tt, n);
        if (t == 0) taller = tt;
      }
    });
    std::printf("sembrados %d presupuestos, órdenes y facturas por taller en %d talleres en %.1f s\n", n, kTalleres,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - inicio).count());
  }
  ~InformesApp() {
    vel::core::db::close_connection();
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(data_dir, ec);
  }
};

InformesApp& app() {
  // Built on the first call, by whichever benchmark runs first and outside its timed loop. A
  // filter that selects none of them never pays for the seeding.
  static InformesApp a;
  return a;
}

void BM_InformesCalcular(benchmark::State& state) {
  InformesApp& a = app();
  for (auto _ : state) {
    vel::ui::InformesCalculados r = vel::ui::_calcular_informes(*a.taller, a.desde, a.hasta);
    benchmark::DoNotOptimize(r.presupuestos.total_importe);
  }
}
BENCHMARK(BM_InformesCalcular)->Unit(benchmark::kMillisecond);

void BM_InformesFacturacionDetalle(benchmark::State& state) {
  InformesApp& a = app();
  // facturacion_detalle receives only the dates, so the workshop has to come from this scope,
  // which must stay open for the whole loop.
  domain::UsarTaller scope(a.taller->id.get());
  for (auto _ : state) {
    vel::ui::InformeFacturacionDetalle d = vel::ui::facturacion_detalle(a.desde, a.hasta);
    benchmark::DoNotOptimize(d.total_facturado);
  }
}
BENCHMARK(BM_InformesFacturacionDetalle)->Unit(benchmark::kMillisecond);

void BM_InformesLibro(benchmark::State& state) {
  InformesApp& a = app();
  // Calculated once before the loop, so the timing covers building the workbook and none of the
  // queries.
  const vel::ui::InformesCalculados r = vel::ui::_calcular_informes(*a.taller, a.desde, a.hasta);
  for (auto _ : state) {
    std::string bytes = vel::ui::libro_informes(r.presupuestos, r.ordenes_estado, r.ordenes_tipo, r.facturacion);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_InformesLibro)->Unit(benchmark::kMillisecond);

}  // namespace
