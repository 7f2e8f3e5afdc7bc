#pragma once
// XLSX cells as text; the spreadsheet library stays inside lectura_xlsx.cpp.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vel::domain::importexport::detalle {

// Every row of the chosen sheet from the first, each as the text of its cells
// from the first column (untrimmed, empty for an empty cell). Throws
// ErrorLectura when the bytes are not a workbook or the sheet is missing.
std::vector<std::vector<std::string>> celdas_xlsx(std::string_view contenido,
                                                  const std::optional<std::variant<std::string, int>>& hoja);

// Bounds for a workbook that comes from outside: more cells stored in the
// workbook's sheets than `max_celdas`, or a cell with a value at row
// `max_filas` or column `max_columnas` (zero-based) or beyond, is
// ErrorLectura, raised as soon as it is seen, so a hostile sheet never grows
// the memory past them. The defaults are the format's own bounds.
struct LimitesXlsx {
  std::size_t max_celdas = std::numeric_limits<std::size_t>::max();
  std::size_t max_filas = 1'048'576;
  std::size_t max_columnas = 16'384;
};
// `al_ancho_de_la_cabecera`: cells right of the first non-blank row's last
// cell are dropped, so a lone far-right cell never widens a row.
std::vector<std::vector<std::string>> celdas_xlsx(std::string_view contenido,
                                                  const std::optional<std::variant<std::string, int>>& hoja,
                                                  const LimitesXlsx& limites, bool al_ancho_de_la_cabecera = false);

// A cell's own value, as the workbook stores it: a number, a text, a
// boolean, or a date and time (a number under a date or time format, or a
// date cell), the calendar fields as written, without a time zone.
struct CeldaNativa {
  enum class Tipo { vacia, numero, texto, booleano, fecha_hora } tipo = Tipo::vacia;
  double numero = 0;
  std::string texto;
  bool booleano = false;
  int anio = 0, mes = 0, dia = 0, hora = 0, minuto = 0, segundo = 0;
};

// Every row of the chosen sheet from the first, each holding its cells from
// the first column up to its last cell with a value (empty cells between).
// Same errors and bounds as celdas_xlsx.
std::vector<std::vector<CeldaNativa>> celdas_nativas_xlsx(std::string_view contenido,
                                                         const std::optional<std::variant<std::string, int>>& hoja,
                                                         const LimitesXlsx& limites = {});

// Bounds of a workbook uploaded through a screen (the supplier tariff and
// the import screen): 200,000 data rows, 256 columns (IV), 600,000 cells;
// its archive at most 10,000 parts and 32 MiB inflated.
inline constexpr LimitesXlsx LIMITES_XLSX_SUBIDA{.max_celdas = 600'000, .max_filas = 200'001, .max_columnas = 256};
inline constexpr std::size_t MAX_DESCOMPRIMIDO_XLSX = 32u << 20;
inline constexpr std::size_t MAX_PARTES_XLSX = 10'000;

// Refuses (ErrorLectura) an archive whose parts would inflate beyond
// `max_descomprimido` in all (a zip bomb), or that holds more than
// `max_partes` parts, before the workbook reader allocates for them: the
// sizes that the central directory and each local header declare are both
// counted, and an archive that cannot state them (ZIP64, no directory) is
// refused. The reader inflates each part into a buffer of its declared
// size, so those sizes bound its memory.
void comprobar_zip(std::string_view bytes, std::size_t max_descomprimido = MAX_DESCOMPRIMIDO_XLSX,
                   std::size_t max_partes = MAX_PARTES_XLSX);

}  // namespace vel::domain::importexport::detalle
