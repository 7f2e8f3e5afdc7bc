#pragma once
// The import of a supplier's price list (tariff): the manager picks one of
// the workshop's active suppliers and uploads the list as CSV or XLSX; each
// row whose reference is one of the workshop's articles adds that
// supplier's purchase price to the article's price history, sets the
// article's purchase price and, when it had none, its usual supplier. A
// downloadable CSV shows the expected columns.
//
//   productos_plantilla_csv  GET       /productos/plantilla/  the template file
//   productos_importar       GET POST  /productos/importar/   page productos_importar.html
//
// Both are for management (GESTION) and work on the request's workshop
// inside usar_taller; without one they go home. The whole file is read
// before anything is written and the rows are applied in one transaction:
// a file that cannot be read, or that breaks the limits below, writes
// nothing.
#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/uuid.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_domain/models/proveedor.h"
#include "vel_domain/models/taller.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

// The tariff's columns, in the template's order: the article's reference in
// the workshop (matched exactly), the supplier's own reference (optional)
// and the purchase price.
inline constexpr std::array<std::string_view, 3> COLUMNAS_TARIFA = {"referencia", "referencia_proveedor",
                                                                    "precio_compra"};

// Bounds of a tariff file, beyond which it is refused as unreadable. The
// upload is at most domain::importexport::MAX_BYTES_FICHERO (5 MiB).
inline constexpr std::size_t TARIFA_MAX_FILAS = 200'000;    // data rows
inline constexpr std::size_t TARIFA_MAX_COLUMNAS = 256;     // header columns
inline constexpr std::size_t TARIFA_MAX_CELDAS_XLSX = 600'000;   // cells stored in a workbook (200,000 rows of 3)
inline constexpr std::size_t TARIFA_MAX_DESCOMPRIMIDO = 32u << 20;  // all parts of a workbook, inflated
inline constexpr std::size_t TARIFA_MAX_PARTES_XLSX = 10'000;      // entries of the workbook's archive

// A tariff row: the text of each tariff column present in the header
// (other columns are not kept; a missing one reads as empty).
using FilaTarifa = domain::importexport::FilaImport;

// A tariff file that cannot be read (not a workbook, a damaged one, a CSV
// row with more fields than the header, or a file over the bounds).
class TarifaIlegible : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The rows of a CSV tariff: UTF-8 (a leading byte-order mark skipped; text
// that is not UTF-8 at all is read as Windows-1252, what spreadsheets on
// Spanish Windows save, so "€" and accents survive), ";" as delimiter when
// the first 2048 characters hold more ";" than ",", else ","; the first
// non-empty record names the columns (trimmed, lower case); values trimmed.
// Empty lines are skipped. Throws TarifaIlegible.
std::vector<FilaTarifa> _filas_csv(std::string_view contenido);

// The rows of an XLSX tariff's active sheet: its first row with a value names
// the columns (trimmed, lower case), each later row maps them to the cells'
// trimmed text (numbers in decimal text); cells right of the last named
// column are ignored. Throws TarifaIlegible.
std::vector<FilaTarifa> _filas_xlsx(std::string_view contenido);

// The outcome of applying a tariff.
struct ResumenTarifa {
  int importadas = 0;
  std::vector<std::string> no_encontradas;     // references, in file order
  std::vector<std::string> precios_invalidos;  // references, in file order
};

// Applies the rows for the current workshop `taller` (inside its
// usar_taller) and `proveedor`, one of its live suppliers, in one transaction, row by row in file
// order: an empty reference is skipped, a reference that is no live article
// of the workshop is not found, a price that is not a finite decimal of 0 or
// more with at most 10 digits before the point is invalid; otherwise a
// purchase price row is added (rounded to cents, dated today, "Importación
// de tarifa", the supplier reference cut to its 60 characters) and the
// article takes the price and, when it had none, the usual supplier.
ResumenTarifa _importar_tarifas(const domain::Taller& taller, const domain::Proveedor& proveedor,
                                const std::vector<FilaTarifa>& filas);

core::http::Response productos_plantilla_csv(const Engine& engine, core::http::Request& request);
core::http::Response productos_importar(const Engine& engine, core::http::Request& request);

void rutas_tarifas(Pantallas& p);

}  // namespace vel::ui
