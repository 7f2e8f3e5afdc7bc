// The vehicle catalogue screens through the whole pipeline: the brand list
// and its search, brand creation and header, logos in the media folder, the
// model table, the option list of the vehicle form, the workshop boundary
// and the role guard.
#include "vel_ui/views/catalogo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "imagen_test_support.h"
#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/storage/storage.h"
#include "vel_domain/services/siembra.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace it = ui::imagen_test;
using domain::MarcaVehiculo;
using domain::ModeloVehiculo;

// Fixture for the catalogue tests. SetUp builds two workshops, one administrator of the first and
// a media folder of its own, so that a test can compare the files on disk with the stored logo
// names. Rows are written straight through the models by the static helpers, the screens are
// driven through a web client, and releer() then shows what the database really holds.
class Catalogo : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be asked for
    // here. media_ is still empty at this point, and TearDown relies on that.
    if (IsSkipped()) return;
    // The process id keeps test processes running side by side apart, and the address of the
    // fixture keeps apart two fixtures alive in the same process.
    media_ = fs::temp_directory_path() / ("vel-catalogo-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    // Needs media_ to be set already, because the path is copied into MEDIA_ROOT; called earlier,
    // it would hand over an empty path.
    ajustes(true);
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
  }
  void TearDown() override {
    // An empty path means that SetUp stopped before it named the folder, so there is nothing to
    // remove.
    if (!media_.empty()) fs::remove_all(media_);
    UiWeb::TearDown();
  }

  // Hands over the media settings together with the login flag, so a test that turns the login off
  // still works on the same temporary folder.
  void ajustes(bool login) {
    install_patch({{"VEL_REQUIERE_LOGIN", login}, {"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}});
  }

  // Gives a new client with its own session, already logged in as the given user without a trip
  // through the login form. Two of them can act for two workshops in one test.
  core::middleware::WebTestClient cliente(const core::auth::User& quien) {
    auto c = client(aplicacion());
    c.force_login(quien);
    return c;
  }
  core::middleware::WebTestClient cliente() { return cliente(admin_); }

  // Saves a brand without the form and its checks. The scope object lives until the function
  // returns, so the save runs as the given workshop and the caller is left without a scope.
  static MarcaVehiculo marca(const domain::Taller& t, const std::string& nombre, bool activo = true) {
    domain::UsarTaller scope(t.id.get());
    MarcaVehiculo m;
    m.taller = t.id.get();
    m.nombre = nombre;
    m.activo = activo;
    m.save();
    return m;
  }
  // Takes the workshop from the brand instead of a parameter, so that a model cannot be built in a
  // different workshop from its brand.
  static ModeloVehiculo modelo(const MarcaVehiculo& m, const std::string& nombre, bool activo = true) {
    domain::UsarTaller scope(m.taller.id());
    ModeloVehiculo mo;
    mo.taller = m.taller.id();
    mo.marca = m.id.get();
    mo.nombre = nombre;
    mo.activo = activo;
    mo.save();
    return mo;
  }
  // Reads the stored row again, as the object in the test does not see what a request changed. No
  // workshop scope is opened, so it also reads the other workshop's brands.
  static MarcaVehiculo releer(const MarcaVehiculo& m) { return MarcaVehiculo::todos().get({{"pk", m.id.get()}}); }
  // Finds tombstoned rows as well; the delete check on a removed model depends on it.
  static ModeloVehiculo releer(const ModeloVehiculo& m) {
    return ModeloVehiculo::todos().get({{"pk", m.id.get()}});
  }

  // The base already ends in a slash, so resto must not begin with one and has to bring its own at
  // the end: "logo/" gives /catalogo/marca/<id>/logo/.
  static std::string url(const MarcaVehiculo& m, const std::string& resto = "") {
    return "/catalogo/marca/" + m.id.get().str() + "/" + resto;
  }
  // Brand and model are separate arguments so that a test can also build the address of a model
  // under a brand it does not belong to.
  static std::string url(const MarcaVehiculo& m, const ModeloVehiculo& mo, const std::string& accion) {
    return url(m, "modelo/" + mo.id.get().str() + "/" + accion + "/");
  }

  // The part is declared as logo.png of type image/png whatever the bytes are. The tests also send
  // a JPEG and a PDF header this way, so the outcome has to come from the content.
  static http::Response subir_logo(core::middleware::WebTestClient& c, const MarcaVehiculo& m,
                                   const std::string& bytes) {
    const http::MultipartBody body = http::encode_multipart({}, {{"logo", "logo.png", "image/png", bytes}});
    return c.request("POST", url(m, "logo/"), body.body, body.content_type, {.csrf = true, .htmx = true});
  }

  // Returns paths relative to the media folder with forward slashes, the form in which the logo
  // field stores them, so both compare directly. The sort is needed because directory iteration
  // has no defined order.
  std::vector<std::string> ficheros_en_media() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(media_))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), media_).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Keeps the order of the rows, so a comparison with its result checks the sorting as well as the
  // content.
  static std::vector<std::string> nombres(const json& filas) {
    std::vector<std::string> out;
    for (const json& f : filas) out.push_back(f["nombre"].get<std::string>());
    return out;
  }

  // Empty until SetUp has named the folder, which is how TearDown knows whether there is one to
  // delete.
  fs::path media_;
  domain::Taller uno_, dos_;
  core::auth::User admin_;
};

