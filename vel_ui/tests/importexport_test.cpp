// The import and export screen through the whole pipeline: upload, preview
// and mapping; the pending upload kept on the server; templates of both
// modes; the import's summary; export columns, order, dates and download;
// the refusals with their texts; the workshop boundary; and files written by
// other programs (LibreOffice Calc, openpyxl, a Windows-1252 CSV).
#include "vel_ui/views/importexport.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dos_talleres.h"
#include "vel_core/datetime.h"
#include "vel_core/http/test_client.h"
#include "vel_domain/importexport/exportadores.h"
#include "vel_domain/importexport/lectura.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
using domain::PlantillaImportExport;

// The tests drive the screen as a browser would: `subir` posts a file, the server keeps it as the
// pending upload, and `importar` posts the column mapping that turns it into rows. The fixture
// points `DATA_DIR` at a folder of its own, so `pendientes` can check on disk when an upload is
// stored, replaced or removed. Pages are checked through their template context, and results
// through the database or the downloaded bytes. `FicherosAjenos` reuses these helpers to send the
// same two orders in files from different programs.
const std::string kRaiz = "/config/importexport/";
// Accents appear in both the headers and the values, and Lucía has no email, so the tests also
// cover an empty cell in the middle of a row.
const std::string kCsv =
    "Nombre;Teléfono;Correo;Población\n"
    "José Muñoz;600000101;jose@x.es;Écija\n"
    "Lucía;600000102;;Sevilla\n";

