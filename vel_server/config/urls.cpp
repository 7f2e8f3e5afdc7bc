/*
 * Assembles the root route table that matches the installed settings. urls_raiz() reads
 * ROOT_URLCONF, chosen by the settings module, and calls the matching builder, which mounts the
 * application tables handed in by crear_aplicacion(). Uploads get a route straight from disk on
 * the desktop, and in the cloud only while they are kept on the volume.
 */
#include "vel_server/config/urls.h"

#include "vel_core/staticfiles/files.h"
#include "vel_ui/urls.h"
#include "vel_ui/views/pantalla.h"

namespace vel::server::config {

namespace http = vel::core::http;

namespace {

void montar_media(http::Routes& root, const core::Settings& settings) {
  // MEDIA_ROOT is read once, while the table is built.
  root.add("media/<path:path>", core::staticfiles::serve_directory(settings.str("MEDIA_ROOT")));
}

}  // namespace

bool media_en_volumen(const core::Settings& settings) {
  return settings.str("DEFAULT_FILE_STORAGE").find("MinioMediaStorage") == std::string::npos;
}

http::Routes urls_local(const core::Settings& settings, const TablasDeRutas& tablas) {
  http::Routes root;
  root.include("admin/", tablas.admin);
  montar_media(root, settings);
  root.include("portal/", tablas.portal, "portal");
  // The empty prefix fits any path, so the staff table goes after the specific prefixes.
  root.include("", tablas.staff, "vel_ui");
  return root;
}

http::Routes urls_cloud(const core::Settings& settings, const TablasDeRutas& tablas) {
  http::Routes root;
  root.include("admin/", tablas.admin);
  root.include("sync/", tablas.sync);
  if (media_en_volumen(settings)) montar_media(root, settings);
  root.include("portal/", tablas.portal, "portal");
  root.include("", tablas.staff, "vel_ui");
  return root;
}

http::Routes urls_central(const core::Settings&, const TablasDeRutas& tablas) {
  http::Routes root;
  // Added without a namespace, so rutas_sin_transaccion() finds it as "healthz", not
  // "vel_ui:healthz".
  root.add("healthz/", ui::healthz, "healthz");
  root.include("admin/", tablas.admin);
  return root;
}

http::Routes urls_raiz(const core::Settings& settings, const TablasDeRutas& tablas) {
  const std::string nombre = settings.str("ROOT_URLCONF");
  if (nombre == kUrlsLocal) return urls_local(settings, tablas);
  if (nombre == kUrlsCloud) return urls_cloud(settings, tablas);
  if (nombre == kUrlsCentral) return urls_central(settings, tablas);
  throw core::ImproperlyConfigured("Configuración de URLs desconocida: '" + nombre + "'");
}

}  // namespace vel::server::config
