// The about and legal pages and the first-run welcome through the whole
// pipeline, with the installation file replaced by an in-memory one.
#include "vel_ui/legal.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui_test_support.h"
#include "vel_ui/context_processors.h"
#include "vel_ui/views/actualizacion.h"
#include "vel_ui/views/legal.h"
#include "vel_ui/rgpd.h"

namespace uitest {
namespace {

using domain::Rol;

// Fixture that keeps the accepted terms version in memory. The pages read aceptado_ and write
// through marcar, which also logs to marcas_, so a test can set what was accepted before, make the
// write fail with falla_, or count the writes.
class Legal : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    // The settings are patched before the context processors are registered, because those receive
    // core::settings(). Tests start in cloud mode and call ajustes again, before building their
    // client, when they need another one.
    ajustes(true, false);
    ui::registrar_context_processors(*engine_, core::settings());
    // Both callbacks capture this, so they must be unregistered before the fixture is destroyed.
    ui::registrar_fuente_onboarding({.leer = [this] { return aceptado_; },
                                     .marcar =
                                         [this](std::string_view v) {
                                           // Throws before touching either member, so a failed
                                           // write leaves no trace of an acceptance.
                                           if (falla_) throw std::runtime_error("disco lleno");
                                           marcas_.emplace_back(v);
                                           aceptado_ = std::string(v);
                                         }});
  }
  void TearDown() override {
    // Empty values drop the callbacks that point into this fixture or into a test's local
    // variables. The checker is cleared here too, for tests that stop early on a failed ASSERT.
    ui::registrar_fuente_onboarding({});
    ui::registrar_comprobador_actualizaciones({});
    UiWeb::TearDown();
  }

  // Login required and no outbox: the cloud; no login and the outbox: the desktop.
  void ajustes(bool login, bool escritorio) {
    // The version is fixed because the about page test looks for it in the body.
    install_patch({{"VEL_REQUIERE_LOGIN", login}, {"VEL_OUTBOX_ACTIVO", escritorio}, {"VEL_VERSION", "9.8.7"}});
  }

  // Empty means nothing accepted yet.
  std::string aceptado_;
  // Every successful write in order. Tests need it because aceptado_ alone cannot tell one write
  // from two.
  std::vector<std::string> marcas_;
  bool falla_ = false;
};

TEST_P(Legal, PagesOpenWithoutSessionEvenWhenLoginIsRequired) {
  auto web = client(aplicacion());
  // Every other staff page asks for the sign-in here.
  ASSERT_EQ(web.get("/prueba/staff/").status, 302);
  // For each page: the template it must use, the context keys that must exist, and a text that
  // must reach the HTML.
  struct Case {
    std::string path;
    std::string plantilla;
    std::vector<std::string> claves;
    std::string texto;
  };
  const Case cases[] = {
      {"/acerca/", "vel_ui/legal/acerca.html", {"TITULAR", "LIBRERIAS"}, "9.8.7"},
      {"/legal/terminos/",
       "vel_ui/legal/terminos.html",
       {"TITULAR", "DESARROLLADOR", "TERMINOS_VERSION"},
       "Términos de licencia"},
      {"/legal/aviso/", "vel_ui/legal/aviso.html", {"TITULAR", "DESARROLLADOR"}, "Aviso legal"},
      {"/legal/privacidad/",
       "vel_ui/legal/privacidad_app.html",
       {"TITULAR", "DESARROLLADOR"},
       "Privacidad del programa"},
      {"/bienvenida/", "vel_ui/onboarding.html", {"error", "TERMINOS_VERSION"}, "name=\"acepta\" value=\"1\""},
  };
  for (const auto& c : cases) {
    const http::Response r = web.get(c.path);
    ASSERT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(plantilla(r), c.plantilla);
    const json ctx = contexto(r);
    // Only the presence of the keys is checked here; the values that matter are compared after the
    // loop.
    for (const auto& clave : c.claves) EXPECT_TRUE(ctx.contains(clave)) << c.path << " " << clave;
    EXPECT_NE(r.body.find(c.texto), std::string::npos) << c.path;
    EXPECT_NE(r.body.find("Velmora"), std::string::npos) << c.path;
  }
  const json ctx = contexto(web.get("/acerca/"));
  EXPECT_EQ(ctx["TITULAR"], "Velmora");
  // The count and the first entry are pinned, so adding a library to the page means updating this
  // test.
  ASSERT_EQ(ctx["LIBRERIAS"].size(), 12u);
  EXPECT_EQ(ctx["LIBRERIAS"][0]["nombre"], "SQLite");
  EXPECT_EQ(contexto(web.get("/legal/terminos/"))["TERMINOS_VERSION"], "v1");
  EXPECT_EQ(contexto(web.get("/bienvenida/"))["error"], "");
  // A new policy version has to be changed here on purpose. The terms version is checked
  // separately above and is the value the welcome records.
  EXPECT_EQ(ui::POLITICA_VERSION, "v1");
}

