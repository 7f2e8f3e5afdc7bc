// XLSX reading on liborcus's import interfaces: the workbook is parsed from
// memory into plain cells (value, text, boolean, formula result) with their
// cell format, and the cells are then turned into text. Only what the import
// needs is kept: no styles beyond number formats, no formulas beyond their
// cached results.
#include "vel_domain/importexport/lectura_xlsx.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/import_interface.hpp>
#include <orcus/spreadsheet/import_interface_view.hpp>

#include "vel_core/datetime.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_domain/importexport/xlsx_normalizar.h"
#include "vel_domain/importexport/zip.h"

namespace vel::domain::importexport::detalle {

namespace {

namespace ss = orcus::spreadsheet;
namespace iface = orcus::spreadsheet::iface;

// Parsing and conversion are two separate phases joined by one shared `Libro`. `leer_libro` hands
// a `Fabrica` to the orcus reader, whose callbacks store strings, formats, the date origin and
// sparse cells in that `Libro`. `celdas_xlsx` and `celdas_nativas_xlsx` then pick a sheet, measure
// its height and fill dense rows with text or typed cells. A number is judged to be a date or a
// time in that second phase, when the styles and the origin have been read. `comprobar_zip` stands
// apart: it checks the archive's directory on the raw bytes, without inflating anything.
struct Celda {
  enum class Tipo { vacia, numero, texto, booleano, fecha_hora } tipo = Tipo::vacia;
  // `tipo` says which of the value fields below counts. Setters write just their own fields, so a
  // cell that is set twice may keep an old value in another one; readers must switch on `tipo`
  // first.
  double numero = 0;
  std::string texto;
  bool booleano = false;
  int anio = 0, mes = 0, dia = 0, hora = 0, minuto = 0;
  double segundo = 0;
  // Index into `Libro::formato_de_xf`. A cell that gets no format of its own stays at 0, the first
  // cell format of the workbook.
  std::size_t xf = 0;
};

using Hoja = std::map<ss::row_t, std::map<ss::col_t, Celda>>;

// State shared by all the importers during the parse and read by the conversions afterwards.
// `nombres` and `hojas` run in parallel: the same index names a sheet and holds its cells.
struct Libro {
  std::vector<std::string> nombres;
  std::deque<Hoja> hojas;  // stable addresses while sheets are appended
  // Position of the active sheet in `hojas`, used by `elegir_hoja` when the caller asks for no
  // particular sheet.
  std::size_t activa = 0;
  // Shared strings in the order they arrive; cells refer to them by position, so entries must not
  // be merged or reordered.
  std::vector<std::string> cadenas;
  // Number format of each cell format (xf), and the code of each custom
  // number format by its identifier.
  std::vector<std::size_t> formato_de_xf;
  // Keyed by the identifier from the file and not by order of arrival, because identifiers may
  // have gaps.
  std::map<std::size_t, std::string> codigo_de_formato;
  // Day zero of the serial numbers, replaced when the workbook states another. With this default,
  // serial 61 falls on 1900-03-01; lower serials need the correction made in `serial_a_texto`.
  int origen_anio = 1899, origen_mes = 12, origen_dia = 30;
  LimitesXlsx limites;
  // Counts cells over all sheets together, including those that hold just a format, since they
  // take memory too.
  std::size_t num_celdas = 0;

  // The cell at (row, col) of `hoja`, created on first use and counted
  // against the limit.
  Celda& celda(Hoja& hoja, ss::row_t row, ss::col_t col) {
    // `try_emplace` leaves an existing cell alone and reports whether it made a new one, so
    // writing a value and then a format to the same place counts once. With a limit of 3, the
    // fourth distinct cell throws. References into the maps stay valid while other cells are
    // added.
    auto [it, nueva] = hoja[row].try_emplace(col);
    if (nueva && ++num_celdas > limites.max_celdas) throw ErrorLectura("el libro tiene demasiadas celdas");
    return it->second;
  }
};

// Collects the shared strings. Plain strings enter through `append` or `add`; rich text arrives in
// segments whose fonts are ignored, and `commit_segments` stores the joined text as one string.
class Cadenas final : public iface::import_shared_strings {
 public:
  explicit Cadenas(Libro& libro) : libro_(libro) {}
  std::size_t append(std::string_view s) override {
    libro_.cadenas.emplace_back(s);
    return libro_.cadenas.size() - 1;
  }
  // Repeated strings are not looked up: each call takes a new position, which keeps positions in
  // step with the order of the calls.
  std::size_t add(std::string_view s) override { return append(s); }
  void set_segment_font(std::size_t) override {}
  void set_segment_bold(bool) override {}
  void set_segment_italic(bool) override {}
  void set_segment_font_name(std::string_view) override {}
  void set_segment_font_size(double) override {}
  void set_segment_font_color(ss::color_elem_t, ss::color_elem_t, ss::color_elem_t, ss::color_elem_t) override {}
  void append_segment(std::string_view s) override { segmentos_ += s; }
  std::size_t commit_segments() override {
    // The joined text must be stored before the buffer is cleared for the next string. Segments
    // "Ho" and "la" give one entry, "Hola"; with no segments an empty entry is still added, so
    // later indices do not shift.
    auto i = append(segmentos_);
    segmentos_.clear();
    return i;
  }

