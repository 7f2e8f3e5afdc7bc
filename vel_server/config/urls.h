#pragma once
// The root URL configurations of the three deployments, each a route table
// built from the installed settings and the applications' own tables, in the
// order below (trailing slashes as written):
//
//   urls_local    admin/, media/<path>, portal/ (namespace "portal"), "" staff table (namespace "vel_ui")
//   urls_cloud    admin/, sync/, media/<path> only when uploads are not kept in object storage,
//                 portal/, "" staff table
//   urls_central  healthz/ (URL name "healthz", no namespace), admin/
//
// media/ serves MEDIA_ROOT from disk without a guard; nothing outside the
// folder can be reached through it. The central-only deployment would also
// mount the outside central management application; this build has none, so
// it serves the probe and the administration site only.
#include <string_view>

#include "vel_core/http/router.h"
#include "vel_core/settings.h"

namespace vel::server::config {

inline constexpr std::string_view kUrlsLocal = "vel_server.config.urls_local";
inline constexpr std::string_view kUrlsCloud = "vel_server.config.urls_cloud";
inline constexpr std::string_view kUrlsCentral = "vel_server.config.urls_central";

// The applications' route tables that the root configurations mount. A table
// that its application does not provide yet stays empty.
struct TablasDeRutas {
  core::http::Routes admin{"admin"};
  core::http::Routes sync{"sync"};
  core::http::Routes portal{"vel_ui"};
  core::http::Routes staff{"vel_ui"};
};

// True when uploaded files are served from the server's volume: the default
// file storage is not the object storage.
bool media_en_volumen(const core::Settings& settings);

core::http::Routes urls_local(const core::Settings& settings, const TablasDeRutas& tablas);
core::http::Routes urls_cloud(const core::Settings& settings, const TablasDeRutas& tablas);
core::http::Routes urls_central(const core::Settings& settings, const TablasDeRutas& tablas);

// The configuration named by ROOT_URLCONF. Throws core::ImproperlyConfigured
// for any other name.
core::http::Routes urls_raiz(const core::Settings& settings, const TablasDeRutas& tablas);

}  // namespace vel::server::config
