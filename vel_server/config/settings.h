#pragma once
// The deployment settings: one module per deployment over a common base,
// selected by VEL_SETTINGS_MODULE and computed once at start.
//
//   vel_server.config.settings.base   common base
//   vel_server.config.settings.local  desktop (SQLite in the data folder)
//   vel_server.config.settings.cloud  cloud (PostgreSQL, object storage, refusals)
//   vel_server.config.settings.ci     test deployment (two in-memory databases)
#include <string>
#include <string_view>

#include "vel_core/settings.h"

namespace vel::server::config {

inline constexpr std::string_view kModuloBase = "vel_server.config.settings.base";
inline constexpr std::string_view kModuloLocal = "vel_server.config.settings.local";
inline constexpr std::string_view kModuloCloud = "vel_server.config.settings.cloud";
inline constexpr std::string_view kModuloCi = "vel_server.config.settings.ci";

// The development placeholder of the secret key; the cloud refuses it without debug.
inline constexpr std::string_view kSecretKeyPlaceholder = "tmp-placeholder-key-change-me-soon";

// The module named by VEL_SETTINGS_MODULE, else `fallback` (the desktop entry
// point falls back to local, the cloud's to cloud).
std::string modulo_seleccionado(const core::Env& env, std::string_view fallback);

// Computes the settings of a module from the environment. Throws
// core::ImproperlyConfigured for a refused configuration or an unknown module,
// and std::invalid_argument for a VEL_NUM_PROXIES that is not a whole number.
core::Settings cargar_settings(std::string_view modulo, const core::Env& env);

// Selects, computes and installs the settings of this process.
const core::Settings& configurar(std::string_view fallback_modulo, const core::Env& env = core::process_env());

}  // namespace vel::server::config