 private:
  Libro& libro_;
  std::string segmentos_;
};

// Keeps the number format of each cell format; the rest is not needed.
class Estilos final : public iface::import_styles {
 public:
  explicit Estilos(Libro& libro) : libro_(libro) {}
  void set_number_format_count(std::size_t) override {}
  void set_number_format_identifier(std::size_t id) override { id_ = id; }
  void set_number_format_code(std::string_view s) override { codigo_ = s; }
  std::size_t commit_number_format() override {
    // Identifier and code come in separate calls and are paired here. A second code for the same
    // identifier replaces the first.
    libro_.codigo_de_formato[id_] = codigo_;
    codigo_.clear();
    return id_;
  }
  void set_xf_number_format(std::size_t index) override { xf_formato_ = index; }
  std::size_t commit_cell_xf() override {
    // The position in this vector is the index that cells later carry in `xf`, so one entry is
    // pushed per committed cell format, even when no number format was set; such an entry holds 0.
    libro_.formato_de_xf.push_back(xf_formato_);
    xf_formato_ = 0;
    return libro_.formato_de_xf.size() - 1;
  }

  // Fonts, fills, borders and protection are accepted and dropped. Their commits can all return 0
  // because the setters that would take those indices, such as `set_xf_font`, ignore them.
  void set_font_count(std::size_t) override {}
  void set_font_bold(bool) override {}
  void set_font_italic(bool) override {}
  void set_font_name(std::string_view) override {}
  void set_font_size(double) override {}
  void set_font_underline(ss::underline_t) override {}
  void set_font_underline_width(ss::underline_width_t) override {}
  void set_font_underline_mode(ss::underline_mode_t) override {}
  void set_font_underline_type(ss::underline_type_t) override {}
  void set_font_underline_color(ss::color_elem_t, ss::color_elem_t, ss::color_elem_t, ss::color_elem_t) override {}
  void set_font_color(ss::color_elem_t, ss::color_elem_t, ss::color_elem_t, ss::color_elem_t) override {}
  void set_strikethrough_style(ss::strikethrough_style_t) override {}
  void set_strikethrough_type(ss::strikethrough_type_t) override {}
  void set_strikethrough_width(ss::strikethrough_width_t) override {}
  void set_strikethrough_text(ss::strikethrough_text_t) override {}
  std::size_t commit_font() override { return 0; }
  void set_fill_count(std::size_t) override {}
  void set_fill_pattern_type(ss::fill_pattern_t) override {}
  void set_fill_fg_color(ss::color_elem_t, ss::color_elem_t, ss::color_elem_t, ss::color_elem_t) override {}
  void set_fill_bg_color(ss::color_elem_t, ss::color_elem_t, ss::color_elem_t, ss::color_elem_t) override {}
  std::size_t commit_fill() override { return 0; }
  void set_border_count(std::size_t) override {}
  void set_border_style(ss::border_direction_t, ss::border_style_t) override {}
  void set_border_color(ss::border_direction_t, ss::color_elem_t, ss::color_elem_t, ss::color_elem_t,
                        ss::color_elem_t) override {}
  void set_border_width(ss::border_direction_t, double, orcus::length_unit_t) override {}
  std::size_t commit_border() override { return 0; }
  void set_cell_hidden(bool) override {}
  void set_cell_locked(bool) override {}
  void set_cell_print_content(bool) override {}
  void set_cell_formula_hidden(bool) override {}
  std::size_t commit_cell_protection() override { return 0; }
  void set_cell_xf_count(std::size_t) override {}
  void set_cell_style_xf_count(std::size_t) override {}
  void set_dxf_count(std::size_t) override {}
  void set_xf_font(std::size_t) override {}
  void set_xf_fill(std::size_t) override {}
  void set_xf_border(std::size_t) override {}
  void set_xf_protection(std::size_t) override {}
  void set_xf_style_xf(std::size_t) override {}
  void set_xf_apply_alignment(bool) override {}
  void set_xf_horizontal_alignment(ss::hor_alignment_t) override {}
  void set_xf_vertical_alignment(ss::ver_alignment_t) override {}
  std::size_t commit_cell_style_xf() override {
    // Cell formats, style formats and differential formats share `xf_formato_`. Resetting it here
    // keeps the number format of a style from leaking into the next cell format; nothing is
    // pushed, as cells do not index this list.
    xf_formato_ = 0;
    return 0;
  }
  std::size_t commit_dxf() override {
    xf_formato_ = 0;
    return 0;
  }
  void set_cell_style_count(std::size_t) override {}
  void set_cell_style_name(std::string_view) override {}
  void set_cell_style_xf(std::size_t) override {}
  void set_cell_style_builtin(std::size_t) override {}
  void set_cell_style_parent_name(std::string_view) override {}
  std::size_t commit_cell_style() override { return 0; }

