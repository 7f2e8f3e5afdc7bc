// The work sections of a repair order through the whole pipeline: tasks,
// technical report, photos (through the image optimiser into the media
// folder), internal notes and the vehicle's appointments; the order's lock,
// the workshop boundary and the context the order page shows them from.
#include "vel_ui/views/ordenes_trabajo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "imagen_test_support.h"
#include "ui_test_support.h"
#include "vel_core/http/test_client.h"
#include "vel_core/orm/signals.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/services/numeracion.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace it = ui::imagen_test;
using domain::Cita;
using domain::FotoOrden;
using domain::NotaOrden;
using domain::OrdenReparacion;
using domain::TareaOrden;

// Both undecodable cases in the bad-photo test, text that is no image and a JPEG cut in half,
// expect exactly this wording in the context key "error".
const std::string kNoProcesable = "No se pudo procesar la imagen. Prueba con otro archivo.";

// Each test starts with two workshops and three orders: orden_ and otra_ belong to workshop uno_,
// ajena_ to dos_. That lets a test tell a row of another order in the same workshop from a row of
// another workshop. Requests from web() come from a mechanic of uno_.
class Trabajo : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip inside the base SetUp only returns from that function, so without this check the rest
    // would still run. media_ then stays empty, which TearDown relies on.
    if (IsSkipped()) return;
    // The process id and the fixture's address keep test processes running side by side out of
    // each other's folder, so ficheros_en_media counts only what this test stored.
    media_ = fs::temp_directory_path() / ("vel-trabajo-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    // MEDIA_ROOT sends uploads into the temporary folder, MEDIA_URL is the prefix the photo test
    // expects in the src attributes, and the login switch belongs to the redirect expected for a
    // visitor who is not signed in.
    install_patch({{"VEL_REQUIERE_LOGIN", true}, {"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}});
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    // Every staff role may work on an order; the mechanic stands for them.
    mecanico_ = usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x"));
    orden_ = orden_de(uno_, "Ana", "1234ABC");
    otra_ = orden_de(uno_, "Berta", "5678DEF");
    ajena_ = orden_de(dos_, "Carlos", "9999ZZZ");
  }
  void TearDown() override {
    // remove_all deletes recursively, so it must not be given the empty path that a skipped SetUp
    // leaves behind.
    if (!media_.empty()) fs::remove_all(media_);
    UiWeb::TearDown();
  }

  // Saves customer, vehicle and order in that order, because each row needs the id of the one
  // before. It writes through the models, not the views, so it can also build an order for a
  // workshop the mechanic does not belong to.
  static OrdenReparacion orden_de(const domain::Taller& t, const std::string& nombre, const std::string& matricula,
                                  std::string_view estado = domain::EstadoOR::abierta) {
    // The scope lives until the function returns and so covers all three saves.
    domain::UsarTaller scope(t.id.get());
    domain::Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.save();
    domain::Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.save();
    OrdenReparacion o;
    o.taller = t.id.get();
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    o.estado = std::string(estado);
    // Unlike the other two rows, the order gets no save() of its own: this service gives it its
    // number and writes it.
    domain::services::asignar_numero_y_guardar(o);
    return o;
  }

  core::middleware::WebTestClient web() {
    auto c = client(aplicacion());
    c.force_login(mecanico_);
    return c;
  }

  // The rest must bring its own closing slash: ruta(orden_, "notas/") gives
  // "/ordenes/<id>/notas/". The path does not name the workshop, so passing ajena_ is all it takes
  // to ask for another workshop's order.
  static std::string ruta(const OrdenReparacion& o, const std::string& resto) {
    return "/ordenes/" + o.id.get().str() + "/" + resto;
  }

  static http::Response post(core::middleware::WebTestClient& c, const std::string& path, http::MultiDict form = {}) {
    return c.post(path, std::move(form), {.csrf = true, .htmx = true});
  }

  // No value for bytes sends a form without any file part, while an empty string sends a file part
  // of zero bytes; the view answers the two differently. The name and type claim a JPEG whatever
  // the bytes are, so PNG and plain text arrive under the same label.
  static http::Response subir(core::middleware::WebTestClient& c, const OrdenReparacion& o,
                              std::optional<std::string> bytes, const std::string& descripcion = "") {
    std::vector<http::FileField> ficheros;
    if (bytes) ficheros.push_back({"imagen", "IMG_0001.jpg", "image/jpeg", *bytes});
    const http::MultipartBody m = http::encode_multipart({{"descripcion", descripcion}}, ficheros);
    return c.request("POST", ruta(o, "foto/subir/"), m.body, m.content_type, {.csrf = true, .htmx = true});
  }

  // Only rows without a tombstone, by position. It serves tasks and photos; notes get no position
  // from hijo and are counted with a filter of their own.
  template <class T>
  static std::vector<T> vivos(const OrdenReparacion& o) {
    return T::todos().filter({{"orden_reparacion", o.id.get()}, {"borrado_en__isnull", true}}).order_by({"orden"}).all();
  }
  // Reads the row again, because a request changes the database and not the object the test holds.
  // Tombstones are not filtered out, which is what lets a test ask esta_borrado() after a
  // deletion.
  template <class T>
  static T fila(const T& r) {
    return T::todos().get({{"pk", r.id.get()}});
  }
  static OrdenReparacion fila(const OrdenReparacion& o) { return OrdenReparacion::todos().get({{"pk", o.id.get()}}); }

  // Writes a child row directly, past the views, under the workshop of the given order rather than
  // the mechanic's. This is how tests get rows that the mechanic's requests must not reach.
  template <class T>
  static T hijo(const OrdenReparacion& o, const std::string& valor, std::int64_t pos = 0) {
    domain::UsarTaller scope(o.taller.id());
    T r;
    r.taller = o.taller.id();
    r.orden_reparacion = o.id.get();
    // In a template, the branch not taken by if constexpr is not instantiated, so a note needs no
    // descripcion or orden, and a task or photo needs no texto.
    if constexpr (std::is_same_v<T, NotaOrden>) {
      r.texto = valor;
    } else {
      r.descripcion = valor;
      r.orden = pos;
    }
    // Only a path in the row: no file is created, so photos made here do not add to
    // ficheros_en_media.
    if constexpr (std::is_same_v<T, FotoOrden>) r.imagen = "ordenes/fotos/2026/01/" + valor + ".jpg";
    r.save();
    return r;
  }

  // The walk has to be recursive because photos are stored in year and month folders. Folders
  // themselves are not counted, so an empty one left behind does not matter.
  std::size_t ficheros_en_media() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(media_))
      if (e.is_regular_file()) ++n;
    return n;
  }

  fs::path media_;
  domain::Taller uno_, dos_;
  core::auth::User mecanico_;
  // These are copies from SetUp. Requests do not update them, so compare against fila() when a
  // test needs the current state.
  OrdenReparacion orden_, otra_, ajena_;
};

