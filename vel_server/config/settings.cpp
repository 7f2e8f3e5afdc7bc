/*
 * Builds a deployment's settings as one JSON object from environment variables and fixed values.
 * base() fills in the common keys; local(), cloud() and ci() each start from its result and
 * overwrite or add what differs, so a key they leave alone keeps the base value. cargar_settings()
 * picks the builder by module name and records that name, and configurar() installs the result for
 * the process. Only local() also consults the installation file, through entorno_local. A refused
 * configuration leaves by exception before anything is installed.
 */
#include "vel_server/config/settings.h"

#include <filesystem>
#include <stdexcept>

#include "vel_core/text.h"
#include "vel_core/version.h"
#include "vel_server/config/entorno_local.h"

namespace vel::server::config {

using nlohmann::json;
using core::env_get;

namespace {

// Only the exact text "1" switches a flag on; "true" or "yes" count as off. `fallback` stands in
// for an absent variable, which is how VEL_DEBUG is on by default in base() and off in cloud().
bool es_uno(const core::Env& env, std::string_view name, std::string_view fallback = "") {
  return env_get(env, name, fallback) == "1";
}

// Keeps empty pieces and surrounding spaces: "a,,b" gives "a", "" and "b", and an empty text gives
// one empty string, so the result has at least one element. A caller that wants neat entries trims
// and filters them itself, as cloud() does for the CSRF origins.
std::vector<std::string> separar_comas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

json base(const core::Env& env) {
  json s = json::object();
  s["VEL_VERSION"] = core::kVersion;
  s["VEL_ENTORNO"] = "";
  s["VEL_OUTBOX_ACTIVO"] = false;
  s["VEL_NODO"] = "pc";
  s["VEL_ANOTAR_CAMBIOS_LOCALES"] = json::array();
  s["VEL_TENANT_STRICT"] = es_uno(env, "VEL_TENANT_STRICT");
  s["VEL_REQUIERE_LOGIN"] = es_uno(env, "VEL_REQUIERE_LOGIN");
  s["VEL_SYNC_REQUIERE_TOKEN"] = es_uno(env, "VEL_SYNC_REQUIERE_TOKEN");
  s["VEL_TELEGRAM_TOKEN"] = "";
  s["VEL_TELEGRAM_CHAT_ID"] = "";
  s["VEL_MATRICULA_USERNAME"] = "";
  s["VEL_TRODO_BETA"] = false;
  // The plate lookups' base addresses, when the environment names others
  // (a proxy, or a loopback fake in the browser tests); otherwise the
  // services use the public ones.
  for (const char* key : {"VEL_MATRICULA_URL", "VEL_TRODO_URL"}) {
    // An empty value leaves the key out instead of storing "", so a reader can tell by its absence
    // that no other address was named.
    if (const std::string url = env_get(env, key, ""); !url.empty()) s[key] = url;
  }
  s["VEL_PORTAL_MAX_CITAS_DIA"] = 5;
  s["VEL_PORTAL_MAX_MENSAJES_HORA"] = 30;
  // The demo customer's portal PIN, set again by reset_demo on the demo instance.
  s["PIN_PORTAL_DEMO"] = env_get(env, "VEL_PIN_PORTAL_DEMO", "5862");
  for (const char* key : {"VEL_R2_ENDPOINT", "VEL_R2_ACCESS_KEY", "VEL_R2_SECRET_KEY", "VEL_R2_BUCKET"}) s[key] = "";
  s["VEL_R2_PREFIJO"] = "brunvalden";

  s["SECRET_KEY"] = env_get(env, "VEL_SECRET_KEY", kSecretKeyPlaceholder);
  s["DEBUG"] = es_uno(env, "VEL_DEBUG", "1");
  s["ALLOWED_HOSTS"] = separar_comas(env_get(env, "VEL_ALLOWED_HOSTS", "127.0.0.1,localhost"));
  s["INSTALLED_APPS"] = {"contenttypes", "auth", "admin", "sessions", "messages", "staticfiles", "htmx",
                         "api",          "vel_ui", "vel_domain", "vel_verifactu", "vel_api"};
  s["MIDDLEWARE"] = {"security", "static", "session", "common", "csrf", "auth", "messages", "tenant", "htmx",
                     "frame_options"};
  s["ROOT_URLCONF"] = "vel_server.config.urls_cloud";
  s["CONTEXT_PROCESSORS"] = {"request", "auth", "messages", "vel_ui.taller_actual", "vel_ui.branding"};
  // local(), cloud() and ci() replace this whole object, so a field added here does not reach
  // them.
  s["DATABASES"] = {{"default", {{"ENGINE", "sqlite"}, {"NAME", ":memory:"}, {"ATOMIC_REQUESTS", false}}}};
  s["LANGUAGE_CODE"] = "es-es";
  s["TIME_ZONE"] = "Europe/Madrid";
  s["USE_TZ"] = true;
  s["STATIC_URL"] = "static/";
  s["MEDIA_URL"] = "/media/";
  s["MEDIA_ROOT"] = env_get(env, "VEL_MEDIA_ROOT", "");
  // 15 * 1024 * 1024 bytes, that is 15 MiB; opciones_servidor() makes it the limit on a request's
  // body.
  s["DATA_UPLOAD_MAX_MEMORY_SIZE"] = 15728640;
  s["CACHES"] = {{"default", {{"BACKEND", "locmem"}}}};
  s["DEFAULT_FILE_STORAGE"] = "filesystem";
  s["SECURE_SSL_REDIRECT"] = false;
  s["SECURE_REDIRECT_EXEMPT"] = json::array();
  s["SESSION_COOKIE_SECURE"] = false;
  s["CSRF_COOKIE_SECURE"] = false;
  s["SECURE_HSTS_SECONDS"] = 0;
  s["SECURE_HSTS_INCLUDE_SUBDOMAINS"] = false;
  s["SECURE_PROXY_SSL_HEADER"] = false;
  s["CSRF_TRUSTED_ORIGINS"] = json::array();
  return s;
}

json local(const core::Env& env) {
  json s = base(env);
  std::filesystem::path data_dir;
  const std::string data_dir_env = env_get(env, "VEL_DATA_DIR", "");
  // VEL_DATA_DIR bypasses the environment chosen in the installation file: VEL_ENTORNO then merely
  // names the environment, production by default. Without VEL_DATA_DIR the VEL_ENTORNO variable is
  // not read, and the stored active environment decides both the name and the folder.
  if (!data_dir_env.empty()) {
    data_dir = data_dir_env;
    s["VEL_ENTORNO"] = env_get(env, "VEL_ENTORNO", "produccion");
  } else {
    const std::string entorno = entorno_local::entorno_activo();
    s["VEL_ENTORNO"] = entorno;
    data_dir = entorno_local::data_dir(entorno);
  }
  std::filesystem::create_directories(data_dir);  // an OS error here ends the start-up
  s["DATA_DIR"] = data_dir.string();
  // Replaces what base() took from VEL_MEDIA_ROOT, so that variable has no effect on the desktop:
  // uploads stay beside the database in the data folder.
  s["MEDIA_ROOT"] = (data_dir / "media").string();
  s["DATABASES"] = {{"default",
                     {{"ENGINE", "sqlite"}, {"NAME", (data_dir / "local.sqlite3").string()}, {"ATOMIC_REQUESTS", true}}}};
  s["VEL_OUTBOX_ACTIVO"] = true;
  s["VEL_TRODO_BETA"] = true;
  s["ROOT_URLCONF"] = "vel_server.config.urls_local";
  const std::string cloud_url = env_get(env, "VEL_CLOUD_URL", "");
  // Needs VEL_ENTORNO already stored in `s`. A non-empty VEL_CLOUD_URL wins over the stored
  // address; a name outside ENTORNOS, possible when VEL_DATA_DIR is set, gives ''.
  s["SYNC_REMOTE_URL"] = !cloud_url.empty() ? cloud_url : entorno_local::url_cloud(s["VEL_ENTORNO"].get<std::string>());
  return s;
}

json cloud(const core::Env& env) {
  json s = base(env);
  const bool debug = es_uno(env, "VEL_DEBUG", "0");
  s["DEBUG"] = debug;
  if (!debug && s["SECRET_KEY"] == kSecretKeyPlaceholder) {
    throw core::ImproperlyConfigured(
        "VEL_SECRET_KEY no está configurada (sigue el placeholder de desarrollo). Define VEL_SECRET_KEY en el "
        "entorno antes de desplegar en producción.");
  }
  // Compares the list as base() split it, so this has to come before the loopback names are
  // appended further down.
  if (!debug && s["ALLOWED_HOSTS"] == json({"127.0.0.1", "localhost"})) {
    throw core::ImproperlyConfigured(
        "VEL_ALLOWED_HOSTS no está configurada (sigue el default solo-localhost). Define VEL_ALLOWED_HOSTS con el "
        "dominio público antes de desplegar en producción.");
  }
  const std::string proxies = env_get(env, "VEL_NUM_PROXIES", "1");
  std::size_t used = 0;
  const long num_proxies = std::stol(proxies, &used);  // throws std::invalid_argument on non-numbers
  // stol stops at the first character it cannot use: "2x" yields 2 with `used` at 1 against a
  // length of 2, and is refused here. Zero and negative numbers pass, and opciones_servidor() then
  // trusts no proxy. A number too large for long throws std::out_of_range from stol.
  if (used != proxies.size()) throw std::invalid_argument("VEL_NUM_PROXIES no es un número entero: '" + proxies + "'");
  s["NUM_PROXIES"] = num_proxies;

  // These two override whatever the variables of the same names gave in base().
  s["VEL_REQUIERE_LOGIN"] = true;
  s["VEL_SYNC_REQUIERE_TOKEN"] = true;
  s["VEL_ANOTAR_CAMBIOS_LOCALES"] = {"*"};
  s["VEL_NODO"] = "web";
  // Tests for presence, not value: an absent variable means strict here, while VEL_TENANT_STRICT=0
  // keeps the false that base() computed.
  if (!env_get(env, "VEL_TENANT_STRICT")) s["VEL_TENANT_STRICT"] = true;

  s["DATABASES"] = {{"default",
                     {{"ENGINE", "postgresql"},
                      {"NAME", env_get(env, "VEL_DB_NAME", "brunvalden")},
                      {"USER", env_get(env, "VEL_DB_USER", "brunvalden")},
                      {"PASSWORD", env_get(env, "VEL_DB_PASSWORD", "")},
                      {"HOST", env_get(env, "VEL_DB_HOST", "127.0.0.1")},
                      {"PORT", env_get(env, "VEL_DB_PORT", "5432")},
                      {"CONN_MAX_AGE", 60},
                      {"ATOMIC_REQUESTS", true}}}};
  s["CACHES"] = {{"default", {{"BACKEND", "database"}, {"LOCATION", "velmora_cache"}}}};

  // Any non-empty value selects the central-only deployment, "0" included, unlike the flags read
  // with es_uno().
  const bool solo_central = !env_get(env, "VEL_SOLO_CENTRAL", "").empty();
  s["VEL_SOLO_CENTRAL"] = solo_central;
  s["ROOT_URLCONF"] = solo_central ? "vel_server.config.urls_central" : "vel_server.config.urls_cloud";

  auto& hosts = s["ALLOWED_HOSTS"];
  for (const char* host : {"127.0.0.1", "localhost"}) {
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
  }
  s["STATIC_ROOT"] = env_get(env, "VEL_STATIC_ROOT", "/var/www/brunvalden/static");
  s["MEDIA_ROOT"] = env_get(env, "VEL_MEDIA_ROOT", "/app/media");

  const std::string s3_endpoint = env_get(env, "VEL_S3_ENDPOINT", "");
  if (!s3_endpoint.empty()) {
    // media_en_volumen() looks for "MinioMediaStorage" inside this name to decide whether
    // urls_cloud() mounts media/, so renaming it here means changing the search there too.
    s["DEFAULT_FILE_STORAGE"] = "vel_server.storage.MinioMediaStorage";
    s["S3"] = {{"ENDPOINT", s3_endpoint},
               {"ACCESS_KEY", env_get(env, "VEL_S3_ACCESS_KEY", "")},
               {"SECRET_KEY", env_get(env, "VEL_S3_SECRET_KEY", "")},
               {"BUCKET", env_get(env, "VEL_S3_BUCKET", "brunvalden")},
               {"REGION", env_get(env, "VEL_S3_REGION", "us-east-1")},
               {"PUBLIC_ENDPOINT", env_get(env, "VEL_S3_PUBLIC_ENDPOINT", "")},
               {"PATH_STYLE", true},
               {"FILE_OVERWRITE", false},
               {"QUERYSTRING_EXPIRE", 3600}};
  }
  // The central-only deployment is let through because urls_central() mounts no media/ route. The
  // explicit opt-out has to be exactly "1".
  if (!debug && s3_endpoint.empty() && !solo_central && env_get(env, "VEL_MEDIA_VOLUMEN_INSEGURO", "") != "1") {
    throw core::ImproperlyConfigured(
        "Media sin asegurar en producción: configura el object storage (VEL_S3_ENDPOINT + claves) para servir las "
        "fotos por URLs firmadas. Servir MEDIA_ROOT desde el volumen con la vista de ficheros del framework expone "
        "las fotos sin autenticación. Si necesitas servir el volumen temporalmente (transición), pon "
        "VEL_MEDIA_VOLUMEN_INSEGURO=1 de forma explícita.");
  }

  const std::string origins = env_get(env, "VEL_CSRF_TRUSTED_ORIGINS", "");
  if (!origins.empty()) {
    json list = json::array();
    for (const auto& part : separar_comas(origins)) {
      std::string trimmed = core::text::strip(part);
      // Blank pieces are dropped after trimming, so "a, ,b" gives ["a", "b"] and a trailing comma
      // adds no empty origin.
      if (!trimmed.empty()) list.push_back(trimmed);
    }
    s["CSRF_TRUSTED_ORIGINS"] = list;
  }
  // The redirect and the forwarded header belong together: behind a proxy that ends TLS and
  // forwards plain HTTP, a request not recognised as secure would be redirected again and again.
  // The exempt pattern matches "healthz" and "healthz/", so a probe can use plain HTTP. The HSTS
  // period is 365 * 86400 seconds, one year.
  if (!debug) {
    s["SECURE_SSL_REDIRECT"] = true;
    s["SECURE_REDIRECT_EXEMPT"] = {"^healthz/?$"};
    s["SESSION_COOKIE_SECURE"] = true;
    s["CSRF_COOKIE_SECURE"] = true;
    s["SECURE_HSTS_SECONDS"] = 31536000;
    s["SECURE_HSTS_INCLUDE_SUBDOMAINS"] = true;
    s["SECURE_PROXY_SSL_HEADER"] = true;  // X-Forwarded-Proto: https counts as secure
  }
  // base() fixes these keys to "" without reading the variables, so from here to the R2 prefix the
  // environment counts only in the cloud.
  s["VEL_TELEGRAM_TOKEN"] = env_get(env, "VEL_TELEGRAM_TOKEN", "");
  s["VEL_TELEGRAM_CHAT_ID"] = env_get(env, "VEL_TELEGRAM_CHAT_ID", "");
  s["VEL_MATRICULA_USERNAME"] = env_get(env, "VEL_MATRICULA_USERNAME", "");
  for (const char* key : {"VEL_R2_ENDPOINT", "VEL_R2_ACCESS_KEY", "VEL_R2_SECRET_KEY", "VEL_R2_BUCKET"}) {
    s[key] = env_get(env, key, "");
  }
  s["VEL_R2_PREFIJO"] = env_get(env, "VEL_R2_PREFIJO", "brunvalden");
  s["DEFAULT_FROM_EMAIL"] = env_get(env, "VEL_CORREO_FROM", "Velmora <no-responder@velmora.app>");
  s["VEL_CORREO_COPIA"] = env_get(env, "VEL_CORREO_COPIA", "");
  s["VEL_RESEND_API_KEY"] = env_get(env, "VEL_RESEND_API_KEY", "");
  s["RESEND_API_URL"] = "https://api.resend.com";
  // Reads the key stored two lines earlier, so it must follow it; without a key the backend is
  // "console".
  s["EMAIL_BACKEND"] = s["VEL_RESEND_API_KEY"] != "" ? "vel_server.correo.BackendResendConCopia" : "console";
  return s;
}

json ci(const core::Env& env) {
  json s = base(env);
  s["DEBUG"] = false;
  // Named in-memory databases with a shared cache let several connections of the process see the
  // same data, which ":memory:" would not; the different names keep the two databases apart.
  // SQLite discards each one when its last connection closes.
  s["DATABASES"] = {
      {"default", {{"ENGINE", "sqlite"}, {"NAME", "file:velmora-default?mode=memory&cache=shared"}, {"ATOMIC_REQUESTS", false}}},
      {"cloud", {{"ENGINE", "sqlite"}, {"NAME", "file:velmora-cloud?mode=memory&cache=shared"}, {"ATOMIC_REQUESTS", false}}}};
  s["DATABASE_ROUTERS"] = {"vel_api.enrutado.RutaSync"};
  s["VEL_OUTBOX_ACTIVO"] = true;
  return s;
}

}  // namespace

std::string modulo_seleccionado(const core::Env& env, std::string_view fallback) {
  // A variable that is set but empty counts as not set.
  auto chosen = env_get(env, "VEL_SETTINGS_MODULE");
  return chosen && !chosen->empty() ? *chosen : std::string(fallback);
}

core::Settings cargar_settings(std::string_view modulo, const core::Env& env) {
  json values;
  if (modulo == kModuloBase) {
    values = base(env);
  } else if (modulo == kModuloLocal) {
    values = local(env);
  } else if (modulo == kModuloCloud) {
    values = cloud(env);
  } else if (modulo == kModuloCi) {
    values = ci(env);
  } else {
    throw core::ImproperlyConfigured("Módulo de configuración desconocido: '" + std::string(modulo) + "'");
  }
  // Written last, so it names the module really used even when that came from the fallback.
  values["SETTINGS_MODULE"] = std::string(modulo);
  return core::Settings(std::move(values));
}

const core::Settings& configurar(std::string_view fallback_modulo, const core::Env& env) {
  // The settings are computed in full before install_settings() is called, so a refusal leaves the
  // installed ones as they were.
  core::install_settings(cargar_settings(modulo_seleccionado(env, fallback_modulo), env));
  return core::settings();
}

}  // namespace vel::server::config
