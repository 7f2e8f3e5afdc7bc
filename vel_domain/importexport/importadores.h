#pragma once
// Importers: rows read from a user's CSV or XLSX file become new or updated
// customers, stock articles, vehicles and repair orders of one workshop.
//
// Every row (for orders, every group of rows sharing a reference) is written
// in its own savepoint, so one bad row is reported and leaves no trace while
// the others are kept. Matching sees live records of the current workshop
// only, and an empty cell never overwrites a stored value.
#include <nlohmann/json.hpp>
#include <vector>

#include "vel_domain/importexport/lectura.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::importexport {

// `mapeo` is a JSON list of {"columna": <file column>, "campo": <schema key>}
// entries; entries that are not objects or lack either key are ignored and,
// when two name the same field, the later one wins. The caller has made
// `taller` the current workshop (usar_taller). Bad data never raises: it ends
// up among the summary's errors with the row number.
ResumenImport importar_clientes(const std::vector<FilaImport>& filas, const nlohmann::json& mapeo,
                                const Taller& taller);
ResumenImport importar_productos(const std::vector<FilaImport>& filas, const nlohmann::json& mapeo,
                                 const Taller& taller);
ResumenImport importar_vehiculos(const std::vector<FilaImport>& filas, const nlohmann::json& mapeo,
                                 const Taller& taller);
// One row per order line; rows are grouped into orders by the mapped
// `numero` column (the reference of the previous program, never used as the
// order's number, which comes from the workshop's sequence).
ResumenImport importar_ordenes(const std::vector<FilaImport>& filas, const nlohmann::json& mapeo, const Taller& taller);

}  // namespace vel::domain::importexport