 private:
  Libro& libro_;
  std::size_t id_ = 0;
  std::string codigo_;
  std::size_t xf_formato_ = 0;
};

// Takes the workbook's date origin, which `serial_a_texto` and `serial_a_partes` add serials to.
// The other settings have no effect on cached values.
class Ajustes final : public iface::import_global_settings {
 public:
  explicit Ajustes(Libro& libro) : libro_(libro) {}
  void set_origin_date(int year, int month, int day) override {
    libro_.origen_anio = year;
    libro_.origen_mes = month;
    libro_.origen_dia = day;
  }
  void set_default_formula_grammar(ss::formula_grammar_t) override {}
  ss::formula_grammar_t get_default_formula_grammar() const override { return ss::formula_grammar_t::xlsx; }
  void set_character_set(orcus::character_set_t) override {}

 private:
  Libro& libro_;
};

class Vista final : public iface::import_sheet_view {
 public:
  Vista(Libro& libro, std::size_t indice) : libro_(libro), indice_(indice) {}
  // If several sheets are marked active, the last call wins.
  void set_sheet_active() override { libro_.activa = indice_; }
  void set_split_pane(double, double, const ss::address_t&, ss::sheet_pane_t) override {}
  void set_frozen_pane(ss::col_t, ss::row_t, const ss::address_t&, ss::sheet_pane_t) override {}
  void set_selected_range(ss::sheet_pane_t, ss::range_t) override {}

 private:
  Libro& libro_;
  std::size_t indice_;
};

// A1 references ("B3", "$B$3", "A1:C9"), as the workbook's parts use them.
class Referencias final : public iface::import_reference_resolver {
 public:
  // Reads optional `$`, letters, optional `$`, digits, and returns zero-based positions. Letters
  // are base 26 with A as 1: "AB12" gives column 1*26+2 = 28 and row 12, so column 27 and row 11
  // in the result. The sheet is left at 0.
  ss::src_address_t resolve_address(std::string_view a) override {
    ss::src_address_t out{0, 0, 0};
    std::size_t i = 0;
    if (i < a.size() && a[i] == '$') ++i;
    long long col = 0;
    const auto inicio_col = i;
    for (; i < a.size() && std::isalpha(static_cast<unsigned char>(a[i])); ++i) {
      col = col * 26 + (std::toupper(static_cast<unsigned char>(a[i])) - 'A' + 1);
      // Checked inside the loop so that a long run of letters cannot overflow `col`. The last
      // accepted column is XFD: 24*676 + 6*26 + 4 = 16384. The row loop does the same with
      // 1048576.
      if (col > 16384) throw ErrorLectura("referencia de celda no válida");
    }
    if (i < a.size() && a[i] == '$') ++i;
    long long fila = 0;
    const auto inicio_fila = i;
    for (; i < a.size() && std::isdigit(static_cast<unsigned char>(a[i])); ++i) {
      fila = fila * 10 + (a[i] - '0');
      if (fila > 1048576) throw ErrorLectura("referencia de celda no válida");
    }
    // Rejects trailing characters ("A1B"), missing digits ("A"), missing letters ("5") and row
    // zero ("A0"). The test on `col` is still needed for "$$5", where the second `$` moves
    // `inicio_fila` past `inicio_col` although no letter was read.
    if (i != a.size() || i == inicio_fila || inicio_fila == inicio_col || fila == 0 || col == 0) {
      throw ErrorLectura("referencia de celda no válida");
    }
    out.row = static_cast<ss::row_t>(fila - 1);
    out.column = static_cast<ss::col_t>(col - 1);
    return out;
  }
  ss::src_range_t resolve_range(std::string_view r) override {
    const auto dos_puntos = r.find(':');
    // A lone address is a range of one cell, with both ends equal. Otherwise both halves must be
    // full addresses, or `resolve_address` throws.
    if (dos_puntos == std::string_view::npos) {
      const auto a = resolve_address(r);
      return {a, a};
    }
    return {resolve_address(r.substr(0, dos_puntos)), resolve_address(r.substr(dos_puntos + 1))};
  }
};

// Keeps the cached result of each formula cell as the cell's value.
class Formula final : public iface::import_formula {
 public:
  Formula(Libro& libro, Hoja& hoja) : libro_(libro), hoja_(hoja) {}
  void set_position(ss::row_t row, ss::col_t col) override {
    fila_ = row;
    columna_ = col;
    // Without this reset, a formula that brings no result would be committed with the one of the
    // formula before it.
    resultado_ = Celda{};
  }
  void set_formula(ss::formula_grammar_t, std::string_view) override {}
  void set_shared_formula_index(std::size_t) override {}
  void set_result_string(std::string_view value) override {
    resultado_.tipo = Celda::Tipo::texto;
    resultado_.texto = value;
  }
  void set_result_value(double value) override {
    resultado_.tipo = Celda::Tipo::numero;
    resultado_.numero = value;
  }
  void set_result_bool(bool value) override {
    resultado_.tipo = Celda::Tipo::booleano;
    resultado_.booleano = value;
  }
  void set_result_empty() override { resultado_.tipo = Celda::Tipo::vacia; }
  void commit() override {
    auto& celda = libro_.celda(hoja_, fila_, columna_);
    // The format may have been set on the cell before the formula is committed, and assigning the
    // whole result would wipe it. Losing it would turn a formula's date into a bare number.
    const auto xf = celda.xf;
    celda = resultado_;
    celda.xf = xf;
  }

