/*
 * Builds the activity report as XLSX bytes by having libxlsxwriter write a temporary file and
 * reading it back. libro_informes creates the workbook and one set of formats shared by its
 * sheets, then each sheet function fills its own sheet through a Hoja, whose row counter the row
 * helpers advance. The order of those calls is therefore the layout: header, figures, totals and,
 * for estimates, the conversion rate. Sheets and formats belong to the workbook, so their pointers
 * are valid only until workbook_close.
 */
#include "vel_ui/exportar_excel.h"

#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vel::ui {

namespace {

using core::Decimal;

// The formats of one workbook.
struct Formatos {
  lxw_format* cabecera;       // bold, header fill, thin bottom border
  lxw_format* importe;        // euro format, right-aligned
  lxw_format* total;          // bold, totals fill
  lxw_format* total_importe;  // the same with the euro format, right-aligned
  // For the conversion rate's label, which stands below the table and so has no fill.
  lxw_format* negrita;
};

Formatos formatos(lxw_workbook* libro) {
  // The setter needs a null-terminated string, which a string_view does not promise. It copies the
  // text into the format, so this local may end with the function.
  const std::string eur(FORMATO_EUR);
  Formatos f{};
  f.cabecera = workbook_add_format(libro);
  format_set_bold(f.cabecera);
  format_set_pattern(f.cabecera, LXW_PATTERN_SOLID);
  format_set_bg_color(f.cabecera, CAB_RELLENO);
  format_set_bottom(f.cabecera, LXW_BORDER_THIN);
  format_set_bottom_color(f.cabecera, BORDE_CABECERA);

  f.importe = workbook_add_format(libro);
  format_set_num_format(f.importe, eur.c_str());
  format_set_align(f.importe, LXW_ALIGN_RIGHT);

  f.total = workbook_add_format(libro);
  format_set_bold(f.total);
  format_set_pattern(f.total, LXW_PATTERN_SOLID);
  format_set_bg_color(f.total, TOTAL_RELLENO);

  // A cell takes a single format and nothing is inherited from f.total, so bold and fill are set
  // again here. A change to the look of the totals row has to be made in both.
  f.total_importe = workbook_add_format(libro);
  format_set_bold(f.total_importe);
  format_set_pattern(f.total_importe, LXW_PATTERN_SOLID);
  format_set_bg_color(f.total_importe, TOTAL_RELLENO);
  format_set_num_format(f.total_importe, eur.c_str());
  format_set_align(f.total_importe, LXW_ALIGN_RIGHT);

  f.negrita = workbook_add_format(libro);
  format_set_bold(f.negrita);
  return f;
}

// A cell value: text, an integer count or a decimal amount.
struct Celda {
  // Decides which of the two values below is written; the helpers leave the other one empty or 0.
  enum class Tipo { texto, entero, importe } tipo;
  std::string texto;
  double numero = 0;
};
Celda texto(std::string s) { return {Celda::Tipo::texto, std::move(s), 0}; }
// A decimal or a count as a floating-point cell value.
double _f(const Decimal& d) { return a_double(d); }
// Counts up to 2^53 keep their exact value in a double.
double _f(std::int64_t n) { return static_cast<double>(n); }
Celda entero(std::int64_t n) { return {Celda::Tipo::entero, {}, _f(n)}; }
// The decimal becomes a double only here. Totals arrive already computed in the report instead of
// being added up from these doubles, so conversion errors do not accumulate.
Celda importe(const Decimal& d) { return {Celda::Tipo::importe, {}, _f(d)}; }

// Counts and amounts go in as numeric cells, so a spreadsheet can add them up. A null formato
// means the default cell format.
void escribir(lxw_worksheet* hoja, lxw_row_t fila, lxw_col_t col, const Celda& c, lxw_format* formato) {
  if (c.tipo == Celda::Tipo::texto)
    worksheet_write_string(hoja, fila, col, c.texto.c_str(), formato);
  else
    worksheet_write_number(hoja, fila, col, c.numero, formato);
}

// One sheet being written: rows are appended in order.
struct Hoja {
  // Owned by the workbook; a Hoja only points to it and to the shared formats.
  lxw_worksheet* hoja;
  const Formatos* f;
  // Zero-based row that the next helper writes to.
  lxw_row_t siguiente = 0;
};

void _cabecera(Hoja& h, const std::vector<std::string>& titulos) {
  for (std::size_t c = 0; c < titulos.size(); ++c)
    worksheet_write_string(h.hoja, h.siguiente, static_cast<lxw_col_t>(c), titulos[c].c_str(), h.f->cabecera);
  ++h.siguiente;
}

// The position in celdas is the column, so the cells must follow the order of the header's titles.
// Only amounts get a format; text and counts are written with the default one.
void _fila(Hoja& h, const std::vector<Celda>& celdas) {
  for (std::size_t c = 0; c < celdas.size(); ++c)
    escribir(h.hoja, h.siguiente, static_cast<lxw_col_t>(c), celdas[c],
             celdas[c].tipo == Celda::Tipo::importe ? h.f->importe : nullptr);
  ++h.siguiente;
}

// "TOTAL" and the totals, bold on the totals fill; amounts in euro format.
void _fila_total(Hoja& h, const std::vector<Celda>& totales) {
  worksheet_write_string(h.hoja, h.siguiente, 0, "TOTAL", h.f->total);
  // Column 0 holds the label, so totales has one value fewer than the header has titles: for
  // invoicing, base, IVA and total go to columns 1, 2 and 3.
  for (std::size_t c = 0; c < totales.size(); ++c)
    escribir(h.hoja, h.siguiente, static_cast<lxw_col_t>(c + 1), totales[c],
             totales[c].tipo == Celda::Tipo::importe ? h.f->total_importe : h.f->total);
  ++h.siguiente;
}

// One width per column from the left, in character units. It does not move the row counter, and
// the null format leaves the cells' own formats in force.
void _aplicar_formato_columnas(Hoja& h, const std::vector<double>& anchos) {
  for (std::size_t c = 0; c < anchos.size(); ++c)
    worksheet_set_column(h.hoja, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), anchos[c], nullptr);
}

