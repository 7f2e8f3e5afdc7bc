#pragma once
// The Settings screen "Importar y exportar" (importexport_views): one page
// with two tabs. Import brings customers, products, vehicles or repair
// orders in from a CSV or XLSX file with a column mapping of the user's
// choosing (saved as named templates); export downloads customers,
// products, vehicles, orders or invoices with chosen columns, column order
// and date range (again with named templates).
//
//   config_importexport                    GET   /config/importexport/                           the page
//   importexport_previsualizar             POST  /config/importexport/previsualizar/             upload, preview, mapping
//   importexport_mapeo                     POST  /config/importexport/mapeo/                     mapping from a template
//   importexport_importar                  POST  /config/importexport/importar/                  run the import
//   importexport_plantilla_guardar         POST  /config/importexport/plantilla/guardar/         save an import template
//   importexport_export_columnas           POST  /config/importexport/exportar/columnas/         entity, format, template
//   importexport_export_descargar          POST  /config/importexport/exportar/descargar/        the export file
//   importexport_export_plantilla_guardar  POST  /config/importexport/exportar/plantilla/guardar/ save an export template
//
// Every step is an ordinary form post answered with the whole page
// (template vel_ui/taller/importexport.html), except the download. Another
// method to a POST route goes back to the page. All for GESTION, on the
// request's workshop inside usar_taller; without one they go home.
//
// The file uploaded for an import is kept between the steps on the server:
// a temporary file in the folder pendientes_importexport() named by a
// random key, which the web session holds under "importexport_pendiente"
// with the entity, the format and the file's name. The file is removed when
// the import has run, when another upload replaces it, when the page is
// reset or a step finds it unreadable, and by the sweep of every upload
// once it is older than PENDIENTE_MAX_EDAD.
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_ui/views/pantalla.h"

namespace vel::ui {

using ParCodigo = std::pair<std::string_view, std::string_view>;  // code, label

// Import entities, in order; another value reads as the first.
inline constexpr std::array<ParCodigo, 4> ENTIDADES_IMPORTABLES = {
    {{"cliente", "Clientes"}, {"producto", "Productos"}, {"vehiculo", "Vehículos"}, {"orden", "Órdenes / Albaranes"}}};
// Export entities: the same and invoices.
inline constexpr std::array<ParCodigo, 5> ENTIDADES_EXPORTABLES = {{{"cliente", "Clientes"},
                                                                    {"producto", "Productos"},
                                                                    {"vehiculo", "Vehículos"},
                                                                    {"orden", "Órdenes / Albaranes"},
                                                                    {"factura", "Facturas"}}};
inline constexpr std::array<ParCodigo, 2> FORMATOS_EXPORT = {{{"csv", "CSV (.csv)"}, {"xlsx", "Excel (.xlsx)"}}};
// Rows shown in the preview.
inline constexpr std::size_t FILAS_MUESTRA = 8;
inline constexpr std::string_view CLAVE_PENDIENTE = "importexport_pendiente";
// A pending upload older than this is removed by the next upload's sweep.
inline constexpr std::chrono::hours PENDIENTE_MAX_EDAD{24};

// The folder of the pending uploads: "importexport" under the setting
// DATA_DIR, or under the system's temporary folder when it is not set.
std::filesystem::path pendientes_importexport();

// Runs the importer of `entidad` (cliente, producto, vehiculo, orden) over
// the rows for the current workshop `taller`, inside one transaction: each
// row keeps its own savepoint, so a refused row leaves no trace, and the
// rows are committed together rather than one by one.
domain::importexport::ResumenImport _importar_filas(std::string_view entidad,
                                                    const std::vector<domain::importexport::FilaImport>& filas,
                                                    const nlohmann::json& mapeo, const domain::Taller& taller);

core::http::Response config_importexport(const Engine& engine, core::http::Request& request);
core::http::Response importexport_previsualizar(const Engine& engine, core::http::Request& request);
core::http::Response importexport_mapeo(const Engine& engine, core::http::Request& request);
core::http::Response importexport_importar(const Engine& engine, core::http::Request& request);
core::http::Response importexport_plantilla_guardar(const Engine& engine, core::http::Request& request);
core::http::Response importexport_export_columnas(const Engine& engine, core::http::Request& request);
core::http::Response importexport_export_descargar(const Engine& engine, core::http::Request& request);
core::http::Response importexport_export_plantilla_guardar(const Engine& engine, core::http::Request& request);

void rutas_importexport(Pantallas& p);

}  // namespace vel::ui