 private:
  Libro& libro_;
  Hoja& hoja_;
  ss::row_t fila_ = 0;
  ss::col_t columna_ = 0;
  Celda resultado_;
};

class HojaImport final : public iface::import_sheet {
 public:
  // The sheet at `indice` must already be in `libro.hojas`, because `formula_` binds a reference
  // to it here.
  HojaImport(Libro& libro, std::size_t indice)
      : libro_(libro), indice_(indice), vista_(libro, indice), formula_(libro, libro.hojas[indice]) {}

  iface::import_sheet_view* get_sheet_view() override { return &vista_; }
  iface::import_formula* get_formula() override { return &formula_; }

  // The text is kept as it comes, with no attempt to recognise numbers or dates in it.
  void set_auto(ss::row_t row, ss::col_t col, std::string_view s) override {
    auto& c = celda(row, col);
    c.tipo = Celda::Tipo::texto;
    c.texto = s;
  }
  void set_string(ss::row_t row, ss::col_t col, ss::string_id_t sindex) override {
    auto& c = celda(row, col);
    c.tipo = Celda::Tipo::texto;
    // The string is copied at the time of the call, so the shared strings must have been read
    // before the cells. An index past the end gives a text cell with empty text instead of an
    // error.
    c.texto = sindex < libro_.cadenas.size() ? libro_.cadenas[sindex] : std::string();
  }
  void set_value(ss::row_t row, ss::col_t col, double value) override {
    auto& c = celda(row, col);
    c.tipo = Celda::Tipo::numero;
    c.numero = value;
  }
  void set_bool(ss::row_t row, ss::col_t col, bool value) override {
    auto& c = celda(row, col);
    c.tipo = Celda::Tipo::booleano;
    c.booleano = value;
  }
  void set_date_time(ss::row_t row, ss::col_t col, int year, int month, int day, int hour, int minute,
                     double second) override {
    auto& c = celda(row, col);
    c.tipo = Celda::Tipo::fecha_hora;
    c.anio = year;
    c.mes = month;
    c.dia = day;
    c.hora = hour;
    c.minuto = minute;
    c.segundo = second;
  }
  void set_format(ss::row_t row, ss::col_t col, std::size_t xf_index) override { celda(row, col).xf = xf_index; }
  // Formats given for a range are ignored; the single-cell overload above is what fills `xf`.
  void set_format(ss::row_t, ss::col_t, ss::row_t, ss::col_t, std::size_t) override {}
  // Copies a cell down; an empty one copies nothing, and the copies stop at
  // the row bound and count against the cell bound like any other cell.
  void fill_down_cells(ss::row_t src_row, ss::col_t src_col, ss::row_t range_size) override {
    if (src_row < 0 || src_col < 0 || range_size <= 0) return;
    // Copied by value, so the loop below writes from a fixed source, format included.
    const Celda origen = celda(src_row, src_col);
    if (origen.tipo == Celda::Tipo::vacia) return;
    const auto max_filas = static_cast<long long>(std::min<std::size_t>(libro_.limites.max_filas, 1'048'576));
    // `range_size` is the number of copies, not counting the source: row 4 with size 3 fills rows
    // 5 to 7. The sum is done in 64 bits so a large size cannot overflow before it is cut to the
    // last allowed row.
    const long long hasta = std::min<long long>(static_cast<long long>(src_row) + range_size, max_filas - 1);
    for (long long r = static_cast<long long>(src_row) + 1; r <= hasta; ++r)
      celda(static_cast<ss::row_t>(r), src_col) = origen;
  }
  ss::range_size_t get_sheet_size() const override { return {1048576, 16384}; }

 private:
  Hoja& hoja() { return libro_.hojas[indice_]; }
  Celda& celda(ss::row_t row, ss::col_t col) { return libro_.celda(hoja(), row, col); }

  Libro& libro_;
  std::size_t indice_;
  Vista vista_;
  Formula formula_;
};

// Entry point for orcus: it owns the importers and hands out raw pointers to them, so it must
// outlive the reader. All of them write to the same `Libro`, which must outlive the factory in
// turn.
class Fabrica final : public iface::import_factory {
 public:
  explicit Fabrica(Libro& libro) : libro_(libro), cadenas_(libro), estilos_(libro), ajustes_(libro) {}

