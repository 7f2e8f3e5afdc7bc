#pragma once
// What every entry point does before serving or running a command: load the
// selected settings, configure the databases they name, and register the
// schema chains and commands of every package.
#include <string>
#include <string_view>

#include "vel_core/command.h"
#include "vel_core/settings.h"

namespace vel::server::config {

// A libpq conninfo from the cloud's DATABASES entry, each value quoted.
std::string conninfo_postgresql(const nlohmann::json& database);

// Configures one database alias per entry of the settings' DATABASES.
void configurar_bases_de_datos(const core::Settings& settings);

// Registers the schema chains and record metadata of the packages (idempotent).
void registrar_aplicaciones();

// The management commands of every package.
void registrar_comandos(core::CommandRegistry& registry);

// Settings (VEL_SETTINGS_MODULE, else `fallback_modulo`), databases and apps.
const core::Settings& inicializar(std::string_view fallback_modulo);

}  // namespace vel::server::config