// Binary mode keeps the bytes as stored, so a result can be compared with the upload. A file that
// cannot be opened gives an empty string, not an error.
std::string leer(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Fixture for the screen's tests: it adds a private data folder to the two workshops `a_` and `b_`
// of `DosTalleres`, plus helpers that build the screen's requests.
class ImportExport : public DosTalleres {
 protected:
  void SetUp() override {
    DosTalleres::SetUp();
    // A skip in the base `SetUp` returns from that function only, so it has to be checked here
    // before going on with the setup.
    if (IsSkipped()) return;
    // The process id and the fixture's address keep test processes running side by side from
    // sharing a folder.
    datos_ = fs::temp_directory_path() / ("vel_ie_" + std::to_string(::getpid()) + "_" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(datos_);
    // Login is required so that the role checks apply, and `DATA_DIR` sends the stored uploads to
    // this test's folder.
    install_patch({{"VEL_REQUIERE_LOGIN", true}, {"DATA_DIR", datos_.string()}});
  }
  // googletest runs this after a skipped setup too. `datos_` is then empty, and the `error_code`
  // overload keeps the removal from throwing. The folder goes before the base class undoes its own
  // setup.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(datos_, ec);
    DosTalleres::TearDown();
  }

  // The files of the pending uploads.
  std::vector<fs::path> pendientes() const {
    std::vector<fs::path> out;
    std::error_code ec;
    // If the folder does not exist, the `error_code` overload yields an end iterator, so the
    // answer is an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(ui::pendientes_importexport(), ec)) out.push_back(e.path());
    return out;
  }

  // Posts the upload form as multipart. With `nullopt` the form has no file part at all, which
  // differs from a file with empty contents.
  static http::Response subir(core::middleware::WebTestClient& web, const std::string& entidad,
                              std::optional<std::pair<std::string, std::string>> fichero) {
    std::vector<http::FileField> ficheros;
    // The declared type is the same for CSV and Excel, so the request's content type gives the
    // server no hint of the format.
    if (fichero) ficheros.push_back({"fichero", fichero->first, "application/octet-stream", fichero->second});
    const http::MultipartBody m = http::encode_multipart({{"entidad", entidad}}, ficheros);
    return web.request("POST", kRaiz + "previsualizar/", m.body, m.content_type, {.csrf = true});
  }
  // Builds the mapping form: each pair of field and column becomes `mapeo_<field>` = column, so
  // `nombre` to `Nombre` is sent as `mapeo_nombre=Nombre`.
  static http::MultiDict mapeo(const std::map<std::string, std::string>& campos) {
    http::MultiDict f;
    for (const auto& [campo, columna] : campos) f.add("mapeo_" + campo, columna);
    return f;
  }
  static http::Response importar(core::middleware::WebTestClient& web, const std::map<std::string, std::string>& m) {
    return web.post(kRaiz + "importar/", mapeo(m), {.csrf = true});
  }
  // Looks up the two clients of `kCsv` by name alone, not by workshop, so the caller has to check
  // `taller` itself. Ordering by name puts José first and Lucía second.
  static std::vector<domain::Cliente> clientes_nuevos() {
    return domain::Cliente::todos().filter({{"nombre__in", std::vector<std::string>{"José Muñoz", "Lucía"}}})
        .order_by({"nombre"})
        .all();
  }

  fs::path datos_;
};

// Follows one upload from preview to import, checking at each step both the page's context and
// what is on disk.
TEST_P(ImportExport, UploadPreviewsAndKeepsTheFileOnTheServerUntilTheImport) {
  auto web = admin_de(a_);
  const http::Response r = subir(web, "cliente", {{"clientes.csv", kCsv}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(plantilla(r), "vel_ui/taller/importexport.html");
  const json c = contexto(r);
  EXPECT_EQ(c["error"], "");
  EXPECT_EQ(c["columnas"], json::array({"Nombre", "Teléfono", "Correo", "Población"}));
  EXPECT_EQ(c["total_filas"], 2);
  EXPECT_EQ(c["nombre_fichero"], "clientes.csv");
  // The sample comes in two shapes: `muestra` is keyed by column name, while `muestra_filas` lists
  // the cells in column order and keeps the missing email as an empty string.
  EXPECT_EQ(c["muestra"][0]["Población"], "Écija");
  EXPECT_EQ(c["muestra_filas"][1]["celdas"], json::array({"Lucía", "600000102", "", "Sevilla"}));
  EXPECT_EQ(c["campos"][0]["etiqueta"], "Nombre");
  EXPECT_TRUE(c["campos"][0]["obligatorio"]);
  EXPECT_EQ(c["campos"].size(), 12u);
  EXPECT_EQ(c["pendiente"]["formato"], "csv");
  EXPECT_NE(r.body.find("Écija"), std::string::npos);

  // The file waits in the data folder, not in the session.
  ASSERT_EQ(pendientes().size(), 1u);
  // The stored file must equal the upload byte for byte, since the import reads it again later.
  EXPECT_EQ(leer(pendientes().front()), kCsv);
  EXPECT_TRUE(pendientes().front().string().starts_with(datos_.string()));
  EXPECT_TRUE(clientes_nuevos().empty());  // nothing written yet

  // `" Nombre "` is sent with spaces around it and must still match the column `Nombre`.
  const http::Response hecho =
      importar(web, {{"nombre", " Nombre "}, {"telefono", "Teléfono"}, {"email", "Correo"}, {"municipio", "Población"}});
  ASSERT_EQ(hecho.status, 200);
  const json resumen = contexto(hecho)["resumen"];
  EXPECT_EQ(resumen["creadas"], 2);
  EXPECT_EQ(resumen["actualizadas"], 0);
  EXPECT_EQ(resumen["total_procesadas"], 2);
  // The order here is not the posted one: the `std::map` behind the form sends `email` first,
  // while the page lists `nombre` first.
  EXPECT_EQ(contexto(hecho)["mapeo_usado"],
            json::parse(R"([{"columna":"Nombre","campo":"nombre"},{"columna":"Correo","campo":"email"},
                            {"columna":"Teléfono","campo":"telefono"},{"columna":"Población","campo":"municipio"}])"));
  const auto nuevos = clientes_nuevos();
  ASSERT_EQ(nuevos.size(), 2u);
  EXPECT_EQ(nuevos[0].municipio.get(), "Écija");
  EXPECT_EQ(nuevos[0].email.get(), "jose@x.es");
  EXPECT_EQ(nuevos[0].taller.get(), a_.taller.id.get());

  // The import took the pending upload away: its file is gone and posting
  // again goes back to the page.
  EXPECT_TRUE(pendientes().empty());
  EXPECT_TRUE(contexto(hecho)["pendiente"].is_null());
  // Posting the same step twice, as a double click would, must not create the clients again: the
  // second request redirects and the count stays at 2.
  const http::Response otra = importar(web, {{"nombre", "Nombre"}});
  EXPECT_EQ(otra.status, 302);
  EXPECT_EQ(otra.headers.value("Location"), kRaiz);
  EXPECT_EQ(clientes_nuevos().size(), 2u);
}

// A refused file must leave the earlier upload in place, while an accepted one takes its place.
TEST_P(ImportExport, RefusedUploadsKeepTheEarlierPendingOne) {
  auto web = admin_de(a_);
  // The earlier upload has its own name and entity, so the checks below can tell it from the
  // refused files.
  ASSERT_EQ(contexto(subir(web, "vehiculo", {{"previo.csv", "Matrícula\n1234BBB\n"}}))["error"], "");
  std::string limite = "Nombre\nAna\n";
  // Padding with spaces makes the file exactly `MAX_BYTES_FICHERO` long; the first oversized case
  // adds one more byte, which tests both sides of the limit.
  limite.resize(domain::importexport::MAX_BYTES_FICHERO, ' ');
  struct Caso {
    std::optional<std::pair<std::string, std::string>> fichero;
    std::string error;
  };
  // `DATOS.XLSX` holds CSV text, so its refusal shows that an upper-case extension still selects
  // the Excel reader. A file with just a header and an empty file give the same message, as
  // neither has data rows.
  const std::vector<Caso> casos = {
      {std::nullopt, "Adjunta un fichero CSV o Excel (.xlsx)."},
      {{{"grande.csv", limite + " "}}, "El fichero es demasiado grande (máximo 5 MB). Divídelo en partes."},
      {{{"DATOS.XLSX", kCsv}}, "No se ha podido leer el fichero. ¿Es un CSV o un .xlsx válido?"},
      {{{"solo.csv", "Nombre;NIF\r\n"}}, "El fichero no tiene filas de datos (¿falta la cabecera?)."},
      {{{"vacio.csv", ""}}, "El fichero no tiene filas de datos (¿falta la cabecera?)."},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.error);
    const http::Response r = subir(web, "cliente", c.fichero);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(contexto(r)["error"], c.error);
    // A refusal must not move on to the mapping step, even though an upload is still pending.
    EXPECT_FALSE(contexto(r)["mapeo_paso"]);
    EXPECT_EQ(contexto(r)["pendiente"]["nombre"], "previo.csv");
  }
  EXPECT_EQ(pendientes().size(), 1u);
  // Exactly 5 MiB is accepted and replaces the earlier upload (and its file);
  // a name ending in .xls or .txt is read as CSV.
  for (const std::string& nombre : {std::string("limite.xls"), std::string("datos.txt")}) {
    const http::Response r = subir(web, "cliente", {{nombre, limite}});
    EXPECT_EQ(contexto(r)["error"], "") << nombre;
    EXPECT_EQ(contexto(r)["pendiente"]["nombre"], nombre);
    EXPECT_EQ(contexto(r)["pendiente"]["formato"], "csv");
    // Still one file after each upload: the replaced upload's file has to be deleted, not just
    // forgotten.
    EXPECT_EQ(pendientes().size(), 1u);
  }
  // The page with reset drops it.
  EXPECT_TRUE(contexto(web.get(kRaiz + "?reset=1"))["pendiente"].is_null());
  EXPECT_TRUE(pendientes().empty());
}

TEST_P(ImportExport, AStoredFileThatNoLongerReadsIsDropped) {
  auto web = admin_de(a_);
  subir(web, "cliente", {{"clientes.csv", kCsv}});
  ASSERT_EQ(pendientes().size(), 1u);
  // Deleting the file behind the server's back leaves a pending upload that points to nothing.
  fs::remove(pendientes().front());
  const http::Response r = importar(web, {{"nombre", "Nombre"}});
  EXPECT_EQ(contexto(r)["error"], "El fichero guardado ya no se puede leer. Vuelve a subirlo.");
  EXPECT_TRUE(contexto(r)["resumen"].is_null());
  // The failed import has already dropped the pending upload, so the second try redirects instead
  // of repeating the error.
  EXPECT_EQ(importar(web, {{"nombre", "Nombre"}}).status, 302);
  // The mapping step without a pending upload goes back to the page.
  EXPECT_EQ(web.post(kRaiz + "mapeo/", {}, {.csrf = true}).status, 302);
  // Another method to a POST route goes to the page.
  EXPECT_EQ(web.get(kRaiz + "importar/").headers.value("Location"), kRaiz);
}

TEST_P(ImportExport, ImportTemplatesSaveOverwriteAndPreselect) {
  auto web = admin_de(a_);
  // Saves an import template through the screen and returns the page's context, where either
  // `error` or `plantilla_guardada` tells the outcome.
  const auto guardar = [&](const std::string& entidad, const std::string& nombre,
                           const std::map<std::string, std::string>& m) {
    http::MultiDict f = mapeo(m);
    f.add("entidad", entidad);
    f.add("nombre_plantilla", nombre);
    return contexto(web.post(kRaiz + "plantilla/guardar/", f, {.csrf = true}));
  };
  // A name made of spaces counts as no name.
  EXPECT_EQ(guardar("cliente", "  ", {{"nombre", "Nombre"}})["error"], "Ponle un nombre a la plantilla para guardarla.");
  EXPECT_EQ(guardar("cliente", "Mía", {})["error"],
            "No hay ningún mapeo que guardar (asigna al menos una columna a un campo).");
  // The fixture's import template "Clientes" is overwritten, whatever its
  // entity; an export template of the same name stays a separate one.
  {
    // The scope sets the current workshop for the direct write and ends with the block, before the
    // next request is made.
    domain::UsarTaller scope(a_.taller.id.get());
    PlantillaImportExport e;
    e.taller = a_.taller.id.get();
    e.nombre = "Clientes";
    e.modo = std::string(domain::ModoImportExport::exportar);
    e.mapeo = json::array({{{"campo", "nombre"}, {"etiqueta", "Nombre"}, {"orden", 0}}});
    e.save();
  }
  // The name is sent with spaces and must be trimmed, or it would not match the existing
  // `Clientes` and a second template would appear.
  const json c = guardar("vehiculo", " Clientes ", {{"matricula", "Placa"}, {"notas", "Notas"}});
  EXPECT_EQ(c["error"], "");
  EXPECT_EQ(c["plantilla_guardada"], "Clientes");
  // This scope lasts until the end of the test, so it is also open during the requests that
  // follow.
  domain::UsarTaller scope(a_.taller.id.get());
  const auto importar_ = PlantillaImportExport::objects().filter({{"modo", "import"}}).all();
  ASSERT_EQ(importar_.size(), 1u);
  // The id is unchanged, so the row was updated in place rather than deleted and created again.
  EXPECT_EQ(importar_[0].id.get(), a_.plantilla.id.get());
  EXPECT_EQ(importar_[0].entidad.get(), "vehiculo");
  EXPECT_EQ(importar_[0].mapeo.get(), json::parse(R"([{"columna":"Placa","campo":"matricula"},
                                                       {"columna":"Notas","campo":"notas"}])"));
  EXPECT_EQ(importar_[0].opciones.get(), json({{"cabecera", true}}));
  EXPECT_EQ(PlantillaImportExport::objects().filter({{"modo", "export"}}).count(), 1);
  // A name not yet used adds a template, which brings the import ones to two; the export one is
  // not counted.
  EXPECT_EQ(guardar("cliente", "Nueva", {{"nombre", "Nombre"}})["plantilla_guardada"], "Nueva");
  EXPECT_EQ(PlantillaImportExport::objects().filter({{"modo", "import"}}).count(), 2);

  // Loading a template preselects its columns; B's template, a malformed id
  // or none preselect nothing and show no error.
  subir(web, "vehiculo", {{"coches.csv", "Placa;Notas;Otra\n1234BBB;ok;x\n"}});
  {
    // Saving leaves the upload waiting, with the templates offered to go on.
    http::MultiDict f = mapeo({{"matricula", "Placa"}});
    f.add("entidad", "vehiculo");
    f.add("nombre_plantilla", "Coches");
    const http::Response r = web.post(kRaiz + "plantilla/guardar/", f, {.csrf = true});
    EXPECT_EQ(contexto(r)["pendiente"]["nombre"], "coches.csv");
    EXPECT_TRUE(contexto(r)["hay_plantillas"]);
    EXPECT_NE(r.body.find("id_plantilla_pendiente"), std::string::npos);
  }
  // Loads a template into the mapping step of the pending upload and returns the page's context.
  const auto cargar = [&](const std::string& pk) {
    return contexto(web.post(kRaiz + "mapeo/", {{"plantilla", pk}}, {.csrf = true}));
  };
  // The fixture's template now holds the mapping saved above, so `Placa` and `Notas` come from
  // that save, and both are columns of the pending file.
  const json cargado = cargar(a_.plantilla.id.get().str());
  EXPECT_EQ(cargado["mapeo_precargado"], json({{"matricula", "Placa"}, {"notas", "Notas"}}));
  EXPECT_EQ(cargado["plantilla_cargada_pk"], a_.plantilla.id.get().str());
  EXPECT_TRUE(cargado["campos"][0]["opciones"][0]["seleccionada"]);
  EXPECT_FALSE(cargado["campos"][0]["opciones"][1]["seleccionada"]);
  // Three ways to name no usable template: one of the other workshop, text that is not an id, and
  // nothing.
  for (const std::string& pk : {b_.plantilla.id.get().str(), std::string("no-es-un-id"), std::string()}) {
    const json c2 = cargar(pk);
    EXPECT_EQ(c2["mapeo_precargado"], json::object()) << pk;
    EXPECT_EQ(c2["error"], "");
    EXPECT_TRUE(c2["mapeo_paso"]);
    // A well-formed id is echoed back even though it loads nothing here; malformed text is
    // blanked.
    EXPECT_EQ(c2["plantilla_cargada_pk"], pk == b_.plantilla.id.get().str() ? pk : "");
  }
}

TEST_P(ImportExport, ExportDownloadsTheChosenColumnsInTheirOrder) {
  auto web = admin_de(a_);
  {
    domain::UsarTaller scope(a_.taller.id.get());
    domain::OrdenReparacion o = a_.orden;
    // A fixed opening date in Madrid time gives the date bounds below something to include or
    // leave out, whatever day the test runs.
    o.fecha_apertura = core::from_madrid(core::Date::from_ymd(2025, 3, 1).value(), {});
    o.save();
  }
  // `orden_columnas` carries spaces, an unknown column and a repeat, and must come down to
  // `total`, `numero`. `col_estado` is empty and so counts as unmarked. Month 13 is not a date, so
  // `hasta` sets no bound and the order of 1 March stays in.
  const http::Response r = web.post(kRaiz + "exportar/descargar/",
                                    {{"entidad_export", "orden"},
                                     {"formato_export", "csv"},
                                     {"col_numero", "1"},
                                     {"col_total", "on"},
                                     {"col_estado", ""},
                                     {"orden_columnas", " total , nada,numero,total"},
                                     {"desde", "2025-01-01"},
                                     {"hasta", "2025-13-01"}},
                                    {.csrf = true});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type(), "text/csv; charset=utf-8");
  EXPECT_EQ(r.headers.value("Content-Disposition"),
            "attachment; filename=\"orden_" + core::today_local().iso() + ".csv\"");
  // The CSV opens with a UTF-8 byte order mark and uses semicolons, decimal commas and CRLF line
  // ends.
  EXPECT_EQ(r.body, "\xEF\xBB\xBFTotal;Nº de orden\r\n0,00;1\r\n");
  // The later bound keeps the order out.
  const http::Response antes = web.post(
      kRaiz + "exportar/descargar/",
      {{"entidad_export", "orden"}, {"col_numero", "1"}, {"hasta", "2025-02-28"}, {"formato_export", "xlsx"}},
      {.csrf = true});
  EXPECT_EQ(antes.content_type(), "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The order of 1 March is past 28 February, so the header row is left alone. The workbook is
  // read back through `leer_celdas` because its raw bytes are compressed.
  EXPECT_EQ(domain::importexport::leer_celdas(antes.body, "xlsx"),
            (std::vector<std::vector<std::string>>{{"Nº de orden"}}));

  // With no column marked the answer is the page with an error, not a download. The unknown format
  // `pdf` falls back to `csv`, while the chosen entity is kept.
  const http::Response nada =
      web.post(kRaiz + "exportar/descargar/", {{"entidad_export", "factura"}, {"formato_export", "pdf"}}, {.csrf = true});
  ASSERT_EQ(nada.status, 200);
  const json c = contexto(nada);
  EXPECT_EQ(c["error"], "Marca al menos una columna para exportar.");
  EXPECT_EQ(c["entidad_export"], "factura");
  EXPECT_EQ(c["formato_export_sel"], "csv");
  for (const auto& col : c["columnas_export"]) EXPECT_FALSE(col["marcada"]);
}

TEST_P(ImportExport, ExportTemplatesKeepEntityFormatAndOrder) {
  auto web = admin_de(a_);
  // Three columns are marked but the order names two, so `matricula` must be placed after `total`
  // and `numero`.
  http::MultiDict f{{"entidad_export", "orden"},  {"formato_export", "xlsx"}, {"col_numero", "1"},
                    {"col_total", "1"},           {"col_matricula", "1"},     {"orden_columnas", "total,numero"},
                    {"nombre_plantilla_export", ""}};
  EXPECT_EQ(contexto(web.post(kRaiz + "exportar/plantilla/guardar/", f, {.csrf = true}))["error"],
            "Ponle un nombre a la plantilla para guardarla.");
  EXPECT_EQ(contexto(web.post(kRaiz + "exportar/plantilla/guardar/",
                              {{"entidad_export", "orden"}, {"nombre_plantilla_export", "Vacía"}}, {.csrf = true}))["error"],
            "Marca al menos una columna antes de guardar la plantilla.");
  f.set("nombre_plantilla_export", "Órdenes mes");
  const json guardada = contexto(web.post(kRaiz + "exportar/plantilla/guardar/", f, {.csrf = true}));
  EXPECT_EQ(guardada["plantilla_export_guardada"], "Órdenes mes");
  // Marked columns come first in their order, at positions 0 to 2, and position 3 is the first
  // unmarked one.
  EXPECT_EQ(guardada["columnas_export"][0]["campo"], "total");
  EXPECT_EQ(guardada["columnas_export"][2]["campo"], "matricula");
  EXPECT_TRUE(guardada["columnas_export"][2]["marcada"]);
  EXPECT_FALSE(guardada["columnas_export"][3]["marcada"]);

  core::Uuid pk;
  {
    domain::UsarTaller scope(a_.taller.id.get());
    const auto p = PlantillaImportExport::objects().filter({{"modo", "export"}, {"nombre", "Órdenes mes"}}).get();
    EXPECT_EQ(p.entidad.get(), "orden");
    EXPECT_EQ(p.formato.get(), "xlsx");
    // `orden` is numbered from 0 without gaps, and each label is stored next to its field.
    EXPECT_EQ(p.mapeo.get(), json::parse(R"([{"campo":"total","etiqueta":"Total","orden":0},
                                             {"campo":"numero","etiqueta":"Nº de orden","orden":1},
                                             {"campo":"matricula","etiqueta":"Matrícula del vehículo","orden":2}])"));
    pk = p.id.get();
  }
  // Loading it switches to its entity and format, its columns first.
  const json cargada = contexto(web.post(kRaiz + "exportar/columnas/",
                                         {{"entidad_export", "cliente"}, {"plantilla_export", pk.str()}}, {.csrf = true}));
  // The request asked for `cliente`, but the template's own entity wins.
  EXPECT_EQ(cargada["entidad_export"], "orden");
  EXPECT_EQ(cargada["formato_export_sel"], "xlsx");
  EXPECT_EQ(cargada["plantilla_export_cargada_pk"], pk.str());
  // The first 23 characters are exactly `total,numero,matricula,`. The remaining columns follow
  // them, and their order is not checked here.
  EXPECT_EQ(cargada["orden_columnas"].get<std::string>().substr(0, 23), "total,numero,matricula,");
  // The import half has its own `entidad`, which does not follow the template's.
  EXPECT_EQ(cargada["entidad"], "cliente");
  // Without a template (or with B's), every column of the chosen entity, marked.
  const json sin = contexto(web.post(kRaiz + "exportar/columnas/",
                                     {{"entidad_export", "vehiculo"}, {"plantilla_export", b_.plantilla.id.get().str()}},
                                     {.csrf = true}));
  // The other workshop's template is ignored rather than reported: the chosen entity stays, and no
  // loaded id is shown.
  EXPECT_EQ(sin["entidad_export"], "vehiculo");
  EXPECT_EQ(sin["plantilla_export_cargada_pk"], "");
  EXPECT_EQ(sin["columnas_export"].size(), domain::importexport::columnas_exportables("vehiculo").size());
  for (const auto& col : sin["columnas_export"]) EXPECT_TRUE(col["marcada"]);
}

TEST_P(ImportExport, AnotherWorkshopsTemplatesAndRowsAreNeverReached) {
  auto web = admin_de(a_);
  // The database is captured first, so the last check can show that viewing the page and exporting
  // changed no rows.
  const json antes = instantanea();
  const json pagina = contexto(web.get(kRaiz));
  for (const auto& p : pagina["plantillas"]) EXPECT_NE(p["pk"], b_.plantilla.id.get().str());
  EXPECT_EQ(pagina["plantillas"].size(), 1u);
  const http::Response r = web.post(kRaiz + "exportar/descargar/",
                                    {{"entidad_export", "cliente"}, {"col_nombre", "1"}}, {.csrf = true});
  EXPECT_EQ(r.body.find("Ana Dos"), std::string::npos);
  // Finding the workshop's own client shows that the export has content, so the absence of `Ana
  // Dos` means something.
  EXPECT_NE(r.body.find("Ana Uno"), std::string::npos);
  EXPECT_EQ(filas_cambiadas(antes, instantanea()), std::vector<std::string>{});
}

TEST_P(ImportExport, OnlyManagementStaffUseTheScreen) {
  // A mechanic of the same workshop, so the 403 comes from the role and not from the workshop
  // boundary.
  domain::PerfilUsuario mecanico = perfil(a_.taller, domain::Rol::mecanico, "600999888", "clave-mec");
  auto web = client(aplicacion());
  web.force_login(usuario(mecanico));
  EXPECT_EQ(web.get(kRaiz).status, 403);
  EXPECT_EQ(subir(web, "cliente", {{"c.csv", kCsv}}).status, 403);
  // The refusal has to come before the upload is stored, or the folder would hold a file.
  EXPECT_TRUE(pendientes().empty());
}

// ------------------------------------------------------------ files of other programs

// Orders of the previous program, one line each: accents, a date and a
// decimal amount, as each program stores them.
const char* const kFilasOrden[][6] = {
    {"Referencia", "Cliente", "Matrícula", "Fecha", "Concepto", "Importe"},
    {"A-1", "José Muñoz Peña", "9876CDF", "15/03/2025", "Revisión de frenos y embrague", "1234,56"},
    {"A-2", "Lucía Gómez", "1111CCC", "02/01/2024", "Cambio de aceite (5W30) – señal", "89,9"},
};

// Writes the rows of `kFilasOrden` with `sep` between fields and CRLF after each line. Nothing is
// quoted, so `sep` must not occur in a value: a comma would split `1234,56`.
std::string csv_orden(const std::string& sep) {
  std::string out;
  for (const auto& fila : kFilasOrden) {
    for (int i = 0; i < 6; ++i) out += (i ? sep : "") + std::string(fila[i]);
    out += "\r\n";
  }
  return out;
}

// Converts the test rows from UTF-8 to Windows-1252. It handles ASCII, the en dash and letters
// from U+00A0 to U+00FF, where both encodings use the code point as the byte; other characters
// must not be passed in.
std::string en_cp1252(const std::string& utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (utf8.compare(i, 3, "\xE2\x80\x93") == 0) {  // en dash
      out += '\x96';
      // The dash takes three bytes: this skips two and the loop's own step skips the third.
      i += 2;
    } else {  // two-byte Latin-1 letters
      // Joins the low five bits of the first byte with the low six of the second. For é, C3 A9
      // gives 3 shifted to C0, plus 29, which is E9.
      out += static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    }
  }
  return out;
}

// Runs a shell command with its output discarded. Zero means success; other values are the raw
// status from `std::system`, not the exit code.
int ejecutar(const std::string& orden) { return std::system((orden + " >/dev/null 2>&1").c_str()); }

// Sends the same two orders in files from several programs. Each test prepares the bytes and
// `importar_ordenes` does the rest, so all the formats are held to the same expected values.
class FicherosAjenos : public ImportExport {
 protected:
  // Imports the file through the screen as orders and checks every value.
  void importar_ordenes(const std::string& nombre, const std::string& bytes) {
    auto web = admin_de(a_);
    const json previa = contexto(subir(web, "orden", {{nombre, bytes}}));
    // A failed `ASSERT` leaves this helper only, which is why it returns void; nothing in the
    // tests follows the call to it.
    ASSERT_EQ(previa["error"], "");
    EXPECT_EQ(previa["columnas"], json::array({"Referencia", "Cliente", "Matrícula", "Fecha", "Concepto", "Importe"}));
    EXPECT_EQ(previa["total_filas"], 2);
    const json resumen = contexto(importar(web, {{"numero", "Referencia"},
                                                 {"cliente_nombre", "Cliente"},
                                                 {"matricula", "Matrícula"},
                                                 {"fecha_apertura", "Fecha"},
                                                 {"linea_descripcion", "Concepto"},
                                                 {"linea_precio_unitario", "Importe"}}))["resumen"];
    // On failure the whole summary is printed, so the import's own messages can be read.
    ASSERT_EQ(resumen["creadas"], 2) << resumen.dump();
    domain::UsarTaller scope(a_.taller.id.get());
    struct Esperado {
      std::string matricula, cliente, concepto, importe;
      core::Date fecha;
    };
    // The files say `89,9` and `15/03/2025`; the expected values are the decimal 89.90 and a real
    // date, so a text match would not be enough.
    const std::vector<Esperado> esperados = {
        {"9876CDF", "José Muñoz Peña", "Revisión de frenos y embrague", "1234.56", *core::Date::from_ymd(2025, 3, 15)},
        {"1111CCC", "Lucía Gómez", "Cambio de aceite (5W30) – señal", "89.90", *core::Date::from_ymd(2024, 1, 2)},
    };
    for (const auto& e : esperados) {
      SCOPED_TRACE(e.matricula);
      // The licence plate leads to the vehicle, the vehicle to its order, and the order to its
      // client and line, so links between rows are checked along with their values.
      const auto v = domain::Vehiculo::objects().filter({{"matricula", e.matricula}}).get();
      const auto o = domain::OrdenReparacion::objects().filter({{"vehiculo", v.id.get()}}).get();
      // The opening is stored as a moment in time, so it is turned into a local date first;
      // otherwise midnight in Spain could count as the day before.
      EXPECT_EQ(core::local_date(o.fecha_apertura.get()), e.fecha);
      EXPECT_EQ(domain::Cliente::objects().filter({{"pk", o.cliente.id()}}).get().nombre.get(), e.cliente);
      const auto l = domain::LineaDocumento::objects().filter({{"orden_reparacion", o.id.get()}}).get();
      EXPECT_EQ(l.descripcion.get(), e.concepto);
      // Compared as decimals, so no binary rounding can hide or cause a difference.
      EXPECT_EQ(l.precio_unitario.get(), core::Decimal::from_string(e.importe));
    }
  }
  // Lies inside the test's data folder, so `TearDown` removes it as well.
  fs::path carpeta() const { return datos_ / "ajenos"; }
};

TEST_P(FicherosAjenos, AWindows1252CsvKeepsItsAccents) {
  // The en dash in the second order becomes 0x96, which is a control character in Latin-1, so a
  // reader that took the file for Latin-1 would fail on that description.
  importar_ordenes("ordenes.csv", en_cp1252(csv_orden(";")));
}

TEST_P(FicherosAjenos, AWorkbookWrittenByOpenpyxl) {
  if (ejecutar("/usr/bin/python3 -c 'import openpyxl'") != 0) GTEST_SKIP() << "python3-openpyxl no está instalado";
  fs::create_directories(carpeta());
  const fs::path ruta = carpeta() / "ordenes.xlsx";
  // The temporary stream is closed at the end of this statement, so the script is complete on disk
  // before Python runs it. One row uses a `datetime` and the other a `date`, and both must import
  // as plain days.
  std::ofstream(carpeta() / "escribir.py") << R"PY(
import datetime, sys
from openpyxl import Workbook
wb = Workbook()
ws = wb.active
ws.title = "Órdenes"
ws.append(["Referencia", "Cliente", "Matrícula", "Fecha", "Concepto", "Importe"])
ws.append(["A-1", "José Muñoz Peña", "9876CDF", datetime.datetime(2025, 3, 15), "Revisión de frenos y embrague", 1234.56])
ws.append(["A-2", "Lucía Gómez", "1111CCC", datetime.date(2024, 1, 2), "Cambio de aceite (5W30) – señal", 89.9])
ws["D2"].number_format = "DD/MM/YYYY"
ws["D3"].number_format = "DD/MM/YYYY"
wb.save(sys.argv[1])
)PY";
  // The workbook's path goes in as the script's first argument.
  ASSERT_EQ(ejecutar("/usr/bin/python3 " + (carpeta() / "escribir.py").string() + " " + ruta.string()), 0);
  importar_ordenes("ordenes.xlsx", leer(ruta));
}

