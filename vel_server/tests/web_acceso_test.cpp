// Sign-in and the role guard in the assembled application, with login
// required: the guarded help manual sends an anonymous visitor to the
// sign-in page, which signs a staff member in and back to it.
#include <gtest/gtest.h>

#include <sstream>

#include "vel_core/command.h"
#include "vel_core/db/registry.h"
#include "vel_core/middleware/web_test_client.h"
#include "vel_domain/models.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "web_test_support.h"

namespace vel::server::config {
namespace {

namespace http = vel::core::http;
using web_test::TempDir;

// One visitor's whole path: turned away from the manual, signed in, sent back to it, signed out
// and turned away again. The steps share one client and its session, so their order matters.
TEST(WebAcceso, SignInThroughTheApplicationWithLoginRequired) {
  TempDir tmp;
  core::Settings settings = web_test::local_settings(tmp.path(), {{"VEL_REQUIERE_LOGIN", "1"}});
  // Changed before the settings are installed and handed on, so creating the profile and signing
  // in work with the same count.
  settings.mutable_values()["PASSWORD_ITERATIONS"] = 1000;
  core::ScopedSettings instaladas(settings);
  // The connections have to be configured before migrate runs, and migrate has to create the
  // tables before the workshop is saved.
  configurar_bases_de_datos(settings);
  registrar_aplicaciones();
  core::CommandRegistry registry;
  registrar_comandos(registry);
  std::ostringstream out, err;
  core::CommandOutput sink(out, err);
  core::call_command(registry, "migrate", {}, sink);

  domain::Taller taller;
  taller.nombre_comercial = "Talleres Uno";
  taller.razon_social = "Talleres Uno S.L.";
  taller.nif = "B00000001";
  taller.save();
  // The profile is created with the new workshop as the current one; its id exists only after
  // save().
  domain::usar_taller(taller.id.get(), [&] {
    return domain::services::crear_perfil(taller.id.get(),
                                          {.rol = "mecanico", .telefono = "600111222", .password = "buena"});
  });

  core::middleware::WebTestClient client(crear_aplicacion(settings, core::staticfiles::source_root()).handler,
                                         web_test::local_client());
  http::Response r = client.get("/ayuda/clientes/");
  ASSERT_EQ(r.status, 302) << r.body;
  // The page asked for travels in "next", which is how the sign-in knows where to return.
  EXPECT_EQ(r.headers.value("Location"), "/entrar/?next=/ayuda/clientes/");

  r = client.get("/entrar/?next=/ayuda/clientes/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("<title>Entrar · Velmora</title>"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"csrfmiddlewaretoken\""), std::string::npos);

  // The phone is typed with spaces but was stored as 600111222, so the sign-in must ignore them.
  r = client.post("/entrar/", {{"telefono", "600 111 222"}, {"password", "buena"}, {"next", "/ayuda/clientes/"}},
                  {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), "/ayuda/clientes/");
  r = client.get("/ayuda/clientes/");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("id=\"whatsapp\""), std::string::npos);

  // Signing out by a plain link is refused and leaves the session open for the POST that follows.
  EXPECT_EQ(client.get("/salir/").status, 405);
  r = client.post("/salir/", {}, {.csrf = true});
  EXPECT_EQ(r.headers.value("Location"), "/entrar/");
  // A redirect again instead of the page: the session has really ended.
  EXPECT_EQ(client.get("/ayuda/").status, 302);
  // Closed by hand while the temporary folder still exists; tmp was declared first, so it is
  // destroyed last.
  core::db::close_connection("default");
}

}  // namespace
}  // namespace vel::server::config
