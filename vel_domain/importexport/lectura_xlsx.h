#pragma once
// XLSX cells as text; the spreadsheet library stays inside lectura_xlsx.cpp.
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

}  // namespace vel::domain::importexport::detalle