TEST_P(FicherosAjenos, AWorkbookSavedByLibreOfficeCalc) {
  if (ejecutar("command -v soffice") != 0) GTEST_SKIP() << "LibreOffice Calc (soffice) no está instalado";
  fs::create_directories(carpeta());
  std::ofstream(carpeta() / "ordenes.csv", std::ios::binary) << csv_orden(";");
  // Semicolons, UTF-8 text and Spanish number and date forms: Calc stores the
  // dates as date cells and the amounts as numbers.
  const std::string orden = "cd " + carpeta().string() + " && HOME=" + carpeta().string() +
                            " soffice --headless --norestore -env:UserInstallation=file://" +
                            (carpeta() / "perfil").string() +
                            " --infilter=CSV:59,34,76,1,,3082 --convert-to xlsx --outdir " + carpeta().string() +
                            " ordenes.csv";
  // The time limit ends a Calc that hangs. The command is wrapped in single quotes, so `orden`
  // must not contain any.
  ASSERT_EQ(ejecutar("timeout 120 sh -c '" + orden + "'"), 0);
  const std::string libro = leer(carpeta() / "ordenes.xlsx");
  // An exit status of 0 does not prove that a file was written; `leer` returns an empty string if
  // it is missing.
  ASSERT_FALSE(libro.empty());
  // Really a workbook with native cells, not text.
  const auto celdas = domain::importexport::leer_celdas(libro, "xlsx");
  ASSERT_EQ(celdas.size(), 3u);
  // Had Calc kept the cells as text, they would read `15/03/2025` and `1234,56`; these forms show
  // a date cell and a number.
  EXPECT_EQ(celdas[1][3], "2025-03-15 00:00:00");
  EXPECT_EQ(celdas[1][5], "1234.56");
  importar_ordenes("ordenes.xlsx", libro);
}

// `TEST_P` tests do not run until their suite is instantiated. The derived fixture needs its own
// line, and it runs just the tests declared under its name, not those of `ImportExport` again.
VEL_WEB_INSTANTIATE(ImportExport);
VEL_WEB_INSTANTIATE(FicherosAjenos);

}  // namespace
}  // namespace uitest