  iface::import_global_settings* get_global_settings() override { return &ajustes_; }
  iface::import_shared_strings* get_shared_strings() override { return &cadenas_; }
  iface::import_styles* get_styles() override { return &estilos_; }
  iface::import_reference_resolver* get_reference_resolver(ss::formula_ref_context_t) override { return &referencias_; }
  iface::import_sheet* append_sheet(ss::sheet_t, std::string_view name) override {
    libro_.nombres.emplace_back(name);
    // The sheet has to exist before its `HojaImport` is built, since the constructor indexes it.
    // The three appends keep `nombres`, `hojas` and `hojas_` aligned, which the lookups by name
    // and by index depend on.
    libro_.hojas.emplace_back();
    hojas_.push_back(std::make_unique<HojaImport>(libro_, libro_.hojas.size() - 1));
    return hojas_.back().get();
  }
  iface::import_sheet* get_sheet(std::string_view name) override {
    for (std::size_t i = 0; i < libro_.nombres.size(); ++i) {
      if (libro_.nombres[i] == name) return hojas_[i].get();
    }
    return nullptr;
  }
  iface::import_sheet* get_sheet(ss::sheet_t sheet_index) override {
    if (sheet_index < 0 || static_cast<std::size_t>(sheet_index) >= hojas_.size()) return nullptr;
    return hojas_[static_cast<std::size_t>(sheet_index)].get();
  }
  void finalize() override {}

 private:
  Libro& libro_;
  Cadenas cadenas_;
  Estilos estilos_;
  Ajustes ajustes_;
  Referencias referencias_;
  // Held through `unique_ptr` so that the pointers already handed out stay valid when the vector
  // grows.
  std::vector<std::unique_ptr<HojaImport>> hojas_;
};

enum class ClaseFormato { numero, fecha, hora };

// Built-in number formats: 14-17 and 22 hold a date, 18-21 and 45-47 a time;
// custom codes are judged by their letters outside quotes, escapes and
// brackets ("[h]" counts as a time).
ClaseFormato clase_de_formato(const Libro& libro, std::size_t xf) {
  // An unknown format index makes the cell a plain number instead of failing the import.
  if (xf >= libro.formato_de_xf.size()) return ClaseFormato::numero;
  const auto id = libro.formato_de_xf[xf];
  // These identifiers, including 27-36 and 50-58, are settled before the custom codes are looked
  // at, so a code stored under one of them has no effect.
  if ((id >= 14 && id <= 17) || id == 22 || (id >= 27 && id <= 36) || (id >= 50 && id <= 58)) {
    return ClaseFormato::fecha;
  }
  if ((id >= 18 && id <= 21) || (id >= 45 && id <= 47)) return ClaseFormato::hora;
  auto it = libro.codigo_de_formato.find(id);
  if (it == libro.codigo_de_formato.end()) return ClaseFormato::numero;
  bool fecha = false, hora = false, comillas = false, corchete = false;
  const auto& codigo = it->second;
  for (std::size_t i = 0; i < codigo.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(codigo[i])));
    if (comillas) {
      comillas = c != '"';
    } else if (corchete) {
      if (c == 'h' || c == 's') hora = true;
      corchete = c != ']';
    } else if (c == '"') {
      comillas = true;
    } else if (c == '[') {
      corchete = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, `_` or `*` is literal, a width or a fill, so it must not
      // be read as a date letter.
      ++i;
    } else if (c == ';') {
      break;  // the first section decides
    } else if (c == 'y' || c == 'd') {
      // `m` is not counted because it may mean month or minute. "mm:ss" is still a time through
      // its `s`, while a code with `m` alone stays a number.
      fecha = true;
    } else if (c == 'h' || c == 's') {
      hora = true;
    }
  }
  // A date wins over a time: "yyyy-mm-dd hh:mm" sets both flags and must keep its day.
  if (fecha) return ClaseFormato::fecha;
  if (hora) return ClaseFormato::hora;
  return ClaseFormato::numero;
}

std::string numero_a_texto(double v) {
  if (!std::isfinite(v)) return {};
  // Whole numbers are written without exponent or decimals: 3.0 gives "3" and 1e14 gives all its
  // digits, where the shortest form could be "1e+14". Below 1e15 a double holds whole numbers
  // exactly.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  char buf[64];
  // Gives the shortest text that reads back as the same double, so 0.1 stays "0.1", with a point
  // whatever the locale.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, ptr) : std::string();
}

std::string dos(int n) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", n);
  return buf;
}

std::string hora_a_texto(int h, int m, int s) { return dos(h) + ":" + dos(m) + ":" + dos(s); }

// An Excel serial number as "YYYY-MM-DD HH:MM:SS" (or "HH:MM:SS" for a time
// of day): whole days from the workbook's origin, the fraction as the time
// to the second. In the 1900 system serials before 60 are one day later,
// because Excel counts a 29 February 1900 that never existed.
std::string serial_a_texto(const Libro& libro, double serial, bool solo_hora) {
  // Rounding the total, and not just the fraction, lets seconds carry into the day: 1.999999
  // becomes 172800 seconds, day 2 at 00:00:00, never 24:00:00. A serial of 45000.75 gives
  // 3888064800 seconds, that is day 45000 and 64800 left over: 2023-03-15 18:00:00.
  auto segundos_totales = static_cast<long long>(std::llround(serial * 86400.0));
  long long dias = segundos_totales / 86400;
  long long resto = segundos_totales % 86400;
  // Division truncates toward zero, so a negative serial leaves a negative remainder. For -0.25
  // the remainder -21600 becomes 64800 and the day -1, which reads as 18:00 on the day before the
  // origin.
  if (resto < 0) {
    resto += 86400;
    --dias;
  }
  const auto h = static_cast<int>(resto / 3600), m = static_cast<int>(resto / 60 % 60),
             s = static_cast<int>(resto % 60);
  // A time format with whole days in the value falls through and shows the date as well, so the
  // days are not lost: 1.5 gives "1900-01-01 12:00:00" with the default origin.
  if (solo_hora && dias == 0) return hora_a_texto(h, m, s);
  auto origen = core::Date::from_ymd(libro.origen_anio, libro.origen_mes, libro.origen_dia);
  if (!origen) return numero_a_texto(serial);
  // Serial 1 becomes 1900-01-01 and 59 becomes 1900-02-28, the same day that serial 60 gives
  // uncorrected. Zero keeps the origin itself, and workbooks with another origin need no
  // correction.
  if (libro.origen_anio == 1899 && serial > 0 && serial < 60) ++dias;
  try {
    return origen->add_days(static_cast<int>(dias)).iso() + " " + hora_a_texto(h, m, s);
  } catch (const std::out_of_range&) {
    // A day outside the calendar's range is shown as its plain number, so one odd cell does not
    // stop the import.
    return numero_a_texto(serial);
  }
}

