// The page shell and the health probe through the whole application.
#include <gtest/gtest.h>

#include <sstream>

#include "vel_core/command.h"
#include "vel_core/db/registry.h"
#include "vel_core/errors.h"
#include "vel_core/http/test_client.h"
#include "vel_core/middleware/csrf.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/wsgi.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"
#include "web_test_support.h"

namespace vel::server::config {
namespace {

namespace http = vel::core::http;
using web_test::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Points the database aliases at the deployment's databases and brings their
// schema up to date, as every entry point does before serving.
void preparar_bases(const core::Settings& settings) {
  // The guard holds these settings installed until the function returns, so the migrate command
  // runs under them. The applications that the tests build afterwards receive their settings as an
  // argument instead.
  core::ScopedSettings instaladas(settings);
  configurar_bases_de_datos(settings);
  // Registration comes before the command runs. The home page test calls this function once per
  // case in one process, so both registration and migration have to bear being repeated.
  registrar_aplicaciones();
  core::CommandRegistry registry;
  registrar_comandos(registry);
  // The command writes into two local streams that are dropped on return, which keeps migration
  // output out of the test log.
  std::ostringstream out, err;
  core::CommandOutput sink(out, err);
  core::call_command(registry, "migrate", {}, sink);
}

// The same probe is asked of each deployment in turn, with GET and HEAD, while the default
// database alias points at a path that cannot be opened. A probe that ran a query would fail here
// instead of answering 200.
TEST(WebHealthz, AnswersOkInEveryDeploymentWithoutTouchingTheDatabase) {
  TempDir tmp;
  // A database that cannot be opened: its folder is a file.
  web_test::write_file(tmp.path() / "no-es-carpeta", "");
  core::Settings roto = web_test::local_settings(tmp.path());
  // A path below a regular file cannot be opened by any user, root included, whereas a folder
  // without permissions would still open for root.
  roto.mutable_values()["DATABASES"]["default"]["NAME"] = (tmp.path() / "no-es-carpeta/local.sqlite3").string();
  const core::Settings cloud = web_test::cloud_settings(tmp.path() / "media");
  const core::Settings central = web_test::cloud_settings(tmp.path() / "media", {{"VEL_SOLO_CENTRAL", "1"}});
  // The cloud in production: plain HTTP is redirected to HTTPS, except the probe.
  const core::Settings produccion =
      cargar_settings(kModuloCloud, {{"VEL_SECRET_KEY", "k"},
                                     {"VEL_ALLOWED_HOSTS", "taller.example"},
                                     {"VEL_MEDIA_VOLUMEN_INSEGURO", "1"},
                                     {"VEL_MEDIA_ROOT", (tmp.path() / "media").string()}});
  // This stays in force for the whole loop: no case configures the aliases again, so the cloud
  // deployments are probed over the broken database as well.
  configurar_bases_de_datos(roto);
  const struct {
    const char* name;
    // The table holds references, so the settings objects above have to outlive it.
    const core::Settings& settings;
    const char* host;
  } deployments[] = {{"desktop, database unreadable", roto, "127.0.0.1"},
                     {"cloud", cloud, "localhost"},
                     {"central only", central, "127.0.0.1"},
                     {"cloud in production over plain HTTP", produccion, "taller.example"}};
  for (const auto& d : deployments) {
    http::TestClient client(crear_aplicacion(d.settings, core::staticfiles::source_root()).handler,
                            web_test::local_client(d.host));
    for (const char* method : {"GET", "HEAD"}) {
      const http::Response r = client.request(method, "/healthz/");
      EXPECT_EQ(r.status, 200) << d.name << " " << method << ": " << r.body;
      // HEAD must give the status and type of GET with an empty body. Wrapping the literal in
      // std::string makes the comparison one of text, not of pointers.
      EXPECT_EQ(r.body, method == std::string("GET") ? "ok" : "") << d.name;
      EXPECT_EQ(r.content_type(), "text/plain") << d.name;
    }
    // Without the slash: the append-slash redirect, on the same scheme.
    const http::Response r = client.get("/healthz");
    EXPECT_EQ(r.status, 301) << d.name;
    // The Location is a bare path, without scheme or host. In the production case an HTTPS
    // redirect that came first would show here as a full https address.
    EXPECT_EQ(r.headers.value("Location"), "/healthz/") << d.name;
  }
  http::TestClient produccion_client(crear_aplicacion(produccion, core::staticfiles::source_root()).handler,
                                     web_test::local_client("taller.example"));
  // The counterpart of the probe's 200: the home page asked over plain HTTP is sent to HTTPS under
  // the same settings, so the probe really is an exemption and the redirect is switched on.
  EXPECT_EQ(produccion_client.get("/").headers.value("Location"), "https://taller.example/");
  // Takes the aliases off the broken path before the test ends, since they outlast it in this
  // process.
  configurar_bases_de_datos(web_test::local_settings(tmp.path()));
}

TEST(WebHealthz, IsTheFirstRouteOfTheStaffTable) {
  const http::Routes staff = ui::urls(nullptr);
  ASSERT_FALSE(staff.entries().empty());
  EXPECT_EQ(staff.entries().front().name, "healthz");
  // Included under an empty prefix, the table adds nothing to the path, so the route reverses to
  // /healthz/. The name is qualified by the table's own namespace, vel_ui.
  EXPECT_EQ(http::Router(http::Routes().include("", staff)).reverse("vel_ui:healthz"), "/healthz/");
}

// Each case builds an application from its own settings, asks for the home page and looks for
// fragments of HTML that must or must not be there. The checks after the fragments read what the
// view attached to the response and are the same for all cases.
TEST(WebShell, HomePageCarriesTheFrame) {
  TempDir tmp;
  struct Case {
    const char* name;
    core::Settings settings;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"desktop",
       web_test::local_settings(tmp.path()),
       {"<script src=\"/static/vel_ui/vendor/htmx.min.js\"", "href=\"/static/vel_ui/css/velmora.css\"",
        "href=\"/static/vel_ui/img/favicon.svg\"", "src=\"/static/vel_ui/img/logo.svg\"", "v0.1.3",
        "id=\"sync-indicador\"", ">Producción</span>",
        "<a href=\"/\" class=\"activo\" aria-current=\"page\">Inicio</a>", "<title>Inicio · Velmora</title>"},
       {}},
      {"desktop in the sandbox environment",
       web_test::local_settings(tmp.path(), {{"VEL_ENTORNO", "sandbox"}}),
       {">Sandbox (pruebas)</span>", "entorno-sandbox"},
       {}},
      {"environment text is escaped",
       web_test::local_settings(tmp.path(), {{"VEL_ENTORNO", "<b>x</b>"}}),
       {"&lt;b&gt;x&lt;/b&gt;"},
       {"<b>x</b>"}},
      {"cloud: no sync indicator, no badge",
       web_test::cloud_settings(tmp.path() / "media"),
       {"v0.1.3", "vel_ui/vendor/htmx.min.js"},
       {"sync-indicador", "insignia-entorno"}},
  };
  for (const auto& c : cases) {
    // Needed again for each case, because the settings change from one to the next and the page is
    // rendered from the database they name.
    preparar_bases(c.settings);
    http::TestClient client(crear_aplicacion(c.settings, core::staticfiles::source_root()).handler,
                            web_test::local_client());
    const http::Response r = client.get("/");
    // A wrong status ends the whole test, as the fragment checks would otherwise run against an
    // error page.
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.content_type(), "text/html; charset=utf-8") << c.name;
    for (const auto& part : c.present) EXPECT_TRUE(contains(r.body, part)) << c.name << ": missing " << part;
    for (const auto& part : c.absent) EXPECT_FALSE(contains(r.body, part)) << c.name << ": found " << part;
    // The response carries the template context as an attribute. The lookup gives a null pointer
    // when there is none, hence the assertion before it is dereferenced.
    const auto* context = r.attributes.get<nlohmann::json>("context");
    ASSERT_NE(context, nullptr) << c.name;
    EXPECT_EQ((*context)["app_version"], "0.1.3") << c.name;
    // The workshop and branding keys of vel_ui's processors (no workshop yet).
    for (const char* clave : {"taller_actual", "logo_web_url", "favicon_url", "icono_movil_url"}) {
      // Only the presence of the key is required; a key whose value is null passes too.
      EXPECT_TRUE(context->contains(clave)) << c.name << ": " << clave;
    }
    EXPECT_EQ(*r.attributes.get<std::string>("template"), "vel_ui/inicio.html") << c.name;
    // The page's token belongs to the CSRF cookie sent with it.
    const http::Cookie* cookie = r.cookie(core::middleware::kCsrfCookie);
    ASSERT_NE(cookie, nullptr) << c.name;
    // The context holds the token in masked form, so it is unmasked before being compared with the
    // cookie.
    EXPECT_EQ(core::middleware::unmask_csrf_token((*context)["csrf_token"].get<std::string>()), cookie->value)
        << c.name;
  }
}

