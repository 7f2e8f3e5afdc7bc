/*
 * Runs web tests against the real staff routes, with a schema, cache and template engine set up
 * anew for each test. SetUp has to finish before aplicacion, which hands the engine to the views
 * and to the 403 page. Test data is built in order: taller saves a workshop, perfil adds a profile
 * inside it, and usuario loads the account behind that profile. After a request, contexto and
 * plantilla read what was rendered from the attributes of the response.
 */
#pragma once
// The staff route table through the standard pipeline (sessions, CSRF,
// authentication, TenantMiddleware, the 403 page) on a database of its own
// with the platform and domain tables and the database cache, plus a few
// guarded probe views under "prueba/". PostgreSQL cases run when
// VEL_TEST_PG_DSN is set.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vel_core/cache/database_cache.h"
#include "vel_core/context.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/templates/engine.h"
#include "vel_core/tests/middleware_test_support.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/permisos.h"
#include "vel_ui/tenant.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"
#include "vel_ui/views/utilidades.h"

namespace uitest {

using namespace vel;
namespace http = core::http;
using nlohmann::json;

class UiWeb : public mwtest::WebDb {
 protected:
  void SetUp() override {
    WebDb::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the lines
    // below would go on to create tables for a skipped case.
    if (IsSkipped()) return;
    domain::register_records();
    core::orm::create_tables(domain::domain_metas(), alias());
    // This override is not tied to a scope object; TearDown has to clear it by hand.
    core::context::set_tenant_strict_override(true);
    login_requerido(true);
    // The cache lives in the same database as the test, through alias().
    cache_ = std::make_unique<core::cache::ScopedDefaultCache>(
        std::make_shared<core::cache::DatabaseCache>("velmora_cache", alias()));
    core::templates::EngineOptions options;
    options.search_path.push_back(core::staticfiles::source_root() / "vel_ui/templates");
    engine_ = std::make_shared<core::templates::Engine>(options);
  }
  void TearDown() override {
    // The cache goes before the base teardown because it is bound to that database. After a
    // skipped SetUp the pointer is null and reset does nothing.
    cache_.reset();
    core::context::set_tenant_strict_override(std::nullopt);
    WebDb::TearDown();
  }

  // SetUp turns the login requirement on; a test may call this again with false.
  void login_requerido(bool on) { install_patch({{"VEL_REQUIERE_LOGIN", on}}); }

  // The staff table at the root, the probe views under "prueba/" and, when
  // asked, a portal table with its home.
  http::Handler aplicacion(bool con_portal = false) {
    http::Routes prueba("prueba");
    const auto ok = [](http::Request&) { return http::Response::text("vista"); };
    // requiere_rol takes the roles and returns a wrapper, which is then applied to the view.
    prueba.add("staff/", ui::requiere_rol(ui::TODO_STAFF)(ok), "staff");
    prueba.add("admin/", ui::requiere_rol(ui::SOLO_ADMIN)(ok), "admin");
    // The guarded probe answers with the workshop the view sees, or "-" when there is none.
    prueba.add("taller/", ui::requiere_rol(ui::TODO_STAFF)([](http::Request& r) {
                 const auto t = ui::_taller(r);
                 return http::Response::text(t ? t->nombre_comercial.get() : "-");
               }),
               "taller");
    // Unlike the other three probes, this one has no role guard.
    prueba.add("marco/", [](http::Request& r) {
      const auto t = ui::taller_de_request(r, false);
      return http::Response::text(t ? t->nombre_comercial.get() : "-");
    });
    http::Routes portal("vel_ui");
    portal.add("", ok, "inicio");
    http::Routes root;
    root.include("prueba/", prueba);
    if (con_portal) root.include("portal/", portal, "portal");
    root.include("", ui::urls(engine_), "vel_ui");
    core::middleware::PipelineOptions options;
    options.tenant = domain::tenant_middleware();
    // The engine is captured as a shared pointer, so the handler keeps it alive by itself.
    options.error_pages = [engine = engine_](http::Request& request, int status,
                                             std::string_view mensaje) -> std::optional<http::Response> {
      // Only 403 is drawn here; for other statuses no page is supplied.
      if (status != 403) return std::nullopt;
      return ui::render_page(*engine, request, "vel_ui/403.html", {{"mensaje", std::string(mensaje)}}, 403);
    };
    return app(root, std::move(options));
  }

  // All workshops get the same NIF, so tests tell them apart by name or id.
  static domain::Taller taller(const std::string& nombre) {
    domain::Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = "B00000001";
    t.save();
    return t;
  }

  static domain::PerfilUsuario perfil(const domain::Taller& t, std::string_view rol, const std::string& telefono,
                                      const std::string& password) {
    // The scope covers both the client record and the profile, which belong to this workshop.
    domain::UsarTaller scope(t.id.get());
    // Stays empty for staff; a customer profile needs a client record, so one is saved first and
    // its id passed on.
    std::optional<core::Uuid> cliente;
    if (rol == domain::Rol::cliente) {
      domain::Cliente c;
      c.taller = t.id.get();
      c.nombre = "Cliente";
      c.save();
      cliente = c.id.get();
    }
    return domain::services::crear_perfil(
        t.id.get(), {.rol = std::string(rol), .telefono = telefono, .password = password, .cliente = cliente});
  }

  static core::auth::User usuario(const domain::PerfilUsuario& p) {
    // The profile must already have a user, since the optional id is dereferenced without a check.
    return core::auth::User::objects().filter({{"pk", *p.user.get()}}).get();
  }

  std::shared_ptr<core::templates::Engine> engine_;
  std::unique_ptr<core::cache::ScopedDefaultCache> cache_;
};

// A copy of the rendered context (empty for answers without one), so a
// missing key reads as null.
inline json contexto(const http::Response& r) {
  // The caller should keep the returned copy in a non-const variable: operator[] then adds a null
  // for a missing key, whereas on a const object a missing key is undefined behaviour.
  const json* c = r.attributes.get<json>("context");
  return c ? *c : json::object();
}

inline std::string plantilla(const http::Response& r) {
  const std::string* t = r.attributes.get<std::string>("template");
  return t ? *t : "";
}

}  // namespace uitest
