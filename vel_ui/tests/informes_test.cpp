// The activity figures on small fixtures on each engine (estimates with the
// conversion rate, orders by local opening date across month and
// daylight-saving boundaries, invoicing by month and in detail, another
// workshop never counted), the report date range, the chart data, the
// workbook as another reader sees it, and the three report screens with
// their guard.
#include "vel_ui/views/informes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_ui/exportar_excel.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
using core::Date;
using core::Decimal;
using core::Instant;
using domain::Factura;
using domain::LineaDocumento;
using domain::OrdenReparacion;
using domain::Presupuesto;

// Amounts are written as text so that a fixture such as 0.01 or 492.56 never passes through a
// binary double before it is compared.
Decimal D(std::string_view s) { return Decimal::from_string(s); }
// Unwraps the parse result without checking it, so it suits only literals known to be valid dates.
// Text that may be rejected is tested through leer_fecha_informe instead.
Date F(std::string_view iso) { return Date::parse_iso(iso).value(); }
// Callers pass literals ending in Z, so each instant is fixed whatever the time zone of the
// machine running the tests.
Instant UTC(std::string_view iso) { return Instant::parse_iso(iso).value(); }

// A shell command's standard output (and whether it ran).
std::pair<int, std::string> ejecutar(const std::string& comando) {
  std::string out;
  // popen runs the command through the shell and captures standard output only. Messages on
  // standard error are lost to the caller unless the command redirects them.
  FILE* p = ::popen(comando.c_str(), "r");
  if (p == nullptr) return {-1, out};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for the child and returns its wait status, not the bare exit code: on Linux an
  // exit code of 1 arrives as 256. Callers therefore compare it with 0 and nothing else. The
  // output is read to its end first, so the child is never cut off while writing.
  return {::pclose(p), out};
}

// The process id in the name keeps test processes running at the same time from sharing a file.
// Two calls with the same nombre in one process overwrite each other, and the caller must remove
// the file.
fs::path temporal(const std::string& nombre, const std::string& bytes) {
  const fs::path ruta = fs::temp_directory_path() / ("vel-informes-test-" + std::to_string(::getpid()) + "-" + nombre);
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before the path is returned. Another process can then read all the bytes. Binary mode
  // keeps them unchanged.
  std::ofstream(ruta, std::ios::binary) << bytes;
  return ruta;
}

// ---------------------------------------------------------------- range (no database)

TEST(RangoInforme, ReadsTheQueryAndFallsBackOnWhatItCannotUse) {
  // 20 May 2026 at noon in Madrid.
  core::ScopedClockOverride reloj(UTC("2026-05-20T10:00:00Z"));
  // Columns are the query, the expected start, end and preset. A missing or unreadable start
  // becomes 1 January and a missing end becomes today. The bounds are then put in order, so a
  // start of 2027-01-01 alone gives 2026-05-20 to 2027-01-01. The presets mes and anio override
  // dates in the query; an unknown preset gives personalizado if at least one date was usable, and
  // anio otherwise.
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> casos = {
      {"", "2026-01-01", "2026-05-20", "anio"},
      {"desde=2026-03-31&hasta=2026-03-01", "2026-03-01", "2026-03-31", "personalizado"},
      {"hasta=2026-04-10", "2026-01-01", "2026-04-10", "personalizado"},
      {"desde=2026-02-01&preset=xyz", "2026-02-01", "2026-05-20", "personalizado"},
      {"preset=mes&desde=2025-01-01&hasta=2025-02-01", "2026-05-01", "2026-05-20", "mes"},
      {"preset=anio&desde=2025-01-01", "2026-01-01", "2026-05-20", "anio"},
      {"desde=2026-02-30", "2026-01-01", "2026-05-20", "anio"},
      {"desde=99999-01-01&hasta=2026-13-45", "2026-01-01", "2026-05-20", "anio"},
      {"desde=20260301&hasta=2026-W10-1", "2026-03-01", "2026-03-02", "personalizado"},
      {"desde=2027-01-01", "2026-05-20", "2027-01-01", "personalizado"},
      {"desde=%00&hasta=%27%3B--", "2026-01-01", "2026-05-20", "anio"},
  };
  for (const auto& [consulta, desde, hasta, preset] : casos) {
    // Only the query of the request is filled in, so the range is tested without an application, a
    // session or a database.
    http::Request r;
    r.query = http::MultiDict::parse(consulta);
    const ui::RangoInforme rango = ui::_rango_informe(r);
    EXPECT_EQ(rango.desde.iso(), desde) << consulta;
    EXPECT_EQ(rango.hasta.iso(), hasta) << consulta;
    EXPECT_EQ(rango.preset, preset) << consulta;
  }
}

TEST(RangoInforme, TodayIsTheMadridDate) {
  // 23:30 UTC on New Year's Eve is already 1 January in Madrid.
  core::ScopedClockOverride reloj(UTC("2026-12-31T23:30:00Z"));
  http::Request r;
  const ui::RangoInforme rango = ui::_rango_informe(r);
  // With an empty query the range runs from 1 January to today, and here both are the same day. A
  // date taken in UTC would give 2026-01-01 to 2026-12-31 instead.
  EXPECT_EQ(rango.desde.iso(), "2027-01-01");
  EXPECT_EQ(rango.hasta.iso(), "2027-01-01");
}

