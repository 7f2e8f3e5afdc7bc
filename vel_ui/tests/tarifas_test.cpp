// The supplier tariff import: the two readers (delimiter, headers, encodings,
// ragged and hostile files, workbooks) on their own, and the screen through
// the whole pipeline: matching, prices, usual supplier, the summary, the
// refusals that write nothing, the workshop boundary and the role guard.
#include "vel_ui/views/tarifas.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dos_talleres.h"
#include "vel_core/datetime.h"
#include "vel_core/http/test_client.h"

namespace uitest {
namespace {

using domain::Articulo;
using domain::PrecioCompraProveedor;
using domain::Proveedor;

// Both readers' failures reach the user as this one text, and the tests compare it in full.
const std::string kLectura = "No se ha podido leer el fichero. ¿Es un CSV o un .xlsx válido?";

// (referencia, referencia_proveedor, precio_compra) of each row.
using Trio = std::vector<std::string>;
// A column that the file lacks comes out as an empty string, so a price list without supplier
// references still gives three values per row.
std::vector<Trio> trios(const std::vector<ui::FilaTarifa>& filas) {
  std::vector<Trio> out;
  for (const auto& f : filas) out.push_back({f["referencia"], f["referencia_proveedor"], f["precio_compra"]});
  return out;
}

// A workbook written by libxlsxwriter: `escribir` fills its one sheet.
std::string libro(const std::function<void(lxw_worksheet*)>& escribir) {
  // The process id and the counter together give each workbook its own path, also when several
  // test processes share the temporary directory.
  static int contador = 0;
  const auto ruta = std::filesystem::temp_directory_path() /
                    ("vel_tarifas_" + std::to_string(::getpid()) + "_" + std::to_string(contador++) + ".xlsx");
  lxw_workbook* wb = workbook_new(ruta.c_str());
  escribir(workbook_add_worksheet(wb, "Tarifa"));
  // The library writes the file and frees the workbook on closing, so the bytes can be read only
  // after this call and wb must not be used again.
  EXPECT_EQ(workbook_close(wb), LXW_NO_ERROR);
  std::ifstream in(ruta, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  std::filesystem::remove(ruta);
  return bytes;
}

// Two articles with some irregularities around them: headers with blanks and capitals, a row left
// empty, and a cell to the right of the header. The readers' tests and the screen's tests both
// rely on it giving exactly two rows.
std::string libro_tarifa() {
  return libro([](lxw_worksheet* ws) {
    worksheet_write_string(ws, 0, 0, " Referencia ", nullptr);
    worksheet_write_string(ws, 0, 1, "PRECIO_COMPRA", nullptr);
    worksheet_write_string(ws, 1, 0, "ACE-5W30", nullptr);
    worksheet_write_number(ws, 1, 1, 6.25, nullptr);
    // Column 5 lies past the two header columns. In a workbook such a cell is ignored, whereas a
    // CSV row with too many fields refuses the file.
    worksheet_write_string(ws, 1, 5, "fuera de la cabecera", nullptr);
    // Row index 2 is skipped on purpose, to show that an empty row neither ends the reading nor
    // yields a row.
    worksheet_write_string(ws, 3, 0, "FIL-1", nullptr);
    worksheet_write_number(ws, 3, 1, 12, nullptr);
  });
}

// A ZIP archive of one deflated part, written by hand: `declarado` replaces
// the true inflated size in both headers when given.
std::string zip_de(const std::string& nombre, const std::string& datos, std::optional<std::uint32_t> declarado = {}) {
  // Room for the worst case, so that one deflate call can finish the stream. The expectation on
  // Z_STREAM_END checks that it did.
  std::string comprimido(compressBound(static_cast<uLong>(datos.size())), '\0');
  z_stream z{};
  // The negative window size asks for raw deflate without the zlib header and trailer, which is
  // the form a ZIP part holds.
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(datos.data()));
  z.avail_in = static_cast<uInt>(datos.size());
  z.next_out = reinterpret_cast<Bytef*>(comprimido.data());
  z.avail_out = static_cast<uInt>(comprimido.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  comprimido.resize(z.total_out);
  deflateEnd(&z);
  // The checksum is taken over the data before compression, as ZIP requires, and stays true even
  // when the size is falsified.
  const auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(datos.data()),
                                                    static_cast<uInt>(datos.size())));
  // Only the stated size changes. The compressed bytes and their length remain correct, so a
  // reader notices the mismatch only by looking at the size or inflating the part.
  const std::uint32_t tamano = declarado.value_or(static_cast<std::uint32_t>(datos.size()));
  std::string out;
  // ZIP numbers are little-endian, so the low byte goes first and u32 writes its low half first.
  // The signature 0x04034b50 thus becomes the bytes 50 4B 03 04, which begin with PK.
  const auto u16 = [&](std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  };
  const auto u32 = [&](std::uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  // Version, flags, method (deflate), time, date, CRC, sizes, name length,
  // extra length: the same in the local header and the directory entry.
  const auto comun = [&] {
    for (std::uint32_t v : {20u, 0u, 8u, 0u, 0u}) u16(v);
    u32(crc);
    u32(static_cast<std::uint32_t>(comprimido.size()));
    u32(tamano);
    u16(static_cast<std::uint32_t>(nombre.size()));
    u16(0);
  };
  u32(0x04034b50);
  comun();
  out += nombre + comprimido;
  // Everything written so far is the local header and its data, so the current length is the
  // offset at which the directory starts.
  const auto directorio = static_cast<std::uint32_t>(out.size());
  u32(0x02014b50);
  // The directory entry has one field more than the local header at this point, the version that
  // made the file, so it is written before the common part.
  u16(20);
  comun();
  for (int i = 0; i < 3; ++i) u16(0);  // comment, disk, internal attributes
  u32(0);                              // external attributes
  u32(0);                              // offset of the local header
  out += nombre;
  // Taken before the closing record is begun, so that fin minus directorio is the length of the
  // directory alone.
  const auto fin = static_cast<std::uint32_t>(out.size());
  u32(0x06054b50);
  // Two disk numbers, then the count of entries on this disk and in total, both one.
  for (std::uint32_t v : {0u, 0u, 1u, 1u}) u16(v);
  u32(fin - directorio);
  u32(directorio);
  u16(0);
  return out;
}

TEST(LecturaTarifa, CsvRowsAsThePriceListWritesThem) {
  struct Caso {
    const char* nombre;
    std::string bytes;
    std::vector<Trio> filas;
  };
  // The reader hands prices over as text, currency sign included, and leaves their meaning to the
  // import. Bytes that are not valid UTF-8, such as D1 and 80, are read as Windows-1252, giving Ñ
  // and €. In the delimiter case the text holds four semicolons against three commas, so no rows
  // are expected even though the header itself is separated by commas.
  const std::vector<Caso> casos = {
      {"semicolons and the euro sign", "referencia;precio_compra\nACE-5W30;6,25 €\n", {{"ACE-5W30", "", "6,25 €"}}},
      {"capitalised headers with blanks", " Referencia ,Otra, Precio_Compra \r\nA-1,x,7.5\r\n", {{"A-1", "", "7.5"}}},
      {"template with BOM and CRLF",
       "\xEF\xBB\xBFreferencia,referencia_proveedor,precio_compra\r\nACE-5W30,PROV-001,\"6,25\"\r\n",
       {{"ACE-5W30", "PROV-001", "6,25"}}},
      {"Windows-1252 keeps the euro sign and accents", "referencia;precio_compra\nPASTILLA-\xD1;6,25 \x80\n",
       {{"PASTILLA-Ñ", "", "6,25 €"}}},
      {"short rows, blank lines and quoted delimiters",
       "\n\nreferencia,referencia_proveedor,precio_compra\nA-1\n\n\"B,2\",\"P\"\"1\",\" 3 \"\n",
       {{"A-1", "", ""}, {"B,2", "P\"1", "3"}}},
      {"the first 2048 characters choose the delimiter, not the header line",
       "referencia,precio_compra\n\"A;1;2\",1\n\"B;1;2\",2\n", {}},
      {"only the header", "referencia,precio_compra\r\n", {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    EXPECT_EQ(trios(ui::_filas_csv(c.bytes)), c.filas);
  }
}

TEST(LecturaTarifa, XlsxRowsOfTheActiveSheet) {
  // Numeric cells come back as plain text without padding, 6.25 and 12, so both readers deliver
  // the same kind of row.
  EXPECT_EQ(trios(ui::_filas_xlsx(libro_tarifa())), (std::vector<Trio>{{"ACE-5W30", "", "6.25"}, {"FIL-1", "", "12"}}));
}

TEST(LecturaTarifa, UnreadableAndHostileFilesAreRefusedWhole) {
  const std::string cabecera = "referencia,precio_compra\n";
  // One name plus c0 to c19999 makes 20,001 columns in a file far below the size limit, so the
  // width itself must be what is refused.
  std::string veinte_mil = "referencia";
  for (int i = 0; i < 20'000; ++i) veinte_mil += ",c" + std::to_string(i);
  struct Caso {
    const char* nombre;
    std::string bytes;
    bool xlsx;
  };
  // Sizes are chosen so that one limit is tested at a time. The header takes 25 bytes and A-1
  // three, so the row of delimiters ends 72 bytes below 5 MiB and cannot be refused for its size,
  // while the next case is 30 bytes above it. The bomb inflates to one byte over its limit. The
  // falsified part really holds 12 bytes. Cutting a workbook at 900 bytes loses the directory at
  // its end.
  const std::vector<Caso> casos = {
      {"a row with more fields than the header", cabecera + "A-1,1\nA-2,2,3\n", false},
      {"20,000 columns", veinte_mil + "\nA-1\n", false},
      {"5 MiB of delimiters in one row", cabecera + "A-1" + std::string((5u << 20) - 100, ';'), false},
      {"over 5 MiB", cabecera + "A-1," + std::string(5u << 20, '1') + "\n", false},
      {"too many rows", cabecera + [] {
         std::string s;
         // Counting up to and including the limit gives one row too many.
         for (std::size_t i = 0; i <= ui::TARIFA_MAX_FILAS; ++i) s += "r\n";
         return s;
       }(),
       false},
      {"CSV bytes as a workbook", cabecera + "A-1,1\n", true},
      {"a cell at XFD1", libro([](lxw_worksheet* ws) {
         worksheet_write_string(ws, 0, 0, "referencia", nullptr);
         // Index 16383 is the last column a worksheet can have, so two cells are enough to claim a
         // sheet 16,384 columns wide.
         worksheet_write_string(ws, 0, 16383, "lejos", nullptr);
       }),
       true},
      {"a zip bomb", zip_de("xl/worksheets/sheet1.xml", std::string(ui::TARIFA_MAX_DESCOMPRIMIDO + 1, ' ')), true},
      {"a part declaring 4 GB", zip_de("xl/worksheets/sheet1.xml", "<worksheet/>", 0xFFFFFFF0u), true},
      {"a damaged workbook", libro_tarifa().substr(0, 900), true},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    // Both readers must throw the same type, and they throw instead of returning the rows read
    // before the fault.
    EXPECT_THROW(c.xlsx ? ui::_filas_xlsx(c.bytes) : ui::_filas_csv(c.bytes), ui::TarifaIlegible);
  }
}

class Tarifas : public DosTalleres {
 protected:
  void SetUp() override {
    DosTalleres::SetUp();
    if (IsSkipped()) return;
    // The suppliers are created inside workshop A's scope. The proveedor helper opens none of its
    // own, unlike articulo, so its caller has to hold one.
    domain::UsarTaller scope(a_.taller.id.get());
    nuevo_ = proveedor("Nuevo", true);
    inactivo_ = proveedor("Baja", false);
  }

  Proveedor proveedor(const std::string& nombre, bool activo) const {
    Proveedor p;
    p.taller = a_.taller.id.get();
    p.nombre = nombre;
    p.activo = activo;
    p.save();
    return p;
  }
  Articulo articulo(const std::string& referencia) const {
    domain::UsarTaller scope(a_.taller.id.get());
    Articulo a;
    a.taller = a_.taller.id.get();
    a.referencia = referencia;
    a.descripcion = "Artículo " + referencia;
    a.save();
    return a;
  }
  // Objects in a test keep the values they had when saved, so the outcome of an import is visible
  // only by reading the row again.
  static Articulo releer(const Articulo& a) { return Articulo::todos().filter({{"pk", a.id.get()}}).get(); }
  // Sorted by price and not by insertion, so index 0 is the cheapest entry. Tests that index the
  // result depend on this order.
  static std::vector<PrecioCompraProveedor> precios(const Articulo& a) {
    return PrecioCompraProveedor::todos().filter({{"articulo", a.id.get()}}).order_by({"precio"}).all();
  }

  static http::Response subir(core::middleware::WebTestClient& web, const std::string& proveedor,
                              std::optional<std::pair<std::string, std::string>> fichero) {
    std::vector<http::FileField> ficheros;
    // Without a file the field is left out altogether, not sent empty. The content type is always
    // the neutral one, so only the file name can tell a workbook from a CSV.
    if (fichero) ficheros.push_back({"fichero", fichero->first, "application/octet-stream", fichero->second});
    const http::MultipartBody m = http::encode_multipart({{"proveedor", proveedor}}, ficheros);
    return web.request("POST", "/productos/importar/", m.body, m.content_type, {.csrf = true});
  }

  Proveedor nuevo_, inactivo_;
};

TEST_P(Tarifas, RowsUpdateTheirArticlesAndTheSummaryListsTheRest) {
  // Differs from the next article only in its letter case and must stay untouched, which proves
  // that references are matched exactly.
  const Articulo ace = articulo("ace-5w30");
  const Articulo aceite = articulo("ACE-5W30");
  const Articulo gratis = articulo("GRATIS");
  auto web = admin_de(a_);
  const std::int64_t articulos_antes = Articulo::todos().count();
  const std::string csv =
      "Referencia;Referencia_Proveedor;Precio_Compra\n"
      "ACE-5W30;PROV-1;6,25 €\n"
      "NO-EXISTE;;1\n"
      "FIL-1;F-9;7.5\n"
      ";;3\n"
      "FIL-1;;abc\n"
      "GRATIS;;0\n"
      "ACE-5W30;" + std::string(70, 'R') + ";6,30\n";
  const http::Response r = subir(web, nuevo_.id.get().str(), {{"tarifa.csv", csv}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], "");
  // Counts rows, not articles: two for ACE-5W30, one for FIL-1 and one for GRATIS. The row without
  // a reference is neither imported nor listed as missing.
  EXPECT_EQ(contexto(r)["resumen"]["importadas"], 4);
  EXPECT_EQ(contexto(r)["resumen"]["no_encontradas"], json::array({"NO-EXISTE"}));
  EXPECT_EQ(contexto(r)["resumen"]["precios_invalidos"], json::array({"FIL-1"}));
  EXPECT_NE(r.body.find("NO-EXISTE"), std::string::npos);

  // Matched exactly, once per row, the last price kept; the supplier
  // becomes the usual one of an article without one.
  const Articulo nuevo_ace = releer(aceite);
  EXPECT_EQ(nuevo_ace.precio_compra.get(), core::Decimal::from_string("6.30"));
  EXPECT_EQ(nuevo_ace.proveedor_habitual.get(), nuevo_.id.get());
  // Both ACE-5W30 rows leave an entry, 6.25 before 6.30 in price order, although the article
  // itself keeps only the later price.
  const auto historia = precios(aceite);
  ASSERT_EQ(historia.size(), 2u);
  EXPECT_EQ(historia[0].precio.get(), core::Decimal::from_string("6.25"));
  EXPECT_EQ(historia[0].referencia_proveedor.get(), "PROV-1");
  EXPECT_EQ(historia[0].notas.get(), "Importación de tarifa");
  EXPECT_EQ(historia[0].fecha.get(), core::today_local());
  EXPECT_EQ(historia[0].proveedor.get(), nuevo_.id.get());
  EXPECT_EQ(historia[1].referencia_proveedor.get(), std::string(60, 'R'));  // cut to its column
  EXPECT_EQ(releer(ace).precio_compra.get(), core::Decimal());
  EXPECT_TRUE(precios(ace).empty());
  EXPECT_EQ(releer(gratis).precio_compra.get(), core::Decimal());
  // Zero is a valid price: the article's value looks unchanged, so the entry in the history is the
  // proof that the row was imported.
  EXPECT_EQ(precios(gratis).size(), 1u);

  // An article with a usual supplier keeps it; B's article of the same
  // reference is never touched; no article is created.
  const Articulo fil = releer(a_.articulo);
  // FIL-1 appears twice, first with 7.5 and then with abc. The invalid row is reported and must
  // not undo the valid one.
  EXPECT_EQ(fil.precio_compra.get(), core::Decimal::from_string("7.50"));
  EXPECT_EQ(fil.proveedor_habitual.get(), a_.proveedor.id.get());
  EXPECT_EQ(precios(a_.articulo).size(), 2u);  // the fixture's and the imported one
  EXPECT_EQ(releer(b_.articulo).version_fila.get(), b_.articulo.version_fila.get());
  EXPECT_EQ(releer(b_.articulo).precio_compra.get(), core::Decimal());
  EXPECT_EQ(precios(b_.articulo).size(), 1u);
  EXPECT_EQ(Articulo::todos().count(), articulos_antes);
}

TEST_P(Tarifas, PricesThatAreNotAValidAmountAreReported) {
  struct Caso {
    std::string precio;
    std::optional<std::string> guardado;  // none: invalid
  };
  // The limits are ten digits before the decimal point and two after: 9999999999,99 passes and the
  // eleven digits of 12345678901 do not. The euro sign may stand on either side, a comma or a
  // point may mark the decimals, and €6.255 is rounded to 6.26. An empty price is invalid, while
  // zero is not.
  const std::vector<Caso> casos = {{"-1", {}},           {"abc", {}},           {"NaN", {}},
                                   {"Infinity", {}},     {"12345678901", {}},   {"1e400", {}},
                                   {"", {}},             {"0", "0.00"},         {"9999999999,99", "9999999999.99"},
                                   {" 12,5 € ", "12.50"}, {"€6.255", "6.26"},   {"1e3", "1000.00"}};
  std::string csv = "referencia,precio_compra\n";
  std::vector<Articulo> arts;
  for (std::size_t i = 0; i < casos.size(); ++i) {
    arts.push_back(articulo("P-" + std::to_string(i)));
    // The price is quoted because the comma is also the delimiter here. Without the quotes 12,5
    // would split into two fields and the whole file would be refused.
    csv += "P-" + std::to_string(i) + ",\"" + casos[i].precio + "\"\n";
  }
  auto web = admin_de(a_);
  const json resumen = contexto(subir(web, nuevo_.id.get().str(), {{"precios.csv", csv}}))["resumen"];
  for (std::size_t i = 0; i < casos.size(); ++i) {
    SCOPED_TRACE(casos[i].precio);
    // Each case has its own article, P-0, P-1 and so on, so the reference in the list of invalid
    // prices leads back to the case.
    const bool invalido = std::find(resumen["precios_invalidos"].begin(), resumen["precios_invalidos"].end(),
                                    "P-" + std::to_string(i)) != resumen["precios_invalidos"].end();
    EXPECT_EQ(invalido, !casos[i].guardado);
    if (casos[i].guardado) {
      EXPECT_EQ(releer(arts[i]).precio_compra.get(), core::Decimal::from_string(*casos[i].guardado));
      EXPECT_EQ(precios(arts[i]).size(), 1u);
    } else {
      // An invalid price must leave no entry in the history, besides being reported.
      EXPECT_TRUE(precios(arts[i]).empty());
    }
  }
}

TEST_P(Tarifas, AWorkbookIsReadByItsNameInAnyCase) {
  const Articulo aceite = articulo("ACE-5W30");
  auto web = admin_de(a_);
  const json antes = instantanea();
  // Valid workbook bytes under a .csv name go to the CSV reader and are refused, so the name
  // decides and not the content.
  http::Response r = subir(web, nuevo_.id.get().str(), {{"tarifa.csv", libro_tarifa()}});
  EXPECT_EQ(contexto(r)["error"], kLectura);
  EXPECT_TRUE(contexto(r)["resumen"].is_null());
  EXPECT_EQ(filas_cambiadas(antes, instantanea()), std::vector<std::string>{});

  // The same bytes with the extension in capitals are accepted, and both articles get their
  // prices.
  r = subir(web, nuevo_.id.get().str(), {{"TARIFA.XLSX", libro_tarifa()}});
  EXPECT_EQ(contexto(r)["resumen"]["importadas"], 2);
  EXPECT_EQ(releer(aceite).precio_compra.get(), core::Decimal::from_string("6.25"));
  EXPECT_EQ(releer(a_.articulo).precio_compra.get(), core::Decimal::from_string("12"));
}

TEST_P(Tarifas, TheTemplateDownloadsAndImportsAsItsExample) {
  const Articulo aceite = articulo("ACE-5W30");
  auto web = admin_de(a_);
  const http::Response plantilla = web.get("/productos/plantilla/");
  ASSERT_EQ(plantilla.status, 200);
  EXPECT_EQ(plantilla.content_type(), "text/csv; charset=utf-8");
  EXPECT_EQ(plantilla.headers.value("Content-Disposition"), "attachment; filename=\"plantilla_tarifas.csv\"");
  // The example price is quoted because its decimal comma is also the delimiter. The byte order
  // mark and the CRLF endings are part of the expected bytes.
  EXPECT_EQ(plantilla.body,
            "\xEF\xBB\xBFreferencia,referencia_proveedor,precio_compra\r\nACE-5W30,PROV-001,\"6,25\"\r\n");

  // The downloaded body is uploaded again unchanged, so any drift between the template and what
  // the reader accepts shows up here.
  const http::Response r = subir(web, nuevo_.id.get().str(), {{"plantilla_tarifas.csv", plantilla.body}});
  EXPECT_EQ(contexto(r)["resumen"]["importadas"], 1);
  EXPECT_EQ(releer(aceite).precio_compra.get(), core::Decimal::from_string("6.25"));
  EXPECT_EQ(precios(aceite).at(0).referencia_proveedor.get(), "PROV-001");
}

TEST_P(Tarifas, RefusalsShowTheirMessageAndWriteNothing) {
  articulo("ACE-5W30");
  auto web = admin_de(a_);
  // Both rows match articles of workshop A and would be imported, so in the cases that use this
  // file only the supplier can cause the refusal.
  const std::pair<std::string, std::string> buena{"t.csv", "referencia,precio_compra\nACE-5W30,1\nFIL-1,2\n"};
  struct Caso {
    const char* nombre;
    std::string proveedor;
    std::optional<std::pair<std::string, std::string>> fichero;
    std::string error;
  };
  // In the case of the long row, the first data row is valid and the fault comes after it. The
  // unchanged snapshot then shows that an import does not write row by row until it fails.
  const std::vector<Caso> casos = {
      {"another workshop's supplier", b_.proveedor.id.get().str(), buena, "Elige un proveedor de la lista."},
      {"an inactive supplier", inactivo_.id.get().str(), buena, "Elige un proveedor de la lista."},
      {"no supplier", "", buena, "Elige un proveedor de la lista."},
      {"not an id", "'; DROP TABLE x; --", buena, "Elige un proveedor de la lista."},
      {"no file", nuevo_.id.get().str(), std::nullopt, "Adjunta un fichero CSV o Excel (.xlsx)."},
      {"a row longer than the header", nuevo_.id.get().str(),
       std::pair<std::string, std::string>{"t.csv", "referencia,precio_compra\nACE-5W30,1\nFIL-1,2,3\n"}, kLectura},
      {"a damaged workbook", nuevo_.id.get().str(), std::pair<std::string, std::string>{"t.xlsx", "PK\x03\x04roto"},
       kLectura},
  };
  // Taken once after the article is created and compared after the loop, so it covers all the
  // cases together.
  const json antes = instantanea();
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nombre);
    const http::Response r = subir(web, c.proveedor, c.fichero);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(contexto(r)["error"], c.error);
    EXPECT_TRUE(contexto(r)["resumen"].is_null());
    EXPECT_NE(r.body.find(c.error), std::string::npos);
  }
  EXPECT_EQ(filas_cambiadas(antes, instantanea()), std::vector<std::string>{});

  // The choice lists the workshop's active suppliers only, by name.
  json nombres = json::array();
  const json pagina = contexto(web.get("/productos/importar/"));
  for (const auto& p : pagina["proveedores"]) nombres.push_back(p["nombre"]);
  // Baja is missing because it is inactive, and workshop B's supplier because it belongs to
  // another workshop. The order is part of the expectation.
  EXPECT_EQ(nombres, json::array({"Nuevo", "Recambios Uno"}));
}

TEST_P(Tarifas, OnlyManagementMayImport) {
  auto mecanico = client(aplicacion());
  mecanico.force_login(usuario(perfil(a_.taller, domain::Rol::mecanico, "600000009", "x")));
  EXPECT_EQ(mecanico.get("/productos/importar/").status, 403);
  EXPECT_EQ(mecanico.get("/productos/plantilla/").status, 403);
  // Taken after the mechanic's user and profile exist, so that creating them does not count as a
  // change.
  const json antes = instantanea();
  // The supplier and the file are both valid, so the refusal can come only from the role.
  EXPECT_EQ(subir(mecanico, nuevo_.id.get().str(), {{"t.csv", "referencia,precio_compra\nFIL-1,2\n"}}).status, 403);
  EXPECT_EQ(filas_cambiadas(antes, instantanea()), std::vector<std::string>{});

  auto facturacion = client(aplicacion());
  facturacion.force_login(usuario(perfil(a_.taller, domain::Rol::facturacion, "600000008", "x")));
  // The billing role is let in, so the guard does not admit administrators alone.
  EXPECT_EQ(facturacion.get("/productos/importar/").status, 200);
}

VEL_WEB_INSTANTIATE(Tarifas);

}  // namespace
}  // namespace uitest