void filas_estado(Hoja& h, const std::vector<FilaEstado>& filas) {
  for (const FilaEstado& f : filas) _fila(h, {texto(f.etiqueta), entero(f.numero), importe(f.importe)});
}

// With three state rows, the header is row 0, the states rows 1 to 3, the totals row 4, row 5
// stays empty and the rate goes in row 6.
void _hoja_presupuestos(lxw_workbook* libro, const Formatos& f, const InformePresupuestos& inf) {
  Hoja h{workbook_add_worksheet(libro, "Presupuestos por estado"), &f};
  _cabecera(h, {"Estado", "Nº", "Importe"});
  filas_estado(h, inf.filas);
  _fila_total(h, {entero(inf.total_numero), importe(inf.total_importe)});
  _aplicar_formato_columnas(h, {22, 10, 16});
  // An empty row, then the conversion rate as text ("66.7%", "0.00%").
  ++h.siguiente;
  worksheet_write_string(h.hoja, h.siguiente, 0, "Tasa de conversión", f.negrita);
  worksheet_write_string(h.hoja, h.siguiente, 1, (inf.tasa_conversion.to_string() + "%").c_str(), nullptr);
}

// Used for two sheets, by state and by type. Each titulo must be unique in the workbook and at
// most 31 characters, or libxlsxwriter does not create the sheet.
void _hoja_ordenes(lxw_workbook* libro, const Formatos& f, const InformeOrdenes& inf, const char* titulo) {
  Hoja h{workbook_add_worksheet(libro, titulo), &f};
  _cabecera(h, {"Categoría", "Nº", "Importe"});
  filas_estado(h, inf.filas);
  _fila_total(h, {entero(inf.total_numero), importe(inf.total_importe)});
  _aplicar_formato_columnas(h, {22, 10, 16});
}

void _hoja_facturacion(lxw_workbook* libro, const Formatos& f, const InformeFacturacion& inf) {
  Hoja h{workbook_add_worksheet(libro, "Facturación por mes"), &f};
  _cabecera(h, {"Mes", "Base imponible", "IVA", "Total"});
  for (const FilaMes& m : inf.meses)
    _fila(h, {texto(m.mes), importe(m.base_imponible), importe(m.cuota_iva), importe(m.total)});
  _fila_total(h, {importe(inf.total_base), importe(inf.total_iva), importe(inf.total_total)});
  _aplicar_formato_columnas(h, {12, 16, 14, 16});
}

}  // namespace

std::string libro_informes(const InformePresupuestos& presupuestos, const InformeOrdenes& ordenes_estado,
                           const InformeOrdenes& ordenes_tipo, const InformeFacturacion& facturacion) {
  // This libxlsxwriter writes to a file only: a private temporary one, read
  // back and removed.
  std::string ruta = (std::filesystem::temp_directory_path() / "vel-informes-XXXXXX").string();
  // Replaces the X's inside ruta itself, so the lines below see the real name. The file now
  // exists; its descriptor is not needed because libxlsxwriter opens the file by name.
  const int fd = ::mkstemp(ruta.data());
  if (fd < 0) throw std::runtime_error("no se pudo crear el fichero temporal del libro de informes");
  ::close(fd);
  // Removes the file on every way out from here, the throws below included. It is declared after
  // the mkstemp check, so it never acts on a name that was not created.
  struct Borrar {
    std::string ruta;
    ~Borrar() { std::remove(ruta.c_str()); }
  } borrar{ruta};

  lxw_workbook* libro = workbook_new(ruta.c_str());
  if (libro == nullptr) throw std::runtime_error("no se pudo crear el libro de informes");
  const Formatos f = formatos(libro);
  // The order of these calls is the order of the tabs.
  _hoja_presupuestos(libro, f, presupuestos);
  _hoja_ordenes(libro, f, ordenes_estado, "Órdenes por estado");
  _hoja_ordenes(libro, f, ordenes_tipo, "Órdenes por tipo");
  _hoja_facturacion(libro, f, facturacion);
  // The workbook is written out and freed here, so reading the file any earlier would find no
  // finished workbook. After this call libro and the pointers in f must not be used.
  if (workbook_close(libro) != LXW_NO_ERROR) throw std::runtime_error("no se pudo escribir el libro de informes");
  std::ifstream in(ruta, std::ios::binary);
  // The returned string is complete before the locals are destroyed: the stream closes first, then
  // borrar deletes the file.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vel::ui
