// Repair-order and estimate documents: number formats and the Windows-1252
// filter, the customer's address lines, and the documents themselves read
// back from the uncompressed PDF (texts, pages, logo and watermark).
#include "vel_ui/pdf/documentos.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_domain/tests/fixture_documentos.h"
#include "vel_ui/tests/pdf_test_support.h"

namespace pdf_documentos {
namespace {

namespace fs = std::filesystem;
using namespace vel;
using namespace vel::domain;
using namespace vel::domain::testing_documentos;
using namespace vel::ui::pdf;
using namespace vel::ui::pdf::pruebas;

// Checks document output by building workshop, customer and order rows in a test database,
// rendering them to PDF bytes and searching those bytes, either directly or through leer_pdf. The
// plain tests for formats, address lines and images need no database. The DocumentosPdf fixture
// gives the others a private media directory and uncompressed PDF output, both of which must be in
// place before a document is rendered. Positions are compared in PDF points, so kPt converts the
// layout's millimetres: 13 mm is about 36.85 points.
constexpr double kPt = 72.0 / 25.4;

// A tie goes to the even digit: 0.125 gives 0,12 and 0.135 gives 0,14. A carry may open a new
// thousands group (999.999 gives 1.000,00), and a negative value that rounds to zero loses its
// sign.
TEST(FormatosPdf, NumbersInSpanishNotationRoundHalfToEven) {
  struct Caso {
    const char* valor;
    int decimales;
    const char* texto;
  };
  const Caso casos[] = {
      {"2345.5", 2, "2.345,50"}, {"-2345.5", 2, "-2.345,50"}, {"0.125", 2, "0,12"}, {"0.135", 2, "0,14"},
      {"1000", 0, "1.000"},      {"125300", 0, "125.300"},    {"1.500", 0, "2"},    {"1234567.891", 2, "1.234.567,89"},
      {"-0.001", 2, "0,00"},     {"999.999", 2, "1.000,00"},  {"21", 2, "21,00"},   {"0", 2, "0,00"},
  };
  for (const auto& c : casos) EXPECT_EQ(num(dec(c.valor), c.decimales), c.texto) << c.valor;
  EXPECT_EQ(eur(dec("1234.56")), "1.234,56 €");
  EXPECT_EQ(eur(dec("-3.5")), "-3,50 €");
  // The integer overload has to group thousands just as the decimal one does.
  EXPECT_EQ(num(std::int64_t{125300}, 0), "125.300");
}

// The expected literals are split after some hex escapes because an escape takes every hex digit
// that follows: in "\xD1and" the letter a would become part of the escape.
TEST(FormatosPdf, SafeGivesWindows1252AndQuestionMarksForTheRest) {
  const std::pair<std::string, std::string> casos[] = {
      {"Ñandú €",
       "\xD1"
       "and\xFA \x80"},
      {"ORDEN DE REPARACIÓN", "ORDEN DE REPARACI\xD3N"},
      {"a · b … c “d” – Ž",
       "a \xB7 b \x85 c \x93"
       "d\x94 \x96 \x8E"},
      {"Łódź",
       "?\xF3"
       "d?"},
      {"Auto 🚗 taller", "Auto ? taller"},
      {"\xC2\x81", "?"},  // a C1 control: not in the code page
      {"a\xFF"
       "b",
       "a?b"},             // not UTF-8
      {"\xE2\x82", "??"},  // a cut sequence
      {"", ""},
  };
  // A valid character outside the code page costs one question mark however many bytes it has, so
  // the four-byte emoji gives one. Bytes that are not valid UTF-8 cost one each, so the cut
  // two-byte sequence gives two.
  for (const auto& [in, out] : casos) EXPECT_EQ(safe(in), out) << in;
  EXPECT_EQ(safe(std::optional<std::string>()), "");
}

TEST(FormatosPdf, CustomerAddressLines) {
  struct Caso {
    const char *direccion, *cp, *municipio, *provincia;
    std::vector<std::string> lineas;
  };
  const Caso casos[] = {
      {"", "", "", "", {}},
      {"  ", "", "", "", {}},
      {"C/ Mayor 1", "", "", "", {"C/ Mayor 1"}},
      {"C/ Mayor 1", "28001", "Madrid", "Madrid", {"C/ Mayor 1", "28001 Madrid (Madrid)"}},
      {"", "", "Getafe", "", {"Getafe"}},
      {"", "", "", "Toledo", {"(Toledo)"}},
  };
  // The street makes one line; postcode, town and the province in brackets share a second. Missing
  // parts leave no stray blanks, and a line with nothing in it is dropped, as is a street made
  // only of blanks.
  for (const auto& c : casos) {
    Cliente cl;
    cl.direccion = c.direccion;
    cl.codigo_postal = c.cp;
    cl.municipio = c.municipio;
    cl.provincia = c.provincia;
    EXPECT_EQ(direccion_cliente(cl), c.lineas) << c.direccion << "|" << c.municipio << "|" << c.provincia;
  }
}

TEST(ImagenesPdf, OnlyPngAndJpegThatDecodeAreUsable) {
  const std::string bueno = png(40, 10);
  const auto img = abrir_imagen(bueno);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->ancho_px, 40);
  EXPECT_EQ(img->alto_px, 10);
  // alfa is filled only when the PNG carries transparency; the RGB file below must leave it empty.
  EXPECT_FALSE(img->alfa.empty());
  EXPECT_TRUE(abrir_imagen(png(3, 2, false))->alfa.empty());
  std::string crc = bueno;
  // Flips bits of one byte in the middle and keeps the length and signature, so the damage shows
  // only when the data is really decoded.
  crc[crc.size() / 2] = static_cast<char>(crc[crc.size() / 2] ^ 0x55);
  const std::string refused[] = {
      "",         bueno.substr(0, bueno.size() / 2), crc, "GIF89a....", "RIFF\0\0\0\0WEBPVP8 ",
      "\xFF\xD8", "\xFF\xD8\xFF\xE0garbage"};
  for (const auto& b : refused) EXPECT_FALSE(abrir_imagen(b)) << b.size();

