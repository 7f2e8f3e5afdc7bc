/*
 * Serves the import and export screens of a workshop. An uploaded file is parsed once for the
 * preview and its bytes are kept on disk, while the session holds a small record with the random
 * key that names that file. The mapping and import steps find it again through that key and parse
 * it anew, so the rows themselves are not carried between requests. Exports hold nothing between
 * requests: entity, format, columns and their order come back with the form or from a saved
 * template. The handlers build their page from contexto_base and then overwrite the entries that
 * their step changes.
 */
#include "vel_ui/views/importexport.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "vel_core/auth/password.h"
#include "vel_core/datetime.h"
#include "vel_core/db/db.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/importexport/esquema.h"
#include "vel_domain/importexport/exportadores.h"
#include "vel_domain/importexport/importadores.h"
#include "vel_domain/importexport/lectura.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/import_export.h"
#include "vel_ui/permisos.h"
#include "vel_ui/templatetags/importexport_tags.h"

namespace vel::ui {

namespace http = core::http;
namespace fs = std::filesystem;
namespace text = core::text;
namespace ie = domain::importexport;
using domain::PlantillaImportExport;
using nlohmann::json;

namespace {

constexpr std::string_view kPagina = "vel_ui/taller/importexport.html";
// Used both to generate a key and to check it. After a change, keys already held in sessions have
// the wrong length and their uploads read as none.
constexpr std::size_t kLargoClave = 32;

constexpr std::string_view kErrorSinFichero = "Adjunta un fichero CSV o Excel (.xlsx).";
constexpr std::string_view kErrorReleer = "El fichero guardado ya no se puede leer. Vuelve a subirlo.";
constexpr std::string_view kErrorSinNombre = "Ponle un nombre a la plantilla para guardarla.";
constexpr std::string_view kErrorSinMapeo =
    "No hay ningún mapeo que guardar (asigna al menos una columna a un campo).";
constexpr std::string_view kErrorSinColumnas = "Marca al menos una columna para exportar.";
constexpr std::string_view kErrorSinColumnasPlantilla = "Marca al menos una columna antes de guardar la plantilla.";

// Matches the stripped value against the codes of the list and falls back to its first entry when
// the value is missing or unknown. The order of the lists therefore sets the defaults, and a list
// must not be empty. Callers can rely on getting a code of the list whatever the form, the session
// or a template held.
template <std::size_t N>
std::string leer_codigo(const std::array<ParCodigo, N>& lista, const std::optional<std::string>& valor) {
  const std::string v = valor ? text::strip(*valor) : std::string();
  for (const auto& [codigo, etiqueta] : lista)
    if (codigo == v) return std::string(codigo);
  return std::string(lista.front().first);
}

// Builds the options of a select. An `elegido` that is not in the list leaves every option
// unmarked, so callers pass codes that went through leer_codigo or the defaults of Estado.
template <std::size_t N>
json pares(const std::array<ParCodigo, N>& lista, std::string_view elegido) {
  json out = json::array();
  for (const auto& [codigo, etiqueta] : lista)
    out.push_back({{"codigo", codigo}, {"etiqueta", etiqueta}, {"elegida", codigo == elegido}});
  return out;
}

// ------------------------------------------------------------ pending upload

struct Pendiente {
  // After pendiente_de this is a code of ENTIDADES_IMPORTABLES, whatever the session held.
  std::string entidad;
  // Either "xlsx" or "csv"; releer picks the parser with it.
  std::string formato;
  // The name given at the upload, used for display; the path on disk is built from `clave` alone.
  std::string nombre;
  std::string clave;  // the file's name in the folder
};

// A key becomes part of a path, so it must be exactly kLargoClave ASCII letters or digits. That
// leaves no room for separators or dots, and the path built from it stays inside the uploads
// folder. The ranges are written out so that the result does not depend on the locale.
bool clave_valida(std::string_view clave) {
  return clave.size() == kLargoClave && std::all_of(clave.begin(), clave.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
         });
}

// Expects a key that has passed clave_valida or was just generated; it does no check of its own.
fs::path ruta_pendiente(std::string_view clave) { return pendientes_importexport() / (std::string(clave) + ".subida"); }

// Removal is best effort: a file that is already gone or cannot be deleted raises nothing, because
// callers are dropping the upload anyway.
void borrar_fichero(std::string_view clave) {
  if (!clave_valida(clave)) return;
  std::error_code ec;
  fs::remove(ruta_pendiente(clave), ec);
}

// The pending upload of the session; a value that is not one of ours (a
// key of another shape) reads as none.
std::optional<Pendiente> pendiente_de(http::Request& request) {
  auto& sesion = core::middleware::session(request);
  const json v = sesion.get(CLAVE_PENDIENTE);
  if (!v.is_object()) return std::nullopt;
  // The `contains` test must come first: `v` is const, and indexing a const json object with an
  // absent key is undefined. A missing or non-text entry reads as an empty string.
  const auto texto = [&](const char* k) { return v.contains(k) && v[k].is_string() ? v[k].get<std::string>() : std::string(); };
  Pendiente p{texto("entidad"), texto("formato"), texto("nombre"), texto("clave")};
  if (!clave_valida(p.clave)) return std::nullopt;
  // From here on the values are normalised rather than refused: an unknown entity becomes the
  // first importable one, any format but "xlsx" becomes "csv", and an empty name becomes "datos".
  // Only a bad key makes the whole record count as none.
  p.entidad = leer_codigo(ENTIDADES_IMPORTABLES, p.entidad);
  if (p.formato != "xlsx") p.formato = "csv";
  if (p.nombre.empty()) p.nombre = "datos";
  return p;
}

// Deletes the file first, since its key is known only through the session entry, and then the
// entry. An entry that pendiente_de rejects is still erased, but no file is touched for it.
void soltar_pendiente(http::Request& request) {
  auto& sesion = core::middleware::session(request);
  if (const auto p = pendiente_de(request)) borrar_fichero(p->clave);
  if (sesion.contains(CLAVE_PENDIENTE)) sesion.erase(CLAVE_PENDIENTE);
}

// Removes the uploads older than PENDIENTE_MAX_EDAD (sessions that never
// finished their import).
void barrer_caducados() {
  std::error_code ec;
  const auto limite = fs::file_time_type::clock::now() - PENDIENTE_MAX_EDAD;
  // The error_code overloads keep this housekeeping from throwing into an upload. A folder that
  // cannot be opened or a failed step sets `ec` and ends the sweep; what remains is looked at on
  // the next upload.
  for (fs::directory_iterator it(pendientes_importexport(), ec), fin; !ec && it != fin; it.increment(ec)) {
    std::error_code e2;
    // `!e2` has to be tested after last_write_time: on failure that call returns the minimum time,
    // which would look older than any limit and get the file deleted.
    if (it->is_regular_file(e2) && it->path().extension() == ".subida" && it->last_write_time(e2) < limite && !e2)
      fs::remove(it->path(), e2);
  }
}

// Keeps the bytes as the session's pending upload, replacing the earlier
// one. False when the file cannot be written.
bool guardar_pendiente(http::Request& request, const std::string& entidad, const std::string& nombre,
                       std::string_view bytes) {
  std::error_code ec;
  const fs::path carpeta = pendientes_importexport();
  fs::create_directories(carpeta, ec);
  if (ec) return false;
  // Replace mode sets the folder to owner access alone, also when it already existed with wider
  // permissions.
  fs::permissions(carpeta, fs::perms::owner_all, fs::perm_options::replace, ec);
  barrer_caducados();
  const std::string clave = core::auth::random_alphanumeric(kLargoClave);
  const fs::path ruta = ruta_pendiente(clave);
  // The bytes go to a second name in the same folder and are renamed at the end, so a ".subida"
  // file does not appear half written. Sharing the folder keeps both names on one file system,
  // which the rename needs.
  const fs::path temporal = carpeta / (clave + ".parcial");
  {
    // The enclosing block exists to close the stream, and so flush it, before the rename below.
    std::ofstream out(temporal, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fs::remove(temporal, ec);
      return false;
    }
  }
  fs::rename(temporal, ruta, ec);
  if (ec) {
    fs::remove(temporal, ec);
    return false;
  }
  // The order matters twice. The earlier upload is dropped only after the new file is in place, so
  // a failure above leaves the user with the old one. It must also happen before the session is
  // set, or soltar_pendiente would read the new key and delete the file just stored.
  soltar_pendiente(request);
  core::middleware::session(request).set(std::string(CLAVE_PENDIENTE),
                                         {{"entidad", entidad},
                                          {"formato", ie::formato_de_nombre(nombre)},
                                          {"nombre", nombre},
                                          {"clave", clave}});
  return true;
}

// The rows of the pending upload, read again; none when its file is gone or
// no longer reads.
std::optional<std::vector<ie::FilaImport>> releer(const Pendiente& p) {
  // The path is built from a key that pendiente_de has already checked.
  std::ifstream in(ruta_pendiente(p.clave), std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes{std::istreambuf_iterator<char>(in), {}};
  // Any parse failure is turned into none, like a missing file, so callers have a single case to
  // handle. The name passed in is made up from the stored format, because the file on disk ends in
  // ".subida" and says nothing about it.
  try {
    // The stored name decides the format, as it did at the upload.
    return ie::leer_fichero_subido(bytes, p.formato == "xlsx" ? "datos.xlsx" : "datos.csv");
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ------------------------------------------------------------ context

json plantillas_de(std::string_view modo, std::string_view entidad) {
  // Sorting by `id` after the name keeps the order steady between templates that share a name.
  json out = json::array();
  for (const PlantillaImportExport& p : PlantillaImportExport::objects()
                                            .filter({{"modo", std::string(modo)}, {"entidad", std::string(entidad)}})
                                            .order_by({"nombre", "id"})
                                            .all())
    out.push_back({{"pk", p.id.get().str()}, {"nombre", p.nombre.get()}});
  return out;
}

// The export columns: `elegidas` first, marked, in their order, then the
// entity's other columns unmarked in catalogue order; with `todas_marcadas`
// and nothing chosen, every column marked in catalogue order.
json columnas_export(std::string_view entidad, const std::vector<std::string>& elegidas, bool todas_marcadas) {
  const auto catalogo = ie::columnas_exportables(entidad);
  json out = json::array();
  // A chosen name that the catalogue no longer has is skipped, so an old template still loads with
  // the columns that remain. Repeated names would give repeated columns; callers pass lists
  // without duplicates.
  for (const std::string& campo : elegidas) {
    const auto it = std::find_if(catalogo.begin(), catalogo.end(), [&](const auto& c) { return c.campo == campo; });
    if (it != catalogo.end()) out.push_back({{"campo", it->campo}, {"etiqueta", it->etiqueta}, {"marcada", true}});
  }
  for (const auto& c : catalogo) {
    if (std::find(elegidas.begin(), elegidas.end(), c.campo) != elegidas.end()) continue;
    out.push_back({{"campo", c.campo}, {"etiqueta", c.etiqueta}, {"marcada", todas_marcadas && elegidas.empty()}});
  }
  // A second pass, because the first and last positions are known only once both groups are
  // joined. With one column, that column gets both flags.
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i]["primera"] = i == 0;
    out[i]["ultima"] = i + 1 == out.size();
  }
  return out;
}

// Joins the field names with commas, for instance "a,b,c". The page sends this text back as
// `orden_columnas`, and columnas_elegidas splits it again, so the separator must be the same in
// both.
std::string orden_de(const json& columnas) {
  std::string out;
  for (const auto& c : columnas) out += (out.empty() ? "" : ",") + c["campo"].get<std::string>();
  return out;
}

// What a handler decides about the page before contexto_base draws it. The defaults describe a
// first visit: import tab, customers, CSV, all export columns ticked.
struct Estado {
  std::string entidad = "cliente";         // import tab
  std::string entidad_export = "cliente";  // export tab
  std::string formato_export = "csv";
  std::vector<std::string> columnas;  // chosen export columns, in order
  // Takes effect only while `columnas` is empty. Handlers that know the user's selection set it to
  // false, so that an empty selection is shown as empty and not as everything ticked.
  bool todas_marcadas = true;
  std::string pestana = "importar";
};

// Gives every key a neutral value so that the template finds the same set whichever handler
// renders it. It reads the session and the saved templates at the moment of the call, so a handler
// must drop an upload or save a template first if the page is to show the result.
json contexto_base(http::Request& request, const Estado& e) {
  const json columnas = columnas_export(e.entidad_export, e.columnas, e.todas_marcadas);
  const json plantillas = plantillas_de(domain::ModoImportExport::importar, e.entidad);
  json pendiente = nullptr;
  // The key is left out on purpose of rendering: the page gets entity, format and name, and later
  // steps take the key from the session.
  if (const auto p = pendiente_de(request))
    pendiente = {{"entidad", p->entidad}, {"formato", p->formato}, {"nombre", p->nombre}};
  return {
      {"titulo", "Importar y exportar"},
      {"csrf_token", core::middleware::csrf_token(request)},
      {"url_pagina", url_o(request, "vel_ui:config_importexport", "/config/importexport/")},
      {"url_reset", url_o(request, "vel_ui:config_importexport", "/config/importexport/") + "?reset=1"},
      {"url_previsualizar", url_o(request, "vel_ui:importexport_previsualizar", "/config/importexport/previsualizar/")},
      {"url_mapeo", url_o(request, "vel_ui:importexport_mapeo", "/config/importexport/mapeo/")},
      {"url_importar", url_o(request, "vel_ui:importexport_importar", "/config/importexport/importar/")},
      {"url_plantilla_guardar",
       url_o(request, "vel_ui:importexport_plantilla_guardar", "/config/importexport/plantilla/guardar/")},
      {"url_export_columnas",
       url_o(request, "vel_ui:importexport_export_columnas", "/config/importexport/exportar/columnas/")},
      {"url_export_descargar",
       url_o(request, "vel_ui:importexport_export_descargar", "/config/importexport/exportar/descargar/")},
      {"url_export_plantilla_guardar", url_o(request, "vel_ui:importexport_export_plantilla_guardar",
                                             "/config/importexport/exportar/plantilla/guardar/")},
      {"entidades", pares(ENTIDADES_IMPORTABLES, e.entidad)},
      {"entidad", e.entidad},
      {"plantillas", plantillas},
      {"hay_plantillas", !plantillas.empty()},
      {"hay_mapeo_usado", false},
      {"pendiente", pendiente},
      {"entidades_export", pares(ENTIDADES_EXPORTABLES, e.entidad_export)},
      {"entidad_export", e.entidad_export},
      {"formatos_export", pares(FORMATOS_EXPORT, e.formato_export)},
      {"formato_export_sel", e.formato_export},
      {"columnas_export", columnas},
      {"orden_columnas", orden_de(columnas)},
      {"plantillas_export", plantillas_de(domain::ModoImportExport::exportar, e.entidad_export)},
      {"error", ""},
      {"plantilla_guardada", ""},
      {"plantilla_export_guardada", ""},
      {"plantilla_export_cargada_pk", ""},
      {"pestana_importar", e.pestana == "importar"},
      {"pestana_exportar", e.pestana == "exportar"},
      {"mapeo_paso", false},
      {"resumen", nullptr},
  };
}

// The mapping step of `filas` for `entidad`.
void con_mapeo(json& ctx, const std::vector<ie::FilaImport>& filas, const std::string& entidad,
               const std::string& nombre, const json& precargado, const std::string& plantilla_pk) {
  // The headers come from the first row alone, and the check is needed because front() on an empty
  // vector is undefined. With no rows the step is still shown, with no columns to choose from.
  json columnas = json::array();
  if (!filas.empty())
    for (const auto& [columna, valor] : filas.front().celdas()) columnas.push_back(columna);
  json muestra = json::array();
  json muestra_filas = json::array();
  for (std::size_t i = 0; i < filas.size() && i < FILAS_MUESTRA; ++i) {
    json fila = json::object();
    for (const auto& [columna, valor] : filas[i].celdas()) fila[columna] = valor;
    json celdas = json::array();
    // One cell is looked up for each header, not copied in row order, so the sample cells stay
    // under their heading even if a row lists its columns differently.
    for (const auto& c : columnas) celdas.push_back(tags::dict_get(fila, c.get<std::string>()));
    muestra.push_back(std::move(fila));
    muestra_filas.push_back({{"celdas", std::move(celdas)}});
  }
  json campos = json::array();
  for (const auto& c : ie::campos_de(entidad)) {
    // `precargado` maps a field to its column. An empty choice selects no option, even if some
    // column has an empty heading.
    const std::string elegida = tags::dict_get(precargado, c.campo);
    json opciones = json::array();
    for (const auto& col : columnas)
      opciones.push_back({{"valor", col}, {"seleccionada", !elegida.empty() && col == elegida}});
    campos.push_back({{"campo", c.campo},
                      {"etiqueta", c.etiqueta},
                      {"tipo", c.tipo},
                      {"obligatorio", c.obligatorio},
                      {"nombre_input", "mapeo_" + c.campo},
                      {"opciones", std::move(opciones)}});
  }
  // Replaces what contexto_base chose, since the entity of the mapping step may differ from the
  // one in the context. The moves below are placed after the last use of `columnas` in the loops
  // above.
  ctx["entidad"] = entidad;
  ctx["entidades"] = pares(ENTIDADES_IMPORTABLES, entidad);
  ctx["plantillas"] = plantillas_de(domain::ModoImportExport::importar, entidad);
  ctx["hay_plantillas"] = !ctx["plantillas"].empty();
  ctx["mapeo_paso"] = true;
  ctx["columnas"] = std::move(columnas);
  ctx["muestra"] = std::move(muestra);
  ctx["muestra_filas"] = std::move(muestra_filas);
  // Counts all the rows of the file, not the sample, which stops at FILAS_MUESTRA.
  ctx["total_filas"] = filas.size();
  ctx["campos"] = std::move(campos);
  ctx["nombre_fichero"] = nombre;
  ctx["mapeo_precargado"] = precargado.is_object() ? precargado : json::object();
  ctx["plantilla_cargada_pk"] = plantilla_pk;
}

// The mapping posted for the fields of `entidad`, in schema order.
json mapeo_de(const http::Request& request, const std::string& entidad) {
  json out = json::array();
  for (const auto& c : ie::campos_de(entidad)) {
    // The input names are the ones con_mapeo writes. For a field x, a posted mapeo_x of " Tel "
    // gives {"columna": "Tel", "campo": "x"}; a blank one leaves the field out. The same column
    // may feed several fields.
    const std::string columna = text::strip(request.form.get("mapeo_" + c.campo, ""));
    if (!columna.empty()) out.push_back({{"columna", columna}, {"campo", c.campo}});
  }
  return out;
}

// The live template of the workshop and mode with that identifier.
std::optional<PlantillaImportExport> plantilla_de(std::string_view modo, const std::optional<std::string>& valor) {
  // A value that gives no identifier returns before the query. The filter on the mode keeps an
  // export template from being loaded as an import mapping, whose entries have another shape.
  const auto pk = _uuid_o_none(valor);
  if (!pk) return std::nullopt;
  return PlantillaImportExport::objects().filter({{"pk", *pk}, {"modo", std::string(modo)}}).first();
}

// Saves a template of `modo` under `nombre`: the live one of that name is
// overwritten (its import format kept), else a new one is made.
void guardar_plantilla(const domain::Taller& taller, std::string_view modo, const std::string& nombre,
                       const std::string& entidad, const std::optional<std::string>& formato, json mapeo,
                       json opciones) {
  // The lookup uses mode and name but not the entity, so saving under a name already used for
  // another entity turns that template over to the new entity and mapping.
  std::optional<PlantillaImportExport> p =
      PlantillaImportExport::objects().filter({{"modo", std::string(modo)}, {"nombre", nombre}}).first();
  if (!p) {
    p.emplace();
    p->taller = taller.id.get();
    p->modo = std::string(modo);
    p->nombre = nombre;
    p->formato = std::string(domain::FormatoImportExport::csv);
  }
  p->entidad = entidad;
  // Import passes no format: a new template then keeps the CSV set above and an existing one keeps
  // its own. Export passes the chosen format, which overwrites.
  if (formato) p->formato = *formato;
  p->mapeo = std::move(mapeo);
  p->opciones = std::move(opciones);
  p->save();
}

// The chosen export columns of the request: ticked boxes in the order of
// orden_columnas, then any other ticked one in catalogue order.
std::vector<std::string> columnas_elegidas(const http::Request& request, const std::string& entidad) {
  // Filled from the catalogue, not from the posted names, so nothing outside the entity's
  // exportable columns can reach the result.
  std::set<std::string> marcadas;
  for (const auto& c : ie::columnas_exportables(entidad))
    if (!request.form.get("col_" + c.campo, "").empty()) marcadas.insert(c.campo);
  std::vector<std::string> out;
  const std::string orden = request.form.get("orden_columnas", "");
  // `<=` lets an empty last piece be read; it matches no ticked column. The loop ends because the
  // last piece sets `inicio` to size + 1. For "b,a,c" with a, c and d ticked, the pieces b, a and
  // c leave "a, c", and the catalogue loop below then adds d.
  for (std::size_t inicio = 0; inicio <= orden.size();) {
    std::size_t fin = orden.find(',', inicio);
    if (fin == std::string::npos) fin = orden.size();
    const std::string clave = text::strip(std::string_view(orden).substr(inicio, fin - inicio));
    inicio = fin + 1;
    if (marcadas.contains(clave) && std::find(out.begin(), out.end(), clave) == out.end()) out.push_back(clave);
  }
  for (const auto& c : ie::columnas_exportables(entidad))
    if (marcadas.contains(c.campo) && std::find(out.begin(), out.end(), c.campo) == out.end()) out.push_back(c.campo);
  return out;
}

// Leaves `columnas` empty and `todas_marcadas` true, so rendering this state as it is shows every
// column of the entity ticked.
Estado estado_export(const http::Request& request) {
  Estado e;
  e.entidad_export = leer_codigo(ENTIDADES_EXPORTABLES, request.form.get("entidad_export"));
  e.formato_export = leer_codigo(FORMATOS_EXPORT, request.form.get("formato_export"));
  e.pestana = "exportar";
  return e;
}

std::optional<core::Date> fecha_de(const http::Request& request, std::string_view campo) {
  return core::Date::parse_iso(text::strip(request.form.get(campo, "")));
}

// Flattens the summary for the page, with the total and the error flag already worked out by the
// summary itself.
json contexto_resumen(const ie::ResumenImport& r) {
  json errores = json::array();
  for (const auto& [fila, motivo] : r.errores) errores.push_back({{"fila", fila}, {"motivo", motivo}});
  return {{"creadas", r.creadas},
          {"actualizadas", r.actualizadas},
          {"total_procesadas", r.total_procesadas()},
          {"errores", std::move(errores)},
          {"hay_errores", r.hay_errores()}};
}

http::Response pagina(const Engine& engine, http::Request& request, json ctx) {
  return render_page(engine, request, kPagina, std::move(ctx));
}

http::Response a_la_pagina(http::Request& request) {
  return http::Response::redirect(url_o(request, "vel_ui:config_importexport", "/config/importexport/"));
}

}  // namespace

ie::ResumenImport _importar_filas(std::string_view entidad, const std::vector<ie::FilaImport>& filas,
                                  const json& mapeo, const domain::Taller& taller) {
  // The transaction object lives until the function returns, so the whole import runs inside it.
  // Its database alias is chosen from the customer model whichever entity is imported.
  core::db::Atomic tx(core::db::alias_for(domain::Cliente::model_meta().label, core::db::Operation::write));
  if (entidad == "producto") return ie::importar_productos(filas, mapeo, taller);
  if (entidad == "vehiculo") return ie::importar_vehiculos(filas, mapeo, taller);
  if (entidad == "orden") return ie::importar_ordenes(filas, mapeo, taller);
  // Customers are also the fallback: any code not tested above ends here, so a new importable
  // entity needs its own line.
  return ie::importar_clientes(filas, mapeo, taller);
}

// With DATA_DIR set the folder is "importexport" under it; otherwise it is "velmora/importexport"
// under the system's temporary directory. The folder is not created here but by guardar_pendiente.
fs::path pendientes_importexport() {
  const std::string datos = core::settings().str("DATA_DIR");
  std::error_code ec;
  const fs::path base = datos.empty() ? fs::temp_directory_path(ec) / "velmora" : fs::path(datos);
  return base / "importexport";
}

http::Response config_importexport(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    // Must come before contexto_base, which would otherwise still show the upload as pending.
    if (!request.query.get("reset", "").empty()) soltar_pendiente(request);
    Estado e;
    e.entidad = leer_codigo(ENTIDADES_IMPORTABLES, request.query.get("entidad"));
    return pagina(engine, request, contexto_base(request, e));
  });
}

