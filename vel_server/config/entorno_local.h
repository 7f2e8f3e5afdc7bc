#pragma once
// The desktop installation file: `config.json` in the installation's base
// folder, next to one data folder per environment. It holds the per-machine
// choices that cannot live in the database (one of them decides which
// database is opened): the active environment, the cloud linked to each
// environment, the accepted terms version and the local backup preferences.
//
// This module is the only reader and writer of the file. Reading never fails:
// a missing, unreadable or corrupt file reads as the defaults. Every value
// returned is the normalised content, an object with exactly the keys
// `entorno`, `clouds`, `onboarding` and `backup`, in that order; callers may
// change it and hand it back to guardar().
//
// Saves are serialised inside the process and replace the file atomically, so
// readers see the old or the new whole file and concurrent saves from request
// threads never lose each other's changes to different keys.
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vel::server::config::entorno_local {

inline constexpr std::string_view PRODUCCION = "produccion";
inline constexpr std::string_view SANDBOX = "sandbox";
inline constexpr std::array<std::string_view, 2> ENTORNOS = {PRODUCCION, SANDBOX};
// Display labels, in the order of ENTORNOS.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> ETIQUETAS = {
    {{PRODUCCION, "Producción"}, {SANDBOX, "Sandbox (pruebas)"}}};
// Cloud address of each environment on a new installation ('' = not linked).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> URLS_POR_DEFECTO = {
    {{PRODUCCION, ""}, {SANDBOX, ""}}};

// The file's content; keys keep their order when written.
using Contenido = nlohmann::ordered_json;

struct PreferenciasBackup {
  std::string carpeta_externa;  // folder receiving a second copy; '' = none
  bool al_cerrar = false;       // make a copy when the program closes
};

// `VEL_DATA_BASE` when set (empty = the current folder), else ~/.brunvalden.
std::filesystem::path base_dir();
std::filesystem::path ruta_config();

Contenido cargar();
// Lays `cambios` over the stored content (key by key inside `clouds` and
// `backup` when given as objects), normalises, writes and returns the result.
// A `cambios` that is not an object changes nothing. File system errors are
// thrown (std::filesystem::filesystem_error).
Contenido guardar(const Contenido& cambios);

std::string entorno_activo();
// The environment's data folder (the active environment's when none is
// given; an unknown name counts as production), created when missing.
std::filesystem::path data_dir(std::optional<std::string_view> entorno = std::nullopt);
// The stored cloud address of the environment (the active one when none is
// given); '' when not linked or for an unknown name.
std::string url_cloud(std::optional<std::string_view> entorno = std::nullopt);

// Both throw std::invalid_argument("Entorno desconocido: '<name>'") for a
// name outside ENTORNOS, before touching the file. The new environment takes
// effect at the next start.
Contenido set_entorno(std::string_view entorno);
Contenido set_url(std::string_view entorno, std::string_view url);

std::string onboarding_aceptado();
Contenido marcar_onboarding(std::string_view version);

PreferenciasBackup preferencias_backup();
Contenido guardar_preferencias_backup(std::string_view carpeta_externa, bool al_cerrar);

}  // namespace vel::server::config::entorno_local
