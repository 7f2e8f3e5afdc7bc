// TenantMiddleware through the standard pipeline on each engine: the
// request's profile, workshop and current workshop from the signed-in user,
// and the current workshop restored after the request.
#include "vel_domain/middleware.h"

#include <gtest/gtest.h>

#include "vel_core/context.h"
#include "vel_core/log.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/tests/middleware_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"

namespace tenantmw {
namespace {

using namespace vel;
using namespace vel::domain;
using core::Uuid;
namespace http = core::http;

// The root view answers "profile|workshop|current tenant" with a dash for each one missing, so a
// single body shows all that the middleware set for the request. The falla/ view throws, to test
// what is left after an error.
class Tenant : public mwtest::WebDb {
 protected:
  void SetUp() override {
    WebDb::SetUp();
    if (IsSkipped()) return;
    register_records();
    orm::create_tables(domain_metas(), alias());
    // Holds beyond this fixture, so TearDown clears it before the base class closes down.
    core::context::set_tenant_strict_override(true);
    routes_.add("", [](http::Request& r) {
      const PerfilUsuario* p = request_perfil(r);
      const Taller* t = request_taller(r);
      const auto tenant = get_tenant();
      return http::Response::text(std::string(p ? p->nombre.get() : "-") + "|" + (t ? t->nombre_comercial.get() : "-") +
                                  "|" + (tenant ? tenant->str() : "-"));
    });
    routes_.add("falla/", [](http::Request&) -> http::Response { throw std::runtime_error("fallo de la vista"); });
    app_ = app(routes_, {.tenant = tenant_middleware()});
  }
  void TearDown() override {
    core::context::set_tenant_strict_override(std::nullopt);
    WebDb::TearDown();
  }

  Taller taller(const std::string& nombre) {
    Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = "B00000001";
    t.save();
    return t;
  }

  // Gives a user a profile in a workshop; the counter makes every telefono_login different within
  // a test.
  PerfilUsuario perfil(const Taller& t, const core::auth::User& u, const std::string& nombre) {
    PerfilUsuario p;
    p.taller = t.id.get();
    p.user = u.id.get();
    p.nombre = nombre;
    p.telefono_login = "+3460000" + std::to_string(++phones_);
    p.save();
    return p;
  }