http::Response importexport_previsualizar(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller&) {
    Estado e;
    e.entidad = leer_codigo(ENTIDADES_IMPORTABLES, request.form.get("entidad"));
    // Built before the upload is stored, so the error pages below still show the earlier pending
    // file. On success the entry has to be set by hand further down.
    json ctx = contexto_base(request, e);
    const http::UploadedFile* fichero = request.files.get("fichero");
    if (fichero == nullptr) {
      ctx["error"] = kErrorSinFichero;
      return pagina(engine, request, std::move(ctx));
    }
    const std::string nombre = fichero->filename.empty() ? std::string("datos") : fichero->filename;
    std::vector<ie::FilaImport> filas;
    try {
      // Parsing comes before storing, so a file that cannot be read never replaces a good pending
      // one. Only domain errors become a message on the page; other exceptions pass through.
      filas = ie::leer_fichero_subido(fichero->bytes, nombre);
    } catch (const core::DomainError& error) {
      ctx["error"] = error.message();
      return pagina(engine, request, std::move(ctx));
    }
    if (!guardar_pendiente(request, e.entidad, nombre, fichero->bytes)) {
      core::log::get("vel_ui")->error("importexport: no se pudo guardar la subida en {}", pendientes_importexport().string());
      ctx["error"] = "No se ha podido guardar el fichero en el equipo. Inténtalo de nuevo.";
      return pagina(engine, request, std::move(ctx));
    }
    ctx["pendiente"] = {{"entidad", e.entidad}, {"formato", ie::formato_de_nombre(nombre)}, {"nombre", nombre}};
    con_mapeo(ctx, filas, e.entidad, nombre, json::object(), "");
    return pagina(engine, request, std::move(ctx));
  });
}

