#include "vel_server/config/wsgi.h"

#include <string>
#include <utility>
#include <vector>

#include "vel_api/views.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/pipeline.h"
#include "vel_domain/admin.h"
#include "vel_domain/middleware.h"
#include "vel_server/config/entorno_local.h"
#include "vel_ui/context_processors.h"
#include "vel_ui/menu.h"
#include "vel_ui/templatetags/iconos.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"
#include "vel_ui/views/portal.h"

namespace vel::server::config {

namespace fs = std::filesystem;
namespace http = vel::core::http;
using nlohmann::json;

namespace {

// The packages of this system that may hold templates/ and static/ folders,
// in the order of the installed applications.
std::vector<std::string> aplicaciones_propias(const core::Settings& settings) {
  std::vector<std::string> apps;
  for (const auto& app : settings.list("INSTALLED_APPS")) {
    if (app.starts_with("vel_")) apps.push_back(app);
    // The framework's administration site keeps its pages and stylesheet in its package.
    if (app == "admin") apps.push_back("vel_core/admin");
  }
  return apps;
}

std::string prefijo_estaticos(const core::Settings& settings) {
  const std::string url = settings.str("STATIC_URL", "static/");
  std::string prefix = url.starts_with("/") ? url : "/" + url;
  if (!prefix.ends_with("/")) prefix += '/';
  return prefix;
}

std::string etiqueta_entorno(const std::string& entorno) {
  for (const auto& [clave, etiqueta] : entorno_local::ETIQUETAS) {
    if (clave == entorno) return std::string(etiqueta);
  }
  return entorno;
}

// The keys of the page frame that come from the deployment: the label of the
// environment badge, static prefix and menu, and the request's CSRF token
// for the page's forms and htmx requests. The workshop, version, environment,
// sync and branding keys are added by vel_ui's processors, registered after
// this one.
core::templates::ContextProcessor contexto_marco(const core::Settings& settings, std::vector<ui::EnlaceMenu> menu) {
  json fijo = json::object();
  fijo["app_entorno_etiqueta"] = etiqueta_entorno(settings.str("VEL_ENTORNO"));
  fijo["static_url"] = prefijo_estaticos(settings);
  return [fijo = std::move(fijo), menu = std::move(menu)](json& context, const std::any& request) {
    for (const auto& [clave, valor] : fijo.items()) context[clave] = valor;
    const auto* held = std::any_cast<http::Request*>(&request);
    http::Request* req = held != nullptr ? *held : nullptr;
    const std::string path = req != nullptr ? req->path : std::string();
    json entradas = json::array();
    for (const auto& entrada : menu) {
      if (req != nullptr && !ui::menu_visible(*req, entrada.roles)) continue;
      // The root is active only on itself; other entries on their whole section.
      const bool activo = entrada.url == "/" ? path == "/" : ui::tags::empieza_por(path, entrada.url);
      entradas.push_back({{"titulo", entrada.titulo}, {"url", entrada.url}, {"activo", activo}});
    }
    context["menu"] = std::move(entradas);
    if (req != nullptr) {
      try {
        context["csrf_token"] = core::middleware::csrf_token(*req);
      } catch (const std::logic_error&) {
        // rendered outside the pipeline (no CSRF middleware): no token
      }
    }
  };
}

// The refusal page inside the frame; the other error pages are the
// pipeline's own.
core::middleware::ErrorPageRenderer paginas_de_error(std::shared_ptr<const core::templates::Engine> plantillas) {
  return [plantillas = std::move(plantillas)](http::Request& request, int status,
                                              std::string_view mensaje) -> std::optional<http::Response> {
    if (status != 403) return std::nullopt;
    return ui::render_page(*plantillas, request, "vel_ui/403.html",
                           {{"titulo", "Acceso denegado"}, {"mensaje", std::string(mensaje)}}, 403);
  };
}

// Paths answered outside the per-request transaction: the health probe must
// answer while the database is missing or locked (and so must its
// append-slash redirect).
std::vector<std::string> rutas_sin_transaccion(const http::Router& router) {
  std::vector<std::string> paths;
  for (const char* nombre : {"healthz", "vel_ui:healthz"}) {
    try {
      const std::string path = router.reverse(nombre);
      paths.push_back(path);
      if (path.size() > 1 && path.ends_with("/")) paths.push_back(path.substr(0, path.size() - 1));
    } catch (const http::NoReverseMatch&) {
      // not mounted under that name in this configuration
    }
  }
  return paths;
}

}  // namespace

core::templates::EngineOptions opciones_plantillas(const core::Settings& settings, const fs::path& raiz) {
  core::templates::EngineOptions options;
  std::error_code ec;
  for (const auto& app : aplicaciones_propias(settings)) {
    const fs::path folder = raiz / app / "templates";
    if (fs::is_directory(folder, ec)) options.search_path.push_back(folder);
  }
  return options;
}

std::shared_ptr<core::staticfiles::Finder> buscador_estaticos(const core::Settings& settings, const fs::path& raiz) {
  auto finder = std::make_shared<core::staticfiles::Finder>();
  std::error_code ec;
  for (const auto& app : aplicaciones_propias(settings)) {
    const fs::path folder = raiz / app / "static";
    if (fs::is_directory(folder, ec)) finder->add_directory(folder);
  }
  // Served from the npm packages where the scripts install them; nothing is
  // copied into the source tree.
  finder->add_file(std::string(kHtmxEstatico), raiz / "node_modules/htmx.org/dist/htmx.min.js");
  finder->add_file(std::string(kChartEstatico), raiz / "node_modules/chart.js/dist/chart.umd.js");
  return finder;
}

Aplicacion crear_aplicacion(const core::Settings& settings, const fs::path& raiz, TablasDeRutas tablas) {
  Aplicacion app;
  auto plantillas = std::make_shared<core::templates::Engine>(opciones_plantillas(settings, raiz));
  app.plantillas = plantillas;
  app.estaticos = buscador_estaticos(settings, raiz);

  tablas.staff = ui::urls(app.plantillas);
  // The portal's pages, unless the caller brought a portal table of its own.
  if (tablas.portal.entries().empty()) tablas.portal = ui::portal_urls(app.plantillas);
  tablas.sync = api::urls();
  tablas.admin = domain::admin::urls(app.plantillas);
  app.router = std::make_shared<const http::Router>(urls_raiz(settings, tablas));
  plantillas->add_context_processor(contexto_marco(settings, ui::enlaces_menu(*app.router)));
  ui::registrar_context_processors(*plantillas, settings);

  // MIDDLEWARE of the settings, outermost first, with the static files and
  // TenantMiddleware in their slots.
  core::middleware::PipelineOptions opciones;
  opciones.router = app.router;
  opciones.static_files = core::staticfiles::static_files(prefijo_estaticos(settings), app.estaticos);
  opciones.tenant = domain::tenant_middleware();
  opciones.error_pages = paginas_de_error(app.plantillas);
  const auto endpoint = [router = app.router](http::Request& request) { return router->dispatch(request); };
  http::Handler completo = core::middleware::standard_pipeline(settings, opciones).build(endpoint);

  // The same pipeline without ATOMIC_REQUESTS, for the paths that must not
  // open a transaction.
  core::Settings sin_atomic = settings;
  if (auto& dbs = sin_atomic.mutable_values()["DATABASES"]; dbs.is_object()) {
    for (auto& [alias, db] : dbs.items()) {
      if (db.is_object()) db["ATOMIC_REQUESTS"] = false;
    }
  }
  http::Handler sin_transaccion = core::middleware::standard_pipeline(sin_atomic, opciones).build(endpoint);
  app.handler = [completo = std::move(completo), sin_transaccion = std::move(sin_transaccion),
                 paths = rutas_sin_transaccion(*app.router)](http::Request& request) {
    for (const auto& path : paths) {
      if (request.path == path) return sin_transaccion(request);
    }
    return completo(request);
  };
  return app;
}

Aplicacion aplicacion() { return crear_aplicacion(core::settings(), core::staticfiles::source_root()); }

http::ServerOptions opciones_servidor(const core::Settings& settings, std::size_t hilos) {
  http::ServerOptions options;
  options.threads = hilos;
  options.request.max_body_bytes =
      static_cast<std::size_t>(settings.integer("DATA_UPLOAD_MAX_MEMORY_SIZE", 15'728'640));
  options.request.trust_forwarded_proto = settings.flag("SECURE_PROXY_SSL_HEADER");
  // Only the cloud's settings name the proxies in front of it; elsewhere the
  // client's address is the socket's.
  const std::int64_t proxies = settings.integer("NUM_PROXIES", 0);
  options.request.trusted_proxies = proxies > 0 ? static_cast<std::size_t>(proxies) : 0;
  return options;
}

}  // namespace vel::server::config
