// The administrator's Settings screens through the whole pipeline on each
// engine: staff users and sync devices (secrets shown once, the workshop
// boundary), workshop data with its logo, appearance, the plate-service
// test against a loopback fake, the off-site backup list over s3rver, and
// the desktop's backup preferences and cloud connection.
#include "vel_ui/views/configuracion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "imagen_test_support.h"
#include "ui_test_support.h"
#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_core/auth/password.h"
#include "vel_core/cache/cache.h"
#include "vel_core/http/test_client.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/s3/client.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_core/tests/http_fake_server.h"
#include "vel_server/tests/s3rver_fixture.h"
#include "vel_ui/backups_nube.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace it = ui::imagen_test;
using api::DispositivoSync;
using domain::PerfilUsuario;
using domain::Rol;
using domain::Taller;

// Fixture for the TEST_P cases: two workshops with one administrator each. Requests are signed in
// as the administrator of uno_, while dos_ and ajeno_ are there to prove that a screen neither
// shows nor changes another workshop's data.
class Configuracion : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base set-up only ends that function, so it has to be checked here;
    // otherwise the lines below would use a connection that was never prepared.
    if (IsSkipped()) return;
    api::register_records();
    // One table stands for the whole api group: if the device table is missing, all of the group's
    // tables are created together, and if it exists none are.
    if (!core::migrations::table_exists(conn(), DispositivoSync::model_meta().table))
      core::orm::create_tables(api::api_metas(), alias());
    // The process id and the fixture's address together keep test processes running side by side
    // from sharing, and later deleting, the same media directory.
    media_ = fs::temp_directory_path() / ("vel-config-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    // Must come after media_ is set, because the settings take MEDIA_ROOT from it.
    ajustes();
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = perfil(uno_, Rol::admin, "600000001", "x");
    ajeno_ = perfil(dos_, Rol::admin, "600000009", "x");
  }
  void TearDown() override {
    // An installation source registered by a test holds a pointer to a local object that is
    // already gone when TearDown runs, so it is replaced with an empty one before another test can
    // call it.
    ui::registrar_fuente_instalacion({});
    // media_ is still empty when SetUp returned early on a skip, and then there is nothing to
    // delete.
    if (!media_.empty()) fs::remove_all(media_);
    UiWeb::TearDown();
  }

  // Builds the full set from the common values each time and lays extra over it, so a test that
  // adds its own settings keeps the login requirement and the media directory. A key repeated in
  // extra wins over the common value.
  void ajustes(json extra = json::object()) {
    json v = {{"VEL_REQUIERE_LOGIN", true}, {"MEDIA_ROOT", media_.string()}, {"MEDIA_URL", "/media/"}};
    v.merge_patch(extra);
    install_patch(v);
  }

  // Every call gives a new client with its own session. Tests that change settings call ajustes
  // first and build the client afterwards.
  core::middleware::WebTestClient web() {
    auto c = client(aplicacion());
    c.force_login(usuario(admin_));
    return c;
  }

  // Posts as the page's own htmx forms do, with a CSRF token, which is why the tests expect the
  // table fragment and not the whole page.
  static http::Response post(core::middleware::WebTestClient& c, const std::string& url,
                             http::MultiDict campos = {}) {
    return c.post(url, std::move(campos), {.csrf = true, .htmx = true});
  }

  static PerfilUsuario releer(const PerfilUsuario& p) {
    return PerfilUsuario::todos().filter({{"pk", p.id.get()}}).get();
  }

  fs::path media_;
  Taller uno_, dos_;
  PerfilUsuario admin_, ajeno_;
};

// ------------------------------------------------------------------ users