TEST_P(Catalogo, TheListShowsTheFirstHundredByNameAndTheSearchNarrowsFirst) {
  // With the brand added after the loop the workshop has 121 brands, more than the hundred that a
  // page shows.
  for (int i = 0; i < 120; ++i) {
    char nombre[16];
    // The three padded digits make name order equal number order, so row 99 must be "Marca 099".
    // Without the zeros "Marca 10" would sort before "Marca 2".
    std::snprintf(nombre, sizeof nombre, "Marca %03d", i);
    marca(uno_, nombre, i != 5);
  }
  // Sorts last, in place 121, so the first page never shows it. A search that only looked through
  // the first hundred would miss it.
  marca(uno_, "Zeta Especial");
  // Shares the word "Especial" with the brand above and would turn up in the first two searches if
  // they crossed the workshop boundary.
  marca(dos_, "Ajena Especial");
  auto c = cliente();

  const http::Response pagina = c.get("/catalogo/");
  ASSERT_EQ(pagina.status, 200) << pagina.body;
  EXPECT_EQ(plantilla(pagina), "vel_ui/taller/catalogo_marcas.html");
  const json lista = contexto(pagina)["marcas"];
  ASSERT_EQ(lista.size(), 100u);
  EXPECT_EQ(lista[0]["nombre"], "Marca 000");
  EXPECT_EQ(lista[99]["nombre"], "Marca 099");
  EXPECT_EQ(lista[5]["activo"], false);  // inactive brands are listed too
  EXPECT_EQ(contexto(pagina)["hay_mas"], true);

  struct Caso {
    std::string q;
    std::vector<std::string> esperadas;
  };
  // Spaces around the text and letter case do not count. "marca 11" matches as a piece of the
  // name: it gives 110 to 119 but not "Marca 011", where a zero stands between.
  const std::vector<Caso> casos = {
      {"  especial ", {"Zeta Especial"}},
      {"ESPECIAL", {"Zeta Especial"}},
      {"marca 11", {"Marca 110", "Marca 111", "Marca 112", "Marca 113", "Marca 114", "Marca 115", "Marca 116",
                    "Marca 117", "Marca 118", "Marca 119"}},
      {"no existe", {}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.q);
    const http::Response r = c.get("/catalogo/buscar/?" + http::MultiDict{{"q", caso.q}}.urlencode());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_marcas_tabla.html");
    // Compares names and order together; each case stays under a hundred rows, so hay_mas has to
    // be false.
    EXPECT_EQ(nombres(contexto(r)["marcas"]), caso.esperadas);
    EXPECT_EQ(contexto(r)["hay_mas"], false);
  }
  // An empty search is the whole list again.
  EXPECT_EQ(contexto(c.get("/catalogo/buscar/?q=+"))["marcas"].size(), 100u);
}

