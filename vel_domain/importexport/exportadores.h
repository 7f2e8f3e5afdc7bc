#pragma once
// Exporter: the live records of one workshop's customers, vehicles, articles,
// repair orders or issued invoices as a CSV or XLSX file, one row per record,
// with the chosen columns and their Spanish labels as the header. Values are
// written in the Spanish forms that the importers read back.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_domain/importexport/esquema.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::importexport {

inline constexpr std::string_view TIPO_CONTENIDO_CSV = "text/csv; charset=utf-8";
inline constexpr std::string_view TIPO_CONTENIDO_XLSX =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

struct ResultadoExport {
  std::string contenido;  // the file's bytes
  std::string nombre_fichero;
  std::string tipo_contenido;
  int filas = 0;  // data rows written
};

// The exportable columns of an entity (cliente, vehiculo, producto, orden,
// factura), a fresh copy. std::out_of_range for another code.
std::vector<CampoImportExport> columnas_exportables(std::string_view entidad);

// Writes the workshop's live records of `entidad` whose date (creation, or
// the order's opening or the invoice's issue date, as a Madrid calendar day)
// lies within [desde, hasta]. Unknown keys in `columnas` are dropped; none
// left means every column. `formato` is "csv" or "xlsx"; `opciones` may give
// the CSV "delimitador" (default ";"). An unknown entity or format is a
// programming error (std::invalid_argument). Only reads.
ResultadoExport exportar(std::string_view entidad, const std::vector<std::string>& columnas, std::string_view formato,
                         const Taller& taller, std::optional<core::Date> desde = std::nullopt,
                         std::optional<core::Date> hasta = std::nullopt,
                         const std::map<std::string, std::string>& opciones = {});

// The guard of exported CSV text against spreadsheet formulas: a text
// starting with "=", "@", TAB, CR, or "+"/"-" not followed by a plain number
// gets a leading apostrophe. quitar_neutralizacion drops exactly that
// apostrophe again (only where neutralizar_formula would have added it), so
// an exported file imports back unchanged.
std::string neutralizar_formula(std::string s);
std::string quitar_neutralizacion(std::string s);

namespace detalle {
// Ids per query of the exporter's look-ups.
inline constexpr std::size_t LOTE_IDS = 10'000;
// The workshop's customers with those ids (any number of them), by id text.
std::unordered_map<std::string, Cliente> clientes_por_id(const Taller& taller, const std::vector<core::Uuid>& ids);
}  // namespace detalle

// One CSV record (no line end) with the quoting rules of the export files.
std::string registro_csv(const std::vector<std::string>& campos, std::string_view delimitador);

}  // namespace vel::domain::importexport