TEST(RangoInforme, DatesInEveryIsoFormAndNothingElse) {
  // An empty second column means the text is rejected. A week without a day means its Monday, so
  // 2026-W01 is 2025-12-29. Week 53 is accepted for 2026, which has 53 ISO weeks, and refused for
  // 2025, which has 52. Single-digit months, trailing characters and years outside 0001 to 9999
  // are refused too.
  const std::vector<std::pair<std::string, std::string>> casos = {
      {"2026-03-05", "2026-03-05"}, {"20260305", "2026-03-05"},   {"2026-W01", "2025-12-29"},
      {"2026W011", "2025-12-29"},   {"2026-W10-7", "2026-03-08"}, {"2026W53", "2026-12-28"},
      {"2024-02-29", "2024-02-29"}, {"2025-W53", ""},              {"2026-W00", ""},
      {"2026-W10-8", ""},           {"2023-02-29", ""},            {"2026-13-01", ""},
      {"0000-01-01", ""},           {"2026-3-5", ""},              {"2026-03-05x", ""},
      {"", ""},                     {"hoy", ""},                   {"99999-01-01", ""},
  };
  for (const auto& [texto, esperado] : casos) {
    // The result is an optional, and an absent date is turned into an empty string so one
    // comparison covers both accepted and rejected text.
    const std::optional<Date> d = ui::leer_fecha_informe(texto);
    EXPECT_EQ(d ? d->iso() : "", esperado) << texto;
  }
}

// ---------------------------------------------------------------- chart data (no database)

