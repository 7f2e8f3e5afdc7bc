// Exporter: chosen columns, Spanish value forms, date ranges, CSV and XLSX
// layout, only the workshop's live rows; and the export → import round trip.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel_domain/importexport/exportadores.h"
#include "vel_domain/importexport/importadores.h"
#include "vel_domain/tenancy.h"
#include "vel_domain/tests/fixture_documentos.h"

namespace vel::domain {
namespace {

using namespace importexport;
using core::Date;
using testing_documentos::dec;
using testing_documentos::DocumentosDb;
using testing_documentos::fecha;

// The UTF-8 byte-order mark, by which spreadsheet programs recognise the encoding of a CSV file.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

class Exportador : public DocumentosDb {
 protected:
  // Runs the export with the chosen workshop as the current one and also passes that workshop as
  // an argument. A null t means the fixture's own workshop; the round trip passes its destination
  // instead.
  ResultadoExport exporta(std::string_view entidad, const std::vector<std::string>& columnas,
                          std::string_view formato = "csv", std::optional<Date> desde = std::nullopt,
                          std::optional<Date> hasta = std::nullopt, const Taller* t = nullptr) {
    const Taller& taller = t ? *t : taller_;
    return usar_taller(taller.id.get(), [&] { return exportar(entidad, columnas, formato, taller, desde, hasta); });
  }
  // The CSV text without its byte-order mark.
  static std::string cuerpo(const ResultadoExport& r) {
    // EXPECT doesn't stop the function, so contents shorter than the mark would make substr throw.
    EXPECT_TRUE(r.contenido.starts_with(kBom));
    return r.contenido.substr(kBom.size());
  }
};

TEST_P(Exportador, WritesTheChosenColumnsInOrder) {
  cliente_.telefono = "600111222";
  cliente_.save();
  // Columns come out in the order asked for, and a name the entity doesn't have is dropped without
  // an error.
  const auto r = exporta("cliente", {"telefono", "no_existe", "nombre"});
  EXPECT_EQ(cuerpo(r), "Teléfono;Nombre\r\n600111222;Ana Pérez\r\n");
  EXPECT_EQ(r.filas, 1);
  EXPECT_EQ(r.tipo_contenido, "text/csv; charset=utf-8");
  EXPECT_EQ(r.nombre_fichero, "cliente_" + core::today_local().iso() + ".csv");

  // When no known column is left after dropping unknown names, the export falls back to all
  // columns instead of writing an empty file.
  const auto todas = exporta("cliente", {"nada"});
  EXPECT_TRUE(cuerpo(todas).starts_with("Nombre;Apellidos;Razón social;Tipo (particular/empresa);NIF / CIF;"));
  EXPECT_EQ(columnas_exportables("orden").size(), 16u);
  EXPECT_EQ(columnas_exportables("orden").front().etiqueta, "Nº de orden");
  EXPECT_EQ(columnas_exportables("orden").back().campo, "total");
  // An unknown entity or format is an error, unlike an unknown column, which is skipped.
  EXPECT_THROW(exporta("contaplus", {}), std::invalid_argument);
  EXPECT_THROW(exporta("cliente", {}, "pdf"), std::invalid_argument);
}

// Exported stock rounds half to even, unlike the money of document lines, which rounds halves away
// from zero: 2.125 becomes 2,12, 2.135 becomes 2,14 and -1.005 becomes -1,00. Amounts have a
// decimal comma and no thousands separator, as in 2345,50.
TEST_P(Exportador, DecimalsRoundHalfToEvenWithSpanishMark) {
  auto a = articulo(taller_, "A1", "2.125");
  a.pvp = dec("2345.5");
  a.activo = false;
  a.save();
  articulo(taller_, "A2", "2.135");
  articulo(taller_, "A3", "-1.005");
  const auto r = exporta("producto", {"referencia", "stock_actual", "pvp", "activo"});
  EXPECT_EQ(cuerpo(r),
            "Referencia;Stock actual;PVP;Activo\r\n"
            "A1;2,12;2345,50;No\r\nA2;2,14;0,00;Sí\r\nA3;-1,00;0,00;Sí\r\n");
}

TEST_P(Exportador, OrdersUseMadridDaysForFormatAndRange) {
  auto o = documento<OrdenReparacion>();
  // Half past midnight in Madrid on 5 March is 23:30 UTC on the 4th. An export that took the UTC
  // day would print 04/03/2024 and would put the order on the wrong side of the ranges below.
  o.fecha_apertura = core::from_madrid(fecha(2024, 3, 5), core::TimeOfDay::from_hms(0, 30).value());
  services::asignar_numero_y_guardar(o);
  linea_de(o, "2", "10");
  // The soft-deleted line of 100 must stay out of the amounts: 2 × 10 gives 20,00, plus 4,20 of
  // VAT is 24,20.
  auto borrada = linea_de(o, "1", "100");
  borrada.soft_delete();
  const std::vector<std::string> cols{"numero", "fecha_apertura", "cliente_nombre", "matricula",
                                      "estado", "base_imponible", "total_iva",      "total"};
  const auto r = exporta("orden", cols, "csv", fecha(2024, 3, 5), fecha(2024, 3, 5));
  EXPECT_EQ(cuerpo(r),
            "Nº de orden;Fecha de apertura;Nombre del cliente;Matrícula del vehículo;Estado;Base imponible;Cuota de "
            "IVA;Total\r\n1;05/03/2024;Ana Pérez;1234BCD;abierta;20,00;4,20;24,20\r\n");
  // Ranges open at one end. Starting on the 6th or ending on the 4th leaves the order out, so its
  // day is exactly the 5th.
  EXPECT_EQ(exporta("orden", cols, "csv", fecha(2024, 3, 6), std::nullopt).filas, 0);
  EXPECT_EQ(exporta("orden", cols, "csv", std::nullopt, fecha(2024, 3, 4)).filas, 0);
}

TEST_P(Exportador, InvoiceRangeIncludesBothEnds) {
  Serie s;
  s.taller = taller_.id.get();
  s.codigo = "F";
  s.anio_ejercicio = 2025;
  s.save();
  int n = 0;
  // The dates are the two ends of January and the days just outside them, so an end that was
  // wrongly left out or a day too many would change the result.
  for (const Date d : {fecha(2024, 12, 31), fecha(2025, 1, 1), fecha(2025, 1, 31), fecha(2025, 2, 1)}) {
    Factura f;
    f.taller = taller_.id.get();
    f.serie = s.id.get();
    f.numero = ++n;
    // The fixed zeros give five digits because n stays below ten.
    f.numero_completo = "F-2025-0000" + std::to_string(n);
    f.fecha_expedicion = d;
    f.vehiculo = vehiculo_.id.get();
    f.total = dec("12.10");
    f.save();
  }
  const auto r = exporta("factura", {"numero_completo", "serie", "fecha_expedicion", "matricula", "total"}, "csv",
                         fecha(2025, 1, 1), fecha(2025, 1, 31));
  // Invoices 2 and 3 fall on the two ends of the range and are both kept; 1 and 4 are one day
  // outside. The series is written as code and year, F/2025.
  EXPECT_EQ(cuerpo(r),
            "Número completo;Serie;Fecha de expedición;Matrícula del vehículo;Total\r\n"
            "F-2025-00002;F/2025;01/01/2025;1234BCD;12,10\r\nF-2025-00003;F/2025;31/01/2025;1234BCD;12,10\r\n");
}

TEST_P(Exportador, OnlyLiveRowsOfTheWorkshop) {
  auto otro = taller("Talleres Dos");
  auto ajeno = cliente(otro, "Ajeno");
  vehiculo(otro, ajeno, "9999ZZZ");
  auto borrado = cliente(taller_, "Borrado");
  // Of the three customers now stored, one belongs to another workshop and one is soft-deleted,
  // which leaves Ana Pérez as the single row expected.
  borrado.soft_delete();
  cliente_.nif = "12345678Z";
  cliente_.telefono = "600";
  cliente_.save();
  // Created after the fixture's vehicle yet expected before it, so the rows are not in creation
  // order.
  auto segundo = vehiculo(taller_, cliente_, "0000AAA");
  EXPECT_EQ(cuerpo(exporta("cliente", {"nombre"})), "Nombre\r\nAna Pérez\r\n");
  EXPECT_EQ(cuerpo(exporta("vehiculo", {"matricula", "cliente_nif", "cliente_nombre", "cliente_telefono"})),
            "Matrícula;NIF del cliente;Nombre del cliente;Teléfono del cliente\r\n"
            "0000AAA;12345678Z;Ana Pérez;600\r\n1234BCD;12345678Z;Ana Pérez;600\r\n");
  // Even with the other workshop as the current one, the filter by workshop holds.
  const auto r = usar_taller(otro.id.get(), [&] { return exportar("cliente", {"nombre"}, "csv", taller_, {}, {}); });
  // The current workshop and the one passed as argument differ, and a row would have to belong to
  // both. None does, so the header is all that is written.
  EXPECT_EQ(cuerpo(r), "Nombre\r\n");
}

TEST_P(Exportador, CsvQuotingAndFormulaText) {
  // Holds the separator, a line break and quotes, each of which calls for a quoted field; quotes
  // inside it are doubled.
  cliente_.notas = "uno; dos\r\ntres \"cuatro\"";
  cliente_.telefono = "+34 600 000 000";
  cliente_.save();
  // A spreadsheet would take a cell starting with = or - for a formula, so the CSV puts an
  // apostrophe before it. The phone +34 600 000 000 also starts with a sign but is written
  // unchanged.
  auto c = cliente(taller_, "=HYPERLINK(\"http://x\")");
  c.telefono = "-2+3+cmd|'!A0";
  c.email = "b@x.es";
  c.save();
  // An empty value that is alone in its record is written as two quotes. Without them the record
  // would be a blank line, which a reader could skip, losing the row.
  EXPECT_EQ(cuerpo(exporta("cliente", {"email"})), "Email\r\nb@x.es\r\n\"\"\r\n");
  EXPECT_EQ(cuerpo(exporta("cliente", {"nombre", "telefono", "notas"})),
            "Nombre;Teléfono;Notas\r\n"
            "\"'=HYPERLINK(\"\"http://x\"\")\";'-2+3+cmd|'!A0;\r\n"
            "Ana Pérez;+34 600 000 000;\"uno; dos\r\ntres \"\"cuatro\"\"\"\r\n");
  // Calls exportar directly because the helper above takes no options. The delimiter given here
  // replaces the semicolon.
  const auto tab = usar_taller(taller_.id.get(), [&] {
    return exportar("cliente", {"nombre", "notas"}, "csv", taller_, {}, {}, {{"delimitador", "\t"}});
  });
  EXPECT_TRUE(cuerpo(tab).starts_with("Nombre\tNotas\r\n"));
  // A record with no fields is empty text, while two empty fields need just the separator, since
  // the line isn't blank then.
  EXPECT_EQ(registro_csv({}, ";"), "");
  EXPECT_EQ(registro_csv({"", ""}, ";"), ";");
}

TEST_P(Exportador, XlsxHoldsTextCellsUnderABoldHeader) {
  auto a = articulo(taller_, "=1+1", "2.5");
  // The literal is split because a hexadecimal escape takes in as many digits as follow, and the c
  // of control is one. XML 1.0 doesn't admit this character, so the export drops it and the cell
  // reads Concontrol.
  a.descripcion =
      "Con\x01"
      "control";
  a.save();
  const auto r = exporta("producto", {"referencia", "descripcion", "stock_actual", "activo"}, "xlsx");
  EXPECT_EQ(r.tipo_contenido, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  EXPECT_TRUE(r.nombre_fichero.ends_with(".xlsx"));
  EXPECT_EQ(r.filas, 1);
  OpcionesLectura o;
  // Reading by name also checks that the sheet is called Producto.
  o.hoja = std::string("Producto");
  const auto celdas = leer_celdas(r.contenido, "xlsx", o);
  // The text =1+1 carries no apostrophe here, unlike in CSV, and the decimal arrives as the text
  // 2,50.
  const std::vector<std::vector<std::string>> esperadas{{"Referencia", "Descripción", "Stock actual", "Activo"},
                                                        {"=1+1", "Concontrol", "2,50", "Sí"}};
  EXPECT_EQ(celdas, esperadas);
  // Cells are strings, never formulas.
  EXPECT_EQ(r.contenido.find("<f>"), std::string::npos);
  // The range leaves out the fixture's vehicle, and the sheet still has its header row.
  const auto vacio = exporta("vehiculo", {"matricula"}, "xlsx", fecha(2000, 1, 1), fecha(2000, 1, 1));
  EXPECT_EQ(leer_celdas(vacio.contenido, "xlsx"), (std::vector<std::vector<std::string>>{{"Matrícula"}}));
}

TEST_P(Exportador, CustomersRoundTripThroughImport) {
  cliente_.apellidos = "López";
  cliente_.nif = "12345678Z";
  cliente_.email = "ana@x.es";
  cliente_.telefono = "600111222";
  // The separator and the line break inside the notes make the CSV reader handle quoted fields
  // that span lines.
  cliente_.notas = "Paga; siempre\nal contado";
  cliente_.save();
  // Texts that the CSV guards with an apostrophe come back without it.
  auto formula = cliente(taller_, "=Taller");
  formula.apellidos = "@ruiz";
  formula.notas = "-revisar +frenos";
  formula.telefono = "+34 600 000 001";
  formula.save();
  auto e = cliente(taller_, "Recambios Sur");
  e.tipo = "empresa";
  e.razon_social = "Recambios Sur S.L.";
  e.municipio = "Sevilla";
  e.save();
  for (const std::string formato : {"csv", "xlsx"}) {
    const auto original = exporta("cliente", {}, formato);
    const auto filas = leer_filas(original.contenido, formato);
    // The mapping is built from the same column list the export uses, pairing each label with its
    // field, so every exported column is imported again.
    nlohmann::json mapeo = nlohmann::json::array();
    for (const auto& c : columnas_exportables("cliente"))
      mapeo.push_back({{"columna", c.etiqueta}, {"campo", c.campo}});

    // Into an empty workshop, whose own export is then the same file.
    auto otro = taller("Destino " + formato);
    // Import and export are both tied to the current workshop, so the destination has to be
    // current while its customers are written.
    const auto r = usar_taller(otro.id.get(), [&] { return importar_clientes(filas, mapeo, otro); });
    EXPECT_EQ(r.creadas, 3);
    EXPECT_TRUE(r.errores.empty());
    const auto importado =
        usar_taller(otro.id.get(), [&] { return Cliente::objects().filter({{"nombre", "=Taller"}}).first(); });
    // Stops the test before an empty optional is dereferenced below.
    ASSERT_TRUE(importado.has_value()) << formato;
    EXPECT_EQ(importado->apellidos.get(), "@ruiz");
    EXPECT_EQ(importado->notas.get(), "-revisar +frenos");
    EXPECT_EQ(importado->telefono.get(), "+34 600 000 001");
    const auto copia = exporta("cliente", {}, formato, std::nullopt, std::nullopt, &otro);
    // CSV files are compared byte for byte. XLSX files are compared by their cells, since a zip
    // container can differ in its bytes while holding the same content.
    if (formato == "csv")
      EXPECT_EQ(copia.contenido, original.contenido);
    else
      EXPECT_EQ(leer_celdas(copia.contenido, "xlsx"), leer_celdas(original.contenido, "xlsx"));
  }
  // Imports into the workshop the rows came from, with two columns. A match updates the customer,
  // here by NIF; the other two rows carry nothing to match on and are added as new customers.
  const auto filas = leer_filas(exporta("cliente", {"nombre", "nif"}).contenido, "csv");
  const auto again = usar_taller(taller_.id.get(), [&] {
    return importar_clientes(filas,
                             nlohmann::json::array({{{"columna", "Nombre"}, {"campo", "nombre"}},
                                                    {{"columna", "NIF / CIF"}, {"campo", "nif"}}}),
                             taller_);
  });
  EXPECT_EQ(again.actualizadas, 1);  // the customer with a NIF
  EXPECT_EQ(again.creadas, 2);       // no NIF and no phone: no match
}

TEST_P(Exportador, LooksUpMoreIdsThanOneQueryMayHold) {
  // 70,000 ids, more than the 65,535 parameters of one PostgreSQL query.
  std::vector<core::Uuid> ids;
  ids.reserve(70'000);
  for (int i = 0; i < 69'999; ++i) ids.push_back(core::Uuid::v7());
  // The one real id goes last, so a lookup that split the list but stopped after an early part
  // would not find it. The ids generated before it belong to no customer.
  ids.push_back(cliente_.id.get());
  const auto encontrados = usar_taller(taller_.id.get(), [&] { return detalle::clientes_por_id(taller_, ids); });
  ASSERT_EQ(encontrados.size(), 1u);
  EXPECT_EQ(encontrados.begin()->second.id.get(), cliente_.id.get());
}

INSTANTIATE_TEST_SUITE_P(Engines, Exportador,
                         ::testing::Values(core::db::dbtest::TestEngine::sqlite_memory,
                                           core::db::dbtest::TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace vel::domain
