// The product-master screen through the whole pipeline: one generic table
// for families, locations and types (seeded rows, order, code column), its
// add, inline edit and delete actions, the workshop boundary and the guard.
#include "vel_ui/views/maestros.h"

#include <gtest/gtest.h>

#include "ui_test_support.h"
#include "vel_domain/services/siembra.h"

namespace uitest {
namespace {

using domain::FamiliaProducto;
using domain::TipoProducto;
using domain::UbicacionProducto;

// Drives the master screens with a client signed in as the administrator of one workshop, then
// checks both the answers and the rows left behind. SetUp seeds two workshops alike, so the second
// can show that nothing outside the signed-in one is read or written. The tests take the rendered
// context apart with nombres, and compare it with what nombres_vivos and fila read straight from
// the tables. Most bodies loop over the three keys, so a failure is told apart by its trace. The
// last test needs no fixture: it checks the descriptors against the routes.
class Maestros : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp returns only from that function, so without this check the
    // seeding below would still run.
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    domain::services::sembrar_maestros_taller(uno_);
    domain::services::sembrar_maestros_taller(dos_);
    // The session belongs to uno_, which makes dos_ the foreign workshop in the boundary test.
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
  }

  // Gives a new signed-in client on each call; tests for another role or for no session build
  // their own.
  core::middleware::WebTestClient cliente() {
    auto c = client(aplicacion());
    c.force_login(admin_);
    return c;
  }

  // The live rows of a master of a workshop, in the screen's order.
  static std::vector<std::string> nombres_vivos(std::string_view clave, const domain::Taller& t) {
    std::vector<std::string> out;
    // The workshop is an explicit filter, so the helper can read either one whichever is current.
    // Name breaks ties of order, which lets the result be compared with the screen's rows position
    // by position.
    for (const auto& fila : core::orm::QuerySet::todos(ui::maestro(clave).modelo())
                                .filter({{"taller", t.id.get()}, {"borrado_en__isnull", true}})
                                .order_by({"orden", "nombre"})
                                .values_list({"nombre"}))
      out.push_back(fila.at(0).as<std::string>());
    return out;
  }
  // Looks a row up by its exact stored name and, unlike nombres_vivos, does not filter on
  // borrado_en. The delete test depends on that to read the mark of a row that has already left
  // the screen.
  static std::unique_ptr<core::orm::Record> fila(std::string_view clave, const domain::Taller& t,
                                                 const std::string& nombre) {
    return core::orm::QuerySet::todos(ui::maestro(clave).modelo())
        .filter({{"taller", t.id.get()}, {"nombre", nombre}})
        .get();
  }
  static std::string id(const core::orm::Record& r) { return r.pk_value().as<core::Uuid>().str(); }