TEST_P(Catalogo, ANewBrandGoesToItsPageAndARepeatedOneIsAFormError) {
  marca(dos_, "Alfa Romeo");  // another workshop's brand does not count
  auto c = cliente();
  EXPECT_EQ(plantilla(c.get("/catalogo/marca/nueva/")), "vel_ui/taller/marca_form.html");

  http::Response r = c.post("/catalogo/marca/nueva/", {{"nombre", "Alfa Romeo"}, {"activo", "on"}}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // The workshop is part of the lookup because the other one has a brand of the same name; the
  // slug alone could match two rows, and get() expects one.
  const MarcaVehiculo creada =
      MarcaVehiculo::todos().get({{"taller", uno_.id.get()}, {"slug", std::string("alfa-romeo")}});
  EXPECT_EQ(r.headers.value("Location"), url(creada));
  EXPECT_TRUE(creada.activo.get());
  EXPECT_EQ(c.get(url(creada)).status, 200);

  struct Caso {
    std::string nombre, campo, error;
  };
  // The first name differs from the stored one only in case and in a doubled space, yet counts as
  // repeated. For the 61 letters the error text is left empty, which below means that some error
  // must be there, whatever its wording.
  const std::vector<Caso> casos = {
      {"ALFA  romeo", "nombre", "Ya existe una marca con ese nombre en el taller."},
      {"", "nombre", "Este campo es obligatorio."},
      {std::string(61, 'a'), "nombre", ""},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    r = c.post("/catalogo/marca/nueva/", {{"nombre", caso.nombre}}, {.csrf = true});
    ASSERT_EQ(r.status, 200) << r.body;
    const json errores = contexto(r)["form"]["errors"][caso.campo];
    ASSERT_FALSE(errores.empty());
    // The list was already asserted not to be empty, so reading its first element is valid here.
    if (!caso.error.empty()) {
      EXPECT_EQ(errores[0], caso.error);
    }
  }
  // One row is the brand created above, so none of the three refused posts left anything behind.
  EXPECT_EQ(MarcaVehiculo::todos().filter({{"taller", uno_.id.get()}}).count(), 1);
}

TEST_P(Catalogo, TheBrandPageAndItsHeaderForm) {
  const MarcaVehiculo seat = marca(uno_, "Seat");
  modelo(seat, "Toledo");
  modelo(seat, "Ibiza", false);
  ModeloVehiculo leon = modelo(seat, "León");
  {
    // The scope is closed with this block, so the soft delete runs as the workshop while the
    // requests further down get theirs from the logged-in user alone.
    domain::UsarTaller scope(uno_.id.get());
    leon.soft_delete();
  }
  auto c = cliente();
  const http::Response r = c.get(url(seat));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/marca_detail.html");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["marca"]["nombre"], "Seat");
  // The inactive Ibiza is listed and the deleted León is not. Ibiza was created after Toledo, so
  // the order comes from the name and not from the insertion.
  EXPECT_EQ(nombres(ctx["modelos"]), (std::vector<std::string>{"Ibiza", "Toledo"}));
  EXPECT_EQ(ctx["form_marca"]["field"]["nombre"]["value"], "Seat");
  EXPECT_EQ(ctx["form_modelo"]["is_bound"], false);
  // Without an uploaded or static logo the header draws the monogram.
  EXPECT_EQ(ctx["marca"]["logo"]["logo_src"], nullptr);
  EXPECT_EQ(ctx["marca"]["logo"]["inicial"], "S");
  EXPECT_NE(r.body.find("marca-monograma"), std::string::npos);

  // The box left unticked deactivates; the slug stays.
  http::Response e = c.post(url(seat, "editar/"), {{"nombre", "Seat España"}}, {.csrf = true, .htmx = true});
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_EQ(plantilla(e), "vel_ui/taller/_marca_cabecera.html");
  EXPECT_EQ(contexto(e)["marca"]["nombre"], "Seat España");
  // After a successful save the header comes back with a fresh form. A refused post also answers
  // 200, so the status alone would not tell the two apart.
  EXPECT_EQ(contexto(e)["form_marca"]["is_bound"], false);
  MarcaVehiculo guardada = releer(seat);
  EXPECT_EQ(guardada.nombre.get(), "Seat España");
  EXPECT_FALSE(guardada.activo.get());
  EXPECT_EQ(guardada.slug.get(), "seat");

  // A name of blanks counts as empty. The header must go on showing the stored name, not the
  // posted one, and the unchanged row version shows that no save took place.
  e = c.post(url(seat, "editar/"), {{"nombre", "  "}, {"activo", "on"}}, {.csrf = true, .htmx = true});
  ASSERT_EQ(e.status, 200) << e.body;
  EXPECT_FALSE(contexto(e)["form_marca"]["errors"]["nombre"].empty());
  EXPECT_EQ(contexto(e)["marca"]["nombre"], "Seat España");
  EXPECT_EQ(releer(seat).version_fila.get(), guardada.version_fila.get());
  EXPECT_EQ(c.get(url(seat, "editar/")).status, 405);
}

TEST_P(Catalogo, ALogoIsStoredUnderANameOfItsOwnAndTheOldFileGoesOnlyAfterwards) {
  const MarcaVehiculo renault = marca(uno_, "Renault");
  auto c = cliente();
  // The image is reduced to 256 wide with its 2:1 shape kept: 1024 by 512 divided by four gives
  // 256 by 128. The fourth colour value is the alpha, and the four bands read back show that it
  // survives.
  http::Response r = subir_logo(c, renault, it::png(it::plano(1024, 512, {200, 30, 30, 0})));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_marca_cabecera.html");
  // An unset logo becomes an empty string here, so the next check fails with a message instead of
  // reading an empty optional.
  const std::string primero = releer(renault).logo.get().value_or("");
  EXPECT_TRUE(primero.starts_with("marcas/logos/renault_") && primero.ends_with(".png")) << primero;
  const it::Img png = it::leer(core::storage::default_storage()->open(primero));
  EXPECT_EQ(png.width(), 256);
  EXPECT_EQ(png.height(), 128);
  EXPECT_EQ(png.bands(), 4);
  EXPECT_EQ(contexto(r)["marca"]["logo"]["logo_src"], "/media/" + primero);
  EXPECT_EQ(contexto(r)["marca"]["tiene_logo"], true);

  // A second upload gets a new name; the first file is removed once saved.
  r = subir_logo(c, renault, it::jpeg(it::plano(40, 40, {0, 0, 200})));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string segundo = releer(renault).logo.get().value_or("");
  EXPECT_NE(segundo, primero);
  // Comparing the whole folder proves two things at once: the second file was written and the
  // first one is gone.
  EXPECT_EQ(ficheros_en_media(), std::vector<std::string>{segundo});

  // "quitar" removes it; a second "quitar" changes nothing.
  r = c.post(url(renault, "logo/"), {{"accion", "quitar"}}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(releer(renault).logo.get().has_value());
  EXPECT_TRUE(ficheros_en_media().empty());
  // Read after the first removal, so an equal version afterwards means that the second "quitar"
  // did not save the row at all.
  const std::int64_t version = releer(renault).version_fila.get();
  r = c.post(url(renault, "logo/"), {{"accion", "quitar"}}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(releer(renault).version_fila.get(), version);

  // A brand whose name gives no slug stores its logo under its id.
  const MarcaVehiculo simbolos = marca(uno_, "***");
  // This is the condition the case depends on: with any slug at all the file name would start with
  // it, and the fallback to the id would go untested.
  ASSERT_TRUE(releer(simbolos).slug.get().empty());
  ASSERT_EQ(subir_logo(c, simbolos, it::png(it::plano(10, 10, {1, 2, 3}))).status, 200);
  EXPECT_TRUE(releer(simbolos).logo.get().value_or("").starts_with("marcas/logos/" + simbolos.id.get().str() + "_"));
}

TEST_P(Catalogo, AnUnreadableLogoChangesNothing) {
  const MarcaVehiculo renault = marca(uno_, "Renault");
  auto c = cliente();
  ASSERT_EQ(subir_logo(c, renault, it::png(it::plano(30, 30, {10, 10, 10}))).status, 200);
  const MarcaVehiculo antes = releer(renault);
  // The first half of a real PNG still starts with a valid signature, so a check of the first
  // bytes alone would accept it; the image has to be decoded to be refused.
  const std::string png = it::png(it::plano(20, 20, {1, 2, 3, 255}));
  for (const std::string& bytes : {std::string("%PDF-1.4 no soy una imagen"), png.substr(0, png.size() / 2)}) {
    const http::Response r = subir_logo(c, renault, bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["aviso_logo"], "El archivo no es una imagen válida; el logo no ha cambiado.");
    // The header keeps pointing at the earlier logo, although the answer is a 200 that carries the
    // notice.
    EXPECT_EQ(contexto(r)["marca"]["logo"]["logo_src"], "/media/" + *antes.logo.get());
  }
  // Posted without a file, the header only asks for one.
  const http::MultipartBody vacio = http::encode_multipart({}, {});
  const http::Response r =
      c.request("POST", url(renault, "logo/"), vacio.body, vacio.content_type, {.csrf = true, .htmx = true});
  EXPECT_EQ(contexto(r)["aviso_logo"], "Selecciona una imagen.");
  // The field, the row version and the folder are compared apart, since a stray file or a needless
  // save would not show in the field.
  const MarcaVehiculo despues = releer(renault);
  EXPECT_EQ(despues.logo.get(), antes.logo.get());
  EXPECT_EQ(despues.version_fila.get(), antes.version_fila.get());
  EXPECT_EQ(ficheros_en_media(), std::vector<std::string>{*antes.logo.get()});
}

TEST_P(Catalogo, TwoWorkshopsWithTheSameSeededBrandKeepTheirOwnLogos) {
  const std::vector<domain::services::EntradaMarca> datos = {{"Citroën", {}}};
  domain::services::sembrar_catalogo_taller(uno_, &datos);
  domain::services::sembrar_catalogo_taller(dos_, &datos);
  // The workshop is enough to find the row, because seeding gave each workshop exactly one brand.
  const MarcaVehiculo de_uno = MarcaVehiculo::todos().get({{"taller", uno_.id.get()}});
  const MarcaVehiculo de_dos = MarcaVehiculo::todos().get({{"taller", dos_.id.get()}});
  // With equal slugs both file names begin with "citroen_", so only the rest of the name can keep
  // the two logos apart.
  ASSERT_EQ(de_uno.slug.get(), de_dos.slug.get());

  auto c1 = cliente();
  auto c2 = cliente(usuario(perfil(dos_, domain::Rol::admin, "600000009", "x")));
  ASSERT_EQ(subir_logo(c1, de_uno, it::png(it::plano(20, 20, {255, 0, 0}))).status, 200);
  ASSERT_EQ(subir_logo(c2, de_dos, it::png(it::plano(20, 20, {0, 0, 255}))).status, 200);
  const std::string f1 = *releer(de_uno).logo.get();
  const std::string f2 = *releer(de_dos).logo.get();
  EXPECT_NE(f1, f2);
  EXPECT_TRUE(f1.starts_with("marcas/logos/citroen_")) << f1;
  const auto storage = core::storage::default_storage();
  // Plain red against plain blue: if one upload had overwritten the other, one of the two files
  // would show the wrong colour.
  EXPECT_TRUE(it::cerca(it::pixel(it::leer(storage->open(f1)), 5, 5), {255, 0, 0, 255}));
  EXPECT_TRUE(it::cerca(it::pixel(it::leer(storage->open(f2)), 5, 5), {0, 0, 255, 255}));
  // Removing one workshop's logo leaves the other's file.
  ASSERT_EQ(c1.post(url(de_uno, "logo/"), {{"accion", "quitar"}}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_EQ(ficheros_en_media(), std::vector<std::string>{f2});
}

TEST_P(Catalogo, ModelsAreAddedEditedWithTheirFuelsToggledAndDeleted) {
  const MarcaVehiculo seat = marca(uno_, "Seat");
  auto c = cliente();
  const std::string nuevo = url(seat, "modelo/nuevo/");
  http::Response r = c.post(nuevo, {{"nombre", "Ibiza"}, {"anio_desde", "2008"}, {"activo", "on"}},
                            {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_modelos_tabla.html");
  EXPECT_EQ(contexto(r)["form_modelo"]["is_bound"], false);
  // Only one model exists under this brand so far, so the brand alone identifies it.
  const ModeloVehiculo ibiza = ModeloVehiculo::todos().get({{"marca", seat.id.get()}});
  EXPECT_EQ(ibiza.nombre.get(), "Ibiza");
  EXPECT_EQ(ibiza.taller.id(), uno_.id.get());
  EXPECT_EQ(ibiza.combustibles.get(), "");
  EXPECT_EQ(ibiza.anio_desde.get(), 2008);
  EXPECT_EQ(contexto(r)["modelos"][0]["anios"], "2008 – actualidad");

  // The highest accepted year is next year. It is worked out from today's date, so the expected
  // message moves along with the calendar.
  const std::string maximo = std::to_string(core::today_local().year() + 1);
  struct Caso {
    http::MultiDict datos;
    std::string campo, error;
  };
  // The refusals are a name repeated in capitals, a range that ends before it starts (2010 to
  // 2005) and a year one below the lower limit of 1900. Each has to be reported at its own field.
  const std::vector<Caso> casos = {
      {{{"nombre", "IBIZA"}}, "nombre", "Ya existe un modelo con ese nombre en esta marca."},
      {{{"nombre", "Toledo"}, {"anio_desde", "2010"}, {"anio_hasta", "2005"}},
       "anio_hasta",
       "El año 'hasta' no puede ser anterior al 'desde'."},
      {{{"nombre", "Toledo"}, {"anio_desde", "1899"}}, "anio_desde", "El año debe estar entre 1900 y " + maximo + "."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.error);
    r = c.post(nuevo, caso.datos, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["form_modelo"]["errors"][caso.campo][0], caso.error);
  }
  EXPECT_EQ(ModeloVehiculo::todos().filter({{"marca", seat.id.get()}}).count(), 1);

  // Edit mode, then a save with fuels in any order.
  r = c.get(url(seat, ibiza, "editar"), {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["editando"]["id"], ibiza.id.get().str());
  EXPECT_EQ(contexto(r)["modelos"][0]["en_edicion"], true);
  EXPECT_EQ(contexto(r)["combustibles_edicion"].size(), 8u);
  EXPECT_NE(r.body.find("name=\"combustibles\" value=\"hibrido_enchufable\""), std::string::npos);

  r = c.post(url(seat, ibiza, "editar"),
             {{"nombre", "Ibiza ST"},
              {"anio_desde", "2008"},
              {"anio_hasta", "2017"},
              {"activo", "on"},
              {"combustibles", "diesel"},
              {"combustibles", "hidrogeno"},
              {"combustibles", "gasolina"},
              {"combustibles", "diesel"}},
             {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["editando"], nullptr);
  ModeloVehiculo editado = releer(ibiza);
  EXPECT_EQ(editado.nombre.get(), "Ibiza ST");
  // Posted were diesel, hidrogeno, gasolina and diesel again. The unlisted code is dropped, the
  // repeated one is kept once, and the order is that of the enumeration, not of the post.
  EXPECT_EQ(editado.combustibles.get(), "gasolina,diesel");
  EXPECT_EQ(editado.anio_hasta.get(), 2017);
  EXPECT_EQ(contexto(r)["modelos"][0]["combustibles"][1]["abrev"], "D");

  // A refused edit stays in edit mode with the ticks made and stores nothing.
  r = c.post(url(seat, ibiza, "editar"), {{"nombre", "Ibiza"}, {"anio_desde", "2030"}, {"combustibles", "glp"}},
             {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["editando"]["id"], ibiza.id.get().str());
  EXPECT_FALSE(contexto(r)["form_edicion"]["errors"]["anio_desde"].empty());
  EXPECT_EQ(contexto(r)["combustibles_edicion"][5]["codigo"], "glp");
  // The stored fuels are gasolina and diesel, so a tick on glp can only come from the refused
  // post.
  EXPECT_EQ(contexto(r)["combustibles_edicion"][5]["marcado"], true);
  EXPECT_EQ(contexto(r)["combustibles_edicion"][0]["marcado"], false);
  // editado was read after the successful edit, so an equal version shows that the refused one
  // wrote nothing.
  EXPECT_EQ(releer(ibiza).version_fila.get(), editado.version_fila.get());

  // Toggle flips the state each time.
  for (const bool esperado : {false, true}) {
    r = c.post(url(seat, ibiza, "toggle"), {}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(releer(ibiza).activo.get(), esperado);
  }
  // Exactly one save for each toggle: two posts raise the row version by two.
  EXPECT_EQ(releer(ibiza).version_fila.get(), editado.version_fila.get() + 2);

  // Delete tombstones it; a deleted model is not found again.
  r = c.post(url(seat, ibiza, "borrar"), {}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contexto(r)["modelos"].empty());
  EXPECT_TRUE(releer(ibiza).esta_borrado());
  EXPECT_EQ(c.post(url(seat, ibiza, "borrar"), {}, {.csrf = true, .htmx = true}).status, 404);
  EXPECT_EQ(c.get(url(seat, ibiza, "editar")).status, 404);
}

TEST_P(Catalogo, TheOptionListOffersTheBrandsLiveActiveModels) {
  const MarcaVehiculo seat = marca(uno_, "Seat");
  const ModeloVehiculo toledo = modelo(seat, "Toledo");
  modelo(seat, "Ibiza");
  modelo(seat, "Málaga", false);
  const MarcaVehiculo ajena = marca(dos_, "Seat");
  modelo(ajena, "Ajeno");
  // Management staff load it from the vehicle form.
  auto c = cliente(usuario(perfil(uno_, domain::Rol::facturacion, "600000003", "x")));
  const std::string base = "/catalogo/modelos-opciones/";
  http::Response r = c.get(base + "?marca_catalogo=" + seat.id.get().str());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_modelo_opciones.html");
  // Málaga is missing because it is inactive. The brand page lists inactive models, while the
  // vehicle form offers only active ones.
  EXPECT_EQ(nombres(contexto(r)["modelos"]), (std::vector<std::string>{"Ibiza", "Toledo"}));
  EXPECT_NE(r.body.find("<option value=\"Toledo\" data-modelo-id=\"" + toledo.id.get().str()), std::string::npos);
  // No parameter, an empty one, a malformed id and another workshop's brand all answer 200 with an
  // empty list, so nothing in the answer tells a foreign brand from a bad id.
  for (const std::string& consulta : {std::string(), std::string("?marca_catalogo="),
                                      std::string("?marca_catalogo=no-es-un-id"),
                                      "?marca_catalogo=" + ajena.id.get().str()}) {
    SCOPED_TRACE(consulta);
    r = c.get(base + consulta);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(contexto(r)["modelos"].empty());
  }
  // A mechanic cannot, and the other catalogue screens are the administrator's.
  auto mecanico = cliente(usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x")));
  EXPECT_EQ(mecanico.get(base).status, 403);
  EXPECT_EQ(c.get("/catalogo/").status, 403);
  EXPECT_EQ(c.get(url(seat)).status, 403);
}

TEST_P(Catalogo, AnotherWorkshopsBrandOrModelIsNotFoundAndStaysAsItWas) {
  const MarcaVehiculo propia = marca(uno_, "Seat");
  const ModeloVehiculo propio = modelo(propia, "Ibiza");
  const MarcaVehiculo otra_propia = marca(uno_, "Cupra");
  const MarcaVehiculo ajena = marca(dos_, "Seat");
  const ModeloVehiculo ajeno = modelo(ajena, "León");
  MarcaVehiculo borrada = marca(uno_, "Borrada");
  {
    domain::UsarTaller scope(uno_.id.get());
    borrada.soft_delete();
  }
  auto c = cliente();
  struct Caso {
    std::string metodo, path;
  };
  std::vector<Caso> casos;
  // The other workshop's brand and an own deleted one must behave alike, so both go through the
  // same five addresses.
  for (const MarcaVehiculo* m : std::vector<const MarcaVehiculo*>{&ajena, &borrada}) {
    casos.push_back({"GET", url(*m)});
    casos.push_back({"POST", url(*m, "editar/")});
    casos.push_back({"POST", url(*m, "logo/")});
    casos.push_back({"GET", url(*m, "modelos/")});
    casos.push_back({"POST", url(*m, "modelo/nuevo/")});
  }
  for (const std::string accion : {"editar", "toggle", "borrar"}) casos.push_back({"POST", url(ajena, ajeno, accion)});
  // A model is only reached through its own brand.
  for (const std::string accion : {"editar", "toggle"}) {
    // Two wrong pairs: another workshop's model under an own brand, and an own model under a
    // different own brand. The second fails if the view looks the model up by workshop only.
    casos.push_back({"POST", url(propia, ajeno, accion)});
    casos.push_back({"POST", url(otra_propia, propio, accion)});
  }
  // The id belongs to an existing brand of this workshop; only the capitals make the address one
  // that the route does not take.
  casos.push_back({"GET", "/catalogo/marca/" + core::text::upper(propia.id.get().str()) + "/"});
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.metodo + " " + caso.path);
    // Every post carries a name and the "quitar" action, so a route that let it through would have
    // something to change and the checks below would notice.
    const http::Response r = caso.metodo == "GET"
                                 ? c.get(caso.path, {.htmx = true})
                                 : c.post(caso.path, {{"nombre", "Cambiada"}, {"accion", "quitar"}},
                                          {.csrf = true, .htmx = true});
    EXPECT_EQ(r.status, 404) << r.body;
  }
  // Deleting another brand's model through one's own brand: not found either.
  EXPECT_EQ(c.post(url(propia, ajeno, "borrar"), {}, {.csrf = true, .htmx = true}).status, 404);
  EXPECT_EQ(c.post(url(otra_propia, propio, "borrar"), {}, {.csrf = true, .htmx = true}).status, 404);

  EXPECT_EQ(releer(ajena).nombre.get(), "Seat");
  // The versions are compared with those of the objects saved at the start, which also catches a
  // save that left the name as it was.
  EXPECT_EQ(releer(ajena).version_fila.get(), ajena.version_fila.get());
  EXPECT_EQ(releer(ajeno).version_fila.get(), ajeno.version_fila.get());
  EXPECT_FALSE(releer(ajeno).esta_borrado());
  EXPECT_FALSE(releer(propio).esta_borrado());
  EXPECT_EQ(ModeloVehiculo::todos().filter({{"marca", ajena.id.get()}}).count(), 1);
  EXPECT_EQ(nombres(contexto(c.get("/catalogo/"))["marcas"]), (std::vector<std::string>{"Cupra", "Seat"}));
}

TEST_P(Catalogo, WithoutAWorkshopTheScreensGoHomeAndTheOptionsAreEmpty) {
  ajustes(false);
  // The loop variable is a copy because the elements of a braced list are const, and soft_delete
  // changes the object. Only the row matters afterwards.
  for (domain::Taller t : {uno_, dos_}) t.soft_delete();
  auto c = client(aplicacion());
  const http::Response r = c.get("/catalogo/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/");
  // A new random id is well formed but belongs to no brand, so the empty list does not come from a
  // parsing failure.
  const http::Response o = c.get("/catalogo/modelos-opciones/?marca_catalogo=" + core::Uuid::v7().str());
  ASSERT_EQ(o.status, 200) << o.body;
  EXPECT_TRUE(contexto(o)["modelos"].empty());
}

// Supplies the parameter values for the TEST_P cases above; without it GoogleTest would have no
// instance of them to run. The plain TEST below does not depend on it.
VEL_WEB_INSTANTIATE(Catalogo);

TEST(CatalogoCombustibles, PostedFuelsAreKeptInTheEnumerationsOrder) {
  EXPECT_EQ(ui::combustibles_posteados({"diesel", "gasolina"}), "gasolina,diesel");
  // Codes must match exactly: "GLP" in capitals and the empty string are dropped, and "otro",
  // posted first, moves behind electrico and glp.
  EXPECT_EQ(ui::combustibles_posteados({"otro", "GLP", "glp", "", "electrico"}), "electrico,glp,otro");
  EXPECT_EQ(ui::combustibles_posteados({}), "");
}

}  // namespace
}  // namespace uitest
