#pragma once
// Workbooks that other programs write in forms the spreadsheet library does
// not read, brought to the forms it reads before it parses them.
#include <optional>
#include <string>
#include <string_view>

namespace vel::domain::importexport::detalle {

// The workbook archive rewritten when it needs it, else none (the bytes are
// read as they are):
// - relationship targets given as absolute part names ("/xl/worksheets/
//   sheet1.xml", as openpyxl writes them) become relative to their part;
// - inline string cells (t="inlineStr", also openpyxl's) become shared
//   strings, the shared string part being created when there is none.
// The rewritten archive stores its parts uncompressed. Throws ErrorLectura
// for an archive it cannot walk (damaged, ZIP64, encrypted or of another
// compression) and for a part inflating beyond `max_parte` bytes.
std::optional<std::string> normalizar_xlsx(std::string_view zip, std::size_t max_parte);

}  // namespace vel::domain::importexport::detalle