  // Keeps the rendered order, so comparing the result checks the sorting as well as the content.
  static std::vector<std::string> nombres(const json& registros) {
    std::vector<std::string> out;
    for (const json& r : registros) out.push_back(r["nombre"].get<std::string>());
    return out;
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_;
};

TEST_P(Maestros, EachMasterListsItsLiveRowsByOrderThenNameAndOnlyTypesShowACode) {
  {
    // The scope makes uno_ current only for these direct writes; it ends with the block, and the
    // requests below find their workshop from the session.
    domain::UsarTaller scope(uno_.id.get());
    FamiliaProducto baterias;
    baterias.taller = uno_.id.get();
    baterias.nombre = "Baterías";
    // Order 1 puts this row ahead of "Aceites y lubricantes", which a sort by name alone would
    // list first. It is also inactive, so its presence shows that only deleted rows are left out.
    baterias.orden = 1;
    baterias.activo = false;
    baterias.save();
    auto borrada = fila("ubicaciones", uno_, "Almacén");
    // fila returns the generic record, while soft_delete is reached through BaseModel. The cast is
    // to a reference, so a model of another kind would throw instead of giving null.
    dynamic_cast<domain::BaseModel&>(*borrada).soft_delete();
  }
  auto c = cliente();
  struct Caso {
    std::string path, titulo;
    std::vector<std::string> nombres;
    bool con_codigo;
  };
  const std::vector<Caso> casos = {
      {"/config/familias/",
       "Familias de producto",
       {"Baterías", "Filtros", "Frenos", "Aceites y lubricantes", "Neumáticos"},
       false},
      {"/config/ubicaciones/", "Ubicaciones de almacén", {"Estantería A", "Mostrador"}, false},
      {"/config/tipos/", "Tipos de producto", {"Mano de obra", "Recambio", "Tasa", "Servicio", "Texto"}, true},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.path);
    const http::Response r = c.get(caso.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/config_maestro.html");
    const json ctx = contexto(r);
    EXPECT_EQ(ctx["cfg"]["titulo"], caso.titulo);
    EXPECT_EQ(nombres(ctx["registros"]), caso.nombres);
    // Comparing the search result with con_codigo checks both directions: the column must be there
    // for types and absent for families and locations.
    EXPECT_EQ(r.body.find("<th>Código</th>") != std::string::npos, caso.con_codigo);
    EXPECT_EQ(r.body.find("<code>") != std::string::npos, caso.con_codigo);
    EXPECT_EQ(ctx["editando"], nullptr);
    EXPECT_EQ(ctx["form_alta"]["is_bound"], false);
  }
  const json tipos = contexto(c.get("/config/tipos/"))["registros"];
  EXPECT_EQ(tipos[0]["codigo"], "mano_obra");
  EXPECT_NE(c.get("/config/tipos/").body.find("<code>mano_obra</code>"), std::string::npos);
  EXPECT_EQ(contexto(c.get("/config/familias/"))["registros"][0]["activo"], false);
  // A partial-page request gets the table alone.
  EXPECT_EQ(plantilla(c.get("/config/familias/", {.htmx = true})), "vel_ui/taller/_maestro_tabla.html");
}

TEST_P(Maestros, RowsAreAddedEditedAndDeletedThroughTheTable) {
  auto c = cliente();
  // repetido is a seeded name in another case ("FRENOS" for "Frenos"), so its refusal also shows
  // that the comparison ignores case. The path of the add action and the wording of the error
  // differ between masters, so both are part of the case.
  struct Caso {
    std::string clave, path, nuevo, repetido, error_repetido;
  };
  const std::vector<Caso> casos = {
      {"familias", "/config/familias/", "nueva/", "FRENOS", "Ya existe con ese nombre en el taller."},
      {"ubicaciones", "/config/ubicaciones/", "nueva/", "mostrador", "Ya existe con ese nombre en el taller."},
      {"tipos", "/config/tipos/", "nuevo/", "recambio", "Ya existe un tipo con ese nombre en el taller."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.clave);
    // Taken before anything is added: the count is checked against it after the refusals, and the
    // whole list after the delete.
    const std::vector<std::string> antes = nombres_vivos(caso.clave, uno_);
    // The add form has no box: a new row is active; an empty order is 0.
    http::Response r = c.post(caso.path + caso.nuevo, {{"nombre", "  Zona Nueva "}, {"orden", ""}},
                              {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_maestro_tabla.html");
    EXPECT_EQ(contexto(r)["form_alta"]["is_bound"], false);
    // The name was posted with blanks around it and comes back trimmed. Order 0 sorts ahead of the
    // seeded rows, hence index 0.
    EXPECT_EQ(contexto(r)["registros"][0]["nombre"], "Zona Nueva");
    auto nueva = fila(caso.clave, uno_, "Zona Nueva");
    EXPECT_TRUE(nueva->get_value("activo").as<bool>());
    EXPECT_EQ(nueva->get_value("orden").as<std::int64_t>(), 0);

    // A refusal answers 200 with the table and the error inside the add form, not an error status.
    // A name made only of blanks counts as empty.
    for (const auto& [nombre, error] : std::vector<std::pair<std::string, std::string>>{
             {caso.repetido, caso.error_repetido}, {"   ", "El nombre es obligatorio."}}) {
      r = c.post(caso.path + caso.nuevo, {{"nombre", nombre}}, {.csrf = true, .htmx = true});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(contexto(r)["form_alta"]["errors"]["nombre"][0], error);
    }
    // One accepted post and two refused ones leave exactly one more live row.
    EXPECT_EQ(nombres_vivos(caso.clave, uno_).size(), antes.size() + 1);

    // Edit mode; a save without the box deactivates; a refused save stays in edit mode.
    const std::string editar = caso.path + id(*nueva) + "/editar/";
    r = c.get(editar, {.htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["editando"]["id"], id(*nueva));
    EXPECT_EQ(contexto(r)["form_edicion"]["field"]["nombre"]["value"], "Zona Nueva");
    r = c.post(editar, {{"nombre", caso.repetido}, {"orden", "9"}, {"activo", "on"}}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["editando"]["id"], id(*nueva));
    EXPECT_EQ(contexto(r)["form_edicion"]["errors"]["nombre"][0], caso.error_repetido);
    // Browsers send nothing for an unticked box, so on edit a missing "activo" means false. The
    // add form reads the same absence as active, because it has no box to tick.
    r = c.post(editar, {{"nombre", "Zona Renombrada"}, {"orden", "9"}}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["editando"], nullptr);
    // Order 9 now sorts the row after the seeded ones, where order 0 had put it first.
    EXPECT_EQ(nombres(contexto(r)["registros"]).back(), "Zona Renombrada");
    auto editada = fila(caso.clave, uno_, "Zona Renombrada");
    EXPECT_FALSE(editada->get_value("activo").as<bool>());
    EXPECT_EQ(editada->get_value("orden").as<std::int64_t>(), 9);

    r = c.post(caso.path + id(*editada) + "/borrar/", {}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(nombres(contexto(r)["registros"]), antes);
    // Deletion only stamps borrado_en: the row is still in the table and keeps its name.
    EXPECT_TRUE(fila(caso.clave, uno_, "Zona Renombrada")->get_value("borrado_en").is<core::Instant>());
    // A deleted row counts as not found, so repeating the action gives 404. The GET below gets 405
    // for the same deleted row, so the method is judged before the row is looked up.
    EXPECT_EQ(c.post(caso.path + id(*editada) + "/borrar/", {}, {.csrf = true, .htmx = true}).status, 404);
    EXPECT_EQ(c.get(caso.path + id(*editada) + "/borrar/").status, 405);
  }
}

TEST_P(Maestros, ANewTypeDerivesItsCodeAndATypeKeepsItsCodeOnEdit) {
  auto c = cliente();
  const auto alta = [&](http::MultiDict datos) {
    return c.post("/config/tipos/nuevo/", std::move(datos), {.csrf = true, .htmx = true});
  };
  ASSERT_EQ(alta({{"nombre", "Pintura y chapa"}}).status, 200);
  ASSERT_EQ(alta({{"nombre", "Pintura y chapa 2"}}).status, 200);
  ASSERT_EQ(alta({{"nombre", "Neumáticos"}, {"codigo", "tasa"}}).status, 200);
  // With no code posted, the name is turned into one and cut to 10 characters: "pintura_y_chapa"
  // becomes "pintura_y_".
  EXPECT_EQ(fila("tipos", uno_, "Pintura y chapa")->get_value("codigo").as<std::string>(), "pintura_y_");
  // The first ten characters give "pintura_y_" again, which is taken. The suffix has to fit within
  // the 10, so the base is cut to 8: "pintura_" plus "_2" gives "pintura__2".
  EXPECT_EQ(fila("tipos", uno_, "Pintura y chapa 2")->get_value("codigo").as<std::string>(), "pintura__2");
  // A posted code wins over the name. "tasa" belongs to a seeded type, so it gets a suffix instead
  // of a refusal.
  EXPECT_EQ(fila("tipos", uno_, "Neumáticos")->get_value("codigo").as<std::string>(), "tasa_2");
  // "once_letras" has 11 characters, one too many. A typed code that is too long is refused,
  // whereas one derived from a name is shortened.
  const http::Response largo = alta({{"nombre", "Largo"}, {"codigo", "once_letras"}});
  EXPECT_EQ(contexto(largo)["form_alta"]["errors"]["codigo"][0], "El código no puede superar los 10 caracteres.");

  const auto tasa = fila("tipos", uno_, "Tasa");
  const std::string editar = "/config/tipos/" + id(*tasa) + "/editar/";
  const http::Response en_edicion = c.get(editar, {.htmx = true});
  EXPECT_EQ(contexto(en_edicion)["form_edicion"]["field"]["codigo"]["disabled"], true);
  // A disabled field can still be posted by hand. "otro" must be ignored without spoiling the rest
  // of the save, so the new name is stored while the code stays "tasa".
  const http::Response r =
      c.post(editar, {{"nombre", "Tasas"}, {"codigo", "otro"}, {"orden", "3"}, {"activo", "on"}},
             {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto editada = fila("tipos", uno_, "Tasas");
  EXPECT_EQ(editada->get_value("codigo").as<std::string>(), "tasa");
  EXPECT_TRUE(editada->get_value("activo").as<bool>());
}

TEST_P(Maestros, AnotherWorkshopsRowIsNotFoundAndStaysAsItWas) {
  auto c = cliente();
  for (const std::string clave : {"familias", "ubicaciones", "tipos"}) {
    SCOPED_TRACE(clave);
    // Uses the first live row of the other workshop; the same query runs again after the requests,
    // so a delete or a rename that moved the row would show as a different id.
    const auto antes = fila(clave, dos_, nombres_vivos(clave, dos_).front());
    const std::string ajena = id(*antes);
    const std::string base = "/config/" + clave + "/" + ajena + "/";
    EXPECT_EQ(c.get(base + "editar/", {.htmx = true}).status, 404);
    EXPECT_EQ(c.post(base + "editar/", {{"nombre", "Cambiada"}}, {.csrf = true, .htmx = true}).status, 404);
    EXPECT_EQ(c.post(base + "borrar/", {}, {.csrf = true, .htmx = true}).status, 404);
    const auto intacta = fila(clave, dos_, nombres_vivos(clave, dos_).front());
    EXPECT_EQ(id(*intacta), ajena);
    // The version is compared as well as the name, to catch a write that left the text unchanged.
    EXPECT_EQ(intacta->get_value("version_fila").as<std::int64_t>(),
              antes->get_value("version_fila").as<std::int64_t>());
    EXPECT_EQ(intacta->get_value("nombre").as<std::string>(), antes->get_value("nombre").as<std::string>());
    // A malformed id matches no route.
    EXPECT_EQ(c.get("/config/" + clave + "/no-es-un-id/editar/").status, 404);
  }
  EXPECT_EQ(nombres_vivos("familias", dos_).size(), 4u);
}

TEST_P(Maestros, OnlyTheAdministratorAndWithoutAWorkshopAnEmptyTable) {
  auto mecanico = client(aplicacion());
  mecanico.force_login(usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x")));
  EXPECT_EQ(mecanico.get("/config/tipos/").status, 403);
  EXPECT_EQ(mecanico.post("/config/tipos/nuevo/", {{"nombre", "X"}}, {.csrf = true}).status, 403);
  // The refused post added nothing: the five seeded types are still the only live ones.
  EXPECT_EQ(nombres_vivos("tipos", uno_).size(), 5u);

  // With login off the client below needs no session, so the lack of a workshop comes from the
  // deletes alone and not from a missing sign-in.
  install_patch({{"VEL_REQUIERE_LOGIN", false}});
  for (domain::Taller t : {uno_, dos_}) t.soft_delete();
  auto c = client(aplicacion());
  const http::Response r = c.get("/config/familias/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contexto(r)["registros"].empty());
  EXPECT_EQ(r.body.find("Añadir familia"), std::string::npos);
  const http::Response nueva = c.post("/config/familias/nueva/", {{"nombre", "X"}}, {.csrf = true});
  // With no workshop to own the row, the add action goes back to the home page and the screen
  // hides its add form.
  EXPECT_EQ(nueva.status, 302);
  EXPECT_EQ(nueva.headers.value("Location"), "/");
}

VEL_WEB_INSTANTIATE(Maestros);

TEST(MaestrosRegistro, ThreeDescriptorsWithTheirRoutes) {
  ASSERT_EQ(ui::MAESTROS().size(), 3u);
  // Only names and paths are resolved here, no handler runs, so the routes can be built without a
  // template engine.
  const http::Router router(http::Routes().include("", ui::urls(nullptr)));
  for (const ui::MaestroConfig& cfg : ui::MAESTROS()) {
    SCOPED_TRACE(std::string(cfg.clave));
    EXPECT_EQ(router.reverse(cfg.url_index), "/config/" + std::string(cfg.clave) + "/");
    EXPECT_NO_THROW(router.reverse(cfg.url_nuevo));
    // The pk must be a well-formed identifier for the route to accept it, but no such row has to
    // exist.
    EXPECT_NO_THROW(router.reverse(cfg.url_editar, {{"pk", core::Uuid::v7().str()}}));
    EXPECT_NO_THROW(router.reverse(cfg.url_borrar, {{"pk", core::Uuid::v7().str()}}));
    EXPECT_EQ(cfg.con_codigo, cfg.clave == "tipos");
  }
  EXPECT_EQ(ui::maestro("ubicaciones").singular, "ubicación");
  EXPECT_THROW(ui::maestro("nada"), std::out_of_range);
}

}  // namespace
}  // namespace uitest