// Shows the mapping step again for the stored upload, with the choices of a saved template filled
// in when one is picked. The entity is the one stored with the upload, not one from the form.
http::Response importexport_mapeo(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller&) {
    const auto p = pendiente_de(request);
    if (!p) return a_la_pagina(request);
    const auto filas = releer(*p);
    if (!filas) {
      // Without this the session would keep pointing to a file that cannot be used, and the page
      // would go on offering it.
      soltar_pendiente(request);
      return a_la_pagina(request);
    }
    const std::optional<std::string> valor = request.form.get("plantilla");
    const auto pk = _uuid_o_none(valor);
    json precargado = json::object();
    if (const auto plantilla = plantilla_de(domain::ModoImportExport::importar, valor)) {
      // Turns the stored list into a lookup by field: [{"columna": "Tel", "campo": "x"}] becomes
      // {"x": "Tel"}. Entries of another shape are skipped, and if a field appears twice the last
      // one wins.
      const json mapeo = plantilla->mapeo.get();
      if (mapeo.is_array())
        for (const auto& m : mapeo)
          if (m.is_object() && m.contains("campo") && m["campo"].is_string())
            precargado[m["campo"].get<std::string>()] =
                m.contains("columna") && m["columna"].is_string() ? m["columna"].get<std::string>() : std::string();
    }
    Estado e;
    e.entidad = p->entidad;
    json ctx = contexto_base(request, e);
    con_mapeo(ctx, *filas, p->entidad, p->nombre, precargado, pk ? pk->str() : std::string());
    return pagina(engine, request, std::move(ctx));
  });
}

