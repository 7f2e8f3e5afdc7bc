/*
 * Lays out two kinds of document, the tabular report and the bodywork inspection sheet, on a
 * DocumentoPdf. Both entry points open a first page, draw the shared workshop header and then work
 * down the page, with the document's own cursor as the running position. Font, colours and cursor
 * are state of that document and stay as the last routine left them, so each block sets what it
 * needs before drawing. Record and caller texts pass through safe() right before they are drawn.
 * The inspection sheet also reads its records and the SVG drawings from disk.
 */
#include "vel_ui/pdf/informes.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "vel_core/datetime.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/text.h"
#include "vel_ui/pdf/svg.h"

namespace vel::ui::pdf {

namespace {

constexpr double kX0 = DocumentoPdf::kMargen;
constexpr double kAncho = DocumentoPdf::kAnchoTexto;

std::string recortado(const std::string& s) { return std::string(core::text::strip(s)); }

// A new A4 document with the shared geometry and its first page.
void preparar(DocumentoPdf& pdf) { pdf.add_page(); }

// The drawing of a body type and view, or none when the body type is not one
// of the known ones or the file is not there.
std::optional<std::filesystem::path> dibujo(const std::filesystem::path& carpeta, const std::string& carroceria,
                                            std::string_view vista) {
  // Only known values make up a file name, whatever the record holds.
  if (!domain::Carroceria::choices().contains(carroceria)) return std::nullopt;
  std::filesystem::path p = carpeta / (carroceria + "_" + std::string(vista) + ".svg");
  // The error_code form reports false instead of throwing, so a folder that cannot be examined
  // counts as a missing drawing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

std::string leer_archivo(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw ErrorPdf("No se pudo leer el dibujo " + p.filename().string() + ".");
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) throw ErrorPdf("No se pudo leer el dibujo " + p.filename().string() + ".");
  return s.str();
}

// Returns the related record by value. A reference that yields no record ends the whole document
// with ErrorPdf, so no sheet is printed with blank customer or vehicle data.
template <class R>
auto leer(const R& ref, const std::string& alias) {
  auto r = ref.fetch(alias);
  if (!r) throw ErrorPdf("Falta un registro del documento.");
  return *r;
}

// Looks the workshop up by the order's key, on the same database alias as the order when it has
// one.
domain::Taller taller_de(const domain::OrdenReparacion& orden) {
  auto q = domain::Taller::todos().filter({{"pk", orden.taller.id()}});
  if (!orden.db_alias().empty()) q = q.using_(orden.db_alias());
  return q.get();
}

// A position in percent as a number for the page (a drawing position, not an amount).
double porcentaje(const core::Decimal& d) {
  // from_chars reads "." as the decimal sign whatever the locale. "37.50" gives 0.375; text that
  // does not parse leaves 0, the left or top edge of the drawing.
  const std::string s = d.to_string();
  double v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v / 100.0;
}

}  // namespace

// Draws two columns from the same top edge y0: 60 % of the text width (111.6 mm) for the workshop
// and the remaining 74.4 mm for the title. It needs room below the cursor, because y0 is used
// again after the cells and would be stale if one of them had started a new page.
void cabecera_taller_informe(DocumentoPdf& pdf, const domain::Taller& taller, std::string_view titulo,
                             std::string_view rango) {
  const double y0 = pdf.y();
  const double izq = kAncho * 0.6;
  pdf.set_xy(kX0, y0);
  pdf.set_font(Estilo::negrita, 17);
  pdf.set_text_color(TINTA);
  pdf.cell(izq, 8, safe(taller.nombre_comercial.get()), Alinear::izquierda, false, Tras::linea);
  std::string segunda = recortado(taller.razon_social.get());
  // Gives "company · NIF n", either part alone, or an empty text, in which case the second line is
  // left out.
  if (!taller.nif->empty())
    segunda = segunda.empty() ? "NIF " + taller.nif.get() : segunda + " · NIF " + taller.nif.get();
  if (!recortado(segunda).empty()) {
    pdf.set_font(Estilo::normal, 9);
    pdf.set_text_color(GRIS);
    pdf.cell(izq, 5, safe(segunda), Alinear::izquierda, false, Tras::linea);
  }

  pdf.set_xy(kX0 + izq, y0);
  pdf.set_font(Estilo::negrita, 15);
  pdf.set_text_color(TINTA);
  // Tras::debajo keeps x, so the range lands under the title in the right column; Tras::linea
  // would send it back to the left margin.
  pdf.cell(kAncho - izq, 8, safe(titulo), Alinear::derecha, false, Tras::debajo);
  pdf.set_font(Estilo::normal, 9);
  pdf.set_text_color(GRIS);
  pdf.cell(kAncho - izq, 5, safe(rango), Alinear::derecha, false, Tras::debajo);

  // 13 is the height of the two rows (8 + 5) and 4 the gap. Being counted from y0, the rule sits
  // at the same height whether or not the left column has its second line.
  pdf.set_xy(kX0, y0 + 13 + 4);
  pdf.set_draw_color(LINEA);
  pdf.line(kX0, pdf.y(), kX0 + kAncho, pdf.y());
  pdf.ln(4);
}

void tabla_informe(DocumentoPdf& pdf, const std::vector<ColumnaInforme>& columnas,
                   const std::vector<std::vector<std::string>>& filas,
                   const std::optional<std::vector<std::string>>& total) {
  // Weights need not add up to anything in particular: 2, 1, 1 gives 93, 46.5 and 46.5 mm. A sum
  // of zero is replaced by 1 to avoid dividing by zero.
  double suma = 0;
  for (const auto& c : columnas) suma += c.peso;
  if (suma == 0) suma = 1;
  std::vector<double> anchos;
  for (const auto& c : columnas) anchos.push_back(kAncho * c.peso / suma);

  // Draws one row using the font and colours in force. The columns decide how many cells there
  // are: a short row is padded with empty cells, which still get their fill, and surplus texts are
  // dropped.
  const auto fila = [&](const std::vector<std::string>& celdas, double alto, bool relleno) {
    pdf.set_x(kX0);
    for (std::size_t i = 0; i < columnas.size(); ++i)
      pdf.cell(anchos[i], alto, i < celdas.size() ? safe(celdas[i]) : std::string(), columnas[i].alinear, relleno);
    pdf.ln(alto);
  };

  std::vector<std::string> etiquetas;
  for (const auto& c : columnas) etiquetas.push_back(c.etiqueta);
  pdf.set_font(Estilo::negrita, 8.5);
  pdf.set_text_color(GRIS);
  pdf.set_fill_color(CAB);
  // Drawn once, so rows that flow onto a later page carry on without the labels.
  fila(etiquetas, 7, true);

  pdf.set_font(Estilo::normal, 9);
  pdf.set_text_color(TINTA);
  pdf.set_fill_color(FILA_PAR);
  pdf.set_draw_color(LINEA);
  for (std::size_t n = 0; n < filas.size(); ++n) {
    // n counts from 0, so the second, fourth and later even rows are the shaded ones.
    fila(filas[n], 6.5, (n + 1) % 2 == 0);
    // After the row, pdf.y() is its lower edge, also when the row moved to a new page.
    pdf.line(kX0, pdf.y(), kX0 + kAncho, pdf.y());
  }

  if (total) {
    pdf.set_font(Estilo::negrita, 9.5);
    pdf.set_text_color(TINTA);
    pdf.set_fill_color(CAB);
    fila(*total, 7, true);
  }
}

void pin_pdf(DocumentoPdf& pdf, double cx, double cy, std::int64_t numero) {
  constexpr double kRadio = 2.6;
  pdf.circle(cx, cy, kRadio, ROJO_PIN, Rgb{255, 255, 255}, 0.45);
  // The cursor is put back at the end, so pins do not disturb the layout around them. Font and
  // text colour are not restored: callers must set their own before writing more text.
  const double x = pdf.x(), y = pdf.y();
  pdf.set_font(Estilo::negrita, 7.5);
  pdf.set_text_color({255, 255, 255});
  // The cell is the square around the disc: a pin at (50, 80) gets one from (47.4, 77.4) with
  // sides of 5.2 mm, which centres the number.
  pdf.set_xy(cx - kRadio, cy - kRadio);
  pdf.cell(2 * kRadio, 2 * kRadio, std::to_string(numero), Alinear::centro);
  pdf.set_xy(x, y);
}

std::string pdf_informe(const domain::Taller& taller, std::string_view titulo, std::string_view rango,
                        const std::vector<SeccionInforme>& secciones) {
  DocumentoPdf pdf;
  preparar(pdf);
  cabecera_taller_informe(pdf, taller, titulo, rango);
  for (const auto& s : secciones) {
    pdf.set_font(Estilo::negrita, 11);
    pdf.set_text_color(TINTA);
    pdf.cell(kAncho, 7, safe(s.titulo), Alinear::izquierda, false, Tras::linea);
    pdf.ln(1);
    tabla_informe(pdf, s.columnas, s.filas, s.total);
    pdf.ln(6);
  }
  return pdf.output();
}

std::filesystem::path carpeta_dibujos_inspeccion() {
  return core::staticfiles::source_root() / "vel_ui" / "static" / "vel_ui" / "inspeccion";
}

std::string pdf_inspeccion(const domain::OrdenReparacion& orden, const std::vector<domain::PuntoInspeccion>& puntos) {
  return pdf_inspeccion(orden, puntos, carpeta_dibujos_inspeccion());
}

std::string pdf_inspeccion(const domain::OrdenReparacion& orden, const std::vector<domain::PuntoInspeccion>& puntos,
                           const std::filesystem::path& carpeta) {
  // All records are fetched before the document is created, so a missing one fails before anything
  // is drawn.
  const std::string alias = orden.db_alias();
  const auto taller = taller_de(orden);
  const auto cliente = leer(orden.cliente, alias);
  const auto vehiculo = leer(orden.vehiculo, alias);

  DocumentoPdf pdf;
  preparar(pdf);
  cabecera_taller_informe(
      pdf, taller, "INSPECCIÓN DE CARROCERÍA",
      "OR-" + std::to_string(orden.numero.get()) + " · " + core::local_date(orden.fecha_apertura.get()).dmy_slash());

  pdf.set_font(Estilo::normal, 9.5);
  pdf.set_text_color(TINTA);
  const std::string coche = recortado(vehiculo.marca.get() + " " + vehiculo.modelo.get());
  pdf.cell(kAncho, 5, safe(recortado("Vehículo: " + vehiculo.matricula.get() + " · " + coche)), Alinear::izquierda,
           false, Tras::linea);
  std::string nombre = recortado(cliente.nombre.get() + " " + cliente.apellidos.get());
  // Customers without a first name or surname are printed under their company name.
  if (nombre.empty()) nombre = cliente.razon_social.get();
  pdf.cell(kAncho, 5, safe("Cliente: " + nombre), Alinear::izquierda, false, Tras::linea);
  pdf.ln(3);

  if (puntos.empty()) {
    pdf.set_font(Estilo::cursiva, 10);
    pdf.set_text_color(GRIS);
    pdf.cell(kAncho, 6, safe("Sin puntos de inspección marcados."), Alinear::izquierda, false, Tras::linea);
    return pdf.output();
  }

  for (const auto& v : VIEWBOX_INSPECCION) {
    // Pointers into `puntos`, which stays unchanged for the whole call. Within a view the points
    // keep the caller's order; one whose view is not in VIEWBOX_INSPECCION is not printed.
    std::vector<const domain::PuntoInspeccion*> de_vista;
    for (const auto& p : puntos)
      if (p.vista.get() == v.vista) de_vista.push_back(&p);
    if (de_vista.empty()) continue;

    const double ancho = v.ancho_mm(), alto = v.alto_mm();
    // Title, drawing, gap, 5 mm per point and some slack: the upper view with two points takes 7 +
    // 49.5 + 3 + 10 + 6 = 75.5 mm. The check comes before the title because the drawing is placed
    // at fixed coordinates, with no page break of its own. Descriptions count as one line each;
    // longer ones rely on the break in cell().
    const double bloque = 7 + alto + 3 + 5.0 * static_cast<double>(de_vista.size()) + 6;
    if (pdf.cruza_salto(bloque)) pdf.add_page();

    pdf.set_font(Estilo::negrita, 11);
    pdf.set_text_color(TINTA);
    pdf.cell(kAncho, 7, safe(v.etiqueta), Alinear::izquierda, false, Tras::linea);

    // Centres the drawing: one 110 mm wide starts 38 mm inside the text area. y is read after the
    // title has moved the cursor.
    const double x = kX0 + (kAncho - ancho) / 2, y = pdf.y();
    if (const auto archivo = dibujo(carpeta, vehiculo.carroceria.get(), v.vista)) {
      dibujar_svg(pdf, leer_archivo(*archivo), x, y, ancho);
      // Pins go after the drawing so that they lie over it. On a drawing of 110 × 49.5 mm, a point
      // at 50 % and 20 % falls 55 mm right and 9.9 mm down from its corner.
      for (const auto* p : de_vista)
        pin_pdf(pdf, x + porcentaje(p->x.get()) * ancho, y + porcentaje(p->y.get()) * alto, p->numero.get());
      // The drawing does not advance the cursor, so it is moved below by hand. Without a drawing
      // it stays put and the list follows the title directly.
      pdf.set_xy(kX0, y + alto + 3);
    }

    for (const auto* p : de_vista) {
      pdf.set_x(kX0);
      // Set again for every point, since the number and its description differ in font and colour
      // and pin_pdf leaves white text behind.
      pdf.set_font(Estilo::negrita, 9.5);
      pdf.set_text_color(ROJO_PIN);
      pdf.cell(8, 5, std::to_string(p->numero.get()) + ".", Alinear::derecha);
      pdf.cell(2, 5, "");
      pdf.set_font(Estilo::normal, 9.5);
      pdf.set_text_color(TINTA);
      const std::string& d = p->descripcion.get();
      // The number (8 mm) and the gap (2 mm) leave 176 mm. multi_cell starts each wrapped line at
      // the current x, so long descriptions stay indented beside their number.
      pdf.multi_cell(kAncho - 10, 5, safe(d.empty() ? std::string("(sin descripción)") : d));
    }
    pdf.ln(4);
  }
  return pdf.output();
}

}  // namespace vel::ui::pdf