TEST(DatosGraficas, ColoursComeFromTheStateTablesOrThePalette) {
  // The chart takes labels and counts from the rows in their order; the amounts of 10.00 and 1.00
  // do not appear in its data. The second key gets the grey #9aa4b2.
  ui::InformePresupuestos p;
  p.filas = {{"aceptado", "Aceptado", 2, D("10.00")}, {"pendiente_pieza", "Pendiente de pieza", 1, D("1.00")}};
  EXPECT_EQ(ui::grafica_presupuestos(p),
            json::parse(R"({"etiquetas":["Aceptado","Pendiente de pieza"],"numeros":[2,1],)"
                        R"("colores":["#137333","#9aa4b2"]})"));
  ui::InformeOrdenes o;
  o.filas = {{"facturada", "Facturada", 1, D("1")}, {"pieza_pedida", "Pieza pedida", 0, D("0")}};
  EXPECT_EQ(ui::grafica_ordenes_estado(o)["colores"], json::parse(R"(["#c98a16","#9aa4b2"])"));
  // Nine rows are added to the two already there, making eleven, so index 8 exists and shows the
  // wrap: 8 modulo 8 is 0, the first colour again. In this chart the colour follows the position
  // of the row, not its key, which is why facturada is amber by state but #0b5cab here.
  for (int i = 0; i < 9; ++i) o.filas.push_back({"t" + std::to_string(i), "T", 0, D("0")});
  const json tipos = ui::grafica_ordenes_tipo(o)["colores"];
  EXPECT_EQ(tipos[0], "#0b5cab");
  EXPECT_EQ(tipos[7], "#4d7c0f");
  EXPECT_EQ(tipos[8], "#0b5cab");  // the palette repeats after the eighth

  ui::InformeFacturacion f;
  f.meses = {{"2026-03", D("2345.50"), D("492.56"), D("2838.06")}};
  // Exact decimals become plain JSON numbers for the chart. The comparison is between parsed
  // values, so 2345.50 and 2345.5 are equal.
  EXPECT_EQ(ui::grafica_facturacion(f),
            json::parse(R"({"etiquetas":["2026-03"],"base":[2345.5],"iva":[492.56],"total":[2838.06]})"));
}

// ---------------------------------------------------------------- workbook (no database)

// Reads the workbook with openpyxl and prints, per sheet, its title, column
// widths and every non-empty cell with its type, format, font, fill and
// alignment.
constexpr const char* kLector = R"PY(
import json, sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
out = []
for ws in wb.worksheets:
    celdas = {}
    for fila in ws.iter_rows():
        for c in fila:
            if c.value is None:
                continue
            celdas[c.coordinate] = {
                "v": c.value, "t": c.data_type, "fmt": c.number_format, "b": bool(c.font.b),
                "fill": c.fill.fgColor.rgb if c.fill.fill_type == "solid" else None,
                "al": c.alignment.horizontal, "borde": c.border.bottom.style,
                "borde_color": c.border.bottom.color.rgb if c.border.bottom.color is not None else None}
    anchos = [int(ws.column_dimensions[l].width or 0) for l in "ABCD"]
    out.append({"titulo": ws.title, "anchos": anchos, "celdas": celdas, "filas": ws.max_row})
print(json.dumps(out))
)PY";

// A python3 with openpyxl, or "".
std::string python_con_openpyxl() {
  // The fixed path is tried before whatever python3 is on the PATH. Importing the module is the
  // probe: an interpreter that exists but lacks openpyxl exits with an error and the loop goes on.
  for (const char* py : {"/usr/bin/python3", "python3"})
    if (ejecutar(std::string(py) + " -c 'import openpyxl' 2>/dev/null").first == 0) return py;
  return "";
}

TEST(LibroInformes, AnotherReaderSeesTheSheetsCellsAndFormats) {
  const std::string py = python_con_openpyxl();
  // GTEST_SKIP leaves the test at once, so a machine without this reader reports a skip and not a
  // failure, and nothing below runs with an empty command.
  if (py.empty()) GTEST_SKIP() << "python3 con openpyxl no está instalado: el libro no se puede comprobar con otro lector";

  ui::InformePresupuestos p;
  // Rows follow the order of the choices, and the sheet keeps it below one header row, so index n
  // lands on sheet row n + 2. Index 2 is therefore checked in row 4, and the seven states put the
  // totals in row 9.
  for (const auto& item : domain::EstadoPresupuesto::choices().items()) p.filas.push_back({item.value, item.label, 0, ui::CERO});
  p.filas[2] = {"aceptado", "Aceptado", 2, D("2345.50")};
  p.filas[3] = {"rechazado", "Rechazado", 1, D("100.00")};
  // The totals and the rate are set by hand and agree with the two filled rows: 2 + 1 = 3
  // estimates, 2345.50 + 100.00 = 2445.50, and 2 of 3 accepted is 66.7.
  p.total_numero = 3;
  p.total_importe = D("2445.50");
  p.tasa_conversion = D("66.7");
  ui::InformeOrdenes estados;
  for (const auto& item : domain::EstadoOR::choices().items()) estados.filas.push_back({item.value, item.label, 0, ui::CERO});
  ui::InformeOrdenes tipos;
  for (const auto& item : domain::TipoOrden::choices().items()) tipos.filas.push_back({item.value, item.label, 0, ui::CERO});
  // Left without months to check the sheet for a range in which nothing was invoiced.
  ui::InformeFacturacion sin_facturas;

  const fs::path ruta = temporal("libro.xlsx", ui::libro_informes(p, estados, tipos, sin_facturas));
  const fs::path lector = temporal("lector.py", kLector);
  // The paths go into the shell command without quotes, so the temporary directory must have no
  // spaces in its name.
  const auto [rc, salida] = ejecutar(py + " " + lector.string() + " " + ruta.string());
  // Both files are removed before the assertion on the exit status, because a failed ASSERT
  // returns from the test and would leave them behind.
  fs::remove(ruta);
  fs::remove(lector);
  ASSERT_EQ(rc, 0) << salida;
  const json libro = json::parse(salida);

  // The number of sheets is asserted and not merely expected, since the checks below index sheets
  // 0 to 3.
  ASSERT_EQ(libro.size(), 4u);
  std::vector<std::string> titulos;
  for (const json& h : libro) titulos.push_back(h["titulo"]);
  EXPECT_EQ(titulos, (std::vector<std::string>{"Presupuestos por estado", "Órdenes por estado", "Órdenes por tipo",
                                               "Facturación por mes"}));
  // The reader cuts widths down to whole numbers, so these checks ignore a fraction that the
  // workbook may store.
  EXPECT_EQ(libro[0]["anchos"][0], 22);
  EXPECT_EQ(libro[0]["anchos"][1], 10);
  EXPECT_EQ(libro[0]["anchos"][2], 16);
  EXPECT_EQ(libro[3]["anchos"], json::parse("[12,16,14,16]"));

  // The number format has a backslash before the space and quotes around the euro sign, which
  // makes both literal text after the amount instead of format codes.
  const std::string eur = "#,##0.00\\ \"€\"";
  const json& c = libro[0]["celdas"];
  // Header: bold on the header fill with the thin bottom border.
  EXPECT_EQ(c["A1"]["v"], "Estado");
  EXPECT_EQ(c["B1"]["v"], "Nº");
  for (const char* k : {"A1", "B1", "C1"}) {
    EXPECT_TRUE(c[k]["b"].get<bool>()) << k;
    // Colours are read as ARGB: the leading FF is full opacity and the other six digits are the
    // RGB value.
    EXPECT_EQ(c[k]["fill"], "FFEFF2F7") << k;
    EXPECT_EQ(c[k]["borde"], "thin") << k;
    EXPECT_EQ(c[k]["borde_color"], "FFD2D7DE") << k;
    EXPECT_EQ(c[k]["fmt"], "General") << k;
  }
  // Seven state rows: text, integer count, amount as a number in euro format.
  EXPECT_EQ(c["A2"]["v"], "Borrador");
  EXPECT_EQ(c["A4"]["v"], "Aceptado");
  EXPECT_EQ(c["B4"]["v"], 2);
  // Type n means a numeric cell. A count written as text would look the same on screen but could
  // not be summed.
  EXPECT_EQ(c["B4"]["t"], "n");
  EXPECT_EQ(c["B4"]["fmt"], "General");
  EXPECT_EQ(c["C4"]["v"], 2345.5);
  EXPECT_EQ(c["C4"]["fmt"], eur);
  EXPECT_EQ(c["C4"]["al"], "right");
  // The reader leaves out empty cells, so finding this one proves that a state without estimates
  // is written as a real zero and not as a blank.
  EXPECT_EQ(c["C2"]["v"], 0);
  EXPECT_EQ(c["A8"]["v"], "Pendiente Cliente");
  // Totals in row 9, an empty row 10, the rate as text in row 11.
  EXPECT_EQ(c["A9"]["v"], "TOTAL");
  EXPECT_EQ(c["B9"]["v"], 3);
  EXPECT_EQ(c["C9"]["v"], 2445.5);
  for (const char* k : {"A9", "B9", "C9"}) {
    EXPECT_TRUE(c[k]["b"].get<bool>()) << k;
    EXPECT_EQ(c[k]["fill"], "FFF7F9FB") << k;
  }
  EXPECT_EQ(c["C9"]["fmt"], eur);
  // The spacer row has no value, so the reader gives it no entry, though it still counts towards
  // the eleven rows checked below.
  EXPECT_FALSE(c.contains("A10"));
  EXPECT_EQ(c["A11"]["v"], "Tasa de conversión");
  EXPECT_TRUE(c["A11"]["b"].get<bool>());
  EXPECT_EQ(c["B11"]["v"], "66.7%");
  // The rate is stored as text with its percent sign, so unlike the amounts it is not a number to
  // the spreadsheet.
  EXPECT_EQ(c["B11"]["t"], "s");
  EXPECT_EQ(libro[0]["filas"], 11);

  // Every state (ten rows) and every type (eight), zero rows included.
  EXPECT_EQ(libro[1]["celdas"]["A1"]["v"], "Categoría");
  // One header row and ten states put the totals in row 12; one header row and eight types put
  // them in row 10 of the next sheet.
  EXPECT_EQ(libro[1]["celdas"]["A12"]["v"], "TOTAL");
  EXPECT_EQ(libro[2]["celdas"]["A10"]["v"], "TOTAL");
  // No issued invoices: the header and a totals row of zeros in row 2.
  const json& m = libro[3]["celdas"];
  EXPECT_EQ(m["D1"]["v"], "Total");
  EXPECT_EQ(m["A2"]["v"], "TOTAL");
  EXPECT_EQ(m["B2"]["v"], 0);
  EXPECT_EQ(m["D2"]["fmt"], eur);
  EXPECT_EQ(libro[3]["filas"], 2);
}

// ---------------------------------------------------------------- figures and screens

class Informes : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only returns from that function. Without this check the code
    // below would go on to create records with no usable environment.
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    facturacion_ = usuario(perfil(uno_, domain::Rol::facturacion, "600000002", "x"));
    mecanico_ = usuario(perfil(uno_, domain::Rol::mecanico, "600000003", "x"));
    // Repeats the value 600000001 given to admin_, so the two administrators share it and are told
    // apart by their workshop.
    admin_dos_ = usuario(perfil(dos_, domain::Rol::admin, "600000001", "x"));
    // The order of this loop fixes the positions in clientes_, vehiculos_ and series_: 0 for uno_
    // and 1 for dos_, which is what i() returns. Both workshops get the same customer name, plate
    // and series code, so a report cannot separate them by those values.
    for (const domain::Taller* t : {&uno_, &dos_}) {
      // The scope lasts for one pass of the loop, so each workshop's records are saved with that
      // workshop as the current one.
      domain::UsarTaller scope(t->id.get());
      domain::Cliente c;
      c.taller = t->id.get();
      c.nombre = "Ana";
      c.save();
      domain::Vehiculo v;
      v.taller = t->id.get();
      v.cliente = c.id.get();
      v.matricula = "1234BCD";
      v.save();
      domain::Serie s;
      s.taller = t->id.get();
      s.codigo = "F";
      s.anio_ejercicio = 2026;
      s.save();
      clientes_.push_back(c.id.get());
      vehiculos_.push_back(v.id.get());
      series_.push_back(s.id.get());
    }
  }

  // Compares addresses, not ids, so callers must pass the fixture members themselves. A copy of
  // uno_ would give 1 and pick the records of the other workshop.
  std::size_t i(const domain::Taller& t) const { return &t == &uno_ ? 0 : 1; }

  // Each call builds a new client and logs it in, so requests made as different users do not share
  // a session.
  core::middleware::WebTestClient web(const core::auth::User& quien) {
    auto c = client(aplicacion());
    c.force_login(quien);
    return c;
  }

  // An estimate of `fecha` with one line of `precio` + 21 % VAT.
  Presupuesto presupuesto(const domain::Taller& t, std::string_view estado, std::string_view fecha,
                          std::string_view precio = "100.00") {
    domain::UsarTaller scope(t.id.get());
    Presupuesto p;
    p.taller = t.id.get();
    // One counter serves estimates, orders and invoices of both workshops, so no number is
    // repeated within a test.
    p.numero = ++numero_;
    p.cliente = clientes_[i(t)];
    p.vehiculo = vehiculos_[i(t)];
    p.estado = std::string(estado);
    p.fecha = F(fecha);
    // Saved before its line is built, because the line refers to the estimate by id.
    p.save();
    // Quantity and VAT are not set, so the model's defaults apply: a price of 100.00 is reported
    // as 121.00. The amounts in the estimate reports come from this line, as nothing here stores a
    // total on the estimate.
    LineaDocumento l;
    l.taller = t.id.get();
    l.presupuesto = p.id.get();
    l.descripcion = "Trabajo";
    l.precio_unitario = D(precio);
    l.save();
    return p;
  }

  // Unlike the other two builders this one takes an instant, because the tests need orders opened
  // minutes before or after local midnight. The default price again gives 121.00 with VAT.
  OrdenReparacion orden(const domain::Taller& t, std::string_view estado, std::string_view tipo, Instant apertura,
                        std::string_view precio = "100.00") {
    domain::UsarTaller scope(t.id.get());
    OrdenReparacion o;
    o.taller = t.id.get();
    o.numero = ++numero_;
    o.cliente = clientes_[i(t)];
    o.vehiculo = vehiculos_[i(t)];
    o.estado = std::string(estado);
    o.tipo = std::string(tipo);
    o.fecha_apertura = apertura;
    o.save();
    LineaDocumento l;
    l.taller = t.id.get();
    // The same line type serves estimates and orders; setting this reference instead of
    // presupuesto makes it a line of the order.
    l.orden_reparacion = o.id.get();
    l.descripcion = "Trabajo";
    l.precio_unitario = D(precio);
    l.save();
    return o;
  }

  // Defaults let a test name only what matters to it. The three amounts are independent, so a test
  // that changes the base must also give matching VAT and total. Designated initialisers have to
  // follow the order of the fields here.
  struct DatosFactura {
    std::optional<std::string> fecha;  // none: the default, today's local date
    std::string base = "100.00";
    std::string iva = "21.00";
    std::string total = "121.00";
    std::string estado = "emitida";
    std::string tipo = "F1";
    std::string cobro = "pendiente";
    std::string referencia = "";
  };
  // Invoices get no lines: base, VAT and total are stored on the invoice itself, and the expected
  // figures of the invoicing tests are sums of these values.
  Factura factura(const domain::Taller& t, const DatosFactura& d) {
    domain::UsarTaller scope(t.id.get());
    Factura f;
    f.taller = t.id.get();
    f.serie = series_[i(t)];
    f.numero = ++numero_;
    f.numero_completo = "F-2026-" + std::to_string(numero_);
    // When no date is given the field is left untouched, so the date depends on the clock at that
    // moment. The local midnight test relies on this.
    if (d.fecha) f.fecha_expedicion = F(*d.fecha);
    f.base_imponible = D(d.base);
    f.cuota_iva = D(d.iva);
    f.total = D(d.total);
    f.estado = d.estado;
    f.tipo = d.tipo;
    f.estado_cobro = d.cobro;
    f.referencia_externa = d.referencia;
    f.save();
    return f;
  }

  // Reduces a report to its counts in row order, so one comparison checks the values, the order of
  // the rows and that rows with zero are present.
  static std::vector<std::int64_t> numeros(const std::vector<ui::FilaEstado>& filas) {
    std::vector<std::int64_t> out;
    for (const auto& f : filas) out.push_back(f.numero);
    return out;
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_, facturacion_, mecanico_, admin_dos_;
  // Parallel lists with one entry per workshop, filled by SetUp and indexed with i().
  std::vector<core::Uuid> clientes_, vehiculos_, series_;
  std::int64_t numero_ = 0;
};

TEST_P(Informes, EstimatesByStateCountLiveEstimatesOfTheRangeAndWorkshop) {
  presupuesto(uno_, "aceptado", "2026-03-01", "100.00");
  presupuesto(uno_, "aceptado", "2026-03-31", "0.01");  // 0.01 + 0.00 VAT: rounded line by line
  presupuesto(uno_, "convertido", "2026-03-15");
  presupuesto(uno_, "rechazado", "2026-03-15");
  presupuesto(uno_, "borrador", "2026-03-15");
  presupuesto(uno_, "aceptado", "2026-02-28");  // before the range
  presupuesto(uno_, "aceptado", "2026-04-01");  // after it
  Presupuesto borrado = presupuesto(uno_, "aceptado", "2026-03-15");
  // Its state, date and workshop all match the range asked for below, so only the deletion can
  // keep it out of the counts.
  borrado.soft_delete();
  presupuesto(dos_, "aceptado", "2026-03-15");  // another workshop

  // The report functions take no workshop argument; they work on the one made current by this
  // scope. The builders open and close their own scope, so the test needs another before it asks
  // for figures.
  domain::UsarTaller scope(uno_.id.get());
  const ui::InformePresupuestos r = ui::presupuestos_por_estado(F("2026-03-01"), F("2026-03-31"));
  EXPECT_EQ(numeros(r.filas), (std::vector<std::int64_t>{1, 0, 2, 1, 1, 0, 0}));
  EXPECT_EQ(r.filas[0].clave, "borrador");
  EXPECT_EQ(r.filas[6].clave, "pendiente_contactar");
  // 100.00 with VAT is 121.00, and 0.01 has a VAT of 0.0021 that rounds to 0.00, so the state adds
  // up to 121.01.
  EXPECT_EQ(r.fila("aceptado")->importe, D("121.01"));
  EXPECT_EQ(r.fila("aceptado")->etiqueta, "Aceptado");
  // An unknown key gives an empty optional, so a caller must be sure of the key before it
  // dereferences the result.
  EXPECT_FALSE(r.fila("xyz").has_value());
  EXPECT_EQ(r.total_numero, 5);
  EXPECT_EQ(r.total_importe, D("484.01"));
  // A converted estimate counts as accepted: (2 + 1) of the 4 decided ones is 75.0. The draft is
  // in the total of 5 but plays no part in the rate.
  EXPECT_EQ(r.tasa_conversion.to_string(), "75.0");

  const ui::InformePresupuestos filtrado = ui::presupuestos_por_estado(F("2026-03-01"), F("2026-03-31"), "aceptado");
  // The state filter sets the other rows to zero but does not remove them, so the positions stay
  // the same with or without a filter.
  EXPECT_EQ(numeros(filtrado.filas), (std::vector<std::int64_t>{0, 0, 2, 0, 0, 0, 0}));
}

TEST_P(Informes, ConversionRateIsAcceptedOverDecidedWithOneDecimal) {
  // Each case on a day of its own.
  const std::vector<std::pair<std::vector<std::string>, std::string>> casos = {
      {{}, "0.00"},
      {{"borrador", "enviado"}, "0.00"},
      {{"aceptado", "aceptado", "rechazado"}, "66.7"},
      {{"aceptado", "convertido", "aceptado", "rechazado"}, "75.0"},
      {{"rechazado"}, "0.0"},
      {{"convertido"}, "100.0"},
      {{"aceptado", "rechazado", "rechazado"}, "33.3"},
  };
  int dia = 1;
  for (const auto& [estados, tasa] : casos) {
    // The day is padded to two digits to make a valid ISO date. Since every case has its own day
    // and queries only that day, the estimates of earlier cases need no clearing.
    const std::string fecha = "2026-01-" + std::string(dia < 10 ? "0" : "") + std::to_string(dia);
    for (const std::string& e : estados) presupuesto(uno_, e, fecha);
    domain::UsarTaller scope(uno_.id.get());
    // Compared as text because the number of decimals is part of the result. With no decided
    // estimate the rate is 0.00, while one rejected estimate gives 0 of 1 as 0.0. One accepted of
    // three gives 33.3.
    EXPECT_EQ(ui::presupuestos_por_estado(F(fecha), F(fecha)).tasa_conversion.to_string(), tasa) << fecha;
    ++dia;
  }
}

TEST_P(Informes, OrdersCountOnTheirLocalOpeningDate) {
  // Instant of opening, and whether it counts in April 2026 (local dates).
  const std::vector<std::pair<std::string, bool>> abril = {
      {"2026-03-31T21:59:59Z", false},  // 23:59:59 local on 31 March
      {"2026-03-31T23:30:00Z", true},   // 01:30 local on 1 April
      {"2026-04-30T21:30:00Z", true},   // 23:30 local on 30 April
      {"2026-04-30T22:00:00Z", false},  // midnight local: 1 May
  };
  for (const auto& [instante, cuenta] : abril) {
    const OrdenReparacion o = orden(uno_, "abierta", "averia", UTC(instante));
    domain::UsarTaller scope(uno_.id.get());
    EXPECT_EQ(ui::ordenes_por_estado(F("2026-04-01"), F("2026-04-30")).total_numero, cuenta ? 1 : 0) << instante;
    OrdenReparacion b = o;
    // The order is removed before the next case, as all of them ask for the whole of April and
    // would otherwise count each other. A copy is used because o is const.
    b.soft_delete();
  }
  // 00:30 local on the last Sundays of March and October 2026 (the days the
  // clocks change) and on 1 November, the first day after summer time.
  const std::vector<std::pair<std::string, std::string>> dias = {
      {"2026-03-28T23:30:00Z", "2026-03-29"},
      {"2026-10-24T22:30:00Z", "2026-10-25"},
      {"2026-10-31T23:30:00Z", "2026-11-01"},
  };
  // These orders are kept: each case looks only at its own day and the day before, and no other
  // case has an order on either.
  for (const auto& [instante, dia] : dias) {
    orden(uno_, "en_curso", "revision", UTC(instante));
    domain::UsarTaller scope(uno_.id.get());
    EXPECT_EQ(ui::ordenes_por_estado(F(dia), F(dia)).total_numero, 1) << instante;
    // In UTC each of these instants still belongs to the previous day, so a report that grouped by
    // UTC date would fail here.
    EXPECT_EQ(ui::ordenes_por_estado(F(dia).add_days(-1), F(dia).add_days(-1)).total_numero, 0) << instante;
  }
}

TEST_P(Informes, OrdersByStateAndTypeListEveryValue) {
  const Instant marzo = UTC("2026-03-10T10:00:00Z");
  orden(uno_, "abierta", "averia", marzo, "100.00");
  orden(uno_, "abierta", "pre_itv", marzo, "50.00");
  orden(uno_, "facturada", "averia", marzo, "10.00");
  orden(uno_, "anulada", "otro", marzo, "10.00");
  orden(dos_, "abierta", "averia", marzo);

  domain::UsarTaller scope(uno_.id.get());
  const ui::InformeOrdenes e = ui::ordenes_por_estado(F("2026-03-01"), F("2026-03-31"));
  EXPECT_EQ(numeros(e.filas), (std::vector<std::int64_t>{2, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
  // The prices 100.00 and 50.00 with 21 % VAT are 121.00 and 60.50, together 181.50.
  EXPECT_EQ(e.fila("abierta")->importe, D("181.50"));
  EXPECT_EQ(e.total_numero, 4);
  // The other two orders add 12.10 each: 181.50 + 24.20 = 205.70. The cancelled order is included,
  // whereas cancelled invoices stay out of the monthly sums.
  EXPECT_EQ(e.total_importe, D("205.70"));
  // The same four orders grouped by type must reach the same total. Breakdowns gets 121.00 + 12.10
  // = 133.10.
  const ui::InformeOrdenes t = ui::ordenes_por_tipo(F("2026-03-01"), F("2026-03-31"));
  EXPECT_EQ(numeros(t.filas), (std::vector<std::int64_t>{0, 2, 1, 0, 0, 0, 0, 1}));
  EXPECT_EQ(t.filas[1].clave, "averia");
  EXPECT_EQ(t.fila("averia")->importe, D("133.10"));
  EXPECT_EQ(t.total_importe, D("205.70"));
  const ui::InformeOrdenes filtrado = ui::ordenes_por_estado(F("2026-03-01"), F("2026-03-31"), "facturada");
  // Here the filter also lowers the total, not just the counts of the other rows.
  EXPECT_EQ(filtrado.total_numero, 1);
  // The last calendar day leaves the range open; the first one too.
  EXPECT_EQ(ui::ordenes_por_estado(F("0001-01-01"), F("9999-12-31")).total_numero, 4);
}

TEST_P(Informes, InvoicingByMonthSumsIssuedInvoicesOnly) {
  factura(uno_, {.fecha = "2026-03-31", .base = "2345.50", .iva = "492.56", .total = "2838.06"});
  factura(uno_, {.fecha = "2026-03-01", .base = "0.10", .iva = "0.02", .total = "0.12"});
  factura(uno_, {.fecha = "2026-04-01"});
  factura(uno_, {.fecha = "2026-04-15", .estado = "anulada"});
  factura(uno_, {.fecha = "2026-02-28"});  // outside
  factura(dos_, {.fecha = "2026-03-15"});  // another workshop

  domain::UsarTaller scope(uno_.id.get());
  const ui::InformeFacturacion r = ui::facturacion_por_mes(F("2026-03-01"), F("2026-04-30"));
  ASSERT_EQ(r.meses.size(), 2u);
  EXPECT_EQ(r.meses[0].mes, "2026-03");
  // The two March invoices, dated on the last and the first day of the month, are added exactly:
  // 2345.50 + 0.10 = 2345.60. The same goes for VAT and total.
  EXPECT_EQ(r.meses[0].base_imponible, D("2345.60"));
  EXPECT_EQ(r.meses[0].cuota_iva, D("492.58"));
  EXPECT_EQ(r.meses[0].total, D("2838.18"));
  EXPECT_EQ(r.meses[1].mes, "2026-04");
  // Only the invoice of 1 April counts; the cancelled one of 15 April would have doubled this to
  // 242.00.
  EXPECT_EQ(r.meses[1].total, D("121.00"));
  EXPECT_EQ(r.total_base, D("2445.60"));
  EXPECT_EQ(r.total_iva, D("513.58"));
  EXPECT_EQ(r.total_total, D("2959.18"));
  // Months without invoices produce no row, unlike the reports by state and by type, which list
  // every value with zeros. The total is still a formatted zero.
  EXPECT_TRUE(ui::facturacion_por_mes(F("2026-05-01"), F("2026-05-31")).meses.empty());
  EXPECT_EQ(ui::facturacion_por_mes(F("2026-05-01"), F("2026-05-31")).total_total.to_string(), "0.00");
}

TEST_P(Informes, AnInvoiceIssuedJustAfterLocalMidnightLandsOnItsLocalDay) {
  // Issued at 00:30 Madrid time: the last Sundays of March and October,
  // and the first day of a month (1 November, in winter time).
  const std::vector<std::tuple<std::string, std::string, std::string>> casos = {
      {"2026-03-28T23:30:00Z", "2026-03-29", "2026-03"},
      {"2026-10-24T22:30:00Z", "2026-10-25", "2026-10"},
      {"2026-10-31T23:30:00Z", "2026-11-01", "2026-11"},
  };
  for (const auto& [instante, dia, mes] : casos) {
    Factura f;
    {
      // The clock is overridden only while the invoice is created, since that is when the default
      // date is taken. The report below receives its dates explicitly and does not depend on the
      // clock.
      core::ScopedClockOverride reloj(UTC(instante));
      f = factura(uno_, {});
    }
    EXPECT_EQ(f.fecha_expedicion.get().iso(), dia) << instante;
    domain::UsarTaller scope(uno_.id.get());
    // A range of one day proves the exact local day. In the last case a UTC date would also move
    // the invoice to the wrong month, October instead of November.
    const ui::InformeFacturacion r = ui::facturacion_por_mes(F(dia), F(dia));
    ASSERT_EQ(r.meses.size(), 1u) << instante;
    EXPECT_EQ(r.meses[0].mes, mes);
  }
}

TEST_P(Informes, InvoicingDetailCountsEveryInvoiceOfTheRange) {
  factura(uno_, {.fecha = "2026-03-02", .cobro = "pagada", .referencia = "AEAT-1"});
  factura(uno_, {.fecha = "2026-03-03", .base = "50.00", .iva = "10.50", .total = "60.50"});
  factura(uno_, {.fecha = "2026-03-04", .base = "200.00", .iva = "42.00", .total = "242.00",
                                         .estado = "anulada"});
  factura(uno_, {.fecha = "2026-03-05", .base = "-200.00", .iva = "-42.00", .total = "-242.00", .tipo = "R5"});
  factura(uno_, {.fecha = "2026-03-06", .estado = "anulada", .tipo = "R1"});
  factura(dos_, {.fecha = "2026-03-02", .cobro = "pagada"});

  domain::UsarTaller scope(uno_.id.get());
  const ui::InformeFacturacionDetalle d = ui::facturacion_detalle(F("2026-03-01"), F("2026-03-31"));
  EXPECT_EQ(d.n_emitidas, 3);
  EXPECT_EQ(d.n_anuladas, 2);
  // Corrective invoices are counted whatever their state: the issued R5 and the cancelled R1.
  EXPECT_EQ(d.n_rectificativas, 2);
  // The issued invoices are 121.00, 60.50 and -242.00, so the correction makes the sum negative:
  // -60.50. Cancelled invoices go to a separate figure, 242.00 + 121.00 = 363.00.
  EXPECT_EQ(d.total_facturado, D("-60.50"));
  EXPECT_EQ(d.total_anulado, D("363.00"));
  EXPECT_EQ(d.n_registradas_aeat, 1);
  // Both registration counts cover issued invoices only, so 1 + 2 equals the 3 issued; cancelled
  // ones without a reference are not added.
  EXPECT_EQ(d.n_no_registradas_aeat, 2);
  EXPECT_EQ(d.n_pagadas, 1);
  EXPECT_EQ(d.importe_pagadas, D("121.00"));
  EXPECT_EQ(d.n_pendientes_cobro, 2);
  // Payment is split over the issued invoices as well: 60.50 - 242.00 = -181.50 is pending, and
  // together with the 121.00 paid it gives the -60.50 invoiced.
  EXPECT_EQ(d.importe_pendientes_cobro, D("-181.50"));
  // The cancelled invoices are in no monthly row.
  ASSERT_EQ(d.por_mes.meses.size(), 1u);
  EXPECT_EQ(d.por_mes.total_total, D("-60.50"));
}

TEST_P(Informes, ReportsPageShowsTheFiguresOfItsTab) {
  presupuesto(uno_, "aceptado", "2026-03-02");
  presupuesto(uno_, "aceptado", "2026-03-03");
  presupuesto(uno_, "convertido", "2026-03-04");
  presupuesto(uno_, "rechazado", "2026-03-05");
  orden(uno_, "abierta", "averia", UTC("2026-03-10T10:00:00Z"));
  factura(uno_, {.fecha = "2026-03-10"});
  presupuesto(dos_, "rechazado", "2026-03-05");
  auto c = web(admin_);
  const std::string rango = "desde=2026-03-01&hasta=2026-03-31";

  http::Response r = c.get("/informes/?" + rango);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/informes.html");
  json ctx = contexto(r);
  EXPECT_EQ(ctx["tipo"], "presupuestos");
  EXPECT_EQ(ctx["preset"], "personalizado");
  EXPECT_EQ(ctx["desde"], "2026-03-01");
  EXPECT_EQ(ctx["sin_taller"], false);
  // This figure counts only the state aceptado. The rate below also takes in the converted
  // estimate, which is why it is 3 of 4 and not 2 of 3.
  EXPECT_EQ(ctx["presupuestos_aceptados"], 2);
  EXPECT_EQ(ctx["presupuestos_rechazados"], 1);
  EXPECT_EQ(ctx["presupuestos"]["tasa_conversion"], "75.0");
  EXPECT_EQ(ctx["presupuestos"]["total_numero"], 4);
  EXPECT_EQ(ctx["datos_graficas"]["presupuestos"]["numeros"], json::parse("[0,0,2,1,1,0,0]"));
  // The invoicing chart has data on the estimates tab too, while the order figures are absent from
  // it.
  EXPECT_EQ(ctx["datos_graficas"]["facturacion"]["total"], json::parse("[121.0]"));
  EXPECT_FALSE(ctx.contains("ordenes_estado"));
  EXPECT_NE(r.body.find("id=\"datos-graficas\""), std::string::npos);
  EXPECT_NE(r.body.find("vel_ui/vendor/chart.umd.js"), std::string::npos);
  // The export link carries the resolved range, so the download matches the screen. The ampersands
  // are escaped because the address is searched for in the HTML source.
  EXPECT_NE(r.body.find("/informes/excel/?preset=personalizado&amp;desde=2026-03-01&amp;hasta=2026-03-31"),
            std::string::npos);

  ctx = contexto(c.get("/informes/?tipo=ordenes&" + rango));
  EXPECT_EQ(ctx["ordenes_estado"]["total_numero"], 1);
  EXPECT_EQ(ctx["ordenes_tipo"]["filas"].size(), 8u);
  EXPECT_EQ(ctx["datos_graficas"]["ordenes_tipo"]["colores"][0], "#0b5cab");
  EXPECT_FALSE(ctx["datos_graficas"].contains("presupuestos"));

  ctx = contexto(c.get("/informes/?tipo=facturacion&" + rango));
  EXPECT_EQ(ctx["fact_det"]["n_emitidas"], 1);
  EXPECT_EQ(ctx["datos_graficas"]["facturacion"]["etiquetas"], json::parse(R"(["2026-03"])"));

  // An unknown tab falls back to the estimates and is not an error.
  EXPECT_EQ(contexto(c.get("/informes/?tipo=xyz"))["tipo"], "presupuestos");
  // Another workshop's administrator sees none of these.
  ctx = contexto(web(admin_dos_).get("/informes/?" + rango));
  // The second workshop has just its own rejected estimate: none accepted, one in total.
  EXPECT_EQ(ctx["presupuestos_aceptados"], 0);
  EXPECT_EQ(ctx["presupuestos"]["total_numero"], 1);
}

TEST_P(Informes, AbsurdQueriesStillAnswerTheReport) {
  auto c = web(admin_);
  // The queries cover years with five digits, the widest range possible, a day that does not
  // exist, a byte that is not valid UTF-8 alone, a null character, a quote and the extreme dates
  // in reverse. None of them may turn into an error status.
  for (const std::string q :
       {"desde=99999-01-01&hasta=99999-12-31", "desde=0001-01-01&hasta=9999-12-31", "desde=2026-02-30&preset=%FF",
        "tipo=%00&desde=%27%20OR%201%3D1", "desde=9999-12-31&hasta=0001-01-01"}) {
    for (const std::string ruta : {"/informes/", "/informes/?tipo=ordenes&", "/informes/excel/", "/informes/pdf/"}) {
      // A route that already has a parameter ends in an ampersand and takes the query directly;
      // the others need the question mark first.
      const std::string url = ruta + (ruta.back() == '&' ? "" : "?") + q;
      EXPECT_EQ(c.get(url).status, 200) << url;
    }
  }
}

TEST_P(Informes, DownloadsCarryTheRangeInTheirNames) {
  presupuesto(uno_, "aceptado", "2026-03-02", "1000.00");
  presupuesto(uno_, "aceptado", "2026-03-03");
  presupuesto(uno_, "rechazado", "2026-03-04");
  factura(uno_, {.fecha = "2026-03-10", .base = "2345.50", .iva = "492.56", .total = "2838.06"});
  presupuesto(dos_, "borrador", "2026-03-04", "777.00");
  auto c = web(facturacion_);

  // The dates are sent in reverse order on purpose: the file name must show them sorted, as the
  // range is normalised before it is used.
  const http::Response x = c.get("/informes/excel/?desde=2026-03-31&hasta=2026-03-01");
  ASSERT_EQ(x.status, 200) << x.body;
  EXPECT_EQ(x.content_type(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_EQ(x.headers.value("Content-Disposition"), "attachment; filename=\"informes_2026-03-01_2026-03-31.xlsx\"");
  // An xlsx workbook is a ZIP archive, and those begin with the letters PK. This checks that the
  // body is such a file and not an HTML page.
  EXPECT_EQ(x.body.rfind("PK", 0), 0u);

  const http::Response p = c.get("/informes/pdf/?desde=2026-03-01&hasta=2026-03-31");
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.content_type(), "application/pdf");
  // The PDF is sent inline so the browser can show it, whereas the workbook above is an
  // attachment.
  EXPECT_EQ(p.headers.value("Content-Disposition"), "inline; filename=\"informe_2026-03-01_2026-03-31.pdf\"");
  const fs::path ruta = temporal("informe.pdf", p.body);
  // The final dash sends the text to standard output, where ejecutar collects it. There is no skip
  // here: if pdftotext is not installed the status is not zero and the test fails.
  const auto [rc, texto] = ejecutar("pdftotext -layout " + ruta.string() + " -");
  fs::remove(ruta);
  ASSERT_EQ(rc, 0);
  // The PDF uses Spanish formats, with a decimal comma and day before month, unlike the workbook.
  // The accepted estimates give 1210.00 + 121.00 = 1331.00, and 2 of 3 decided gives the rate of
  // 66,7.
  for (const char* esperado : {"Informe de actividad", "Del 01/03/2026 al 31/03/2026", "Uno",
                               "(tasa de conversión: 66,7 %)", "Órdenes por estado", "Órdenes por tipo",
                               "Facturación por mes", "2026-03", "2.345,50 €", "1.331,00 €", "Pendiente Cliente"})
    EXPECT_NE(texto.find(esperado), std::string::npos) << esperado << "\n" << texto;
  // The draft of the other workshop would appear as 777.00 with VAT, which is 940,17.
  EXPECT_EQ(texto.find("940,17"), std::string::npos);
  // Looks for the name of the other workshop anywhere in the text, so the check holds only while
  // no fixed wording of the report contains it with that capital.
  EXPECT_EQ(texto.find("Dos"), std::string::npos);
}

TEST_P(Informes, OnlyManagementRolesSeeTheReports) {
  for (const std::string ruta : {"/informes/", "/informes/excel/", "/informes/pdf/"}) {
    EXPECT_EQ(web(facturacion_).get(ruta).status, 200) << ruta;
    // A logged-in user without the right role gets 403, while a visitor without a session is
    // redirected with 302.
    EXPECT_EQ(web(mecanico_).get(ruta).status, 403) << ruta;
    EXPECT_EQ(client(aplicacion()).get(ruta).status, 302) << ruta;
    // The request carries a CSRF token, so the status shows that the method is refused and not
    // that the token is missing.
    EXPECT_EQ(web(admin_).post(ruta, {}, {.csrf = true}).status, 405) << ruta;
  }
}

// The TEST_P bodies above run only for the parameters supplied by an instantiation, so none of the
// Informes tests would run without this line.
VEL_WEB_INSTANTIATE(Informes);

}  // namespace
}  // namespace uitest