http::Response importexport_importar(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller& taller) {
    const auto p = pendiente_de(request);
    if (!p) return a_la_pagina(request);
    // Read with the stored entity, because the input names depend on its fields.
    const json mapeo = mapeo_de(request, p->entidad);
    // The file must be read before soltar_pendiente deletes it. Dropping it before the import
    // means that sending the form again finds no upload and goes back to the page instead of
    // importing the rows a second time. It also makes contexto_base show nothing pending.
    const auto filas = releer(*p);
    soltar_pendiente(request);
    Estado e;
    e.entidad = p->entidad;
    json ctx = contexto_base(request, e);
    if (!filas) {
      ctx["error"] = kErrorReleer;
      return pagina(engine, request, std::move(ctx));
    }
    ctx["resumen"] = contexto_resumen(_importar_filas(p->entidad, *filas, mapeo, taller));
    ctx["mapeo_usado"] = mapeo;
    // Hands the mapping back under the same input names that mapeo_de reads, so it can be posted
    // again and saved as a template after the import, when the file is gone.
    json inputs = json::array();
    for (const auto& m : mapeo) inputs.push_back({{"nombre_input", "mapeo_" + m["campo"].get<std::string>()},
                                                  {"columna", m["columna"]}});
    ctx["hay_mapeo_usado"] = !inputs.empty();
    ctx["mapeo_usado_inputs"] = std::move(inputs);
    return pagina(engine, request, std::move(ctx));
  });
}

