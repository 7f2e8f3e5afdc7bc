// Report and inspection-sheet documents: the report header and tables, the
// SVG drawings on the page, and the inspection sheet with its views, pins and
// lists, read back from the uncompressed PDF.
#include "vel_ui/pdf/informes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>

#include "vel_domain/tests/fixture_documentos.h"
#include "vel_ui/pdf/svg.h"
#include "vel_ui/tests/pdf_test_support.h"

namespace pdf_informes {
namespace {

namespace fs = std::filesystem;
using namespace vel;
using namespace vel::domain;
using namespace vel::domain::testing_documentos;
using namespace vel::ui::pdf;
using namespace vel::ui::pdf::pruebas;

constexpr double kPt = 72.0 / 25.4;
constexpr double kAltoPt = 297.0 * kPt;

// The baseline of a single-line cell of height `h` at `y` mm, in points from the bottom edge.
double base_pt(double y, double h, double puntos) { return kAltoPt - (y + h / 2 + 0.3 * puntos / kPt) * kPt; }

// The points of every "x y m" (path start) in the content, in mm from the top-left corner.
std::vector<std::pair<double, double>> movimientos(const std::string& pdf) {
  std::vector<std::pair<double, double>> out;
  for (std::size_t p = pdf.find(" m\n"); p != std::string::npos; p = pdf.find(" m\n", p + 1)) {
    const std::size_t b = pdf.rfind(' ', p - 1), a = pdf.find_last_of(" \n", b - 1);
    double x = 0, y = 0;
    std::from_chars(pdf.data() + a + 1, pdf.data() + b, x);
    std::from_chars(pdf.data() + b + 1, pdf.data() + p, y);
    out.emplace_back(x / kPt, (kAltoPt - y) / kPt);
  }
  return out;
}

// The fill-colour operator the writer emits for `c` (components to 5 decimals, trailing zeros dropped).
std::string color_rg(Rgb c) {
  std::string out;
  for (int v : {c.r, c.g, c.b}) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.5f", static_cast<float>(v / 255.0));
    std::string t = buf;
    while (t.back() == '0') t.pop_back();
    if (t.back() == '.') t.pop_back();
    out += t + " ";
  }
  return out + "rg";
}

Taller taller_suelto(std::string razon, std::string nif) {
  Taller t;
  t.nombre_comercial = "Talleres Uno";
  t.razon_social = std::move(razon);
  t.nif = std::move(nif);
  return t;
}

// ---------------------------------------------------------------- reports

TEST(InformePdf, HeaderShowsTheCompanyLineOnlyWhenThereIsOne) {
  SinCompresionParaPruebas sin_compresion;
  struct Caso {
    const char *razon, *nif, *segunda;
  };
  const Caso casos[] = {
      {"Talleres Uno S.L.", "B00000001", "Talleres Uno S.L. \xB7 NIF B00000001"},
      {"Talleres Uno S.L.", "", "Talleres Uno S.L."},
      {"", "B00000001", "NIF B00000001"},
      {"  ", "", nullptr},
  };
  for (const auto& c : casos) {
    const auto leido = leer_pdf(
        pdf_informe(taller_suelto(c.razon, c.nif), "INFORME DE ACTIVIDAD", "Del 01/03/2026 al 31/03/2026", {}));
    std::vector<std::string> esperados{"Talleres Uno"};
    if (c.segunda) esperados.push_back(c.segunda);
    esperados.push_back("INFORME DE ACTIVIDAD");
    esperados.push_back("Del 01/03/2026 al 31/03/2026");
    std::vector<std::string> textos;
    for (const auto& t : leido.textos) textos.push_back(t.bytes);
    EXPECT_EQ(textos, esperados) << c.razon << "|" << c.nif;
    EXPECT_EQ(leido.paginas, 1);
  }
}

TEST(InformePdf, ColumnsShareTheWidthByWeightAndRowsAreRuled) {
  SinCompresionParaPruebas sin_compresion;
  const std::vector<ColumnaInforme> columnas{
      {"Estado", 3, Alinear::izquierda}, {"N\xC3\xBAmero", 1, Alinear::izquierda}, {"Importe", 1, Alinear::izquierda}};
  SeccionInforme con_total{"Presupuestos",
                           columnas,
                           {{"Aceptado", "3", "1.200,00 €"}, {"Pendiente", "1", "80,00 €"}},
                           std::vector<std::string>{"Total", "4", "1.280,00 €"}};
  SeccionInforme sin_total{"Órdenes", columnas, {{"Abierta", "2", ""}}, std::nullopt};
  const std::string bytes =
      pdf_informe(taller_suelto("", ""), "INFORME", "Del 01/03/2026 al 31/03/2026", {con_total, sin_total});
  const auto leido = leer_pdf(bytes);
  // Weights 3, 1, 1 over 186 mm: 111.6, 37.2 and 37.2 mm (texts 1 mm inside their cell).
  for (const auto& [texto, x] : std::vector<std::pair<std::string, double>>{
           {"Estado", 13}, {"N\xFAmero", 124.6}, {"Importe", 161.8}, {"Total", 13}, {"1.280,00 \x80", 161.8}}) {
    ASSERT_TRUE(leido.buscar(texto)) << texto;
    EXPECT_NEAR(leido.buscar(texto)->x_pt, x * kPt, 0.05) << texto;
  }
  EXPECT_EQ(leido.veces("Estado"), 2);
  EXPECT_TRUE(leido.buscar("\xD3rdenes"));

  // Header 12 → rule at 29 → 33; title 7 + 1; table header 7 → first row at 48.
  EXPECT_NEAR(leido.buscar("Presupuestos")->y_pt, base_pt(33, 7, 11), 0.05);
  EXPECT_NEAR(leido.buscar("Aceptado")->y_pt, base_pt(48, 6.5, 9), 0.05);
  EXPECT_NEAR(leido.buscar("Pendiente")->y_pt, base_pt(54.5, 6.5, 9), 0.05);
  EXPECT_NEAR(leido.buscar("Total")->y_pt, base_pt(61, 7, 9.5), 0.05);
  // Rules: the header's, then one under each body row; none under the totals row,
  // so the second section's last rule lies right under its only row.
  std::vector<double> reglas;
  for (const auto& [x, y] : movimientos(bytes))
    if (std::abs(x - 12) < 0.01) reglas.push_back(y);
  const double segunda = 61 + 7 + 6;  // the second section's title
  ASSERT_EQ(reglas.size(), 4u);
  EXPECT_NEAR(reglas[0], 29, 0.01);
  EXPECT_NEAR(reglas[1], 54.5, 0.01);
  EXPECT_NEAR(reglas[2], 61, 0.01);
  EXPECT_NEAR(reglas[3], segunda + 8 + 7 + 6.5, 0.01);
  // Only the second body row of the first table is shaded (247, 249, 251).
  const std::string kSombra = color_rg(FILA_PAR);
  std::size_t sombreadas = 0;
  for (std::size_t p = bytes.find(kSombra); p != std::string::npos; p = bytes.find(kSombra, p + 1)) ++sombreadas;
  EXPECT_EQ(sombreadas, 3u);  // one fill per cell of that row
}

TEST(InformePdf, LongTablesContinueOnANewPageWithoutRepeatingTheHeader) {
  SinCompresionParaPruebas sin_compresion;
  SeccionInforme s{"Meses", {{"Mes", 1, Alinear::izquierda}, {"Total", 1, Alinear::derecha}}, {}, std::nullopt};
  for (int i = 1; i <= 60; ++i) s.filas.push_back({"Fila " + std::to_string(i), "1,00 €"});
  const auto leido = leer_pdf(pdf_informe(taller_suelto("", ""), "INFORME", "", {s}));
  EXPECT_EQ(leido.paginas, 2);
  EXPECT_EQ(leido.veces("Mes"), 1);
  EXPECT_EQ(leido.veces("Fila 60"), 1);
  // 36 rows fit under the header (48 + 36 × 6.5 ≤ 283); the 37th starts at the top margin.
  EXPECT_NEAR(leido.buscar("Fila 37")->y_pt, base_pt(12, 6.5, 9), 0.05);
  EXPECT_NEAR(leido.buscar("Fila 60")->y_pt, base_pt(12 + 6.5 * 23, 6.5, 9), 0.05);
}

// ---------------------------------------------------------------- drawings

TEST(DibujoSvg, EveryBodyDrawingHasTheViewBoxOfItsView) {
  const fs::path carpeta = carpeta_dibujos_inspeccion();
  for (const auto& carroceria : Carroceria::choices().items()) {
    for (const auto& v : VIEWBOX_INSPECCION) {
      const fs::path p = carpeta / (carroceria.value + "_" + std::string(v.vista) + ".svg");
      std::ifstream in(p);
      ASSERT_TRUE(in) << p;
      const std::string svg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto caja = viewbox_svg(svg);
      ASSERT_TRUE(caja) << p;
      EXPECT_EQ(caja->ancho, v.ancho_vb) << p;
      EXPECT_EQ(caja->alto, v.alto_vb) << p;
      // It draws without error.
      DocumentoPdf pdf;
      pdf.add_page();
      EXPECT_NO_THROW(dibujar_svg(pdf, svg, 38, 50, v.ancho_mm())) << p;
    }
  }
  EXPECT_NEAR(VIEWBOX_INSPECCION[1].alto_mm(), 50.73, 0.005);
  EXPECT_NEAR(VIEWBOX_INSPECCION[2].alto_mm(), 46.75, 1e-9);
}

TEST(DibujoSvg, ScalesTheViewBoxToTheWidthAndFollowsTransforms) {
  SinCompresionParaPruebas sin_compresion;
  struct Caso {
    const char* cuerpo;
    double x, y;  // the first point, in mm
  };
  // View box 0 0 100 50 drawn 50 mm wide at (20, 30): 0.5 mm per unit.
  const Caso casos[] = {
      {R"x(<path d="M10 10 L90 10" stroke="#000"/>)x", 25, 35},
      {R"x(<g transform="translate(100 0) scale(-1 1)"><path d="M10 10 L90 10" stroke="#000"/></g>)x", 65, 35},
      {R"x(<g transform="translate(0 20)"><rect x="10" y="10" width="5" height="5"/></g>)x", 25, 45},
      {R"x(<path d="m10 10 l5 5" stroke="#000" fill="none"/>)x", 25, 35},
  };
  for (const auto& c : casos) {
    DocumentoPdf pdf;
    pdf.add_page();
    dibujar_svg(pdf,
                std::string(R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 50">)") + c.cuerpo + "</svg>",
                20, 30, 50);
    const auto m = movimientos(pdf.output());
    ASSERT_EQ(m.size(), 1u) << c.cuerpo;
    EXPECT_NEAR(m[0].first, c.x, 0.01) << c.cuerpo;
    EXPECT_NEAR(m[0].second, c.y, 0.01) << c.cuerpo;
  }
  // Neither fill nor stroke: nothing is painted.
  DocumentoPdf pdf;
  pdf.add_page();
  dibujar_svg(pdf, R"(<svg viewBox="0 0 10 10"><path d="M1 1 L2 2" fill="none"/></svg>)", 0, 0, 10);
  EXPECT_TRUE(movimientos(pdf.output()).empty());
}

TEST(DibujoSvg, UnreadableDrawingsAreAnErrorOfTheDocument) {
  for (const char* svg :
       {"", "<svg", "<svg></svg>", R"(<svg viewBox="0 0 0 10"></svg>)", "<html viewBox=\"0 0 1 1\"/>"}) {
    DocumentoPdf pdf;
    pdf.add_page();
    EXPECT_THROW(dibujar_svg(pdf, svg, 0, 0, 10), ErrorPdf) << svg;
  }
  EXPECT_FALSE(viewbox_svg("<svg"));
  EXPECT_FALSE(viewbox_svg(R"(<svg viewBox="0 0 -5 10"/>)"));
}

// ---------------------------------------------------------------- inspection sheet

class InspeccionPdf : public DocumentosDb {
 protected:
  void SetUp() override {
    DocumentosDb::SetUp();
    if (IsSkipped()) return;
    vehiculo_.marca = "Seat";
    vehiculo_.modelo = "León";
    vehiculo_.save();
    orden_ = documento<OrdenReparacion>();
    orden_.fecha_apertura = core::from_madrid(fecha(2026, 3, 5), *core::TimeOfDay::from_hms(0, 30));
    services::asignar_numero_y_guardar(orden_);
  }

  PuntoInspeccion punto(std::string_view vista, const char* x, const char* y, int numero, std::string descripcion) {
    auto p = de<PuntoInspeccion>(taller_);
    p.orden_reparacion = orden_.id.get();
    p.vista = std::string(vista);
    p.x = dec(x);
    p.y = dec(y);
    p.numero = numero;
    p.descripcion = std::move(descripcion);
    p.save();
    return p;
  }

  OrdenReparacion orden_;
  SinCompresionParaPruebas sin_compresion_;
};

// Header 12..33, vehicle and customer lines 33..43, 3 mm: the first view's label at 46, its drawing at 53.
constexpr double kEtiqueta = 46;
constexpr double kDibujo = 53;

TEST_P(InspeccionPdf, WithoutPointsTheSheetSaysSo) {
  const auto leido = leer_pdf(pdf_inspeccion(orden_, {}));
  EXPECT_EQ(leido.paginas, 1);
  std::vector<std::string> textos;
  for (const auto& t : leido.textos) textos.push_back(t.bytes);
  const std::vector<std::string> esperados{"Talleres Uno",
                                           "Talleres Uno S.L. \xB7 NIF B00000001",
                                           "INSPECCI\xD3N DE CARROCER\xCD"
                                           "A",
                                           "OR-1 \xB7 05/03/2026",
                                           "Veh\xED"
                                           "culo: 1234BCD \xB7 Seat Le\xF3n",
                                           "Cliente: Ana P\xE9rez",
                                           "Sin puntos de inspecci\xF3n marcados."};
  EXPECT_EQ(textos, esperados);
  EXPECT_EQ(leido.imagenes_dibujadas, 0);
}

TEST_P(InspeccionPdf, ViewsInDrawingOrderWithPinsOverTheDrawing) {
  cliente_.nombre = "";
  cliente_.razon_social = "Transportes Sur S.A.";
  cliente_.save({.full_validation = false});  // a company without a personal name
  const std::vector<PuntoInspeccion> puntos{punto(VistaInspeccion::trasera, "10", "20", 1, "Golpe en el paragolpes"),
                                            punto(VistaInspeccion::superior, "50", "50", 2, ""),
                                            punto(VistaInspeccion::trasera, "90", "80", 3, "Piloto roto")};
  const std::string bytes = pdf_inspeccion(orden_, puntos);
  const auto leido = leer_pdf(bytes);
  EXPECT_EQ(leido.paginas, 1);
  const std::string todo = leido.todo();
  EXPECT_NE(todo.find("Cliente: Transportes Sur S.A."), std::string::npos);
  const auto sup = todo.find("Superior"), tra = todo.find("Parte trasera");
  ASSERT_NE(sup, std::string::npos);
  ASSERT_NE(tra, std::string::npos);
  EXPECT_LT(sup, tra);
  for (const char* ausente : {"Parte delantera", "Lado derecho", "Lado izquierdo"})
    EXPECT_EQ(todo.find(ausente), std::string::npos) << ausente;
  // Within a view the points keep the order given: 1 before 3.
  EXPECT_LT(todo.find("Golpe en el paragolpes"), todo.find("Piloto roto"));
  EXPECT_EQ(leido.veces("(sin descripci\xF3n)"), 1);

  // The top view is 110 mm wide, centred: x 50; a point at 50 %, 50 % lies 55 mm
  // right of its left edge and 24.75 mm below its top edge, and the pin's number
  // is centred on it.
  const Texto* pin = leido.buscar("2");
  ASSERT_TRUE(pin);
  const double ancho_num = 556.0 * 7.5 / 1000.0;  // "2" in Helvetica-Bold 7.5
  EXPECT_NEAR(pin->x_pt + ancho_num / 2, (50 + 55) * kPt, 0.05);
  EXPECT_NEAR(pin->y_pt, kAltoPt - (kDibujo + 24.75 + 0.3 * 7.5 / kPt) * kPt, 0.05);
  // The list follows 3 mm under the drawing, numbers in an 8 mm right-aligned cell.
  EXPECT_NEAR(leido.buscar("2.")->y_pt, base_pt(kDibujo + 49.5 + 3, 5, 9.5), 0.05);
  EXPECT_NEAR(leido.buscar("(sin descripci\xF3n)")->x_pt, 23 * kPt, 0.05);
  // Pins of the rear view (62 mm wide, at x 74): number 1 at 10 %.
  const double y_trasera = kDibujo + 49.5 + 3 + 5 + 4 + 7;
  const Texto* pin1 = leido.buscar("1");
  ASSERT_TRUE(pin1);
  EXPECT_NEAR(pin1->x_pt + ancho_num / 2, (74 + 6.2) * kPt, 0.05);
  EXPECT_NEAR(pin1->y_pt, kAltoPt - (y_trasera + 0.2 * 50.7273 + 0.3 * 7.5 / kPt) * kPt, 0.05);
  // Red discs with a white outline, one per point.
  std::size_t discos = 0;
  const std::string rojo = color_rg(ROJO_PIN);
  for (std::size_t p = bytes.find(rojo); p != std::string::npos; p = bytes.find(rojo, p + 1)) ++discos;
  EXPECT_GE(discos, 3u);
}

TEST_P(InspeccionPdf, MissingDrawingsLeaveTitledListsWithoutPins) {
  const fs::path vacia = fs::temp_directory_path() / ("vel-insp-" + std::to_string(::getpid()));
  fs::create_directories(vacia);
  const std::vector<PuntoInspeccion> puntos{punto(VistaInspeccion::frontal, "50", "50", 1, "Capó rayado")};
  const auto leido = leer_pdf(pdf_inspeccion(orden_, puntos, vacia));
  fs::remove_all(vacia);
  EXPECT_NE(leido.todo().find("Parte delantera"), std::string::npos);
  EXPECT_EQ(leido.veces("1"), 0);  // no pin
  // The list follows right under the label.
  ASSERT_TRUE(leido.buscar("1."));
  EXPECT_NEAR(leido.buscar("1.")->y_pt, base_pt(kEtiqueta + 7, 5, 9.5), 0.05);
  EXPECT_TRUE(leido.buscar("Cap\xF3 rayado"));

  // A body type outside the known ones never names a file.
  vehiculo_.carroceria = "../../turismo";
  vehiculo_.save({.full_validation = false});
  EXPECT_EQ(leer_pdf(pdf_inspeccion(orden_, puntos)).veces("1"), 0);
}

TEST_P(InspeccionPdf, AViewThatDoesNotFitStartsOnANewPage) {
  std::vector<PuntoInspeccion> puntos;
  for (int i = 1; i <= 30; ++i) puntos.push_back(punto(VistaInspeccion::superior, "10", "10", i, "Arañazo"));
  puntos.push_back(punto(VistaInspeccion::lateral_derecho, "50", "50", 31, "Abolladura"));
  const auto leido = leer_pdf(pdf_inspeccion(orden_, puntos));
  EXPECT_EQ(leido.paginas, 2);
  // The top view (46 + 7 + 49.5 + 3 + 150 + 6 mm) fits on the first page; the
  // side view's block does not fit under it and opens the second page.
  ASSERT_TRUE(leido.buscar("Superior"));
  EXPECT_NEAR(leido.buscar("Superior")->y_pt, base_pt(kEtiqueta, 7, 11), 0.05);
  ASSERT_TRUE(leido.buscar("Lado derecho"));
  EXPECT_NEAR(leido.buscar("Lado derecho")->y_pt, base_pt(12, 7, 11), 0.05);
  EXPECT_NEAR(leido.buscar("31.")->y_pt, base_pt(12 + 7 + 46.75 + 3, 5, 9.5), 0.05);
}

INSTANTIATE_TEST_SUITE_P(Engines, InspeccionPdf, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace pdf_informes