TEST_P(Configuracion, NewEmployeeGetsAReadablePasswordShownOnceAndCanSignIn) {
  auto c = web();
  // The padded name and the phone with inner spaces check the clean-up: the name loses its outer
  // spaces, and " 600 123 456 " becomes +34600123456.
  const http::Response r = post(c, "/config/usuarios/nuevo/",
                                {{"nombre", "  Juan Mecánico "}, {"telefono", " 600 123 456 "}, {"rol", "mecanico"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_usuarios_tabla.html");
  const json cred = contexto(r)["credencial"];
  const std::string password = cred["password"];
  EXPECT_EQ(password.size(), 10u);
  // The password is read aloud or copied by hand, so characters that are easily confused, such as
  // 0 and O or 1 and l, must not appear.
  EXPECT_EQ(password.find_first_of("0O1lI"), std::string::npos) << password;
  EXPECT_EQ(cred["perfil"]["telefono_login"], "+34600123456");
  EXPECT_NE(r.body.find(password), std::string::npos);

  // This read happens outside any request, so the workshop is set by hand for the objects() query
  // below.
  domain::UsarTaller scope(uno_.id.get());
  const PerfilUsuario nuevo = PerfilUsuario::objects().filter({{"telefono_login", "+34600123456"}}).get();
  EXPECT_EQ(nuevo.nombre.get(), "Juan Mecánico");
  EXPECT_EQ(nuevo.rol.get(), "mecanico");
  // The stored value must not contain the plain password, yet must still verify against it.
  EXPECT_EQ(nuevo.password_hash.get().find(password), std::string::npos);
  EXPECT_TRUE(core::auth::check_password(password, nuevo.password_hash.get()));

  // The reloaded table never shows it again.
  const http::Response otra = c.get("/config/usuarios/");
  ASSERT_EQ(otra.status, 200);
  EXPECT_EQ(plantilla(otra), "vel_ui/taller/config_usuarios.html");
  EXPECT_TRUE(contexto(otra)["credencial"].is_null());
  EXPECT_EQ(otra.body.find(password), std::string::npos);
  EXPECT_NE(otra.body.find("Juan Mecánico"), std::string::npos);

  // A separate client without a session proves that the password works by itself. The phone is
  // typed without its prefix here, so sign-in has to normalise it as the creation form did; the
  // 302 is the successful redirect.
  auto anonimo = client(aplicacion());
  const http::Response entrada =
      anonimo.post("/entrar/", {{"telefono", "600123456"}, {"password", password}}, {.csrf = true});
  EXPECT_EQ(entrada.status, 302) << entrada.body;
}

TEST_P(Configuracion, RefusedAdditionsShowTheMessageAndKeepTheTypedValues) {
  // An active profile that the third case collides with. There the number is typed with spaces, so
  // the duplicate is only found after normalising it.
  perfil(uno_, Rol::mecanico, "600222333", "x");
  auto c = web();
  struct Caso {
    std::string telefono, rol, error;
  };
  // An empty error means that the exact wording isn't checked, only that some message is present.
  const Caso casos[] = {
      {"600555666", "cliente", "Elige un rol válido."},
      {"600555666", "jefe", "Elige un rol válido."},
      {"600 222 333", "facturacion", "Ya existe un perfil activo con el identificador '+34600222333' en este taller."},
      {"??", "admin", ""},  // the identity service's own message
  };
  // Counted after the existing profile is added and across both workshops, so the equal count at
  // the end shows that no refused case left a row behind.
  const auto antes = PerfilUsuario::todos().count();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.telefono + " " + caso.rol);
    const http::Response r = post(c, "/config/usuarios/nuevo/", {{"nombre", "Eva"}, {"telefono", caso.telefono}, {"rol", caso.rol}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json ctx = contexto(r);
    if (!caso.error.empty()) {
      EXPECT_EQ(ctx["error"], caso.error);
    }
    EXPECT_FALSE(ctx["error"].get<std::string>().empty());
    EXPECT_EQ(ctx["form"]["nombre"], "Eva");
    // The form gets back what was typed with only the outer spaces removed: "600 222 333" keeps
    // its inner spaces and isn't replaced by +34600222333.
    EXPECT_EQ(ctx["form"]["telefono"], core::text::strip(caso.telefono));
    EXPECT_TRUE(ctx["credencial"].is_null());
  }
  EXPECT_EQ(PerfilUsuario::todos().count(), antes);
}

TEST_P(Configuracion, NewPasswordAndSwitchOffAndOnAgain) {
  const PerfilUsuario mecanico = perfil(uno_, Rol::mecanico, "600222333", "vieja");
  auto c = web();
  const std::string base = "/config/usuarios/" + mecanico.id.get().str();

  const http::Response r = post(c, base + "/password/");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string password = contexto(r)["credencial"]["password"];
  EXPECT_EQ(password.size(), 10u);
  EXPECT_TRUE(core::auth::check_password(password, releer(mecanico).password_hash.get()));

  // Taken after the password change, so that only the switches count. The final check expects
  // exactly two more: one for switching off and one for switching on, with nothing added by the
  // repeated post.
  const std::int64_t version = releer(mecanico).version_fila.get();
  // Without activo_actual the post simply flips the state. Both the profile and its login user
  // have to follow.
  ASSERT_EQ(post(c, base + "/toggle/").status, 200);
  EXPECT_FALSE(releer(mecanico).activo.get());
  EXPECT_FALSE(usuario(mecanico).is_active.get());
  auto anonimo = client(aplicacion());
  // The password is the correct, newly issued one, so the refusal can only come from the account
  // being off.
  EXPECT_NE(anonimo.post("/entrar/", {{"telefono", "600222333"}, {"password", password}}, {.csrf = true}).status, 302);

  // A second post of the same form (state already changed) does nothing.
  ASSERT_EQ(post(c, base + "/toggle/", {{"activo_actual", "1"}}).status, 200);
  EXPECT_FALSE(releer(mecanico).activo.get());
  // activo_actual carries the state the page was showing. Here "0" matches the profile, which is
  // off, so the switch goes ahead; the "1" above didn't match and was ignored.
  const http::Response vuelta = post(c, base + "/toggle/", {{"activo_actual", "0"}});
  ASSERT_EQ(vuelta.status, 200);
  EXPECT_TRUE(releer(mecanico).activo.get());
  EXPECT_TRUE(usuario(mecanico).is_active.get());
  EXPECT_EQ(releer(mecanico).version_fila.get(), version + 2);

  // A GET only shows the table.
  const http::Response get = c.get(base + "/toggle/", {.htmx = true});
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(plantilla(get), "vel_ui/taller/_usuarios_tabla.html");
  EXPECT_TRUE(releer(mecanico).activo.get());
  // value() with a null default accepts both a missing credencial and a null one; either way, a
  // GET has issued no password.
  EXPECT_TRUE(contexto(c.get(base + "/password/")).value("credencial", json()).is_null());
}

TEST_P(Configuracion, ProfilesOfAnotherWorkshopOrOfCustomersAreNotFound) {
  // A customer of the administrator's own workshop: these screens manage staff only, so it must be
  // refused exactly like a profile from elsewhere.
  const PerfilUsuario cliente = perfil(uno_, Rol::cliente, "600777888", "x");
  auto c = web();
  // The cast gives both pointers the same type, which the braced list needs, as ajeno_ is not
  // const and cliente is.
  for (const PerfilUsuario* p : {static_cast<const PerfilUsuario*>(&ajeno_), &cliente}) {
    for (const char* accion : {"/password/", "/toggle/"}) {
      const PerfilUsuario antes = releer(*p);
      const http::Response r = post(c, "/config/usuarios/" + p->id.get().str() + accion);
      EXPECT_EQ(r.status, 404) << accion;
      EXPECT_EQ(contexto(r)["error"], "Usuario no encontrado.");
      EXPECT_TRUE(contexto(r)["credencial"].is_null());
      // Comparing the whole record catches any side effect of a refused action, such as a new
      // password hash or a raised row version.
      EXPECT_EQ(releer(*p).to_json(), antes.to_json());
    }
  }
  // The table lists only this workshop's staff.
  const json perfiles = contexto(c.get("/config/usuarios/"))["perfiles"];
  // Only the administrator remains: the customer created above belongs to this workshop but isn't
  // listed.
  ASSERT_EQ(perfiles.size(), 1u);
  EXPECT_EQ(perfiles[0]["id"], admin_.id.get().str());
}

// ---------------------------------------------------------------- devices

TEST_P(Configuracion, NewDeviceShowsItsTokenOnceAndRevokingItLocksItOut) {
  auto c = web();
  const http::Response r = post(c, "/config/dispositivos/nuevo/", {{"nombre", "  PC mostrador "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_dispositivos_tabla.html");
  const std::string token = contexto(r)["token"]["valor"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(r.body.find(token), std::string::npos);
  const DispositivoSync d = DispositivoSync::objects().filter({{"taller", uno_.id.get()}}).get();
  EXPECT_EQ(d.nombre.get(), "PC mostrador");
  // The row holds the hash of the token, so the page that creates the device is the one chance to
  // copy the value.
  EXPECT_EQ(d.token_hash.get(), DispositivoSync::hash_token(token));
  EXPECT_TRUE(DispositivoSync::verificar_por_token(token).has_value());

  const http::Response lista = c.get("/config/dispositivos/");
  ASSERT_EQ(lista.status, 200);
  EXPECT_EQ(lista.body.find(token), std::string::npos);
  EXPECT_EQ(contexto(lista)["dispositivos"].size(), 1u);

  // The same address switches both ways. Switching back on makes the original token valid again,
  // so the device needs no new one.
  const std::string toggle = "/config/dispositivos/" + d.id.get().str() + "/toggle/";
  ASSERT_EQ(post(c, toggle).status, 200);
  EXPECT_FALSE(DispositivoSync::verificar_por_token(token).has_value());
  ASSERT_EQ(post(c, toggle).status, 200);
  EXPECT_TRUE(DispositivoSync::verificar_por_token(token).has_value());
}

TEST_P(Configuracion, DeviceRefusals) {
  // Belongs to the other workshop and is the target of the toggle at the end, which must answer
  // 404 and leave it active.
  const DispositivoSync ajeno = DispositivoSync::crear(dos_, "PC de otro").dispositivo;
  auto c = web();
  struct Caso {
    std::string nombre, error;
  };
  // Three spaces count as no name at all, and 81 characters is one over the limit.
  for (const Caso& caso : {Caso{"   ", "Ponle un nombre al equipo."},
                           Caso{std::string(81, 'x'), "El nombre no puede tener más de 80 caracteres."}}) {
    const http::Response r = post(c, "/config/dispositivos/nuevo/", {{"nombre", caso.nombre}});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(contexto(r)["error"], caso.error);
    EXPECT_TRUE(contexto(r)["token"].is_null());
  }
  // Exactly 80 characters is still accepted. The count of 1 on the next line covers this device
  // and also shows that the two refusals stored nothing.
  EXPECT_TRUE(post(c, "/config/dispositivos/nuevo/", {{"nombre", std::string(80, 'x')}}).status == 200);
  EXPECT_EQ(DispositivoSync::objects().filter({{"taller", uno_.id.get()}}).count(), 1);

  const http::Response r = post(c, "/config/dispositivos/" + ajeno.id.get().str() + "/toggle/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(contexto(r)["error"], "Dispositivo no encontrado.");
  EXPECT_TRUE(DispositivoSync::objects().filter({{"pk", ajeno.id.get()}}).get().activo.get());
}

// ---------------------------------------------------------- workshop data

http::MultiDict datos_taller(const std::string& nif) {
  return {{"nombre_comercial", "Talleres Uno"},
          {"razon_social", "Uno S.L."},
          {"nif", nif},
          {"municipio", "Madrid"},
          {"horario_m_inicio", "09:00"},
          {"horario_m_fin", "14:00"},
          {"horario_t_inicio", "16:00"},
          {"horario_t_fin", "20:00"},
          {"facturacion_origen", "ambos"},
          {"serie_pc", "F"},
          {"serie_web", "W"}};
}

// Sends the form as multipart, as a browser does when there is a file field. A logo and the
// request to remove it can go in the same post, which the removal case relies on.
http::Response enviar_taller(core::middleware::WebTestClient& c, const std::string& nif,
                             std::optional<std::string> logo = std::nullopt, bool quitar = false) {
  auto campos = datos_taller(nif);
  if (quitar) campos.add("logo_accion", "quitar");
  std::vector<http::FileField> ficheros;
  if (logo) ficheros.push_back({"logo", "logo.jpg", "image/jpeg", *logo});
  const http::MultipartBody m = http::encode_multipart(campos, ficheros);
  return c.request("POST", "/config/taller/", m.body, m.content_type, {.csrf = true});
}

TEST_P(Configuracion, AWorkshopWithoutNifIsCompletedNotFailed) {
  Taller sin_nif = Taller::objects().filter({{"pk", uno_.id.get()}}).get();
  sin_nif.nif = "";
  // Full validation is turned off so that a workshop without a nif can be stored as the starting
  // point; the form itself then has to ask for it.
  sin_nif.save({.full_validation = false});
  auto c = web();
  const http::Response falta = enviar_taller(c, "", it::jpeg(it::plano(40, 40, {1, 2, 3})));
  ASSERT_EQ(falta.status, 200) << falta.body;
  EXPECT_FALSE(contexto(falta)["form"]["field"]["nif"]["errors"].empty()) << contexto(falta)["form"].dump();
  EXPECT_EQ(contexto(falta)["exito"], "");
  // "Madrid" was sent with the refused form, so the empty value shows that the valid fields
  // weren't saved on their own.
  EXPECT_EQ(Taller::objects().filter({{"pk", uno_.id.get()}}).get().municipio.get(), "");
  // Nothing saved, the logo sent along included.
  EXPECT_FALSE(Taller::objects().filter({{"pk", uno_.id.get()}}).get().logo.get().has_value());
  EXPECT_FALSE(fs::exists(media_ / "taller/logo"));

  const http::Response ok = enviar_taller(c, "B12345678");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(contexto(ok)["exito"], "Datos del taller guardados correctamente.");
  const Taller guardado = Taller::objects().filter({{"pk", uno_.id.get()}}).get();
  EXPECT_EQ(guardado.nif.get(), "B12345678");
  EXPECT_EQ(guardado.nombre_comercial.get(), "Talleres Uno");
  // The save must touch only the administrator's own workshop.
  EXPECT_EQ(Taller::objects().filter({{"pk", dos_.id.get()}}).get().nombre_comercial.get(), "Dos");
}

TEST_P(Configuracion, LogoIsShrunkReplacedKeptOnABadFileAndRemoved) {
  auto c = web();
  // Queries the workshop on every call, so each check sees what the last request stored.
  const auto logo = [&] { return Taller::objects().filter({{"pk", uno_.id.get()}}).get().logo.get(); };
  struct Caso {
    int w, h, esperado_w, esperado_h;
  };
  // The longest side is limited to 256 and the proportions are kept: 1000x500 is scaled by 0.256
  // to 256x128. The second image already fits and stays at 100x50, as small logos aren't enlarged.
  for (const Caso& caso : {Caso{1000, 500, 256, 128}, Caso{100, 50, 100, 50}}) {
    const http::Response r = enviar_taller(c, "B12345678", it::jpeg(it::plano(caso.w, caso.h, {10, 90, 200})));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(logo().has_value());
    // The name is the same for both uploads, so the second replaces the first. The file is a PNG
    // although a JPEG was sent.
    EXPECT_EQ(*logo(), "taller/logo/logo.png");
    const it::Img png = it::leer(core::storage::default_storage()->open(*logo()));
    EXPECT_EQ(png.width(), caso.esperado_w);
    EXPECT_EQ(png.height(), caso.esperado_h);
  }
  // A bad logo doesn't hold back the rest of the form: the new nif is saved and the earlier logo
  // stays, with a separate error for the file.
  const http::Response malo = enviar_taller(c, "B99999999", std::string("esto es texto"));
  ASSERT_EQ(malo.status, 200);
  EXPECT_EQ(contexto(malo)["error_logo"], "El fichero del logo no es una imagen válida.");
  EXPECT_EQ(contexto(malo)["exito"], "Datos del taller guardados correctamente.");
  EXPECT_EQ(Taller::objects().filter({{"pk", uno_.id.get()}}).get().nif.get(), "B99999999");
  EXPECT_EQ(logo(), std::optional<std::string>("taller/logo/logo.png"));

  // A new image and the removal arrive together, and the removal wins: neither the field nor the
  // file is left.
  const http::Response quitado = enviar_taller(c, "B99999999", it::jpeg(it::plano(50, 50, {1, 2, 3})), true);
  ASSERT_EQ(quitado.status, 200);
  EXPECT_FALSE(logo().has_value());
  EXPECT_FALSE(fs::exists(media_ / "taller/logo/logo.png"));
}

TEST_P(Configuracion, AppearanceSavesItsChoicesAndRefusesOthers) {
  auto c = web();
  const auto enviar = [&](const std::string& tema) {
    return c.post("/config/apariencia/",
                  {{"tema_visual", tema}, {"kpis_dashboard", "b"}, {"kpis_portal", "clasico"}, {"estilo_inspeccion", "color"}},
                  {.csrf = true});
  };
  // One invalid choice refuses the whole form. kpis_dashboard was sent as "b" in the same post and
  // has to remain "a".
  const http::Response malo = enviar("rosa");
  ASSERT_EQ(malo.status, 200);
  EXPECT_FALSE(contexto(malo)["form"]["field"]["tema_visual"]["errors"].empty());
  EXPECT_EQ(Taller::objects().filter({{"pk", uno_.id.get()}}).get().kpis_dashboard.get(), "a");

  const http::Response ok = enviar("sobrio");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(contexto(ok)["exito"], "Apariencia guardada correctamente.");
  const Taller t = Taller::objects().filter({{"pk", uno_.id.get()}}).get();
  EXPECT_EQ(t.tema_visual.get(), "sobrio");
  EXPECT_EQ(t.kpis_dashboard.get(), "b");
  EXPECT_EQ(t.kpis_portal.get(), "clasico");
  EXPECT_EQ(t.estilo_inspeccion.get(), "color");
}

TEST_P(Configuracion, PlateServiceTestAsksTheServiceWithTheWorkshopsUser) {
  vel::testing::FakeHttpServer fake;
  fake.server().Get("/api/reg.asmx/CheckSpain", [](const httplib::Request& req, httplib::Response& res) {
    // Answers only when both the user and the plate are the expected ones, so a correct result
    // proves that the trimmed user of the workshop reached the service. Anything else gets a 500.
    if (req.get_param_value("username") != "taller-uno" || req.get_param_value("RegistrationNumber") != "5428GXS") {
      res.status = 500;
      return;
    }
    // The reply is JSON inside XML with its quotes escaped, so the client has to unwrap both
    // layers to reach the make and the model.
    res.set_content(
        "<?xml version=\"1.0\"?><Vehicle><vehicleJson>{&quot;CarMake&quot;:{&quot;CurrentTextValue&quot;:&quot;SEAT&quot;},"
        "&quot;CarModel&quot;:{&quot;CurrentTextValue&quot;:&quot;Ibiza&quot;}}</vehicleJson></Vehicle>",
        "text/xml");
  });
  // The general user is left blank, so the calls depend on the one stored for the workshop.
  ajustes({{"VEL_MATRICULA_URL", fake.start()}, {"VEL_MATRICULA_USERNAME", ""}});
  auto c = web();
  const std::string fallo =
      "No se pudo consultar. Revisa el usuario, que el email esté verificado y que queden créditos en tu cuenta de "
      "regcheck.org.uk.";

  // The test button also saves: the trimmed user is in the database afterwards, and the later
  // cases show the same even when the service refuses it.
  http::Response r = c.post("/config/apis/", {{"accion", "probar"}, {"matriculaapi_usuario", " taller-uno "}}, {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["prueba"], json({{"ok", true}, {"texto", "Conexión correcta: SEAT Ibiza"}}));
  EXPECT_EQ(contexto(r)["matricula_configurada"], true);
  EXPECT_EQ(Taller::objects().filter({{"pk", uno_.id.get()}}).get().matriculaapi_usuario.get(), "taller-uno");

  // The test asks the service every time: a wrong user fails even though the
  // plate was answered before.
  r = c.post("/config/apis/", {{"accion", "probar"}, {"matriculaapi_usuario", "otro"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["prueba"]["texto"], fallo);
  // With no user at all the result is the same failure text, and the service is also reported as
  // not configured.
  r = c.post("/config/apis/", {{"accion", "probar"}, {"matriculaapi_usuario", ""}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["prueba"], json({{"ok", false}, {"texto", fallo}}));
  EXPECT_EQ(contexto(r)["matricula_configurada"], false);
  EXPECT_EQ(Taller::objects().filter({{"pk", uno_.id.get()}}).get().matriculaapi_usuario.get(), "");

  // Without accion the form only saves, so there is no test result to show.
  r = c.post("/config/apis/", {{"matriculaapi_usuario", "nuevo"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["exito"], "Credenciales guardadas.");
  EXPECT_TRUE(contexto(r)["prueba"].is_null());
}

// ------------------------------------------------------------- backups

TEST_P(Configuracion, BackupListReadsEveryPageOfTheStoreAndIsCached) {
  std::string why_not;
  auto s3 = vel::testing::S3rver::start("copias", why_not);
  // The test needs a running s3rver and is skipped, with the reason, where it can't be started.
  if (!s3) GTEST_SKIP() << why_not;
  // A direct client used to fill the bucket and count it, independent of the screen under test.
  const core::s3::Client store({.endpoint = s3->endpoint(),
                                .access_key = vel::testing::S3rver::kAccessKey,
                                .secret_key = vel::testing::S3rver::kSecretKey});
  // More than one page of ListObjectsV2; the newest sorts first by key.
  constexpr int kCopias = 1003;
  for (int i = 0; i < kCopias; ++i) {
    char nombre[64];
    std::snprintf(nombre, sizeof nombre, "backups/db-%04d.sql.gz", i);
    // The last copy is 1572864 bytes, which is 1.5 times 1048576, so that the size column has
    // something other than zero to show.
    store.put_object("copias", nombre, i == kCopias - 1 ? std::string(3 * 1048576 / 2, 'x') : "x", "");
  }
  // A folder marker under the prefix: the raw listing counts it, but the screen must leave it out.
  store.put_object("copias", "backups/2025/", "", "");
  // Lies outside the backups/ prefix and must appear in neither listing.
  store.put_object("copias", "otra/db-fuera.sql.gz", "x", "");
  ajustes({{"VEL_S3_ENDPOINT", s3->endpoint()},
           {"VEL_S3_ACCESS_KEY", vel::testing::S3rver::kAccessKey},
           {"VEL_S3_SECRET_KEY", vel::testing::S3rver::kSecretKey},
           {"VEL_S3_BUCKET", "copias"}});
  // The 1003 copies plus the folder marker, 1004 in all. This confirms that the client follows the
  // pages before the screen is checked.
  EXPECT_EQ(store.list_all_objects("copias", "backups/").size(), static_cast<std::size_t>(kCopias + 1));

  auto c = web();
  const http::Response r = c.get("/config/backups/");
  ASSERT_EQ(r.status, 200) << r.body;
  const json ctx = contexto(r);
  ASSERT_EQ(ctx["backups"].size(), static_cast<std::size_t>(kCopias));
  EXPECT_EQ(ctx["avisos"], json({"Nube: no configurado en este entorno."}));
  EXPECT_EQ(ctx["aviso_antiguedad"], "");
  std::map<std::string, json> por_fichero;
  for (const json& b : ctx["backups"]) por_fichero[b["fichero"]] = b;
  EXPECT_EQ(por_fichero.count("db-1002.sql.gz"), 1u);
  // Two decimals with a comma, as numbers are written in Spanish: 1572864 / 1048576 = 1.5, shown
  // as "1,50".
  EXPECT_EQ(por_fichero["db-1002.sql.gz"]["tam_mb"], "1,50");
  EXPECT_EQ(por_fichero["db-1002.sql.gz"]["destino"], "Local");
  EXPECT_EQ(por_fichero.count("db-fuera.sql.gz"), 0u);

  // Within the minute the stores are not asked again.
  store.put_object("copias", "backups/db-nueva.sql.gz", "x", "");
  EXPECT_EQ(contexto(c.get("/config/backups/"))["backups"].size(), static_cast<std::size_t>(kCopias));
  // Dropping the cached entry stands in for waiting until it expires. The next request asks the
  // store again and finds the extra copy, 1004 rows.
  core::cache::default_cache().delete_(ui::backups_nube::CLAVE_CACHE_BACKUPS);
  EXPECT_EQ(contexto(c.get("/config/backups/"))["backups"].size(), static_cast<std::size_t>(kCopias + 1));
}

TEST_P(Configuracion, BackupListNoticesAndTheAgeWarning) {
  // An unreachable off-site store is a notice; the local one is not set.
  ajustes({{"VEL_R2_ENDPOINT", "http://127.0.0.1:9"},
           {"VEL_R2_ACCESS_KEY", "k"},
           {"VEL_R2_SECRET_KEY", "s"},
           {"VEL_R2_BUCKET", "b"}});
  auto c = web();
  json ctx = contexto(c.get("/config/backups/"));
  ASSERT_EQ(ctx["avisos"].size(), 2u);
  EXPECT_EQ(ctx["avisos"][0], "Local: no configurado en este entorno.");
  // rfind with position 0 only matches at the start, so this checks the prefix and leaves the
  // connection error's own text open.
  EXPECT_EQ(ctx["avisos"][1].get<std::string>().rfind("Nube: error al conectar — ", 0), 0u) << ctx["avisos"][1];
  EXPECT_TRUE(ctx["backups"].empty());

  const core::Instant ahora = core::Instant::now();
  // The limit lies between these two ages: 25 hours gives no warning and 27 does. The 90-hour copy
  // is in both lists, so the result shows that only the newest copy counts.
  for (const auto& [horas, aviso] : {std::pair{25, false}, std::pair{27, true}}) {
    ui::backups_nube::Listado l;
    l.backups.push_back({"db-nueva.sql.gz", "Nube", ahora.plus_seconds(-horas * 3600), 1});
    l.backups.push_back({"db-vieja.sql.gz", "Local", ahora.plus_seconds(-90 * 3600), 1});
    // Writes the list straight into the cache under the screen's key, in its own JSON form, so the
    // ages can be chosen without any store.
    core::cache::default_cache().set(ui::backups_nube::CLAVE_CACHE_BACKUPS, ui::backups_nube::a_json(l).dump());
    ctx = contexto(c.get("/config/backups/"));
    EXPECT_EQ(ctx["aviso_antiguedad"],
              aviso ? "El último backup tiene más de un día — revisa los logs del servicio backup en Coolify." : "")
        << horas;
  }
}

// ------------------------------------------------------ desktop screens

// The installation file in memory, merged like the real one.
struct InstalacionFalsa {
  // Starts with production selected, both addresses blank and the copy on closing turned on, so a
  // test can tell a stored false from the initial value.
  nlohmann::ordered_json contenido = {{"entorno", "produccion"},
                                      {"clouds", {{"produccion", ""}, {"sandbox", ""}}},
                                      {"backup", {{"carpeta_externa", ""}, {"al_cerrar", true}}}};
  void instalar() {
    // Both functions keep a pointer to this object, so it has to outlive the requests of the test;
    // the fixture unregisters them in TearDown.
    ui::registrar_fuente_instalacion({.cargar = [this] { return contenido; },
                                      .guardar = [this](const nlohmann::ordered_json& c) {
                                        // Objects are merged one level deep and other values are
                                        // replaced. Saving only clouds.produccion, for example,
                                        // leaves clouds.sandbox as it was.
                                        for (const auto& [k, v] : c.items()) {
                                          if (v.is_object())
                                            for (const auto& [k2, v2] : v.items()) contenido[k][k2] = v2;
                                          else
                                            contenido[k] = v;
                                        }
                                        return contenido;
                                      }});
  }
};

TEST_P(Configuracion, DesktopScreensGoHomeInTheCloud) {
  InstalacionFalsa f;
  // A source is registered but VEL_OUTBOX_ACTIVO isn't set here, unlike in the two tests below:
  // having an installation file isn't enough to open these screens.
  f.instalar();
  auto c = web();
  for (const char* url : {"/config/backup-local/", "/config/conexion/"}) {
    const http::Response r = c.get(url);
    EXPECT_EQ(r.status, 302) << url;
    EXPECT_EQ(r.headers.value("Location"), "/");
  }
}

TEST_P(Configuracion, LocalBackupPreferencesAreStored) {
  InstalacionFalsa f;
  f.instalar();
  ajustes({{"VEL_OUTBOX_ACTIVO", true}});
  auto c = web();
  // A browser sends nothing for an unticked box, so the missing al_cerrar has to be stored as
  // false over the initial true.
  const http::Response r = c.post("/config/backup-local/", {{"carpeta_externa", "  /media/usb  "}}, {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["exito"], "Preferencias de copia de seguridad guardadas.");
  EXPECT_EQ(f.contenido["backup"]["carpeta_externa"], "/media/usb");
  EXPECT_EQ(f.contenido["backup"]["al_cerrar"], false);
  EXPECT_EQ(contexto(r)["pref"], json({{"carpeta_externa", "/media/usb"}, {"al_cerrar", false}}));
  c.post("/config/backup-local/", {{"carpeta_externa", ""}, {"al_cerrar", "on"}}, {.csrf = true});
  EXPECT_EQ(f.contenido["backup"]["al_cerrar"], true);
}

TEST_P(Configuracion, ConnectionStoresAddressesAndTheNextPassUsesThem) {
  InstalacionFalsa f;
  f.instalar();
  // SYNC_REMOTE_URL starts blank, so the address read back after the first save can only come from
  // the form.
  ajustes({{"VEL_OUTBOX_ACTIVO", true}, {"VEL_ENTORNO", "produccion"}, {"SYNC_REMOTE_URL", ""}});
  auto c = web();
  // Sends the whole connection form and returns the page's context. The sandbox address is blank
  // unless a case gives one.
  const auto enviar = [&](const std::string& entorno, const std::string& prod, const std::string& sandbox = "") {
    return contexto(c.post("/config/conexion/", {{"entorno", entorno}, {"url_produccion", prod}, {"url_sandbox", sandbox}},
                           {.csrf = true}));
  };
  json ctx = enviar("produccion", " https://taller.ejemplo.com ");
  EXPECT_EQ(ctx["exito"], "Conexión guardada.");
  EXPECT_EQ(ctx["aviso_reinicio"], false);
  EXPECT_EQ(f.contenido["clouds"]["produccion"], "https://taller.ejemplo.com");
  EXPECT_EQ(core::sync_remote_url(), "https://taller.ejemplo.com");

  // An unknown environment isn't an error: the current one is kept and the rest of the form is
  // saved.
  ctx = enviar("marte", "https://taller.ejemplo.com");
  EXPECT_EQ(f.contenido["entorno"], "produccion");
  EXPECT_EQ(ctx["exito"], "Conexión guardada.");

  // The running session is in production, so choosing the sandbox is stored for the next start and
  // the page shows the restart notice in place of the success message. The session label remains
  // "Producción".
  ctx = enviar("sandbox", "https://taller.ejemplo.com", "http://127.0.0.1:8000");
  EXPECT_EQ(ctx["aviso_reinicio"], true);
  EXPECT_EQ(ctx["exito"], "");
  EXPECT_EQ(f.contenido["entorno"], "sandbox");
  EXPECT_EQ(ctx["etiqueta_sesion"], "Producción");

  // Plain http to another machine is refused and nothing changes.
  ctx = enviar("produccion", "http://taller.ejemplo.com");
  EXPECT_NE(ctx["error"].get<std::string>().find("https://"), std::string::npos);
  EXPECT_EQ(f.contenido["clouds"]["produccion"], "https://taller.ejemplo.com");
  // The refused form also asked to return to production. It is rejected as a whole, so the
  // environment stays at sandbox.
  EXPECT_EQ(f.contenido["entorno"], "sandbox");
  // The page shows the rejected address again for correction, while the stored one is unchanged.
  EXPECT_EQ(ctx["cfg"]["url_produccion"], "http://taller.ejemplo.com");
  EXPECT_EQ(core::sync_remote_url(), "https://taller.ejemplo.com");
}

// Gives the TEST_P cases above their engines; without it they would have no parameters to run
// with.
VEL_WEB_INSTANTIATE(Configuracion);

// A plain test with no fixture, since error_url_cloud works on the text alone and needs neither a
// database nor a session.
TEST(ConfiguracionUrlCloud, OnlyHttpsOrPlainHttpToThisMachine) {
  const struct {
    std::string url;
    bool ok;
  } casos[] = {
      {"", true},
      {"https://taller.ejemplo.com", true},
      {"HTTPS://taller.ejemplo.com:8443/base/", true},
      {"http://localhost:8000", true},
      {"http://127.0.0.1", true},
      {"http://127.1.2.3:9000/", true},
      {"http://[::1]:8000", true},
      {"http://taller.ejemplo.com", false},
      {"http://127.0.0.1.ejemplo.com", false},
      {"http://localhost.ejemplo.com", false},
      {"http://127.0.0.1@ejemplo.com", false},
      {"http://10.0.0.5", false},
      {"ftp://taller.ejemplo.com", false},
      {"taller.ejemplo.com", false},
      {"https://", false},
      {"https://taller ejemplo.com", false},
      {"javascript:alert(1)", false},
  };
  // error_url_cloud returns the message to show, so an empty result means that the address is
  // accepted.
  for (const auto& c : casos) EXPECT_EQ(ui::error_url_cloud(c.url).empty(), c.ok) << c.url << ": " << ui::error_url_cloud(c.url);
}

}  // namespace
}  // namespace uitest