// Works from the posted form alone and needs no pending upload. The checks run in order and the
// first failure is the one shown; nothing is saved then.
http::Response importexport_plantilla_guardar(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller& taller) {
    Estado e;
    e.entidad = leer_codigo(ENTIDADES_IMPORTABLES, request.form.get("entidad"));
    const std::string nombre = text::strip(request.form.get("nombre_plantilla", ""));
    json mapeo = mapeo_de(request, e.entidad);
    std::string error;
    if (nombre.empty())
      error = kErrorSinNombre;
    else if (mapeo.empty())
      error = kErrorSinMapeo;
    else if (text::length(nombre) > 120)
      error = "El nombre de la plantilla admite como mucho 120 caracteres.";
    if (error.empty())
      guardar_plantilla(taller, domain::ModoImportExport::importar, nombre, e.entidad, std::nullopt, std::move(mapeo),
                        {{"cabecera", true}});
    // Built after the save so that the list of templates already includes the new one.
    json ctx = contexto_base(request, e);
    ctx["error"] = error;
    if (error.empty()) ctx["plantilla_guardada"] = nombre;
    return pagina(engine, request, std::move(ctx));
  });
}

http::Response importexport_export_columnas(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller&) {
    Estado e = estado_export(request);
    std::string cargada;
    if (const auto p = plantilla_de(domain::ModoImportExport::exportar, request.form.get("plantilla_export"))) {
      // The template's entity and format replace the posted ones, and pass through leer_codigo
      // because a stored code may not be in the lists.
      e.entidad_export = leer_codigo(ENTIDADES_EXPORTABLES, p->entidad.get());
      e.formato_export = leer_codigo(FORMATOS_EXPORT, p->formato.get());
      std::vector<std::pair<std::int64_t, std::string>> columnas;
      const json mapeo = p->mapeo.get();
      if (mapeo.is_array())
        for (const auto& m : mapeo) {
          if (!m.is_object() || !m.contains("campo") || !m["campo"].is_string()) continue;
          // A missing or non-integer position counts as 0. With a at 2, b at 0 and c without one,
          // the stable sort gives b, c, a: ties keep their stored order.
          const std::int64_t orden =
              m.contains("orden") && m["orden"].is_number_integer() ? m["orden"].get<std::int64_t>() : 0;
          columnas.emplace_back(orden, m["campo"].get<std::string>());
        }
      std::stable_sort(columnas.begin(), columnas.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Keeps the first appearance of a repeated field, as columnas_export expects no duplicates.
      for (auto& [orden, campo] : columnas)
        if (std::find(e.columnas.begin(), e.columnas.end(), campo) == e.columnas.end()) e.columnas.push_back(campo);
      // A template left with no usable column then shows none ticked, instead of all of them.
      e.todas_marcadas = false;
      cargada = p->id.get().str();
    }
    json ctx = contexto_base(request, e);
    ctx["plantilla_export_cargada_pk"] = cargada;
    return pagina(engine, request, std::move(ctx));
  });
}