TEST_P(Legal, WelcomeRecordsTheTermsOnlyWhenAccepted) {
  auto web = client(aplicacion());
  // Only the exact value "1" accepts: " 1" shows that it is not trimmed and "11" that a prefix is
  // not enough.
  for (const char* valor : {"", "on", "true", " 1", "11"}) {
    http::MultiDict form;
    // The empty entry sends the form without the field, as a browser does with an unticked box.
    if (*valor) form.add("acepta", valor);
    const http::Response r = web.post("/bienvenida/", form, {.csrf = true});
    // A refusal shows the page again with status 200 and the error. A redirect would look like an
    // acceptance.
    ASSERT_EQ(r.status, 200) << valor;
    EXPECT_EQ(contexto(r)["error"], ui::ERROR_ONBOARDING) << valor;
    EXPECT_NE(r.body.find("Debes leer y aceptar"), std::string::npos);
  }
  EXPECT_TRUE(marcas_.empty());

  // Without the CSRF token the POST is refused and records nothing.
  EXPECT_EQ(web.post("/bienvenida/", {{"acepta", "1"}}).status, 403);
  EXPECT_TRUE(marcas_.empty());

  // The accepted POST redirects home and records the current terms version exactly once.
  const http::Response r = web.post("/bienvenida/", {{"acepta", "1"}}, {.csrf = true});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/");
  EXPECT_EQ(marcas_, std::vector<std::string>{"v1"});

  // The PUT carries a valid token and an accepting body, so the 405 can only come from the method.
  const http::Response put =
      web.request("PUT", "/bienvenida/", "acepta=1", "application/x-www-form-urlencoded", {.csrf_header = true});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(marcas_.size(), 1u);
}

TEST_P(Legal, AFailedWriteIsNotTakenForAnAcceptance) {
  // Desktop mode, because only there does the home page redirect to the welcome, which the last
  // check relies on.
  ajustes(false, true);
  auto web = client(aplicacion());
  falla_ = true;
  const http::Response r = web.post("/bienvenida/", {{"acepta", "1"}}, {.csrf = true});
  // The exception from marcar must become a message on the page, different from the one for an
  // unticked box, and not a server error.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["error"], ui::ERROR_ONBOARDING_GUARDAR);
  // Since aceptado_ is still empty, home keeps sending the user to the welcome.
  EXPECT_EQ(web.get("/").headers.value("Location"), "/bienvenida/");
}

TEST_P(Legal, OnlyTheDesktopHomeSendsToTheWelcomeUntilAccepted) {
  // The cloud never asks, whatever the file says.
  ajustes(false, false);
  // Nothing has been accepted at this point, yet home opens because the outbox is off.
  EXPECT_EQ(client(aplicacion()).get("/").status, 200);

  ajustes(false, true);
  auto web = client(aplicacion());
  http::Response r = web.get("/");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/bienvenida/");
  // An older accepted version asks again.
  aceptado_ = "v0";
  EXPECT_EQ(web.get("/").status, 302);

  ASSERT_EQ(web.post("/bienvenida/", {{"acepta", "1"}}, {.csrf = true}).status, 302);
  // The same client now gets the dashboard, so the accepted version is read again on each visit
  // and not kept from start-up.
  r = web.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(plantilla(r), "vel_ui/inicio.html");
  // The "v0" above was set directly on the member, so the POST is the only write logged.
  EXPECT_EQ(marcas_, std::vector<std::string>{"v1"});
}

