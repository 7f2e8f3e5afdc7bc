#pragma once
// The web application of a deployment: the middleware pipeline of the
// settings around the router of ROOT_URLCONF, with the template engine and
// the static files found under the source root.
//
// The source root is the folder holding each application's `templates/` and
// `static/` folders and `node_modules/` (see core::staticfiles::source_root:
// VEL_SOURCE_DIR, else the nearest folder above the executable that holds
// vel_ui/templates, so a program run from its build folder finds the checkout).
//
// The desktop's in-process server serves this application under the desktop
// settings unless VEL_SETTINGS_MODULE names others (kModuloWsgi); the cloud's
// server falls back on the cloud settings (kModuloAsgi).
#include <filesystem>
#include <memory>
#include <string_view>

#include "vel_core/http/router.h"
#include "vel_core/http/server.h"
#include "vel_core/settings.h"
#include "vel_core/staticfiles/files.h"
#include "vel_core/templates/engine.h"
#include "vel_server/config/settings.h"
#include "vel_server/config/urls.h"

namespace vel::server::config {

inline constexpr std::string_view kModuloWsgi = kModuloLocal;
inline constexpr std::string_view kModuloAsgi = kModuloCloud;

// Static files of the npm packages, served under fixed names below STATIC_URL.
inline constexpr std::string_view kHtmxEstatico = "vel_ui/vendor/htmx.min.js";
inline constexpr std::string_view kChartEstatico = "vel_ui/vendor/chart.umd.js";

struct Aplicacion {
  std::shared_ptr<const core::templates::Engine> plantillas;
  std::shared_ptr<const core::staticfiles::Finder> estaticos;
  std::shared_ptr<const core::http::Router> router;
  core::http::Handler handler;  // the whole pipeline

  core::http::Response operator()(core::http::Request& request) const { return handler(request); }
};

// The template folders and static folders of the installed applications that
// exist under `raiz`, and the npm files.
core::templates::EngineOptions opciones_plantillas(const core::Settings& settings, const std::filesystem::path& raiz);
std::shared_ptr<core::staticfiles::Finder> buscador_estaticos(const core::Settings& settings,
                                                              const std::filesystem::path& raiz);

// The application for `settings`. `tablas.staff` is replaced by the vel_ui
// table, `tablas.sync` by the sync API's and `tablas.admin` by the
// administration site's; the portal table is mounted as given.
Aplicacion crear_aplicacion(const core::Settings& settings, const std::filesystem::path& raiz,
                            TablasDeRutas tablas = {});
// The application of the installed settings and the located source root.
Aplicacion aplicacion();

// Server options from the settings: body limit, X-Forwarded-Proto trust and
// the trusted proxies of X-Forwarded-For (NUM_PROXIES, the cloud's only).
core::http::ServerOptions opciones_servidor(const core::Settings& settings, std::size_t hilos);

}  // namespace vel::server::config