TEST(WebShell, TheApplicationMountsThePortal) {
  TempDir tmp;
  const core::Settings settings = web_test::local_settings(tmp.path());
  preparar_bases(settings);
  // The set of tables passed here is empty, so the portal pages that answer below are mounted by
  // the application itself.
  http::TestClient client(crear_aplicacion(settings, core::staticfiles::source_root(), {}).handler,
                          web_test::local_client());
  EXPECT_EQ(client.get("/portal/entrar/").status, 200);
  const http::Response r = client.get("/portal/citas/");
  EXPECT_EQ(r.status, 302);
  // A visitor who has not signed in is sent to the entry page, with the wanted path in next. Its
  // slashes stay plain, unlike in the redirect of the administration site.
  EXPECT_EQ(r.headers.value("Location"), "/portal/entrar/?next=/portal/citas/");
}

TEST(WebShell, PermissionDeniedGetsTheRefusalPageInsideTheFrame) {
  TempDir tmp;
  TablasDeRutas tablas;
  // The extra route joins the portal table, so prohibido/ is reached at /portal/prohibido/. It
  // throws instead of answering, which leaves the 403 page to the application around it. The angle
  // brackets in the message are there to show that the page escapes it.
  tablas.portal.add("prohibido/",
                    [](http::Request&) -> http::Response { throw core::PermissionDenied("Solo <administración>"); });
  const core::Settings settings = web_test::local_settings(tmp.path());
  preparar_bases(settings);
  http::TestClient client(crear_aplicacion(settings, core::staticfiles::source_root(), tablas).handler,
                          web_test::local_client());
  const http::Response r = client.get("/portal/prohibido/");
  EXPECT_EQ(r.status, 403);
  for (const char* part : {"<h1>Acceso denegado</h1>", "Solo &lt;administración&gt;", "vel_ui/vendor/htmx.min.js",
                           "<a href=\"/\">Inicio</a>", "<title>Acceso denegado · Velmora</title>"}) {
    EXPECT_TRUE(contains(r.body, part)) << "missing " << part << " in " << r.body;
  }
}

// The administration site is mounted at admin/ with its own pages and
// stylesheet: a visitor is sent to its sign-in page.
TEST(WebShell, TheAdministrationSiteIsMountedWithItsSignInAndStylesheet) {
  TempDir tmp;
  const core::Settings settings = web_test::local_settings(tmp.path());
  preparar_bases(settings);
  http::TestClient client(crear_aplicacion(settings, core::staticfiles::source_root()).handler,
                          web_test::local_client());
  const http::Response r = client.get("/admin/");
  EXPECT_EQ(r.status, 302);
  // The path /admin/ is carried in next fully encoded, each slash as %2F.
  EXPECT_EQ(r.headers.get("Location"), "/admin/login/?next=%2Fadmin%2F");
  const http::Response entrar = client.get("/admin/login/");
  EXPECT_EQ(entrar.status, 200);
  EXPECT_TRUE(contains(entrar.body, "name=\"username\"")) << entrar.body;
  EXPECT_EQ(client.get("/static/admin/css/admin.css").status, 200);
}

}  // namespace
}  // namespace vel::server::config
