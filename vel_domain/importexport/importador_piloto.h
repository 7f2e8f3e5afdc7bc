#pragma once
// One-off migration of a pilot workshop's data out of its previous program
// (Cactus): the four spreadsheet exports of that program (customers,
// vehicles, repair orders, estimates) are cleaned, linked across the
// workbooks, filtered in cascade (a vehicle of a discarded customer, a
// document of a discarded vehicle), customers sharing a mobile are merged,
// and the records of this system are created.
//
// A run is a dry run (reads, writes nothing) or an applied one; the caller
// sets the workshop as the tenant and, when applying, the transaction. Every
// created record carries importado_de "cactus" and the source identifier, so
// a second run recognises what is already there and creates nothing twice.
// The configurable engine of the import screen is not used: estimates have
// no schema there, the workbooks refer to each other and the source carries
// totals without line detail (one summary line per document).
#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_domain/models/taller.h"

namespace vel::domain::importexport::piloto {

inline constexpr std::string_view ORIGEN = "cactus";
inline constexpr std::string_view PREFIJO_CLIENTES = "Listado Clientes";
inline constexpr std::string_view PREFIJO_VEHICULOS = "Listado Veh";
inline constexpr std::string_view PREFIJO_ORDENES = "Listado Ordenes";
inline constexpr std::string_view PREFIJO_PRESUPUESTOS = "Listado Presupuestos";
// Test customers of the previous program, always left out.
inline constexpr std::array<std::string_view, 3> IDS_PRUEBA = {"10002", "10003", "10007"};
// Source orders still open; every other imported order is delivered.
inline constexpr std::array<std::string_view, 5> NUMEROS_OR_ABIERTA = {"321", "338", "345", "348", "360"};
// An unconverted estimate older than this counts as rejected.
inline constexpr int DIAS_PRESUPUESTO_RECIENTE = 30;
inline constexpr std::array<std::string_view, 4> ENTIDADES = {"cliente", "vehiculo", "orden", "presupuesto"};
inline constexpr std::string_view CARPETA_DEFECTO = "importaciones_Piloto";
inline constexpr std::string_view NOMBRE_INFORME = "informe-importacion.csv";

// A cell's native value: empty, a number, a text, or a date and time as
// written (no zone; read in Madrid).
struct FechaHora {
  core::Date fecha;
  core::TimeOfDay hora;
  bool operator==(const FechaHora&) const = default;
};
using Valor = std::variant<std::monostate, double, std::string, FechaHora>;
// A data row: column name to value, for the positions the row has.
using Fila = std::map<std::string, Valor, std::less<>>;

struct Descarte {
  std::string entidad, referencia, nombre, motivo;
};
struct Fusion {
  std::string referencia_perdedor, nombre_perdedor, referencia_ganador;
};
struct ContadorEntidad {
  int importables = 0, ya_importados = 0, descartados = 0, fusionados = 0;
};
struct InformeImportacion {
  std::map<std::string, ContadorEntidad, std::less<>> contadores;  // every entity of ENTIDADES
  std::vector<Descarte> descartes;
  std::vector<Fusion> fusiones;
  std::vector<std::pair<std::string, std::vector<std::string>>> moviles_duplicados;
  std::map<std::string, int, std::less<>> creados;  // zero in a dry run
};

// The rows of a workbook's active sheet: the first row names the columns
// (each cell's text, trimmed), each later row maps them to its cells' native
// values; rows whose cells are all empty are skipped. ErrorLectura when the
// file is no workbook.
std::vector<Fila> leer_hoja(const std::filesystem::path& ruta);

// The one file of the folder whose name starts with `prefijo` and ends in
// ".xlsx"; core::CommandError with the Spanish message when there is none
// or several.
std::filesystem::path localizar_fichero(const std::filesystem::path& carpeta, std::string_view prefijo);

// The one live workshop of the database; CommandError otherwise.
Taller resolver_taller_unico();

// The migration (see the header comment). The caller has made `taller` the
// tenant and, when `aplicar`, opened the transaction.
InformeImportacion ejecutar_importacion(const std::filesystem::path& carpeta, const Taller& taller, bool aplicar);

// The report as CSV (UTF-8 with byte-order mark, ";", CRLF), replacing the
// file.
void escribir_informe_csv(const std::filesystem::path& ruta, const InformeImportacion& informe);

// The printed summary, line by line, with the style of each line.
struct LineaResumen {
  std::string texto;
  enum class Estilo { normal, aviso, exito } estilo = Estilo::normal;
};
std::vector<LineaResumen> resumen(const InformeImportacion& informe, bool aplicar, const std::filesystem::path& informe_csv);

}  // namespace vel::domain::importexport::piloto
