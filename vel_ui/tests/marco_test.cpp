// The page shell's context processors through the whole pipeline: the
// request's workshop, the deployment flags and the cached branding addresses
// in the frame of base.html.
#include <gtest/gtest.h>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_domain/models/branding.h"
#include "vel_ui/context_processors.h"
#include "vel_ui/templatetags/marca_logos.h"

namespace uitest {
namespace {

// Checks what the context processors put into the frame of a page, reading both the template
// context and the HTML. web() builds a small application with one screen that needs no workshop
// and one that insists on it, so the frame can be compared in the two situations. ajustes sets the
// deployment values and must run before the processors are registered; a test may call it again to
// change the login setting. asignar stores the images whose addresses the frame looks up and
// caches.
class Marco : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    ajustes(true);
    ui::registrar_context_processors(*engine_, core::settings());
  }

  // Sets all five values each time, so switching login keeps the others. A client that already
  // exists sees the change on its next request, which the indicator test relies on.
  void ajustes(bool login) {
    install_patch({{"VEL_REQUIERE_LOGIN", login},
                   {"VEL_OUTBOX_ACTIVO", true},
                   {"VEL_VERSION", "9.8.7"},
                   {"VEL_ENTORNO", "sandbox"},
                   {"MEDIA_URL", "/media/"}});
  }

  // The home page's frame, and a screen that asks for its workshop with a
  // refusal when it cannot tell.
  http::Handler web() {
    http::Routes rutas("vel_ui");
    // The engine is copied into the handler by an init-capture, so the handler does not hold on to
    // the fixture through this.
    rutas.add("marco/", [engine = engine_](http::Request& r) {
      return ui::render_page(*engine, r, "vel_ui/inicio.html", {{"titulo", "Marco"}});
    });
    rutas.add("pantalla/", [engine = engine_](http::Request& r) {
      // The result is dropped on purpose: the call is there for its refusal, which ends the
      // request with 403 before the page below is rendered.
      ui::_taller(r);
      return ui::render_page(*engine, r, "vel_ui/inicio.html", {{"titulo", "Pantalla"}});
    });
    core::middleware::PipelineOptions options;
    options.tenant = domain::tenant_middleware();
    // Only 403 gets a page of its own; returning nothing leaves the other statuses to the
    // pipeline. The page goes through render_page, so the frame's context can be examined on a
    // refusal too.
    options.error_pages = [engine = engine_](http::Request& request, int status,
                                             std::string_view mensaje) -> std::optional<http::Response> {
      if (status != 403) return std::nullopt;
      return ui::render_page(*engine, request, "vel_ui/403.html", {{"mensaje", std::string(mensaje)}}, 403);
    };
    return app(rutas, std::move(options));
  }

  // The image is saved first because the assignment stores its id. Both rows are written with the
  // given workshop as the current one.
  static void asignar(const domain::Taller& t, std::string_view destino, const std::string& fichero) {
    domain::UsarTaller scope(t.id.get());
    domain::ImagenBranding imagen;
    imagen.taller = t.id.get();
    imagen.nombre = "Imagen " + std::string(destino);
    imagen.imagen = fichero;
    imagen.save();
    domain::AsignacionBranding a;
    a.taller = t.id.get();
    a.destino = std::string(destino);
    a.imagen = imagen.id.get();
    a.save();
  }
};

TEST_P(Marco, FlagsAndTheSignedInWorkshop) {
  const domain::Taller uno = taller("Uno");
  const domain::Taller dos = taller("Dos");
  // The local variable hides the fixture's method of the same name within its own initialiser,
  // hence the explicit this.
  auto client = this->client(web());
  // The session belongs to the second workshop, so a frame that simply took the first one would
  // fail here.
  client.force_login(usuario(perfil(dos, domain::Rol::mecanico, "600000002", "x")));
  const http::Response r = client.get("/marco/");
  ASSERT_EQ(r.status, 200) << r.body;
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["taller_actual"]["id"], dos.id.get().str());
  EXPECT_EQ(ctx["taller_actual"]["nombre_comercial"], "Dos");
  EXPECT_EQ(ctx["sync_ui_activo"], true);
  EXPECT_EQ(ctx["app_version"], "9.8.7");
  EXPECT_EQ(ctx["app_entorno"], "sandbox");
  for (const char* clave : {"logo_web_url", "favicon_url", "icono_movil_url"}) {
    // The keys must be present with a null value, which is not the same as being left out of the
    // context.
    EXPECT_TRUE(ctx.contains(clave)) << clave;
    EXPECT_EQ(ctx[clave], nullptr) << clave;
  }
  EXPECT_NE(r.body.find("id=\"sync-indicador\""), std::string::npos);
  EXPECT_NE(r.body.find("v9.8.7"), std::string::npos);
}