  http::Routes routes_;
  http::Handler app_;
  int phones_ = 1000;
};

TEST_P(Tenant, ProfileWorkshopAndTenantFromTheSignedInUser) {
  const Taller uno = taller("Uno");
  Taller cerrado = taller("Cerrado");
  const std::string id_uno = uno.id.get().str();

  // One user per state, from no login at all to a profile whose workshop was soft-deleted.
  enum class Estado { anonimo, sin_perfil, activo, inactivo, borrado, taller_borrado };
  struct Case {
    Estado estado;
    std::string expected;
  };
  const Case cases[] = {
      {Estado::anonimo, "-|-|-"},
      {Estado::sin_perfil, "-|-|-"},
      {Estado::activo, "Ana|Uno|" + id_uno},
      {Estado::inactivo, "-|-|-"},
      {Estado::borrado, "-|-|-"},
      // The workshop is taken as stored, even a tombstone.
      {Estado::taller_borrado, "Ana|Cerrado|" + cerrado.id.get().str()},
  };
  // Deleted before any request, while the expected text already holds its id. The object stays
  // usable for creating the profile in the last case.
  cerrado.soft_delete();
  int n = 0;
  for (const auto& c : cases) {
    // A new client per case, so no session is carried over from the case before.
    auto client = this->client(app_);
    if (c.estado != Estado::anonimo) {
      const core::auth::User u = make_user("u" + std::to_string(++n), "x");
      if (c.estado != Estado::sin_perfil) {
        PerfilUsuario p = perfil(c.estado == Estado::taller_borrado ? cerrado : uno, u, "Ana");
        if (c.estado == Estado::inactivo) {
          p.activo = false;
          p.save();
        }
        if (c.estado == Estado::borrado) p.soft_delete();
      }
      client.force_login(u);
    }
    EXPECT_EQ(client.get("/").body, c.expected) << static_cast<int>(c.estado);
    // No workshop was current before the request, so none may remain after it, even where the view
    // saw one.
    EXPECT_EQ(get_tenant(), std::nullopt);
  }
}

TEST_P(Tenant, DeactivationTakesEffectOnTheNextRequest) {
  const Taller uno = taller("Uno");
  const core::auth::User u = make_user("ana", "x");
  PerfilUsuario p = perfil(uno, u, "Ana");
  auto client = this->client(app_);
  client.force_login(u);
  EXPECT_EQ(client.get("/").body, "Ana|Uno|" + uno.id.get().str());
  // The session stays the same and only the stored profile changes, so the second answer shows
  // that the profile is read again on each request and not kept from login.
  p.activo = false;
  p.save();
  EXPECT_EQ(client.get("/").body, "-|-|-");
}

TEST_P(Tenant, PreviousTenantComesBackAfterTheRequestAndAfterAnException) {
  const Taller uno = taller("Uno");
  const Taller otro = taller("Otro");
  const core::auth::User u = make_user("ana", "x");
  perfil(uno, u, "Ana");
  auto client = this->client(app_);
  client.force_login(u);

  // Makes another workshop current around the requests. Each must see its own user's workshop
  // inside and give this one back afterwards; simply clearing the tenant would fail here.
  UsarTaller outer(otro.id.get());
  EXPECT_EQ(client.get("/").body, "Ana|Uno|" + uno.id.get().str());
  EXPECT_EQ(get_tenant(), otro.id.get());
  {
    core::log::Capture quiet;
    EXPECT_EQ(client.get("/falla/").status, 500);
  }
  EXPECT_EQ(get_tenant(), otro.id.get());

  // An exception passing through the middleware itself.
  const http::Handler throwing = http::Pipeline()
                                     .use(core::auth::authentication_middleware())
                                     .use(tenant_middleware())
                                     .build([&](http::Request&) -> http::Response {
                                       // Checked before throwing: the tenant really was changed,
                                       // so finding the outer one afterwards means it was restored
                                       // while the exception unwound.
                                       EXPECT_EQ(get_tenant(), uno.id.get());
                                       throw std::runtime_error("fallo");
                                     });
  http::Request request;
  // This small pipeline has no session step, so the session middleware is called around it by
  // hand. The cookie of the logged-in client leads it to the same session, from which
  // authentication finds the user.
  const auto session_mw = core::middleware::session_middleware({.alias = alias()});
  request.cookies[std::string(core::middleware::kSessionCookie)] = client.session_key().value();
  EXPECT_THROW(session_mw(request, throwing), std::runtime_error);
  EXPECT_EQ(get_tenant(), otro.id.get());
}

TEST_P(Tenant, AnErrorReadingTheProfileMeansNoProfile) {
  const Taller uno = taller("Uno");
  const core::auth::User u = make_user("ana", "x");
  perfil(uno, u, "Ana");
  auto client = this->client(app_);
  client.force_login(u);
  // PostgreSQL refuses to drop a table that others refer to unless CASCADE is given, a word SQLite
  // does not accept.
  conn().execute(std::string("DROP TABLE ") + PerfilUsuario::model_meta().table +
                 (GetParam() == mwtest::TestEngine::postgresql ? " CASCADE" : ""));
  core::log::Capture capture(core::log::Level::warning);
  const http::Response r = client.get("/");
  // The user is still signed in, but a failed read counts as having no profile: the page is served
  // without workshop or tenant, and the error appears only as a warning.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "-|-|-");
  EXPECT_NE(capture.text().find("No se pudo leer el perfil"), std::string::npos);
}

VEL_WEB_INSTANTIATE(Tenant);

}  // namespace
}  // namespace tenantmw