std::string celda_a_texto(const Libro& libro, const Celda& c) {
  switch (c.tipo) {
    case Celda::Tipo::vacia:
      return {};
    case Celda::Tipo::texto:
      return c.texto;
    case Celda::Tipo::booleano:
      return c.booleano ? "True" : "False";
    case Celda::Tipo::fecha_hora: {
      const auto fecha = core::Date::from_ymd(c.anio, c.mes, c.dia);
      const auto hora = hora_a_texto(c.hora, c.minuto, static_cast<int>(c.segundo));
      // Fields that form no valid date still yield their time. Fractions of a second are cut off,
      // not rounded.
      return fecha ? fecha->iso() + " " + hora : hora;
    }
    case Celda::Tipo::numero:
      switch (clase_de_formato(libro, c.xf)) {
        case ClaseFormato::fecha:
          return serial_a_texto(libro, c.numero, false);
        case ClaseFormato::hora:
          return serial_a_texto(libro, c.numero, true);
        case ClaseFormato::numero:
          return numero_a_texto(c.numero);
      }
  }
  return {};
}

// Without a request, the active sheet is taken, or the first one if that index is out of range.
// Names must match exactly and indices count from zero. `leer_libro` has already ruled out a
// workbook with no sheets, so the fallback 0 is valid.
std::size_t elegir_hoja(const Libro& libro, const std::optional<std::variant<std::string, int>>& hoja) {
  if (!hoja) {
    if (libro.activa < libro.hojas.size()) return libro.activa;
    return 0;
  }
  if (const auto* nombre = std::get_if<std::string>(&*hoja)) {
    for (std::size_t i = 0; i < libro.nombres.size(); ++i) {
      if (libro.nombres[i] == *nombre) return i;
    }
    throw ErrorLectura("el libro no tiene la hoja «" + *nombre + "»");
  }
  const int indice = std::get<int>(*hoja);
  if (indice < 0 || static_cast<std::size_t>(indice) >= libro.hojas.size()) {
    throw ErrorLectura("el libro no tiene la hoja " + std::to_string(indice));
  }
  return static_cast<std::size_t>(indice);
}

}  // namespace

std::vector<std::vector<std::string>> celdas_xlsx(std::string_view contenido,
                                                  const std::optional<std::variant<std::string, int>>& hoja) {
  return celdas_xlsx(contenido, hoja, LimitesXlsx{});
}