// Joins text and position, as in "Cambiar aceite@1", so that one comparison checks content,
// positions and sequence together.
std::vector<std::string> descripciones(const std::vector<TareaOrden>& tareas) {
  std::vector<std::string> out;
  for (const auto& t : tareas) out.push_back(t.descripcion.get() + "@" + std::to_string(t.orden.get()));
  return out;
}

TEST_P(Trabajo, TasksAreAddedInPositionToggledAndDeleted) {
  auto c = web();
  http::Response r = post(c, ruta(orden_, "tarea/nueva/"), {{"descripcion", "  Cambiar aceite  "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_tareas_section.html");
  EXPECT_EQ(r.body.rfind("<section id=\"seccion-tareas\"", 0), 0u) << r.body;
  // Fifty characters over what is kept: the check below expects the first 200, not a refusal.
  post(c, ruta(orden_, "tarea/nueva/"), {{"descripcion", std::string(250, 'x')}});
  post(c, ruta(orden_, "tarea/nueva/"), {{"descripcion", " \t "}});  // adds nothing
  post(c, ruta(orden_, "tarea/nueva/"));
  std::vector<TareaOrden> tareas = vivos<TareaOrden>(orden_);
  // The blank and the missing description used up no position either: four requests leave two
  // tasks, at 1 and 2.
  EXPECT_EQ(descripciones(tareas), (std::vector<std::string>{"Cambiar aceite@1", std::string(200, 'x') + "@2"}));
  EXPECT_FALSE(tareas[0].hecha.get());

  const std::string toggle = ruta(orden_, "tarea/" + tareas[0].id.get().str() + "/toggle/");
  // The flag goes on with this POST, must survive the GET that follows, and goes off with the
  // second POST. If the GET toggled too, both later checks would fail.
  r = post(c, toggle);
  EXPECT_TRUE(fila(tareas[0]).hecha.get());
  EXPECT_EQ(contexto(r)["tareas"][0]["hecha"], true);
  EXPECT_EQ(contexto(r)["progreso_tareas"], "1 de 2 hechas");
  EXPECT_EQ(c.get(toggle, {.htmx = true}).status, 200);  // a GET only shows the section
  EXPECT_TRUE(fila(tareas[0]).hecha.get());
  post(c, toggle);
  EXPECT_FALSE(fila(tareas[0]).hecha.get());

  // Both deleted: the next task starts again at position 1.
  for (const auto& t : tareas) post(c, ruta(orden_, "tarea/" + t.id.get().str() + "/borrar/"));
  // Deleting sets a mark and keeps the row, so fila still finds the task while vivos no longer
  // does.
  EXPECT_TRUE(fila(tareas[0]).esta_borrado());
  EXPECT_TRUE(vivos<TareaOrden>(orden_).empty());
  r = post(c, ruta(orden_, "tarea/nueva/"), {{"descripcion", "Revisar frenos"}});
  EXPECT_EQ(descripciones(vivos<TareaOrden>(orden_)), (std::vector<std::string>{"Revisar frenos@1"}));
  EXPECT_EQ(contexto(r)["tareas"].size(), 1u);
  EXPECT_EQ(contexto(r)["editable"], true);
}

TEST_P(Trabajo, TheReportSavesItsTextAndOnlyAKnownPriority) {
  auto c = web();
  struct Caso {
    http::MultiDict form;
    std::string informe, prioridad;
  };
  // The cases run in sequence on one order and build on each other. The second sends an unknown
  // priority, so its text is saved while "alta" stays from the first. The third passes the length
  // 9 to keep the NUL after the eight characters of "Con nulo"; without it the string would end
  // before the NUL. The stored text must be those eight characters.
  const std::vector<Caso> casos = {
      {{{"informe_tecnico", "  Pastillas cambiadas.\nDiscos al 60 %.  "}, {"prioridad", "alta"}},
       "Pastillas cambiadas.\nDiscos al 60 %.",
       "alta"},
      {{{"informe_tecnico", "Otro texto"}, {"prioridad", "altísima"}}, "Otro texto", "alta"},
      {{{"informe_tecnico", std::string("Con nulo\0", 9)}, {"prioridad", " urgente "}}, "Con nulo", "urgente"},
      {{{"prioridad", "baja"}}, "", "baja"},  // without the field the report is emptied
  };
  // Each accepted save must raise the row version, so the loop carries the last one seen. After
  // the loop it also shows that a GET saved nothing.
  std::int64_t version = fila(orden_).version_fila.get();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.informe);
    const http::Response r = post(c, ruta(orden_, "informe/"), caso.form);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_informe_section.html");
    const OrdenReparacion o = fila(orden_);
    EXPECT_EQ(o.informe_tecnico.get(), caso.informe);
    EXPECT_EQ(o.prioridad.get(), caso.prioridad);
    EXPECT_GT(o.version_fila.get(), version);
    version = o.version_fila.get();
    EXPECT_EQ(contexto(r)["orden"]["prioridad"], caso.prioridad);
    EXPECT_EQ(contexto(r)["prioridades"].size(), 4u);
  }
  EXPECT_EQ(c.get(ruta(orden_, "informe/"), {.htmx = true}).status, 200);
  EXPECT_EQ(fila(orden_).version_fila.get(), version);
}

// "ordenes/fotos/YYYY/MM/" + 32 lower-case hexadecimal digits + ".jpg".
bool nombre_de_foto(const std::string& nombre) {
  const core::Date hoy = core::today_local();
  // The folder for a four-digit year takes 22 characters, for example "ordenes/fotos/2031/01/", so
  // it fits with its terminator.
  char carpeta[32];
  std::snprintf(carpeta, sizeof carpeta, "ordenes/fotos/%04d/%02d/", hoy.year(), hoy.month());
  const std::string prefijo = carpeta;
  // 36 is the 32 hexadecimal digits plus the four characters of ".jpg". The length is tested
  // first, so the substr calls below stay in range.
  if (nombre.size() != prefijo.size() + 36 || nombre.rfind(prefijo, 0) != 0) return false;
  if (nombre.substr(nombre.size() - 4) != ".jpg") return false;
  return nombre.substr(prefijo.size(), 32).find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_P(Trabajo, PhotosAreStoredOptimisedUnderNamesOfTheirOwnAndDeletedByTombstone) {
  auto c = web();
  // The 4000 by 3000 picture must come back as 1600 by 1200, scaled by 0.4 with its proportions
  // kept. The 800 by 600 PNG sent next keeps its size, so small pictures are not enlarged.
  http::Response r = subir(c, orden_, it::jpeg(it::plano(4000, 3000, {200, 30, 30})), "  Golpe en la aleta  ");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_fotos_section.html");
  EXPECT_EQ(contexto(r)["error"], nullptr);
  ASSERT_EQ(subir(c, orden_, it::png(it::plano(800, 600, {1, 2, 3, 255}))).status, 200);

  const std::vector<FotoOrden> fotos = vivos<FotoOrden>(orden_);
  ASSERT_EQ(fotos.size(), 2u);
  EXPECT_EQ(fotos[0].orden.get(), 1);
  EXPECT_EQ(fotos[1].orden.get(), 2);
  EXPECT_EQ(fotos[0].descripcion.get(), "Golpe en la aleta");
  EXPECT_EQ(fotos[1].descripcion.get(), "");
  // Both uploads carried the file name IMG_0001.jpg, so the stored names cannot come from the
  // sender's name alone.
  EXPECT_NE(fotos[0].imagen.get(), fotos[1].imagen.get());
  const struct {
    int w, h;
  } tamanos[] = {{1600, 1200}, {800, 600}};
  for (std::size_t i = 0; i < fotos.size(); ++i) {
    EXPECT_TRUE(nombre_de_foto(fotos[i].imagen.get())) << fotos[i].imagen.get();
    // Reads through the storage by the name in the row, which checks that the row and the stored
    // file agree.
    const std::string bytes = core::storage::default_storage()->open(fotos[i].imagen.get());
    EXPECT_EQ(bytes.substr(0, 3), "\xFF\xD8\xFF");  // JPEG, whatever was sent
    const it::Img img = it::leer(bytes);
    EXPECT_EQ(img.width(), tamanos[i].w);
    EXPECT_EQ(img.height(), tamanos[i].h);
  }
  // A GET on the upload route shows the gallery, which makes it a way to read the list without
  // adding to it.
  r = c.get(ruta(orden_, "foto/subir/"), {.htmx = true});
  EXPECT_EQ(contexto(r)["fotos"][0]["url"], "/media/" + fotos[0].imagen.get());
  EXPECT_NE(r.body.find("src=\"/media/" + fotos[1].imagen.get() + "\""), std::string::npos);

  r = post(c, ruta(orden_, "foto/" + fotos[0].id.get().str() + "/borrar/"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(fila(fotos[0]).esta_borrado());
  EXPECT_EQ(contexto(r)["fotos"].size(), 1u);
  EXPECT_EQ(ficheros_en_media(), 2u);  // the tombstone keeps its file
  // The next photo follows the highest live position.
  subir(c, orden_, it::jpeg(it::plano(10, 10, {0, 0, 0})));
  // Position 1 is deleted and position 2 is still live, so the next is 3. Numbering by the count
  // of live photos would give 2 again and clash.
  EXPECT_EQ(vivos<FotoOrden>(orden_).back().orden.get(), 3);
}

TEST_P(Trabajo, BadPhotosAreRefusedInTheGalleryAndStoreNothing) {
  auto c = web();
  const std::string buena = it::jpeg(it::plano(64, 48, {10, 90, 200}));
  std::string enorme = buena;
  // 25 MB is counted as 25 × 1,048,576 = 26,214,400 bytes. The zeros come after a complete
  // picture, so size is the reason left for refusing it.
  enorme.resize(26'214'401, '\0');  // one byte over the limit, decodable header
  // An error without a value means that the answer must carry no message at all, which is the case
  // when no file was sent.
  struct Caso {
    std::string que;
    std::optional<std::string> bytes;
    std::optional<std::string> error;
  };
  const std::vector<Caso> casos = {
      {"texto", std::string("%PDF-1.4 no soy una foto"), kNoProcesable},
      {"cortada", buena.substr(0, buena.size() / 2), kNoProcesable},
      {"enorme", enorme,
       "La imagen pesa demasiado (máximo 25 MB). Prueba a hacer la foto con menos calidad o recórtala antes de "
       "subirla."},
      {"sin fichero", std::nullopt, std::nullopt},
      {"vacío", std::string(), "El fichero enviado está vacío."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.que);
    const http::Response r = subir(c, orden_, caso.bytes);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    // Both arms are wrapped as JSON because the conditional needs one type, and a missing error is
    // expected as a JSON null, not as an empty text.
    EXPECT_EQ(contexto(r)["error"], caso.error ? nlohmann::json(*caso.error) : nlohmann::json(nullptr));
    if (caso.error) {
      EXPECT_NE(r.body.find("role=\"alert\""), std::string::npos);
    }
  }
  // Checked once after all the cases: neither a row nor a file may remain from any of them.
  EXPECT_EQ(FotoOrden::todos().count(), 0);
  EXPECT_EQ(ficheros_en_media(), 0u);
}

TEST_P(Trabajo, AFileWhoseRowCannotBeWrittenIsRemovedAgain) {
  auto c = web();
  // Makes saving the photo row fail on purpose. The handler is limited to FotoOrden and registered
  // under a key, so it can be removed by that key.
  core::orm::signals::pre_save.connect([](const core::orm::SignalArgs&) { throw std::runtime_error("disco lleno"); },
                                       "prueba-foto-falla", "vel_domain.FotoOrden");
  const http::Response r = subir(c, orden_, it::jpeg(it::plano(32, 32, {5, 5, 5})));
  // The signal object is shared by the whole process. A handler left connected would break every
  // later test that saves a photo, so it goes before anything is checked.
  core::orm::signals::pre_save.disconnect("prueba-foto-falla");
  // A failed save is a server error, not one of the messages the gallery shows for a bad picture.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(FotoOrden::todos().count(), 0);
  EXPECT_EQ(ficheros_en_media(), 0u);
}

TEST_P(Trabajo, NotesNewestFirstAndOnlyThisOrdersNotesCanBeDeleted) {
  auto c = web();
  post(c, ruta(orden_, "nota/nueva/"), {{"texto", "  Cliente avisado por teléfono  "}});
  post(c, ruta(orden_, "nota/nueva/"), {{"texto", "   "}});
  http::Response r = post(c, ruta(orden_, "nota/nueva/"), {{"texto", "Pieza pedida\na Recambios Sur"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_notas_section.html");
  // Three notes were sent but the blank one was dropped. The last one sent comes first; its inner
  // line break is kept while outer spaces are trimmed.
  ASSERT_EQ(contexto(r)["notas"].size(), 2u);
  EXPECT_EQ(contexto(r)["notas"][0]["texto"], "Pieza pedida\na Recambios Sur");
  EXPECT_EQ(contexto(r)["notas"][1]["texto"], "Cliente avisado por teléfono");
  EXPECT_EQ(contexto(c.get(ruta(orden_, "notas/"), {.htmx = true}))["notas"], contexto(r)["notas"]);

  // This note is in the mechanic's own workshop, so the workshop boundary alone would let it
  // through. Only a lookup tied to the order in the path gives the 404.
  const NotaOrden de_otra = hijo<NotaOrden>(otra_, "De otra orden");
  const NotaOrden ajena = hijo<NotaOrden>(ajena_, "De otro taller");
  for (const NotaOrden& n : {de_otra, ajena}) {
    const std::string borrar = ruta(orden_, "nota/" + n.id.get().str() + "/borrar/");
    EXPECT_EQ(post(c, borrar).status, 404);
    EXPECT_EQ(c.get(borrar).status, 404);  // checked before the method
    EXPECT_FALSE(fila(n).esta_borrado());
  }
  const std::string id = contexto(r)["notas"][0]["id"];
  const std::string borrar = ruta(orden_, "nota/" + id + "/borrar/");
  // Opening the delete address with a GET only shows the section; the count below proves that both
  // notes are still live.
  EXPECT_EQ(c.get(borrar, {.htmx = true}).status, 200);
  EXPECT_EQ(NotaOrden::todos().filter({{"orden_reparacion", orden_.id.get()}, {"borrado_en__isnull", true}}).count(), 2);
  r = post(c, borrar);
  EXPECT_EQ(contexto(r)["notas"].size(), 1u);
  EXPECT_EQ(post(c, borrar).status, 404);  // a tombstone is no longer this order's note
}

TEST_P(Trabajo, ALockedOrderChangesNothingButStillBooksAppointments) {
  for (const std::string_view estado : {domain::EstadoOR::facturada, domain::EstadoOR::anulada}) {
    SCOPED_TRACE(std::string(estado));
    // The order starts open, gets its children and is locked last, so there is something of each
    // kind that a request could wrongly change.
    OrdenReparacion o = orden_de(uno_, "Dora", "LOCK" + std::string(estado).substr(0, 3));
    const TareaOrden tarea = hijo<TareaOrden>(o, "Tarea previa", 1);
    const FotoOrden foto = hijo<FotoOrden>(o, "previa", 1);
    const NotaOrden nota = hijo<NotaOrden>(o, "Nota previa");
    {
      domain::UsarTaller scope(uno_.id.get());
      o.estado = std::string(estado);
      o.save();
    }
    // Read after the lock was saved, so a different version at the end could only come from the
    // requests below.
    const OrdenReparacion antes = fila(o);
    auto c = web();
    const std::string t = tarea.id.get().str(), f = foto.id.get().str(), n = nota.id.get().str();
    // Each change with the section that must answer it. A locked order gives a normal 200 with its
    // section, not an error status. The upload is tried separately because it needs a multipart
    // body.
    const struct {
      std::string path;
      http::MultiDict form;
      std::string seccion;
    } acciones[] = {
        {"tarea/nueva/", {{"descripcion", "Nueva"}}, "seccion-tareas"},
        {"tarea/" + t + "/toggle/", {}, "seccion-tareas"},
        {"tarea/" + t + "/borrar/", {}, "seccion-tareas"},
        {"informe/", {{"informe_tecnico", "Cambiado"}, {"prioridad", "urgente"}}, "seccion-informe"},
        {"foto/" + f + "/borrar/", {}, "seccion-fotos"},
        {"nota/nueva/", {{"texto", "Nueva"}}, "seccion-notas"},
        {"nota/" + n + "/borrar/", {}, "seccion-notas"},
    };
    for (const auto& a : acciones) {
      SCOPED_TRACE(a.path);
      const http::Response r = post(c, ruta(o, a.path), a.form);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_NE(r.body.find("id=\"" + a.seccion + "\""), std::string::npos);
      EXPECT_EQ(contexto(r)["editable"], false);
      EXPECT_EQ(r.body.find("<form"), std::string::npos) << "a locked section offers no action";
    }
    // A valid picture, so only the lock can stop it. The gallery then reports the lock under
    // aviso_bloqueo and leaves error null.
    const http::Response r = subir(c, o, it::jpeg(it::plano(20, 20, {9, 9, 9})));
    EXPECT_EQ(contexto(r)["error"], nullptr);
    EXPECT_EQ(contexto(r)["aviso_bloqueo"],
              "La orden está " + std::string(estado) + " y ya no admite cambios.");

    EXPECT_EQ(descripciones(vivos<TareaOrden>(o)), (std::vector<std::string>{"Tarea previa@1"}));
    EXPECT_FALSE(fila(tarea).hecha.get());
    EXPECT_EQ(vivos<FotoOrden>(o).size(), 1u);
    EXPECT_EQ(NotaOrden::todos().filter({{"orden_reparacion", o.id.get()}, {"borrado_en__isnull", true}}).count(), 1);
    const OrdenReparacion despues = fila(o);
    EXPECT_EQ(despues.version_fila.get(), antes.version_fila.get());
    EXPECT_EQ(despues.informe_tecnico.get(), "");
    EXPECT_EQ(despues.prioridad.get(), "normal");
    EXPECT_EQ(ficheros_en_media(), 0u);

    // Booking creates a row for the vehicle and does not touch the order, so the lock does not
    // apply.
    const http::Response cita = post(c, ruta(o, "cita/nueva/"), {{"fecha", "2031-05-06"}, {"motivo", "itv"}});
    ASSERT_EQ(cita.status, 200) << cita.body;
    EXPECT_EQ(contexto(cita)["citas_or"].size(), 1u);
    // Counted by vehicle because each round makes its own; a total would include the previous
    // round's appointment.
    EXPECT_EQ(Cita::todos().filter({{"vehiculo", o.vehiculo.id()}}).count(), 1);
  }
}

TEST_P(Trabajo, BookingFromTheTabMakesAPendingAppointmentWithoutHour) {
  auto c = web();
  // The description is trimmed before it is cut. Cutting first would keep the two leading spaces
  // and leave 198 letters after trimming, while 200 are expected below.
  const http::Response r = post(
      c, ruta(orden_, "cita/nueva/"),
      {{"fecha", " 2031-03-04 "}, {"motivo", "revision"}, {"descripcion", "  " + std::string(210, 'd') + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_citas_or_section.html");
  EXPECT_EQ(contexto(r)["error_cita"], nullptr);
  const std::vector<Cita> citas = Cita::todos().all();
  ASSERT_EQ(citas.size(), 1u);
  const Cita& cita = citas[0];
  EXPECT_EQ(cita.taller.id(), uno_.id.get());
  // The form sends neither customer nor vehicle; both must be taken from the order.
  EXPECT_EQ(cita.cliente.get(), orden_.cliente.get());
  EXPECT_EQ(cita.vehiculo.get(), orden_.vehiculo.get());
  EXPECT_EQ(cita.fecha.get().iso(), "2031-03-04");
  EXPECT_FALSE(cita.hora.get().has_value());
  EXPECT_EQ(cita.motivo.get(), "revision");
  EXPECT_EQ(cita.estado.get(), "pendiente");
  EXPECT_EQ(cita.origen.get(), "taller");
  EXPECT_EQ(cita.descripcion.get(), std::string(200, 'd'));

  // The first four fail on the date: a day that does not exist, a format other than ISO, nothing,
  // and month 13. The last two have a good date but an unknown or empty reason. All six give the
  // same message.
  const struct {
    std::string fecha, motivo;
  } malas[] = {{"2025-02-30", "itv"}, {"30/01/2031", "itv"}, {"", "itv"}, {"2031-13-01", "otro"},
               {"2031-03-04", "urgente"}, {"2031-03-04", ""}};
  for (const auto& m : malas) {
    SCOPED_TRACE(m.fecha + " " + m.motivo);
    const http::Response mala = post(c, ruta(orden_, "cita/nueva/"), {{"fecha", m.fecha}, {"motivo", m.motivo}});
    ASSERT_EQ(mala.status, 200) << mala.body;
    EXPECT_EQ(contexto(mala)["error_cita"], "Indica una fecha válida y un motivo de la lista.");
  }
  // Still the one booked at the start, so no refused form left a row.
  EXPECT_EQ(Cita::todos().count(), 1);
  EXPECT_EQ(c.get(ruta(orden_, "cita/nueva/"), {.htmx = true}).status, 200);
  EXPECT_EQ(Cita::todos().count(), 1);
}

TEST_P(Trabajo, TheTabListsEveryAppointmentOfTheVehicleLatestFirst) {
  // Appointments of the vehicle booked anywhere, also for another customer;
  // not those of other vehicles, nor tombstones.
  domain::UsarTaller scope(uno_.id.get());
  // Saves an appointment directly and writes its date and hour into the description, so the order
  // of the list can be compared as plain text.
  const auto cita = [&](const std::string& fecha, std::optional<std::string> hora, const core::Uuid& cliente,
                        const core::Uuid& vehiculo, std::string_view estado = domain::EstadoCita::confirmada) {
    Cita ci;
    ci.taller = uno_.id.get();
    ci.cliente = cliente;
    ci.vehiculo = vehiculo;
    ci.fecha = *core::Date::parse_iso(fecha);
    if (hora) ci.hora = *core::TimeOfDay::parse_hm(*hora);
    ci.estado = std::string(estado);
    ci.descripcion = fecha + (hora ? " " + *hora : "");
    ci.save();
    return ci;
  };
  const core::Uuid ana = orden_.cliente.id(), berta = otra_.cliente.id();
  const core::Uuid coche = orden_.vehiculo.id();
  cita("2031-01-10", "09:00", ana, coche);
  cita("2031-01-10", std::nullopt, ana, coche, domain::EstadoCita::solicitada);
  // Berta's appointment for Ana's car: it must be listed, and marked as another customer's.
  cita("2031-01-10", "17:30", berta, coche);
  cita("2030-12-01", "10:00", ana, coche, domain::EstadoCita::cumplida);
  // The reverse case, Ana with Berta's car. It must be missing, because the list follows the
  // vehicle and not the customer.
  cita("2031-02-01", "10:00", ana, otra_.vehiculo.id());
  // This has the latest date of all, so it would head the list if tombstones were shown.
  Cita borrada = cita("2031-03-01", "10:00", ana, coche);
  borrada.soft_delete();

  auto c = web();
  const http::Response r = c.get(ruta(orden_, "citas/"), {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json ctx = contexto(r);
  std::vector<std::string> orden;
  for (const auto& ci : ctx["citas_or"]) orden.push_back(ci["descripcion"]);
  // Latest day first and, within a day, latest hour first, with the appointment without an hour
  // after those that have one. Databases differ in where they sort NULL, so its place is fixed
  // here.
  EXPECT_EQ(orden, (std::vector<std::string>{"2031-01-10 17:30", "2031-01-10 09:00", "2031-01-10", "2030-12-01 10:00"}));
  const nlohmann::json primera = contexto(r)["citas_or"][0];
  EXPECT_EQ(primera["cliente"], "Berta");
  EXPECT_EQ(primera["otro_cliente"], true);
  EXPECT_EQ(primera["fecha_texto"], "10/01/2031");
  EXPECT_EQ(primera["estado_etiqueta"], "Confirmada");
  EXPECT_EQ(contexto(r)["citas_or"][2]["hora"], nullptr);
  EXPECT_EQ(contexto(r)["motivos_cita"].size(), 4u);
  EXPECT_EQ(contexto(r)["hoy"], core::today_local().iso());
  EXPECT_NE(r.body.find("(otro cliente)"), std::string::npos);
}

TEST_P(Trabajo, AnotherWorkshopsOrOrdersIdsAreNotFoundAndChangeNothing) {
  auto c = web();
  const TareaOrden tarea_ajena = hijo<TareaOrden>(ajena_, "Ajena", 1);
  const TareaOrden tarea_otra = hijo<TareaOrden>(otra_, "De otra orden", 1);
  const FotoOrden foto_ajena = hijo<FotoOrden>(ajena_, "ajena", 1);
  const FotoOrden foto_otra = hijo<FotoOrden>(otra_, "otra", 1);
  const NotaOrden nota_ajena = hijo<NotaOrden>(ajena_, "Ajena");
  // A task the mechanic may change, as a control: no request below names it, so it must stay
  // undone.
  const TareaOrden propia = hijo<TareaOrden>(orden_, "Propia", 1);

  // The other workshop's order, with its own children, on every route.
  const std::string t = tarea_ajena.id.get().str(), f = foto_ajena.id.get().str(), n = nota_ajena.id.get().str();
  // The list in a range-for needs one element type, so the plain literals are wrapped in
  // std::string to match the concatenated ones.
  for (const std::string& resto :
       {std::string("tarea/nueva/"), "tarea/" + t + "/toggle/", "tarea/" + t + "/borrar/", std::string("informe/"),
        std::string("foto/subir/"), "foto/" + f + "/borrar/", std::string("notas/"), std::string("nota/nueva/"),
        "nota/" + n + "/borrar/", std::string("citas/"), std::string("cita/nueva/")}) {
    SCOPED_TRACE(resto);
    const std::string path = ruta(ajena_, resto);
    // The two list routes are read with a GET. The others get one form holding the fields of all
    // of them, so a missing field cannot be why nothing changed.
    const http::Response r = resto == "notas/" || resto == "citas/"
                                 ? c.get(path, {.htmx = true})
                                 : post(c, path, {{"descripcion", "x"}, {"texto", "x"}, {"informe_tecnico", "x"},
                                                  {"fecha", "2031-01-01"}, {"motivo", "itv"}});
    EXPECT_EQ(r.status, 404);
  }
  // This order with a child of another workshop or of another order.
  for (const std::string& resto :
       {"tarea/" + t + "/toggle/", "tarea/" + t + "/borrar/", "tarea/" + tarea_otra.id.get().str() + "/toggle/",
        "tarea/" + tarea_otra.id.get().str() + "/borrar/", "foto/" + f + "/borrar/",
        "foto/" + foto_otra.id.get().str() + "/borrar/", "nota/" + n + "/borrar/"}) {
    SCOPED_TRACE(resto);
    // Here the order is the mechanic's own and only the child is foreign, so this checks the
    // lookup of the child and not that of the order.
    EXPECT_EQ(post(c, ruta(orden_, resto)).status, 404);
  }
  // A malformed or upper-case id matches no route.
  EXPECT_EQ(post(c, ruta(orden_, "tarea/no-es-un-id/toggle/")).status, 404);
  EXPECT_EQ(post(c, "/ordenes/" + core::text::upper(orden_.id.get().str()) + "/informe/").status, 404);

  // The three are the tasks of ajena_, otra_ and orden_: none was deleted and none was added.
  EXPECT_EQ(TareaOrden::todos().filter({{"borrado_en__isnull", true}}).count(), 3);
  EXPECT_FALSE(fila(tarea_ajena).hecha.get());
  EXPECT_FALSE(fila(tarea_otra).hecha.get());
  EXPECT_FALSE(fila(foto_ajena).esta_borrado());
  EXPECT_FALSE(fila(foto_otra).esta_borrado());
  EXPECT_FALSE(fila(nota_ajena).esta_borrado());
  EXPECT_EQ(NotaOrden::todos().count(), 1);
  EXPECT_EQ(Cita::todos().count(), 0);
  EXPECT_EQ(fila(ajena_).informe_tecnico.get(), "");
  EXPECT_FALSE(fila(propia).hecha.get());

  // A tombstoned order is not found either; a visitor is sent to sign in.
  {
    domain::UsarTaller scope(uno_.id.get());
    OrdenReparacion o = fila(otra_);
    o.soft_delete();
  }
  EXPECT_EQ(c.get(ruta(otra_, "notas/"), {.htmx = true}).status, 404);
  auto anonimo = client(aplicacion());
  // This request is not marked as HTMX and gets a plain redirect, with the requested path in next
  // so that the visitor can return there after signing in.
  const http::Response r = anonimo.get(ruta(orden_, "notas/"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), "/entrar/?next=" + ruta(orden_, "notas/"));
}

// A stand-in for the order page: its own keys, then the sections' keys, and
// the five sections rendered from that one context.
http::Response pagina_de_prueba(const ui::Engine& engine, http::Request& request) {
  return ui::con_taller(request, [&](const domain::Taller& taller) {
    const OrdenReparacion orden = ui::obtener_o_404<OrdenReparacion>(ui::param_uuid(request));
    // The order's entry already holds a nested customer before the sections add their keys, so the
    // test notices if that entry is replaced instead of extended.
    nlohmann::json ctx = {{"orden", {{"id", orden.id.get().str()}, {"cliente", {{"nombre", "Ana"}}}}},
                          {"lineas", nlohmann::json::array()}};
    ui::anadir_contexto_trabajo(ctx, orden, taller, request);
    std::string html;
    for (const char* s : {"_tareas_section.html", "_informe_section.html", "_fotos_section.html", "_notas_section.html",
                          "_citas_or_section.html"})
      html += engine.render(std::string("vel_ui/taller/") + s, ctx, std::any(&request)).html;
    http::Response r = http::Response::html(html);
    // The context is moved only now because every render above still reads it. Stored with the
    // response, it is what the test gets back from contexto.
    r.attributes.set("context", std::move(ctx));
    return r;
  });
}

TEST_P(Trabajo, TheOrderPageGetsEverySectionsKeysAndRendersTheSections) {
  const TareaOrden tarea = hijo<TareaOrden>(orden_, "Cambiar correa", 1);
  hijo<FotoOrden>(orden_, "frontal", 1);
  hijo<NotaOrden>(orden_, "Llamar antes de las 18:00");
  http::Routes prueba("prueba");
  prueba.add("orden/<uuid:pk>/", [engine = engine_](http::Request& r) { return pagina_de_prueba(*engine, r); },
             "orden");
  http::Routes root;
  root.include("prueba/", prueba);
  // The real routes are mounted beside the trial page because the test expects their addresses in
  // the context and calls two of them at the end.
  root.include("", ui::urls(engine_), "vel_ui");
  core::middleware::PipelineOptions options;
  // This test builds its own application instead of using aplicacion(), so it has to set the
  // workshop middleware itself.
  options.tenant = domain::tenant_middleware();
  auto c = client(app(root, std::move(options)));
  c.force_login(mecanico_);

  const http::Response r = c.get("/prueba/orden/" + orden_.id.get().str() + "/");
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json ctx = contexto(r);
  EXPECT_EQ(ctx["orden"]["cliente"]["nombre"], "Ana");  // the page's keys stay
  // The number comes from the section helper and the customer name from the page, both in the same
  // entry, which shows that the two were merged.
  EXPECT_EQ(ctx["orden"]["numero"], orden_.numero.get());
  EXPECT_EQ(ctx["lineas"], nlohmann::json::array());
  for (const char* clave : {"editable", "tareas", "prioridades", "fotos", "notas", "citas_or", "motivos_cita", "hoy",
                            "urls_trabajo", "csrf_token"})
    EXPECT_TRUE(ctx.contains(clave)) << clave;
  EXPECT_EQ(ctx["urls_trabajo"]["foto_subir"], ruta(orden_, "foto/subir/"));
  EXPECT_EQ(ctx["tareas"][0]["url_toggle"], ruta(orden_, "tarea/" + tarea.id.get().str() + "/toggle/"));
  for (const char* texto : {"<section id=\"seccion-tareas\"", "Cambiar correa", "<section id=\"seccion-informe\"",
                            "Prioridad Normal", "<section id=\"seccion-fotos\"", "frontal",
                            "<section id=\"seccion-notas\"", "Llamar antes de las 18:00",
                            "<section id=\"seccion-citas\"", "Este vehículo no tiene citas."})
    EXPECT_NE(r.body.find(texto), std::string::npos) << texto;

  // What the page shows, a section's own answer shows too.
  const nlohmann::json tareas = contexto(c.get(ruta(orden_, "tarea/nueva/"), {.htmx = true}));
  // Compares the whole list, so the page and the section must agree on every key of a task, its
  // addresses included.
  EXPECT_EQ(tareas["tareas"], ctx["tareas"]);
  EXPECT_EQ(contexto(c.get(ruta(orden_, "citas/"), {.htmx = true}))["motivos_cita"], ctx["motivos_cita"]);
}

// A TEST_P body runs only for a suite that has been instantiated; without this line the tests
// above would not run.
VEL_WEB_INSTANTIATE(Trabajo);

}  // namespace
}  // namespace uitest
