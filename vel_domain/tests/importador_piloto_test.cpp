// The pilot migration out of the previous program: four workbooks with
// native cells, the cascade of filters, the merge of customers sharing a
// mobile, the VIN search, the created records, the report and summary, the
// dry run, idempotence, and the command's refusals.
#include "vel_domain/importexport/importador_piloto.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "vel_core/command.h"
#include "vel_core/db/db.h"
#include "vel_domain/importexport/comandos.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/tenancy.h"
#include "vel_domain/tests/fixture_documentos.h"

namespace vel::domain {
namespace {

namespace fs = std::filesystem;
namespace pil = importexport::piloto;
using testing_documentos::DocumentosDb;

// A cell to write: empty, a number, a text, or a date and time.
struct Fecha {
  // Hour and minute may be left out, which gives midnight; libro writes the seconds as zero.
  int y, m, d, h = 0, min = 0;
};
using C = std::variant<std::monostate, double, std::string, Fecha>;

// Writes one sheet with the first inner vector as its header row. Indexes map straight to sheet
// positions, so an empty inner vector leaves a blank row and a short one leaves its last columns
// empty.
void libro(const fs::path& ruta, const std::vector<std::vector<C>>& filas) {
  lxw_workbook* wb = workbook_new(ruta.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, nullptr);
  lxw_format* formato = workbook_add_format(wb);
  // A workbook stores a date as a plain number; the date format on the cell is what lets a reader
  // tell it from an amount.
  format_set_num_format(formato, "dd/mm/yyyy hh:mm");
  for (std::size_t r = 0; r < filas.size(); ++r)
    for (std::size_t c = 0; c < filas[r].size(); ++c) {
      const auto fila = static_cast<lxw_row_t>(r);
      const auto col = static_cast<lxw_col_t>(c);
      const C& v = filas[r][c];
      // An empty value matches none of the three tests, so no cell is written for it.
      if (const auto* n = std::get_if<double>(&v)) worksheet_write_number(ws, fila, col, *n, nullptr);
      if (const auto* s = std::get_if<std::string>(&v)) worksheet_write_string(ws, fila, col, s->c_str(), nullptr);
      if (const auto* f = std::get_if<Fecha>(&v)) {
        lxw_datetime dt{f->y, f->m, f->d, f->h, f->min, 0};
        worksheet_write_datetime(ws, fila, col, &dt, formato);
      }
    }
  // Nothing is on disk until the close, which also frees the workbook. A failed ASSERT leaves this
  // helper alone, and the calling test goes on.
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

// Binary mode keeps the byte order mark and the CRLF line ends, which the report test compares
// byte by byte. A missing file reads as an empty string.
std::string leer(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Same order as the values the cli lambda pushes in SetUp; a column moved here must be moved there
// too.
const std::string kCamposCliente[] = {"idCliente", "nombreComercial", "nombreFiscal", "nif", "telefono1",
                                      "telefono2", "poblacion", "email", "fechaHoraCreacion"};

// Gives each test its own folder with the four source workbooks and a stopped clock, on top of the
// base fixture's workshop. Tests run the import directly through correr, to inspect the report
// object, or through comando, to check the printed lines and the refusals.
class Piloto : public DocumentosDb {
 protected:
  void SetUp() override {
    DocumentosDb::SetUp();
    if (IsSkipped()) return;
    // 15 June 2026, 12:00 in Madrid: the estimates' ages are counted from it.
    reloj_.emplace(core::from_madrid(*core::Date::from_ymd(2026, 6, 15), *core::TimeOfDay::from_hms(12, 0)));
    // The process id and the object's address keep test processes that run side by side out of
    // each other's folders.
    carpeta_ = fs::temp_directory_path() / ("vel_piloto_" + std::to_string(::getpid()) + "_" +
                                            std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(carpeta_);
    std::vector<std::vector<C>> clientes = {{}};
    for (const auto& c : kCamposCliente) clientes[0].push_back(c);
    // Town and e-mail are the same in each row; the parameters are the columns on which the
    // filters, the merge and the choice of winner are tested.
    const auto cli = [&](C id, std::string comercial, std::string fiscal, std::string nif, std::string t1,
                         std::string t2, C creado) {
      clientes.push_back({id, comercial, fiscal, nif, t1, t2, std::string("Écija"), std::string("x@y.es"), creado});
    };
    // The mobile sits in the second phone with prefix and dashes, and is expected as 655987321.
    // The landline in the first phone has to survive in the notes.
    cli(10001.0, "Talleres Pepe", "", "B12345678", "958 76 54 30", "+34 655-987-321", C{});
    cli(10002.0, "Prueba", "", "", "600000002", "", C{});
    cli(10004.0, "Fijo", "", "", "958000000", "", C{});
    // This row, 10006 and 10008 write one mobile in three ways: 611111111, 611 111 111 and
    // 0034611111111. The winner is 10006, created in 2023, against 2020 here and no date for
    // 10008.
    cli(10005.0, "Ana", "", "99999999", "611111111", "", Fecha{2020, 1, 1});
    cli(10006.0, "Ana Belén", "", "", "611 111 111", "", Fecha{2023, 5, 1, 9, 30});
    // The id is a text cell here, where the other rows have numbers; the report must still show it
    // as 10008.
    cli(std::string("10008"), "", "Ana Corp", "X1234567L", "0034611111111", "", C{});
    cli(10009.0, "Sin tel", "", "", "", "", C{});
    clientes.push_back({});  // a blank row is skipped
    libro(carpeta_ / "Listado Clientes 2026.xlsx", clientes);

    // Vehicle 1 is complete, 2 belongs to a discarded customer, 3 to one that is merged away, 4
    // repeats the plate of 1 once both are normalised, and 5 has a blank plate. The mileage
    // 120000.7 and the text abc test the reading of numbers.
    libro(carpeta_ / "Listado Vehículos.xlsx",
          {{std::string("id"), std::string("idCliente"), std::string("numeroSerie"), std::string("marca"),
            std::string("modelo"), std::string("kilometros"), std::string("fabricacion"), std::string("tipo")},
           {1.0, 10001.0, std::string("1234-abc"), std::string("Seat"), std::string("Ibiza"), 120000.7,
            std::string("Diésel"), std::string("Turismo")},
           {2.0, 10004.0, std::string("2222BBB"), std::string("Ford"), C{}, C{}, C{}, C{}},
           {3.0, 10005.0, std::string("5555 xyz"), std::string("Renault"), std::string("Clio"), std::string("abc"),
            std::string("Vapor"), C{}},
           {4.0, 10006.0, std::string("1234ABC"), std::string("Opel"), C{}, C{}, C{}, C{}},
           {5.0, 10001.0, std::string(" "), std::string("Kia"), C{}, C{}, C{}, C{}}});

    const std::vector<C> cab_orden = {std::string("id"),
                                      std::string("codigoCliente"),
                                      std::string("idAparato"),
                                      std::string("codigoModelo"),
                                      std::string("fecha"),
                                      std::string("baseImponibleVenta"),
                                      std::string("numFacturaDepande"),
                                      std::string("nombreComercial")};
    // Order 321 carries in codigoModelo the VIN expected later on vehicle 1. Order 400 falls with
    // its customer; 401 has a good customer but points to the discarded vehicle 2; 402 names the
    // merged customer 10005 and has an invoice number.
    libro(carpeta_ / "Listado Ordenes.xlsx",
          {cab_orden,
           {321.0, 10001.0, 1.0, std::string(" vf1ab000012345678 "), Fecha{2024, 2, 3, 10, 30}, 100.456, C{},
            std::string("Talleres Pepe")},
           {400.0, 10004.0, 2.0, C{}, C{}, 5.0, C{}, std::string("Fijo")},
           {401.0, 10001.0, 2.0, C{}, C{}, 5.0, C{}, std::string("Talleres Pepe")},
           {402.0, 10005.0, 3.0, C{}, C{}, 50.0, std::string("F-77"), std::string("Ana")}});
    // The 0.0 in 900 and the empty cell in 901 both stand for no related order. Estimate 902
    // points to order 402 and is the one row with an amount in totalSuplidos.
    libro(carpeta_ / "Listado Presupuestos.xlsx",
          {{std::string("id"), std::string("codigoCliente"), std::string("idAparato"), std::string("codigoModelo"),
            std::string("fecha"), std::string("baseImponible"), std::string("totalSuplidos"),
            std::string("numeroOrdenTallerRelacionada")},
           {900.0, 10001.0, 1.0, C{}, Fecha{2026, 5, 15}, 10.0, C{}, 0.0},
           {901.0, 10001.0, 1.0, C{}, Fecha{2026, 6, 5}, 10.0, C{}, C{}},
           {902.0, 10006.0, 3.0, C{}, Fecha{2026, 1, 2}, 30.125, 12.5, 402.0}});
  }
  // This also runs after a skip, when the folder path is empty and no clock is set. The error code
  // keeps a failed removal from throwing out of TearDown, so the steps after it still run.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(carpeta_, ec);
    reloj_.reset();
    DocumentosDb::TearDown();
  }

  // The applied run gets its transaction here, inside the workshop's scope; the dry run goes
  // without one. The report is returned by value and can be read after both have ended.
  pil::InformeImportacion correr(bool aplicar) {
    return usar_taller(taller_.id.get(), [&] {
      if (!aplicar) return pil::ejecutar_importacion(carpeta_, taller_, false);
      core::db::Atomic tx(alias());
      return pil::ejecutar_importacion(carpeta_, taller_, true);
    });
  }
  // Runs the command through a registry of its own and returns its standard output split into
  // lines. Error output is not returned, and exceptions pass through to the test.
  std::vector<std::string> comando(const std::vector<std::string>& args) {
    core::CommandRegistry registry;
    importexport::register_importexport_commands(registry);
    std::ostringstream out, err;
    core::CommandOutput salida(out, err);
    core::call_command(registry, "importar_piloto", args, salida);
    std::vector<std::string> lineas;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lineas.push_back(l);
    return lineas;
  }
  // Finds an imported record by its mark of origin. The old ids overlap between entities, so T is
  // part of the key; the reference is text, and the cell 10001.0 is looked up as "10001".
  template <class T>
  T importado(const std::string& ref) {
    return usar_taller(taller_.id.get(), [&] {
      return T::objects().filter({{"importado_de", "cactus"}, {"importado_ref", ref}}).get();
    });
  }

  fs::path carpeta_;
  // Optional so that the override can start after the base SetUp and end before the base TearDown.
  std::optional<core::ScopedClockOverride> reloj_;
};

TEST_P(Piloto, ADryRunReportsTheCascadeAndWritesNothing) {
  const auto informe = correr(false);
  // Puts an entity's counters in the order importable, already imported, discarded, merged. The
  // at() throws if the report lacks the entity.
  const auto cuenta = [&](const char* e) {
    const auto& c = informe.contadores.at(e);
    return std::vector<int>{c.importables, c.ya_importados, c.descartados, c.fusionados};
  };
  // Importable are 10001 and 10006; discarded 10002, 10004 and 10009; merged 10005 and 10008. That
  // makes seven, one for each filled row.
  EXPECT_EQ(cuenta("cliente"), (std::vector<int>{2, 0, 3, 2}));
  // Vehicle 4 shares its plate only with vehicle 1 of this run: a dry run
  // compares with the database alone.
  EXPECT_EQ(cuenta("vehiculo"), (std::vector<int>{3, 0, 2, 0}));
  // Orders 321 and 402 pass. The latter shows that a merged customer's number still leads to the
  // winner.
  EXPECT_EQ(cuenta("orden"), (std::vector<int>{2, 0, 2, 0}));
  EXPECT_EQ(cuenta("presupuesto"), (std::vector<int>{3, 0, 0, 0}));
  for (const auto& [e, n] : informe.creados) EXPECT_EQ(n, 0) << e;
  // One entry for the shared number, with the names in sheet order, the winner among them.
  ASSERT_EQ(informe.moviles_duplicados.size(), 1u);
  EXPECT_EQ(informe.moviles_duplicados[0].first, "611111111");
  EXPECT_EQ(informe.moviles_duplicados[0].second, (std::vector<std::string>{"Ana", "Ana Belén", "Ana Corp"}));
  usar_taller(taller_.id.get(), [&] {
    EXPECT_EQ(Cliente::objects().count(), 1);  // the fixture's own
    EXPECT_EQ(OrdenReparacion::objects().count(), 0);
  });

  // The command writes the report and prints the summary; twice the same.
  const auto lineas = comando({"--carpeta", carpeta_.string()});
  // The report is read before the second run overwrites it. That run also finds the first report
  // lying in the source folder and must not be disturbed by it.
  const std::string csv = leer(carpeta_ / "informe-importacion.csv");
  EXPECT_EQ(comando({"--carpeta", carpeta_.string()}), lineas);
  EXPECT_EQ(leer(carpeta_ / "informe-importacion.csv"), csv);
  // The total of 7 is 3 customers, 2 vehicles and 2 orders; the two merged customers are counted
  // on a line of their own.
  EXPECT_EQ(lineas, (std::vector<std::string>{
                        "importar_piloto — modo: DRY-RUN (nada escrito en BD)",
                        "  cliente: 2 importables, 0 ya importados, 3 descartados, 2 fusionados",
                        "  vehiculo: 3 importables, 0 ya importados, 2 descartados",
                        "  orden: 2 importables, 0 ya importados, 2 descartados",
                        "  presupuesto: 3 importables, 0 ya importados, 0 descartados",
                        "  Total descartes: 7 (detalle con motivo en el CSV)",
                        "  Clientes fusionados por móvil compartido: 2 (se quedó el más reciente de cada grupo; el "
                        "resto -> notas del ganador, detalle en el CSV)",
                        "Informe completo: " + (carpeta_ / "informe-importacion.csv").string()}));
  // The expected text fixes the format: a UTF-8 byte order mark, semicolons, CRLF. Discards come
  // first, by entity in the order of import, then the merges, then the shared mobiles, whose last
  // column is empty.
  EXPECT_EQ(csv,
            "\xEF\xBB\xBFtipo;entidad;referencia_origen;nombre;motivo\r\n"
            "descarte;cliente;10002;Prueba;Cliente de PRUEBA del programa anterior.\r\n"
            "descarte;cliente;10004;Fijo;Solo tiene teléfono fijo (sin móvil válido).\r\n"
            "descarte;cliente;10009;Sin tel;Sin ningún teléfono.\r\n"
            "descarte;vehiculo;2;Ford;El cliente propietario no se ha importado (sin móvil o descartado).\r\n"
            "descarte;vehiculo;5;Kia;Sin matrícula (obligatoria).\r\n"
            "descarte;orden;400;Fijo;El cliente no se ha importado (sin móvil o descartado).\r\n"
            "descarte;orden;401;Talleres Pepe;El vehículo no se ha importado (desconocido o descartado).\r\n"
            "fusion;cliente;10005;Ana;Fusionado con el cliente ganador cactus:10006\r\n"
            "fusion;cliente;10008;Ana Corp;Fusionado con el cliente ganador cactus:10006\r\n"
            "movil_duplicado;cliente;611111111;Ana | Ana Belén | Ana Corp;\r\n");
  usar_taller(taller_.id.get(), [&] { EXPECT_EQ(Cliente::objects().count(), 1); });
}

// Checks the applied run record by record, then repeats it through the command. The second run
// must find the same records by their origin and create none.
TEST_P(Piloto, AnAppliedRunCreatesTheRecordsOnceAndRecognisesThemAfter) {
  const auto informe = correr(true);
  EXPECT_EQ(informe.creados.at("cliente"), 2);
  EXPECT_EQ(informe.creados.at("vehiculo"), 2);  // vehicle 4's plate now exists
  EXPECT_EQ(informe.creados.at("orden"), 2);
  EXPECT_EQ(informe.creados.at("presupuesto"), 3);
  const auto placa = std::find_if(informe.descartes.begin(), informe.descartes.end(),
                                  [](const pil::Descarte& d) { return d.entidad == "vehiculo" && d.referencia == "4"; });
  // Fatal, because the next line dereferences the iterator.
  ASSERT_NE(placa, informe.descartes.end());
  EXPECT_EQ(placa->motivo, "La matrícula «1234ABC» ya existe en otro vehículo del taller.");

  const Cliente pepe = importado<Cliente>("10001");
  EXPECT_EQ(pepe.tipo.get(), "empresa");  // a tax number beginning with B
  // The sheet has no nombreFiscal for this customer, so the commercial name fills the company
  // name.
  EXPECT_EQ(pepe.razon_social.get(), "Talleres Pepe");
  EXPECT_EQ(pepe.telefono.get(), "655987321");
  EXPECT_EQ(pepe.nif.get(), "B12345678");
  EXPECT_EQ(pepe.municipio.get(), "Écija");
  EXPECT_EQ(pepe.notas.get(), "Teléfono adicional (origen): 958765430");
  const Cliente ana = importado<Cliente>("10006");  // the latest created of the three
  EXPECT_EQ(ana.tipo.get(), "particular");
  EXPECT_EQ(ana.nombre.get(), "Ana Belén");
  // Both losers are named with their old numbers, in sheet order, so that the merge can be traced
  // from the winner.
  EXPECT_EQ(ana.notas.get(),
            "También registrado como: Ana [cactus:10005]\nTambién registrado como: Ana Corp [cactus:10008]");

  const Vehiculo seat = importado<Vehiculo>("1");
  EXPECT_EQ(seat.matricula.get(), "1234ABC");
  // The fraction is cut, not rounded: 120000.7 gives 120000, where rounding would give 120001.
  EXPECT_EQ(seat.km_actual.get(), 120000);
  EXPECT_EQ(seat.combustible.get(), "diesel");
  // Comes from order 321, trimmed and in upper case; the vehicle sheet has no such value.
  EXPECT_EQ(seat.vin_bastidor.get(), "VF1AB000012345678");
  EXPECT_EQ(seat.notas.get(), "Tipo de vehículo (origen): Turismo");
  const Vehiculo clio = importado<Vehiculo>("3");  // the loser's vehicle goes to the winner
  EXPECT_EQ(clio.cliente.id(), ana.id.get());
  EXPECT_EQ(clio.matricula.get(), "5555XYZ");
  // The mileage abc is no number: the field stays null and the vehicle is still imported.
  EXPECT_FALSE(clio.km_actual.get().has_value());
  EXPECT_EQ(clio.combustible.get(), "");
  // An unknown fuel leaves the field empty and keeps the source word in the notes, so nothing is
  // lost.
  EXPECT_EQ(clio.notas.get(), "Combustible (origen, sin identificar): Vapor");

  const auto o321 = importado<OrdenReparacion>("321");
  // Order 321 has an empty numFacturaDepande and is expected as abierta; 402, with F-77, as
  // entregada.
  EXPECT_EQ(o321.estado.get(), "abierta");
  EXPECT_EQ(o321.tipo.get(), "averia");
  const core::Instant apertura =
      core::from_madrid(*core::Date::from_ymd(2024, 2, 3), *core::TimeOfDay::from_hms(10, 30));
  // The cell's 10:30 is taken as Madrid time, not UTC.
  EXPECT_EQ(o321.fecha_apertura.get(), apertura);
  EXPECT_EQ(o321.fecha_entrega_real.get(), apertura);
  const auto o402 = importado<OrdenReparacion>("402");
  EXPECT_EQ(o402.estado.get(), "entregada");
  EXPECT_EQ(o402.cliente.id(), ana.id.get());
  EXPECT_EQ(o402.observaciones.get(), "Facturada en el programa anterior: nº F-77");
  // An exact comparison with now() works because reloj_ holds the clock still.
  EXPECT_EQ(o402.fecha_apertura.get(), core::Instant::now());  // no date: the moment of the run
  EXPECT_NE(o321.numero.get(), o402.numero.get());
  usar_taller(taller_.id.get(), [&] {
    const auto l = LineaDocumento::objects().filter({{"orden_reparacion", o321.id.get()}}).get();
    EXPECT_EQ(l.tipo.get(), "texto");
    EXPECT_EQ(l.descripcion.get(), "Trabajos según histórico del programa anterior (nº 321)");
    // The amount is rounded to cents: 100.456 becomes 100.46.
    EXPECT_EQ(l.precio_unitario.get(), core::Decimal::from_string("100.46"));
    EXPECT_EQ(l.tipo_iva.get(), core::Decimal::from_string("21"));
  });

  // Ages are counted to 15 June 2026: 15 May is 31 days back and 5 June is 10. The two estimates
  // lie on either side of the limit and do not fix its exact value.
  EXPECT_EQ(importado<Presupuesto>("900").estado.get(), "rechazado");  // 31 days old
  EXPECT_EQ(importado<Presupuesto>("900").notas.get(), "Sin respuesta en el programa anterior.");
  EXPECT_EQ(importado<Presupuesto>("901").estado.get(), "enviado");  // 10 days old
  const auto p902 = importado<Presupuesto>("902");
  EXPECT_EQ(p902.estado.get(), "convertido");
  // The old number 402 is translated into the id of the order created in this run, not into its
  // new number.
  EXPECT_EQ(p902.orden_generada.id(), o402.id.get());
  EXPECT_EQ(p902.fecha.get(), *core::Date::from_ymd(2026, 1, 2));
  usar_taller(taller_.id.get(), [&] {
    const auto lineas = LineaDocumento::objects().filter({{"presupuesto", p902.id.get()}}).order_by({"orden"}).all();
    ASSERT_EQ(lineas.size(), 2u);
    // 30.125 has an exact binary form, so this is a real tie: half to even gives 30.12, while half
    // up would give 30.13.
    EXPECT_EQ(lineas[0].precio_unitario.get(), core::Decimal::from_string("30.12"));  // half to even
    // The 12.5 of totalSuplidos becomes a second line with 0 % tax, apart from the base amount.
    EXPECT_EQ(lineas[1].tipo.get(), "tasa");
    EXPECT_EQ(lineas[1].descripcion.get(), "Suplidos (trasladados desde el programa anterior)");
    EXPECT_EQ(lineas[1].precio_unitario.get(), core::Decimal::from_string("12.50"));
    EXPECT_EQ(lineas[1].tipo_iva.get(), core::Decimal::from_string("0"));
  });

  // Once more through the command: nothing new, everything recognised.
  const auto lineas = comando({"--carpeta", carpeta_.string(), "--aplicar"});
  // In the vehicle line the third discard is vehicle 4 again: its plate belongs to the imported
  // vehicle 1, and it was never created, so it cannot count as already imported.
  EXPECT_EQ(lineas[0], "importar_piloto — modo: APLICADO (escrito en BD)");
  EXPECT_EQ(lineas[1], "  cliente: 0 importables, 2 ya importados, 3 descartados, 2 fusionados");
  EXPECT_EQ(lineas[2], "  vehiculo: 0 importables, 2 ya importados, 3 descartados");
  EXPECT_EQ(lineas[3], "  orden: 0 importables, 2 ya importados, 2 descartados");
  EXPECT_EQ(lineas[4], "  presupuesto: 0 importables, 3 ya importados, 0 descartados");
  usar_taller(taller_.id.get(), [&] {
    // The fixture's own customer and vehicle plus two imported of each; the fixture saves no
    // estimate, so those three are all imported.
    EXPECT_EQ(Cliente::objects().count(), 3);
    EXPECT_EQ(Vehiculo::objects().count(), 3);
    EXPECT_EQ(Presupuesto::objects().count(), 3);
  });
}

// The new order sheet has one row with a numeric amount and one with text in the amount column.
// The customers and vehicles of the other workbooks are good, so the counts at the end show that
// they are undone as well.
TEST_P(Piloto, AFailureWhileApplyingUndoesTheWholeRun) {
  libro(carpeta_ / "Listado Ordenes.xlsx",
        {{std::string("id"), std::string("codigoCliente"), std::string("idAparato"),
          std::string("baseImponibleVenta")},
         {321.0, 10001.0, 1.0, 5.0},
         {322.0, 10001.0, 1.0, std::string("mucho")}});
  // Makes sure that a report found afterwards can only come from the run below.
  fs::remove(carpeta_ / "informe-importacion.csv");
  // The failure must reach the caller as a CommandError, whatever was thrown inside.
  EXPECT_THROW(comando({"--carpeta", carpeta_.string(), "--aplicar"}), core::CommandError);
  EXPECT_FALSE(fs::exists(carpeta_ / "informe-importacion.csv"));
  usar_taller(taller_.id.get(), [&] {
    EXPECT_EQ(Cliente::objects().count(), 1);
    EXPECT_EQ(Vehiculo::objects().count(), 1);
  });
}

TEST_P(Piloto, TheCommandRefusesAMissingFolderFileOrWorkshop) {
  // Returns the refusal's text. An accepted run yields a marker that equals none of the expected
  // messages, so it fails the comparison.
  const auto mensaje = [&](const std::vector<std::string>& args) {
    try {
      comando(args);
    } catch (const core::CommandError& e) {
      return std::string(e.what());
    }
    return std::string("(aceptado)");
  };
  EXPECT_EQ(mensaje({"--carpeta", (carpeta_ / "no").string()}),
            "No existe la carpeta «" + (carpeta_ / "no").string() + "» (usa --carpeta para indicar otra ruta).");
  // The copy shares the prefix, which makes the choice ambiguous. The message lists the names
  // sorted: a space comes before a dot, so the copy is named first.
  fs::copy_file(carpeta_ / "Listado Ordenes.xlsx", carpeta_ / "Listado Ordenes viejo.xlsx");
  EXPECT_EQ(mensaje({"--carpeta", carpeta_.string()}),
            "Hay varios ficheros con prefijo «Listado Ordenes» en " + carpeta_.string() +
                ": Listado Ordenes viejo.xlsx, Listado Ordenes.xlsx. Deja solo uno.");
  // Restores a single order workbook, since otherwise the next case would meet two problems at
  // once.
  fs::remove(carpeta_ / "Listado Ordenes viejo.xlsx");
  fs::remove(carpeta_ / "Listado Presupuestos.xlsx");
  EXPECT_EQ(mensaje({"--carpeta", carpeta_.string()}),
            "No se encontró ningún .xlsx con prefijo «Listado Presupuestos» en " + carpeta_.string() + ".");
  // Last on purpose, as the second workshop stays for the rest of the test. The estimates workbook
  // is still absent, so this message also shows that the workshops are counted before the files
  // are looked up.
  taller("Otro");
  EXPECT_EQ(mensaje({"--carpeta", carpeta_.string()}),
            "Se esperaba EXACTAMENTE un Taller vivo en esta base de datos y hay 2. Este comando importa los datos de "
            "UN taller piloto concreto; con 0 o varios talleres no hay forma segura de decidir el destino.");
}

// Needs no database, so it is a plain TEST and runs once. It covers a header with spaces, a column
// without header, a blank row and a row filled only in its last column.
TEST(HojaPiloto, ReadsNativeValuesUnderTheHeader) {
  const fs::path ruta = fs::temp_directory_path() / ("vel_hoja_" + std::to_string(::getpid()) + ".xlsx");
  libro(ruta, {{std::string(" id "), C{}, std::string("fecha")},
               {10001.0, std::string("x"), Fecha{2024, 3, 5, 8, 15}},
               {},
               {C{}, C{}, std::string(" b ")}});
  const auto filas = pil::leer_hoja(ruta);
  // Removed before the checks, so a failed assertion leaves no file behind; the rows are already
  // in memory.
  fs::remove(ruta);
  // Three rows lie below the header, and the blank one is skipped.
  ASSERT_EQ(filas.size(), 2u);
  EXPECT_EQ(std::get<double>(filas[0].at("id")), 10001.0);
  // The column without a header is kept under the empty key.
  EXPECT_EQ(std::get<std::string>(filas[0].at("")), "x");
  const auto fh = std::get<pil::FechaHora>(filas[0].at("fecha"));
  EXPECT_EQ(fh.fecha, *core::Date::from_ymd(2024, 3, 5));
  EXPECT_EQ(fh.hora, *core::TimeOfDay::from_hms(8, 15));
  // Header names are trimmed, as " id " shows above, but text values keep their spaces.
  EXPECT_EQ(std::get<std::string>(filas[1].at("fecha")), " b ");
}

// Runs the suite once per engine; the PostgreSQL half is skipped when no connection string is set.
INSTANTIATE_TEST_SUITE_P(Engines, Piloto,
                         ::testing::Values(core::db::dbtest::TestEngine::sqlite_memory,
                                           core::db::dbtest::TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace vel::domain