TEST_P(Marco, AmbiguousRequestShowsTheFirstWorkshopWhileTheScreenRefuses) {
  const domain::Taller uno = taller("Uno");
  taller("Dos");
  auto client = this->client(web());
  const http::Response r = client.get("/pantalla/");
  EXPECT_EQ(r.status, 403) << r.body;
  // With two workshops and no session the choice is ambiguous. The screen refuses, but the frame
  // around the refusal falls back to the first workshop, as it does on the page that asks for
  // none.
  EXPECT_EQ(contexto(r)["taller_actual"]["id"], uno.id.get().str());
  EXPECT_EQ(contexto(client.get("/marco/"))["taller_actual"]["id"], uno.id.get().str());
}

TEST_P(Marco, NoWorkshopNoBranding) {
  auto client = this->client(web());
  const json ctx = contexto(client.get("/marco/"));
  EXPECT_EQ(ctx["taller_actual"], nullptr);
  EXPECT_EQ(ctx["logo_web_url"], nullptr);
  // The flag describes the deployment, so it stays on even when there is no workshop.
  EXPECT_EQ(ctx["sync_ui_activo"], true);
}

// Without a session the indicator would ask a guarded fragment whose redirect
// reloads the sign-in page over and over; with login off it always shows.
TEST_P(Marco, SyncIndicatorOnlyWhereItsFragmentAnswers) {
  taller("Uno");
  auto anonimo = this->client(web());
  const http::Response sin_sesion = anonimo.get("/marco/");
  // The flag is true and yet the indicator is missing from the HTML: whether it is drawn depends
  // on the session as well as on the flag.
  EXPECT_EQ(contexto(sin_sesion)["sync_ui_activo"], true);
  EXPECT_EQ(sin_sesion.body.find("id=\"sync-indicador\""), std::string::npos);
  ajustes(false);
  EXPECT_NE(anonimo.get("/marco/").body.find("id=\"sync-indicador\""), std::string::npos);
}

TEST_P(Marco, BrandingAddressesAreCachedForAMinute) {
  // Holds the clock still, so the age of the cached values depends only on the two calls to set
  // below.
  core::ScopedClockOverride reloj(core::Instant::now());
  ajustes(false);
  const domain::Taller t = taller("Uno");
  asignar(t, domain::DestinoBranding::logo_web, "branding/2026/logo azul.png");
  auto client = this->client(web());
  http::Response r = client.get("/marco/");
  ASSERT_EQ(r.status, 200) << r.body;
  json ctx = contexto(r);
  // The stored path is joined to MEDIA_URL and its blank is escaped as %20; the slashes stay as
  // they are.
  EXPECT_EQ(ctx["logo_web_url"], "/media/branding/2026/logo%20azul.png");
  EXPECT_EQ(ctx["favicon_url"], nullptr);
  EXPECT_NE(r.body.find("<img class=\"logo\" src=\"/media/branding/2026/logo%20azul.png\""), std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find("vel_ui/img/favicon.svg"), std::string::npos);
  // "Nothing" is cached too, as ''.
  EXPECT_EQ(core::cache::default_cache().get(ui::clave_cache_branding(t.id.get(), "favicon")), "");

  asignar(t, domain::DestinoBranding::favicon, "branding/2026/fav.png");
  // now() already reads the overridden clock, so the steps add up: 59 seconds after the first
  // request the cached "nothing" still hides the new favicon, and 2 more make 61, past the minute.
  reloj.set(core::Instant::now().plus_seconds(59));
  EXPECT_EQ(contexto(client.get("/marco/"))["favicon_url"], nullptr);
  reloj.set(core::Instant::now().plus_seconds(2));
  r = client.get("/marco/");
  EXPECT_EQ(contexto(r)["favicon_url"], "/media/branding/2026/fav.png");
  EXPECT_NE(r.body.find("<link rel=\"icon\" href=\"/media/branding/2026/fav.png\">"), std::string::npos);
}