namespace {

// The largest inflated part that the rewriting of other writers' forms takes.
constexpr std::size_t kMaxParte = 64u << 20;

// Parses the workbook into `libro`; ErrorLectura when it cannot.
void leer_libro(Libro& libro, std::string_view contenido, const LimitesXlsx& limites) {
  // Set before parsing, because `Libro::celda` and `fill_down_cells` check the limits while the
  // cells arrive.
  libro.limites = limites;
  try {
    // Forms of other writers that the library does not read are rewritten
    // first (see xlsx_normalizar.h).
    const std::optional<std::string> normalizado = normalizar_xlsx(contenido, kMaxParte);
    // `contenido` now views the string owned by `normalizado`, so the parse has to stay inside
    // this block, where that string is alive.
    if (normalizado) contenido = *normalizado;
    Fabrica fabrica(libro);
    orcus::orcus_xlsx lector(&fabrica);
    lector.read_stream(contenido);
  } catch (const ErrorLectura&) {
    throw;
  } catch (const std::exception& e) {
    throw ErrorLectura(std::string("no es un libro XLSX legible: ") + e.what());
  }
  if (libro.hojas.empty()) throw ErrorLectura("el libro no tiene hojas");
}

// The number of rows up to the last one with a value; a value beyond the
// bounds is ErrorLectura.
ss::row_t alto_de(const Hoja& celdas, const LimitesXlsx& limites) {
  // Cells with just a format do not count, so formatting far below the data adds no rows. A text
  // cell with empty text does count. The limits apply to zero-based positions: with `max_filas` at
  // 100, row index 99 is the last accepted.
  ss::row_t alto = 0;
  for (const auto& [fila, columnas] : celdas) {
    for (const auto& [columna, celda] : columnas) {
      if (celda.tipo == Celda::Tipo::vacia || fila < 0 || columna < 0) continue;
      if (static_cast<std::size_t>(fila) >= limites.max_filas || static_cast<std::size_t>(columna) >= limites.max_columnas)
        throw ErrorLectura("el libro tiene una celda fuera de los límites");
      alto = std::max(alto, fila + 1);
    }
  }
  return alto;
}

// An Excel serial as calendar fields (see serial_a_texto).
bool serial_a_partes(const Libro& libro, double serial, CeldaNativa& out) {
  // The bound keeps the seconds within 64 bits and the day count within `int`: 3e6 days are about
  // 2.6e11 seconds. It must come before the rounding, which has no defined result for NaN or
  // infinity.
  if (!std::isfinite(serial) || std::fabs(serial) > 3e6) return false;
  auto segundos_totales = static_cast<long long>(std::llround(serial * 86400.0));
  long long dias = segundos_totales / 86400;
  long long resto = segundos_totales % 86400;
  if (resto < 0) {
    resto += 86400;
    --dias;
  }
  auto origen = core::Date::from_ymd(libro.origen_anio, libro.origen_mes, libro.origen_dia);
  if (!origen) return false;
  if (libro.origen_anio == 1899 && serial > 0 && serial < 60) ++dias;
  try {
    // The fields are written after the date has been worked out, so a failure leaves `out` as it
    // was and `celda_nativa` can keep it as a number.
    const core::Date d = origen->add_days(static_cast<int>(dias));
    out.anio = d.year();
    out.mes = d.month();
    out.dia = d.day();
  } catch (const std::out_of_range&) {
    return false;
  }
  out.hora = static_cast<int>(resto / 3600);
  out.minuto = static_cast<int>(resto / 60 % 60);
  out.segundo = static_cast<int>(resto % 60);
  return true;
}

CeldaNativa celda_nativa(const Libro& libro, const Celda& c) {
  CeldaNativa out;
  switch (c.tipo) {
    case Celda::Tipo::vacia:
      break;
    case Celda::Tipo::texto:
      out.tipo = CeldaNativa::Tipo::texto;
      out.texto = c.texto;
      break;
    case Celda::Tipo::booleano:
      out.tipo = CeldaNativa::Tipo::booleano;
      out.booleano = c.booleano;
      break;
    case Celda::Tipo::fecha_hora:
      out.tipo = CeldaNativa::Tipo::fecha_hora;
      out.anio = c.anio;
      out.mes = c.mes;
      out.dia = c.dia;
      out.hora = c.hora;
      out.minuto = c.minuto;
      out.segundo = static_cast<int>(c.segundo);
      break;
    case Celda::Tipo::numero:
      out.tipo = CeldaNativa::Tipo::numero;
      out.numero = c.numero;
      // `numero` is filled in either way, so a date cell still carries its serial. A time format
      // also gives full calendar fields: 0.5 with the default origin is 1899-12-31 12:00:00. When
      // the conversion fails the cell stays a number.
      if (clase_de_formato(libro, c.xf) != ClaseFormato::numero && serial_a_partes(libro, c.numero, out))
        out.tipo = CeldaNativa::Tipo::fecha_hora;
      break;
  }
  return out;
}

}  // namespace

std::vector<std::vector<CeldaNativa>> celdas_nativas_xlsx(std::string_view contenido,
                                                         const std::optional<std::variant<std::string, int>>& hoja,
                                                         const LimitesXlsx& limites) {
  Libro libro;
  leer_libro(libro, contenido, limites);
  const auto& celdas = libro.hojas[elegir_hoja(libro, hoja)];
  const ss::row_t alto = alto_de(celdas, limites);
  std::vector<std::vector<CeldaNativa>> filas(static_cast<std::size_t>(alto));
  for (const auto& [fila, columnas] : celdas) {
    // Rows past `alto` hold nothing but empty cells, and `filas` has no place for them.
    if (fila < 0 || fila >= alto) continue;
    auto& destino = filas[static_cast<std::size_t>(fila)];
    for (const auto& [columna, celda] : columnas) {
      if (columna < 0 || celda.tipo == Celda::Tipo::vacia) continue;
      // Columns come in ascending order, so the row ends at its last cell with a value, and the
      // gaps are filled with default cells. Values in A and D give four cells, the middle two
      // empty.
      if (destino.size() <= static_cast<std::size_t>(columna)) destino.resize(static_cast<std::size_t>(columna) + 1);
      destino[static_cast<std::size_t>(columna)] = celda_nativa(libro, celda);
    }
  }
  return filas;
}

