#include "vel_server/config/arranque.h"

#include <mutex>

#include "vel_api/captura.h"
#include "vel_api/enrutado.h"
#include "vel_api/comandos.h"
#include "vel_api/migrations/chain.h"
#include "vel_api/records.h"
#include "vel_core/auth/user.h"
#include "vel_core/db/db.h"
#include "vel_core/migrations/commands.h"
#include "vel_domain/demo_commands.h"
#include "vel_domain/migrations/chain.h"
#include "vel_domain/importexport/comandos.h"
#include "vel_domain/provision_commands.h"
#include "vel_domain/records.h"
#include "vel_domain/seed_commands.h"
#include "vel_domain/senales_telegram.h"
#include "vel_server/config/entorno_local.h"
#include "vel_server/config/settings.h"
#include "vel_server/correo.h"
#include "vel_server/storage.h"
#include "vel_ui/legal.h"
#include "vel_ui/views/configuracion.h"
#include "vel_ui/views/utilidades.h"

namespace vel::server::config {

namespace {

std::string quote_conninfo(const std::string& value) {
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string text_of(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

std::string conninfo_postgresql(const nlohmann::json& database) {
  std::string conninfo;
  const std::pair<const char*, const char*> keys[] = {
      {"HOST", "host"}, {"PORT", "port"}, {"NAME", "dbname"}, {"USER", "user"}, {"PASSWORD", "password"}};
  for (const auto& [setting, keyword] : keys) {
    const std::string value = text_of(database.value(setting, nlohmann::json()));
    if (value.empty()) continue;
    if (!conninfo.empty()) conninfo += ' ';
    conninfo += std::string(keyword) + "=" + quote_conninfo(value);
  }
  return conninfo;
}

void configurar_bases_de_datos(const core::Settings& settings) {
  const auto& databases = settings.get("DATABASES");
  if (!databases.is_object()) return;
  for (const auto& [alias, database] : databases.items()) {
    const std::string engine = database.value("ENGINE", "sqlite");
    const std::string name = database.value("NAME", "");
    if (engine == "postgresql") {
      core::db::configure(core::db::DatabaseConfig::postgresql(alias, conninfo_postgresql(database),
                                                               database.value("CONN_MAX_AGE", 0)));
    } else if (name.rfind("file:", 0) == 0) {
      const auto start = std::string_view("file:").size();
      core::db::configure(core::db::DatabaseConfig::sqlite_memory(alias, name.substr(start, name.find('?') - start)));
    } else {
      core::db::configure(core::db::DatabaseConfig::sqlite_file(alias, name));
    }
  }
}

void registrar_aplicaciones() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The platform's own chains (auth, sessions, cache) are in the registry
    // from the start; the packages add theirs here.
    domain::migrations::register_chain();
    api::migrations::register_chain();
    // Record metadata: the framework user, every domain record, then the
    // synchronisation records (the device references the workshop).
    core::auth::register_user_record();
    domain::register_records();
    api::register_records();
    // The owner's notices listen to the domain's saves.
    domain::conectar_senales();
    // Change capture: the cloud's annotator, and on the desktop the outbox.
    api::conectar_senales();
    // The cloud's file storage and mail backends, selectable by name.
    storage::registrar();
    correo::registrar();
    // The desktop's customer-facing links use the cloud linked to its
    // active environment in the installation file.
    ui::registrar_fuente_url_cloud([] { return entorno_local::url_cloud(); });
    // The first-run welcome records the accepted terms in the same file.
    ui::registrar_fuente_onboarding({.leer = [] { return entorno_local::onboarding_aceptado(); },
                                     .marcar = [](std::string_view v) { entorno_local::marcar_onboarding(v); }});
    // The connection and local backup screens read and write it too.
    ui::registrar_fuente_instalacion({.cargar = [] { return entorno_local::cargar(); },
                                      .guardar = [](const nlohmann::ordered_json& c) { return entorno_local::guardar(c); }});
  });
}

void registrar_comandos(core::CommandRegistry& registry) {
  core::register_core_commands(registry);
  core::migrations::register_migration_commands(registry);
  domain::register_seed_commands(registry);
  domain::register_provision_commands(registry);
  domain::register_demo_commands(registry);
  api::register_sync_commands(registry);
  domain::importexport::register_importexport_commands(registry);
}

const core::Settings& inicializar(std::string_view fallback_modulo) {
  const core::Settings& settings = configurar(fallback_modulo);
  configurar_bases_de_datos(settings);
  // The test deployment's router (desktop and cloud in one process).
  api::instalar_rutas(settings);
  registrar_aplicaciones();
  return settings;
}

}  // namespace vel::server::config