TEST_P(Legal, UpdateCheckIsAnAdministratorPostThatLeavesItsResultOnTheAboutPage) {
  // The button is on the desktop's about page only.
  EXPECT_EQ(client(aplicacion()).get("/acerca/").body.find("/acerca/buscar-actualizacion/"), std::string::npos);

  // Login and outbox together: an updater exists and the roles matter, so both conditions of the
  // guard can be tried.
  ajustes(true, true);
  int llamadas = 0;
  // The lambda counts in a local variable, which is why the test unregisters it before returning.
  ui::registrar_comprobador_actualizaciones([&] {
    ++llamadas;
    return ui::ResultadoActualizacion{"preparada", "1.10.0"};
  });
  const domain::Taller t = taller("Uno");
  const auto admin = perfil(t, Rol::admin, "600000001", "clave-1");
  const auto mecanico = perfil(t, Rol::mecanico, "600000002", "clave-2");
  auto web = client(aplicacion());
  EXPECT_EQ(web.post("/acerca/buscar-actualizacion/", {}, {.csrf = true}).status, 302);  // to the sign-in
  // Same request, different refusal: without a session it redirects to the sign-in, while a
  // signed-in mechanic gets 403.
  web.force_login(usuario(mecanico));
  EXPECT_EQ(web.post("/acerca/buscar-actualizacion/", {}, {.csrf = true}).status, 403);

  web.force_login(usuario(admin));
  EXPECT_NE(web.get("/acerca/").body.find("/acerca/buscar-actualizacion/"), std::string::npos);
  EXPECT_EQ(web.get("/acerca/buscar-actualizacion/").status, 405);
  EXPECT_EQ(web.post("/acerca/buscar-actualizacion/", {}).status, 403);
  // The anonymous, mechanic, GET and tokenless requests must all be refused before the updater is
  // called.
  EXPECT_EQ(llamadas, 0);
  // The result is not in this answer. It waits in the session as a message and appears on the next
  // visit to the about page, so reloading that page does not repeat the POST.
  const http::Response r = web.post("/acerca/buscar-actualizacion/", {}, {.csrf = true});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/acerca/");
  EXPECT_EQ(llamadas, 1);
  const http::Response acerca = web.get("/acerca/");
  EXPECT_EQ(contexto(acerca)["mensajes"][0]["texto"],
            "Actualización 1.10.0 descargada. Se instalará al reiniciar la aplicación.");
  EXPECT_EQ(contexto(acerca)["mensajes"][0]["nivel"], "success");
  EXPECT_NE(acerca.body.find("Se instalará al reiniciar"), std::string::npos);
  // Shown once; the page's refresh does not check again.
  EXPECT_TRUE(contexto(web.get("/acerca/"))["mensajes"].empty());
  EXPECT_EQ(llamadas, 1);
  ui::registrar_comprobador_actualizaciones({});
}