http::Response importexport_export_descargar(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller& taller) {
    Estado e = estado_export(request);
    const std::vector<std::string> columnas = columnas_elegidas(request, e.entidad_export);
    if (columnas.empty()) {
      // Redraws the page as the user left it, with nothing ticked; the default would tick every
      // column next to a message saying that none was chosen.
      e.todas_marcadas = false;
      json ctx = contexto_base(request, e);
      ctx["error"] = kErrorSinColumnas;
      return pagina(engine, request, std::move(ctx));
    }
    // The dates are optional bounds read from the form; the download is sent from memory, with no
    // file left on disk.
    const ie::ResultadoExport r = ie::exportar(e.entidad_export, columnas, e.formato_export, taller,
                                               fecha_de(request, "desde"), fecha_de(request, "hasta"));
    return http::Response::file(r.contenido, r.tipo_contenido, r.nombre_fichero);
  });
}

http::Response importexport_export_plantilla_guardar(const Engine& engine, http::Request& request) {
  if (request.method != "POST") return a_la_pagina(request);
  return con_taller(request, [&](const domain::Taller& taller) {
    Estado e = estado_export(request);
    const std::string nombre = text::strip(request.form.get("nombre_plantilla_export", ""));
    // Stored in the state before the checks, so that a refused save still shows the user's columns
    // in their order.
    e.columnas = columnas_elegidas(request, e.entidad_export);
    e.todas_marcadas = false;
    std::string error;
    if (nombre.empty())
      error = kErrorSinNombre;
    else if (e.columnas.empty())
      error = kErrorSinColumnasPlantilla;
    else if (text::length(nombre) > 120)
      error = "El nombre de la plantilla admite como mucho 120 caracteres.";
    if (error.empty()) {
      const auto catalogo = ie::columnas_exportables(e.entidad_export);
      json mapeo = json::array();
      for (std::size_t i = 0; i < e.columnas.size(); ++i) {
        // The search cannot fail: columnas_elegidas returns only names from this same catalogue,
        // which is why the result is used without comparing it with end().
        const auto it =
            std::find_if(catalogo.begin(), catalogo.end(), [&](const auto& c) { return c.campo == e.columnas[i]; });
        // The index is the position that importexport_export_columnas sorts by when the template
        // is loaded.
        mapeo.push_back({{"campo", e.columnas[i]}, {"etiqueta", it->etiqueta}, {"orden", i}});
      }
      guardar_plantilla(taller, domain::ModoImportExport::exportar, nombre, e.entidad_export, e.formato_export,
                        std::move(mapeo), json::object());
    }
    json ctx = contexto_base(request, e);
    ctx["error"] = error;
    if (error.empty()) ctx["plantilla_export_guardada"] = nombre;
    return pagina(engine, request, std::move(ctx));
  });
}