TEST_P(Marco, AnUnusableImageGivesNothingAndThePageStillRenders) {
  ajustes(false);
  const domain::Taller t = taller("Uno");
  asignar(t, domain::DestinoBranding::icono_movil, "branding/2026/icono.png");
  // Changes the stored path behind the model, after asignar has saved an ordinary one, so the page
  // meets a path that climbs out of its folder.
  domain::ImagenBranding::todos().update({{"imagen", "../fuera/icono.png"}});
  auto client = this->client(web());
  const http::Response r = client.get("/marco/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["icono_movil_url"], nullptr);
  EXPECT_EQ(contexto(r)["taller_actual"]["nombre_comercial"], "Uno");
  // The request's transaction was not spoiled: the session and the cache were written.
  EXPECT_EQ(core::cache::default_cache().get(ui::clave_cache_branding(t.id.get(), "icono_movil")), "");
}

TEST_P(Marco, AFailedWorkshopReadLeavesTheFrameWithoutAWorkshop) {
  const domain::Taller t = taller("Uno");
  // Created while the workshop table can still be read; the signed-in cases below reuse this
  // account.
  const core::auth::User admin = usuario(perfil(t, domain::Rol::admin, "600000001", "x"));
  // From here on every read of the workshop table fails, the tenant
  // middleware's included.
  const core::db::Dialect& d = conn().dialect();
  const std::string tabla = domain::Taller::model_meta().table;
  // Renaming makes reads fail with a real database error, and the dialect quotes both names so
  // that the statement suits the database under test.
  conn().execute("ALTER TABLE " + d.quote_ident(tabla) + " RENAME TO " + d.quote_ident(tabla + "_fuera"));
  const struct {
    bool login;
    bool sesion;
    std::string path;
    int status;
    std::string plantilla;
  } casos[] = {
      {true, false, "/acerca/", 200, "vel_ui/legal/acerca.html"},
      {true, false, "/legal/aviso/", 200, "vel_ui/legal/aviso.html"},
      {true, true, "/acerca/", 200, "vel_ui/legal/acerca.html"},
      // Without its profile the administrator is refused, and the refusal page renders.
      {true, true, "/ayuda/", 403, "vel_ui/403.html"},
      // The desktop: a page that needs no data still opens.
      {false, false, "/ayuda/", 200, "vel_ui/ayuda/inicio.html"},
  };
  // Each case gets its own client, so no session leaks from one to the next, and its login setting
  // is applied before the application is built.
  for (const auto& c : casos) {
    ajustes(c.login);
    auto web = client(aplicacion());
    if (c.sesion) web.force_login(admin);
    const http::Response r = web.get(c.path);
    const std::string what = c.path + (c.sesion ? " con sesión" : "") + (c.login ? "" : " sin login");
    ASSERT_EQ(r.status, c.status) << what << ": " << r.body;
    EXPECT_EQ(plantilla(r), c.plantilla) << what;
    const json ctx = contexto(r);
    EXPECT_TRUE(ctx.contains("taller_actual")) << what;
    EXPECT_EQ(ctx["taller_actual"], nullptr) << what;
    EXPECT_EQ(ctx["logo_web_url"], nullptr) << what;
    EXPECT_EQ(ctx["app_version"], "9.8.7") << what;
  }
}

TEST_P(Marco, BrandLogoOfAPlainNameFromTheCurrentWorkshop) {
  const domain::Taller t = taller("Uno");
  const domain::Taller otro = taller("Dos");
  const auto marca = [](const domain::Taller& tt, const char* nombre, std::optional<std::string> logo) {
    domain::UsarTaller scope(tt.id.get());
    domain::MarcaVehiculo m;
    m.taller = tt.id.get();
    m.nombre = nombre;
    m.logo = std::move(logo);
    m.save();
  };
  marca(t, "Citroën", "marcas/logos/citroen.png");
  marca(t, "Kia", std::nullopt);
  // "Seat" does have a logo, but in the other workshop, so the null expected for it below can only
  // come from the workshop boundary.
  marca(otro, "Seat", "marcas/logos/seat.png");
  ajustes(false);
  {
    // The tag receives just a name, so the workshop comes from the current scope. The lookup
    // ignores case, and a brand without a logo gives null just like one that is not found.
    domain::UsarTaller scope(t.id.get());
    EXPECT_EQ(ui::tags::logo_marca("citroën")["logo_src"], "/media/marcas/logos/citroen.png");
    EXPECT_EQ(ui::tags::logo_marca("Kia")["logo_src"], nullptr);
    EXPECT_EQ(ui::tags::logo_marca("Seat")["logo_src"], nullptr);
  }
  // Without a current workshop a plain name looks nothing up.
  EXPECT_EQ(ui::tags::logo_marca("Citroën")["logo_src"], nullptr);
}

VEL_WEB_INSTANTIATE(Marco);

}  // namespace
}  // namespace uitest
