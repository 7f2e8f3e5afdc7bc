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
std::vector<std::vector<std::string>> celdas_xlsx(std::string_view contenido,
                                                  const std::optional<std::variant<std::string, int>>& hoja,
                                                  const LimitesXlsx& limites);

}  // namespace vel::domain::importexport::detalle