std::vector<std::vector<std::string>> celdas_xlsx(std::string_view contenido,
                                                  const std::optional<std::variant<std::string, int>>& hoja,
                                                  const LimitesXlsx& limites, bool al_ancho_de_la_cabecera) {
  Libro libro;
  leer_libro(libro, contenido, limites);
  const auto& celdas = libro.hojas[elegir_hoja(libro, hoja)];

  // Rows hold their cells up to the last one with a value; rows without any
  // value are blank and left empty, so a lone far-away cell costs one row,
  // not a whole sheet.
  const ss::row_t alto = alto_de(celdas, limites);
  std::vector<std::vector<std::string>> filas(static_cast<std::size_t>(alto));
  // The width of the first non-blank row, once it has been seen.
  std::optional<std::size_t> ancho;
  for (const auto& [fila, columnas] : celdas) {
    if (fila < 0 || fila >= alto) continue;
    auto& destino = filas[static_cast<std::size_t>(fila)];
    for (const auto& [columna, celda] : columnas) {
      if (columna < 0) continue;
      // The map is ordered by column, so everything after this one lies outside the width too and
      // the row can be left. With a header in A to C the width is 3 and column D (index 3) is
      // dropped.
      if (ancho && static_cast<std::size_t>(columna) >= *ancho) break;
      auto texto = celda_a_texto(libro, celda);
      // Empty text does not widen the row, so formatted blanks and empty strings leave no trailing
      // cells.
      if (texto.empty()) continue;
      if (destino.size() <= static_cast<std::size_t>(columna)) destino.resize(static_cast<std::size_t>(columna) + 1);
      destino[static_cast<std::size_t>(columna)] = std::move(texto);
    }
    // A row of nothing but whitespace is not taken as the header. This runs after the row has been
    // filled, so the header itself is kept whole; rows above it are not cut either. Without the
    // flag, `ancho` stays unset and no row is cut.
    if (al_ancho_de_la_cabecera && !ancho &&
        std::any_of(destino.begin(), destino.end(), [](const std::string& t) {
          return std::any_of(t.begin(), t.end(), [](char c) { return !std::isspace(static_cast<unsigned char>(c)); });
        }))
      ancho = destino.size();
  }
  return filas;
}

// Walks the central directory and throws `ErrorLectura` on too many parts, too large a declared
// total, ZIP64 or a broken structure. Sizes are the declared ones.
void comprobar_zip(std::string_view b, std::size_t max_descomprimido, std::size_t max_partes) {
  const FinZip f = fin_de_zip(b);
  const std::size_t fin = f.posicion, entradas = f.entradas, tamano_dir = f.tamano_dir;
  std::size_t pos = f.inicio_dir;
  // An all-ones value in these fields is how ZIP says that the real one is in a ZIP64 record, so
  // it must not be used as a count or an offset.
  if (entradas == 0xFFFF || tamano_dir == 0xFFFFFFFF || pos == 0xFFFFFFFF) throw ErrorLectura("ZIP64");
  if (entradas > max_partes) throw ErrorLectura("demasiadas partes");
  // The directory must lie right before its end record and be walked whole
  // by its entries: readers that go by its size or by its count then see
  // the same parts.
  if (entradas == 0 || static_cast<std::uint64_t>(pos) + tamano_dir != fin) throw ErrorLectura("directorio dañado");
  std::uint64_t total = 0;
  for (std::size_t n = 0; n < entradas; ++n) {
    // The position is compared before the subtraction, which would wrap around on unsigned values.
    // 46 is the fixed length of a directory entry, so the fixed fields read below lie inside the
    // buffer; the local header gets the same test with its 30 bytes.
    if (pos > b.size() || b.size() - pos < 46 || le32(b, pos) != 0x02014b50) throw ErrorLectura("directorio dañado");
    const std::uint32_t comprimido = le32(b, pos + 20), descomprimido = le32(b, pos + 24);
    const std::size_t local = le32(b, pos + 42);
    if (comprimido == 0xFFFFFFFF || descomprimido == 0xFFFFFFFF || local == 0xFFFFFFFF) throw ErrorLectura("ZIP64");
    // A part cannot be larger than the archive; the reader allocates for
    // the size it is told.
    if (comprimido > b.size()) throw ErrorLectura("parte dañada");
    std::uint64_t declarado = descomprimido;
    if (local > b.size() || b.size() - local < 30 || le32(b, local) != 0x04034b50) throw ErrorLectura("parte dañada");
    const std::uint32_t local_descomprimido = le32(b, local + 22);
    if (le32(b, local + 18) > b.size()) throw ErrorLectura("parte dañada");
    if (local_descomprimido == 0xFFFFFFFF) throw ErrorLectura("ZIP64");
    // Directory and local header may disagree, and the local size may be 0 when it follows the
    // data, so the larger counts: 1000 and 5000 add 5000. The sum is 64 bits wide and cannot
    // overflow with fewer than 65535 entries of 32-bit size.
    declarado = std::max<std::uint64_t>(declarado, local_descomprimido);
    total += declarado;
    if (total > max_descomprimido) throw ErrorLectura("demasiado grande al descomprimir");
    // Moves past the fixed part plus name, extra field and comment. An entry with a 19-byte name
    // and nothing else advances 65 bytes.
    pos += 46 + static_cast<std::size_t>(le16(b, pos + 28)) + le16(b, pos + 30) + le16(b, pos + 32);
  }
  // The walk must end exactly at the end record; bytes left over would mean that the entry count
  // hides part of the directory.
  if (pos != fin) throw ErrorLectura("directorio dañado");
}

}  // namespace vel::domain::importexport::detalle