  const std::string jpeg = jpeg_30x10();
  const auto j = abrir_imagen(jpeg);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->tipo, ImagenPdf::Tipo::jpeg);
  EXPECT_EQ(j->ancho_px, 30);
  EXPECT_EQ(j->alto_px, 10);
  EXPECT_FALSE(abrir_imagen(jpeg.substr(0, jpeg.size() - 2)));  // no end marker
  EXPECT_FALSE(abrir_imagen(jpeg.substr(0, 200)));              // cut before the scan
}

// ---------------------------------------------------------------- documents

class DocumentosPdf : public DocumentosDb {
 protected:
  void SetUp() override {
    DocumentosDb::SetUp();
    // A skip in the base SetUp only returns from that function, so it must be tested here before
    // anything is created.
    if (IsSkipped()) return;
    // The process id and the fixture's address keep tests running at the same time out of each
    // other's directories.
    media_ = fs::temp_directory_path() /
             ("vel-pdf-" + std::to_string(::getpid()) + "-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    ajustes_ = std::make_unique<core::ScopedSettings>(
        core::Settings({{"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}}));
  }
  void TearDown() override {
    // The settings that point at the directory go first, then the directory itself, then the base
    // fixture. TearDown also runs after a skipped SetUp, when media_ is still empty and there is
    // nothing to remove.
    ajustes_.reset();
    if (!media_.empty()) fs::remove_all(media_);
    DocumentosDb::TearDown();
  }

  // Returns the name the storage gives back; callers put that name in the model, not the one they
  // asked for.
  std::string guardar(const std::string& nombre, const std::string& bytes) {
    return core::storage::default_storage()->save(nombre, bytes);
  }
  // A gallery image (its file stored unless `bytes` is empty) assigned to `destino`.
  void asignar(std::string_view destino, const std::string& bytes) {
    auto img = de<ImagenBranding>(taller_);
    img.nombre = "Imagen";
    // With empty bytes the row names a file that was never written, which is how the tests get an
    // image missing from storage.
    img.imagen = bytes.empty() ? std::string("branding/2026/falta.png") : guardar("branding/2026/img.png", bytes);
    img.save();
    auto a = de<AsignacionBranding>(taller_);
    a.destino = std::string(destino);
    // The image row must be saved before this point, since the assignment refers to it by id.
    a.imagen = img.id.get();
    a.save();
  }
  OrdenReparacion orden(int lineas = 1) {
    auto o = documento<OrdenReparacion>();
    // The order is saved before its lines because each line stores the order's id. Each line is 1
    // × 10.00, with positions counted from 1.
    services::asignar_numero_y_guardar(o);
    for (int i = 0; i < lineas; ++i) {
      auto l = linea("1", "10.00");
      l.taller = taller_.id.get();
      l.orden_reparacion = o.id.get();
      l.descripcion = "Línea " + std::to_string(i + 1);
      l.orden = i + 1;
      l.save();
    }
    return o;
  }
  // Like the lines made by orden(), but with its own text, amounts and position. The saved line is
  // returned so that a caller can go on to delete it.
  LineaDocumento linea_en(const OrdenReparacion& o, std::string descripcion, const char* cantidad, const char* precio,
                          int pos) {
    auto l = linea(cantidad, precio);
    l.taller = taller_.id.get();
    l.orden_reparacion = o.id.get();
    l.descripcion = std::move(descripcion);
    l.orden = pos;
    l.save();
    return l;
  }

  fs::path media_;
  std::unique_ptr<core::ScopedSettings> ajustes_;
  // Lives as long as the fixture, so every PDF a test makes has readable content streams; leer_pdf
  // and the direct searches in the bytes depend on that.
  SinCompresionParaPruebas sin_compresion_;
};

TEST_P(DocumentosPdf, RepairOrderPrintsItsHeaderPartiesLinesAndTotals) {
  taller_.telefono = "910000000";
  taller_.email = "taller@example.com";
  taller_.save();
  cliente_.nombre = "Łukasz";
  cliente_.apellidos = "Nowak";
  cliente_.nif = "B12345678";
  cliente_.municipio = "Getafe";
  cliente_.save();
  vehiculo_.marca = "Seat";
  vehiculo_.modelo = "León";
  vehiculo_.km_actual = 125300;
  vehiculo_.save();

  auto o = documento<OrdenReparacion>();
  // The header must show the Madrid date, 05/03/2026; formatting the UTC instant would print the
  // day before.
  o.fecha_apertura = core::from_madrid(fecha(2026, 3, 5), *core::TimeOfDay::from_hms(0, 30));  // 23:30 UTC on the 4th
  o.estado = std::string(EstadoOR::en_curso);
  o.descripcion_averia_cliente = "Ruido al frenar";
  services::asignar_numero_y_guardar(o);
  // 52 characters is the longest description expected whole. The one of 53 is cut to its first 51
  // plus an ellipsis, which again makes 52.
  const std::string d52(52, 'x');
  const std::string d53 = std::string(51, 'y') + "zz";
  // Position 2 is stored before position 1, so insertion order alone would not give the expected
  // sequence.
  linea_en(o, d53, "1.500", "2345.50", 2);
  linea_en(o, d52, "2.000", "1.00", 1);
  linea_en(o, "Tornillo", "1000", "0.10", 3);
  // If this line were counted, the base would be 3.719,25 instead of 3.620,25, so the totals also
  // check that it is left out.
  linea_en(o, "Borrada", "1", "99.00", 4).soft_delete();

  const std::string bytes = pdf_orden(o);
  ASSERT_TRUE(bytes.starts_with("%PDF-"));
  const auto leido = leer_pdf(bytes);
  EXPECT_EQ(leido.paginas, 1);
  EXPECT_EQ(leido.imagenes_dibujadas, 0);  // no logo, no watermark
  const std::string todo = leido.todo();
  for (const char* esperado : {"Talleres Uno",
                               "Talleres Uno S.L. \xB7 NIF B00000001",
                               "Tel: 910000000 \xB7 taller@example.com",
                               "ORDEN DE REPARACI\xD3N",
                               "OR-1",
                               "Fecha: 05/03/2026   \xB7   Aver\xED"
                               "a / Reparaci\xF3n \xB7 En curso",
                               "CLIENTE",
                               "VEH\xCD"
                               "CULO",
                               "?ukasz Nowak",
                               "NIF: B12345678",
                               "Getafe",
                               "1234BCD",
                               "Seat Le\xF3n",
                               "125.300 km",
                               "Aver\xED"
                               "a indicada: Ruido al frenar",
                               "Descripci\xF3n",
                               "Importe",
                               "Base imponible",
                               "TOTAL",
                               "Documento interno de taller (no es factura). Conserve este resguardo."}) {
    // Searching the joined text finds phrases inside longer ones and across wrapped lines, whereas
    // veces below counts only texts that match in full.
    EXPECT_NE(todo.find(esperado), std::string::npos) << esperado;
  }
  // Lines in position order, the tombstoned one left out.
  EXPECT_LT(todo.find(d52), todo.find(std::string(51, 'y')));
  EXPECT_EQ(todo.find("Borrada"), std::string::npos);
  EXPECT_EQ(leido.veces(d52), 1);
  EXPECT_EQ(leido.veces(std::string(51, 'y') + "\x85"), 1);
  // Whole quantities print without decimals (2.000 gives 2) and others with two (1.500 gives
  // 1,50). At least one match is asked for, since a figure such as the tax rate repeats on each
  // row.
  for (const char* cifra : {"2", "1,50", "1.000", "2.345,50 \x80", "3.518,25 \x80", "0,00%", "21,00%"})
    EXPECT_GE(leido.veces(cifra), 1) << cifra;
  // 3518.25 + 2.00 + 100.00 and 21 % of each line.
  EXPECT_EQ(leido.veces("3.620,25 \x80"), 1);
  // 738,83 + 0,42 + 21,00, each line's tax rounded to cents.
  EXPECT_EQ(leido.veces("760,25 \x80"), 1);
  EXPECT_EQ(leido.veces("4.380,50 \x80"), 1);
  // Without a logo the workshop block starts at the margin (12 mm + 1 mm of cell padding).
  ASSERT_TRUE(leido.buscar("Talleres Uno"));
  EXPECT_NEAR(leido.buscar("Talleres Uno")->x_pt, 13 * kPt, 0.05);
}

TEST_P(DocumentosPdf, LongOrdersBreakPagesWithoutRepeatingTheTableHeaderAndTheWatermarkIsOnEveryPage) {
  const auto o = orden(45);
  auto leido = leer_pdf(pdf_orden(o));
  EXPECT_EQ(leido.paginas, 2);
  // The column heading is drawn once although the table runs over two pages.
  EXPECT_EQ(leido.veces("Descripci\xF3n"), 1);
  EXPECT_EQ(leido.veces("L\xEDnea 45"), 1);
  EXPECT_EQ(leido.imagenes_dibujadas, 0);

  asignar(DestinoBranding::marca_agua, png(200, 100));
  leido = leer_pdf(pdf_orden(o));
  EXPECT_EQ(leido.paginas, 2);
  EXPECT_EQ(leido.imagenes_dibujadas, 2);  // the watermark on each page, no logo
  // 111.6 × 55.8 mm, centred: x 49.2 mm and 120.6 mm from the top and from the bottom, in points.
  const std::string bytes = pdf_orden(o);
  // The matrix holds width, two zeros, height, then x and y of the lower left corner. On an A4
  // page, (210 - 111.6) / 2 = 49.2 mm and (297 - 55.8) / 2 = 120.6 mm.
  EXPECT_NE(bytes.find("316.34647 0 0 158.17323 139.46457 341.85828 cm"), std::string::npos);
  // Each page's content starts with it, so everything else lies over it.
  for (std::size_t p = bytes.find("/X1 Do"); p != std::string::npos; p = bytes.find("/X1 Do", p + 1)) {
    // Goes back to the start of the content stream that draws the image; a Tj in between would
    // mean text was drawn before it.
    const std::size_t inicio = bytes.rfind("stream", p);
    EXPECT_EQ(bytes.substr(inicio, p - inicio).find("Tj"), std::string::npos);
  }
}

TEST_P(DocumentosPdf, BuilderPrintsTheCompanyNameWithoutPersonalNameAndNoKilometresWhenZero) {
  // Filled by hand and passed straight to the builder, so fields left unset stay at their
  // defaults.
  DatosDocumento d;
  d.titulo = "PRUEBA";
  d.cliente.razon_social = "Transportes Sur S.A.";
  d.vehiculo.matricula = "9999ZZZ";
  d.vehiculo.km_actual = 0;
  d.base = d.iva = d.total = dec("0.00");
  const auto leido = leer_pdf(documento_pdf(taller_, d));
  EXPECT_EQ(leido.veces("Transportes Sur S.A."), 1);
  EXPECT_EQ(leido.todo().find(" km"), std::string::npos);
  // The four blanks would be the one after the colon, an empty date and the three that open the
  // separator.
  EXPECT_EQ(leido.todo().find("Fecha:    "), std::string::npos);  // no state, no separator
  // Base, tax and total; with no lines there are no other amounts.
  EXPECT_EQ(leido.veces("0,00 \x80"), 3);
}

TEST_P(DocumentosPdf, LogoFallsBackToTheWorkshopLogoButTheWatermarkNever) {
  taller_.logo = guardar("taller/logo/logo.png", png(400, 100, false));
  taller_.save();
  const auto o = orden();

  // No assignments: the workshop's logo, 72 × 18 mm, and the block at 87 mm; no watermark.
  auto leido = leer_pdf(pdf_orden(o));
  EXPECT_EQ(leido.imagenes_dibujadas, 1);
  ASSERT_TRUE(leido.buscar("Talleres Uno"));
  // 12 mm margin, 72 mm logo, 3 mm gap and 1 mm cell padding.
  EXPECT_NEAR(leido.buscar("Talleres Uno")->x_pt, 88 * kPt, 0.05);

  // A pdf_or image missing from storage and a missing watermark file: the
  // workshop's logo still shows, and no watermark.
  asignar(DestinoBranding::pdf_or, "");
  asignar(DestinoBranding::marca_agua, "");
  leido = leer_pdf(pdf_orden(o));
  EXPECT_EQ(leido.imagenes_dibujadas, 1);
  EXPECT_NEAR(leido.buscar("Talleres Uno")->x_pt, 88 * kPt, 0.05);
  // The pixel width tells which file was embedded: 400 is the workshop's own logo.
  EXPECT_NE(pdf_orden(o).find("/Width 400"), std::string::npos);

  // A very wide logo is drawn at most 80 mm wide (8 mm high here), so the block keeps room.
  taller_.logo = guardar("taller/logo/ancho.png", png(1000, 100, false));
  taller_.save();
  leido = leer_pdf(pdf_orden(o));
  // At the usual 18 mm height this 10:1 image would be 180 mm wide, so the width limit decides its
  // size.
  EXPECT_NEAR(leido.buscar("Talleres Uno")->x_pt, (12 + 80 + 3 + 1) * kPt, 0.05);
}

TEST_P(DocumentosPdf, BrandingLogoWinsAndUnusableFilesAreLeftOut) {
  taller_.logo = guardar("taller/logo/logo.png", png(400, 100, false));
  taller_.save();
  asignar(DestinoBranding::pdf_or, png(90, 90));
  const auto o = orden();
  std::string bytes = pdf_orden(o);
  EXPECT_NE(bytes.find("/Width 90"), std::string::npos);
  // The workshop's logo must not even be embedded when the assigned one is usable.
  EXPECT_EQ(bytes.find("/Width 400"), std::string::npos);
  EXPECT_NEAR(leer_pdf(bytes).buscar("Talleres Uno")->x_pt, (12 + 18 + 3 + 1) * kPt, 0.05);

  // The estimate has no assignment of its own: the workshop's logo.
  auto p = documento<Presupuesto>();
  services::asignar_numero_y_guardar(p);
  EXPECT_NE(pdf_presupuesto(p).find("/Width 400"), std::string::npos);

  // A JPEG logo is embedded as it is: 54 × 18 mm.
  taller_.logo = guardar("taller/logo/logo.jpg", jpeg_30x10());
  taller_.save();
  bytes = pdf_presupuesto(p);
  // DCTDecode is the PDF filter for JPEG data.
  EXPECT_NE(bytes.find("/DCTDecode"), std::string::npos);
  EXPECT_NEAR(leer_pdf(bytes).buscar("Talleres Uno")->x_pt, (12 + 54 + 3 + 1) * kPt, 0.05);

  // A workshop logo that is no image: no logo at all, and the block at the margin.
  taller_.logo = guardar("taller/logo/roto.png", "\x89PNG\r\n\x1a\nroto");
  taller_.save();
  const auto leido = leer_pdf(pdf_presupuesto(p));
  EXPECT_EQ(leido.imagenes_dibujadas, 0);
  EXPECT_NEAR(leido.buscar("Talleres Uno")->x_pt, 13 * kPt, 0.05);
  EXPECT_FALSE(logo_bytes_taller(taller_));
}

TEST_P(DocumentosPdf, EstimateFooterTellsValidityAndThePortalDecision) {
  auto p = documento<Presupuesto>();
  p.fecha = fecha(2026, 3, 10);
  p.fecha_validez = fecha(2026, 3, 31);
  p.descripcion = "Cambio de pastillas";
  p.estado = std::string(EstadoPresupuesto::aceptado);
  // The footer must give this time in Madrid, 18:05, not the 17:05 of UTC.
  p.decidido_en_portal_en = core::from_madrid(fecha(2026, 3, 12), *core::TimeOfDay::from_hms(18, 5));
  services::asignar_numero_y_guardar(p);
  // 2 × 12.50 = 25.00, and 21 % tax of 5.25 makes 30.25.
  linea_de(p, "2", "12.50");

  std::string todo = leer_pdf(pdf_presupuesto(p)).todo();
  for (const char* esperado :
       {"PRESUPUESTO", "P-1", "Fecha: 10/03/2026   \xB7   Aceptado", "Cambio de pastillas", "25,00 \x80", "30,25 \x80",
        "V\xE1lido hasta el 31/03/2026. Presupuesto sin compromiso. Precios con IVA incluido. | "
        "Aceptado por el cliente a traves de su portal el 12/03/2026 a las 18:05."})
    EXPECT_NE(todo.find(esperado), std::string::npos) << esperado;

  // Only the state changes; the decision time stays, so the verb in the footer must follow the
  // state.
  p.estado = std::string(EstadoPresupuesto::rechazado);
  p.save();
  todo = leer_pdf(pdf_presupuesto(p)).todo();
  EXPECT_NE(todo.find("| Rechazado por el cliente a traves de su portal el 12/03/2026 a las 18:05."),
            std::string::npos);

  // The decision time is still set here, yet a converted estimate says nothing of the portal.
  // Without a validity date the footer begins at the next sentence.
  p.estado = std::string(EstadoPresupuesto::convertido);
  p.fecha_validez = std::nullopt;
  p.save();
  todo = leer_pdf(pdf_presupuesto(p)).todo();
  EXPECT_NE(todo.find("Presupuesto sin compromiso. Precios con IVA incluido."), std::string::npos);
  EXPECT_EQ(todo.find("portal"), std::string::npos);
  EXPECT_EQ(todo.find("V\xE1lido"), std::string::npos);
}

// Every TEST_P above runs once per engine; the plain TEST cases run once in all.
INSTANTIATE_TEST_SUITE_P(Engines, DocumentosPdf, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace pdf_documentos