TEST_P(Legal, UpdateCheckMessagesFollowTheResultAndNeverAServerError) {
  ajustes(false, true);
  // One updater outcome and the single message it must leave.
  struct Case {
    std::function<ui::ResultadoActualizacion()> comprobar;  // empty: no updater in this program
    std::string nivel, texto;
  };
  const std::string error = "No se pudo comprobar ahora (¿sin conexión?). La aplicación lo reintentará sola.";
  // An unknown state, a default-constructed result and an exception all end in the same retry
  // warning as "error". Only the empty function, with no updater registered, gets the desktop-only
  // text.
  const Case cases[] = {
      {[] { return ui::ResultadoActualizacion{"al_dia", ""}; }, "info", "Ya tienes la última versión."},
      {[] { return ui::ResultadoActualizacion{"deshabilitado", ""}; },
       "info",
       "Las actualizaciones automáticas no están disponibles en esta instalación."},
      {[] { return ui::ResultadoActualizacion{"error", ""}; }, "warning", error},
      {[] { return ui::ResultadoActualizacion{"otro", "2.0"}; }, "warning", error},
      {[] { return ui::ResultadoActualizacion{}; }, "warning", error},
      {[]() -> ui::ResultadoActualizacion { throw std::runtime_error("boom"); }, "warning", error},
      {{}, "info", "Solo disponible en la aplicación de escritorio."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.texto);
    // Replaces the checker of the previous case, and in the last one removes it.
    ui::registrar_comprobador_actualizaciones(c.comprobar);
    // A new client starts with a new session, so no message from an earlier case can be counted in
    // this one.
    auto web = client(aplicacion());
    const http::Response r = web.post("/acerca/buscar-actualizacion/", {}, {.csrf = true});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), "/acerca/");
    const auto mensajes = contexto(web.get("/acerca/"))["mensajes"];
    ASSERT_EQ(mensajes.size(), 1u);
    EXPECT_EQ(mensajes[0]["nivel"], c.nivel);
    EXPECT_EQ(mensajes[0]["texto"], c.texto);
  }

  // In the cloud: home, no check and no message.
  ajustes(false, false);
  // The counter proves that the checker is not called in the cloud even though one is registered.
  int llamadas = 0;
  ui::registrar_comprobador_actualizaciones([&] {
    ++llamadas;
    return ui::ResultadoActualizacion{"al_dia", ""};
  });
  auto web = client(aplicacion());
  const http::Response r = web.post("/acerca/buscar-actualizacion/", {}, {.csrf = true});
  ASSERT_EQ(r.status, 302);
  // The redirect goes home here, not to the about page as on the desktop.
  EXPECT_EQ(r.headers.value("Location"), "/");
  EXPECT_EQ(llamadas, 0);
  EXPECT_TRUE(contexto(web.get("/acerca/"))["mensajes"].empty());
  ui::registrar_comprobador_actualizaciones({});
}

TEST_P(Legal, UpdateButtonShowsOnlyToThoseItsGuardLetsIn) {
  const domain::Taller t = taller("Uno");
  const auto admin = usuario(perfil(t, Rol::admin, "600000001", "x"));
  const auto facturacion = usuario(perfil(t, Rol::facturacion, "600000002", "x"));
  const auto mecanico = usuario(perfil(t, Rol::mecanico, "600000003", "x"));
  const auto cliente = usuario(perfil(t, Rol::cliente, "600000004", "x"));
  // The button needs the desktop and, when login is required, an administrator. Two of the eight
  // rows meet that.
  const struct {
    bool login, escritorio;
    const core::auth::User* quien;  // null: nobody signed in
    bool visible;
  } casos[] = {
      {false, true, nullptr, true},  // the single-user desktop
      {true, true, &admin, true},
      {true, true, nullptr, false},
      {true, true, &mecanico, false},  // would get a 403 on pressing it
      {true, true, &facturacion, false},
      {true, true, &cliente, false},
      {true, false, &admin, false},  // the cloud has no updater
      {false, false, nullptr, false},
  };
  for (const auto& c : casos) {
    ajustes(c.login, c.escritorio);
    auto web = client(aplicacion());
    if (c.quien) web.force_login(*c.quien);
    const http::Response r = web.get("/acerca/");
    // Names the combination in failure messages, for example "login escritorio anonimo" for the
    // third row.
    const std::string what = std::string(c.login ? "login " : "") + (c.escritorio ? "escritorio " : "") +
                             (c.quien ? c.quien->username.get() : "anonimo");
    ASSERT_EQ(r.status, 200) << what;
    // The context flag and the HTML are checked separately, so a template that ignored the flag
    // would fail on the next line.
    EXPECT_EQ(contexto(r)["mostrar_actualizar"], c.visible) << what;
    EXPECT_EQ(r.body.find("/acerca/buscar-actualizacion/") != std::string::npos, c.visible) << what;
  }
}

VEL_WEB_INSTANTIATE(Legal);

}  // namespace
}  // namespace uitest