void rutas_importexport(Pantallas& p) {
  // GET is accepted on the action routes so that opening or reloading their address reaches the
  // handler, which redirects to the main page. The names and paths below must agree with the ones
  // passed to url_o in contexto_base and a_la_pagina.
  const std::vector<std::string> metodos{"GET", "POST"};
  p.add("config/importexport/", "config_importexport", GESTION, {"GET"}, config_importexport);
  p.add("config/importexport/previsualizar/", "importexport_previsualizar", GESTION, metodos,
        importexport_previsualizar);
  p.add("config/importexport/mapeo/", "importexport_mapeo", GESTION, metodos, importexport_mapeo);
  p.add("config/importexport/importar/", "importexport_importar", GESTION, metodos, importexport_importar);
  p.add("config/importexport/plantilla/guardar/", "importexport_plantilla_guardar", GESTION, metodos,
        importexport_plantilla_guardar);
  p.add("config/importexport/exportar/columnas/", "importexport_export_columnas", GESTION, metodos,
        importexport_export_columnas);
  p.add("config/importexport/exportar/descargar/", "importexport_export_descargar", GESTION, metodos,
        importexport_export_descargar);
  p.add("config/importexport/exportar/plantilla/guardar/", "importexport_export_plantilla_guardar", GESTION,
        metodos, importexport_export_plantilla_guardar);
}

}  // namespace vel::ui
