#pragma once
// The desktop's self-updater. The update repository follows The Update
// Framework: signed metadata say which archives exist (one gzip tar of the
// program's files per version, "Velmora-<version>.tar.gz") and what their
// lengths and hashes are; the program trusts only the root metadata file
// delivered with the installation (trusted_root.json).
//
// An update is never installed while the program runs: one start checks,
// downloads, verifies and extracts a newer version into update/staging/ and
// leaves the record update/pendiente.json; the next start verifies the staged
// files again against the archive and the archive against the signed length
// and SHA-256 of the record, and only then hands them to the installer, which
// copies them over the installation and starts the new program. Any failure
// leaves the installed version running.
//
// Work area, in the installation base folder:
//   update/metadata/    the client's trusted metadata (root.json seeded from
//                       the trusted root file)
//   update/targets/     downloaded archives (kept)
//   update/staging/     the staged version's files
//   update/pendiente.json  {"version", "staging", "archive", "sha256", "length"}
//
// Environment: VEL_NO_UPDATE (any value: off), VEL_UPDATE_FORCE (update also
// when not the packaged program), VEL_UPDATE_URL (repository base),
// VEL_UPDATE_ROOT (trusted root file), VEL_UPDATE_INSTALL_DIR (the folder an
// update overwrites; by default the executable's).
//
// Log records go to the logger "vel.desktop.updater".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "vel_desktop/tuf.h"

namespace vel::desktop::updater {

inline constexpr std::string_view APP_NAME = "Velmora";
inline constexpr std::string_view REPO_BASE_DEFECTO = "https://actualizaciones.velmora.es";
inline constexpr std::size_t BLOQUE_HASH = 1'048'576;

// The restart batch the Windows installer writes from this template: it copies
// the staged files over the installation, starts the new executable and
// deletes itself.
inline constexpr std::string_view WIN_BATCH_REINICIO =
    "@echo off\n"
    "{log_lines}\n"
    "echo Actualizando Velmora...\n"
    "robocopy \"{src_dir}\" \"{dst_dir}\" {robocopy_options}\n"
    "start \"\" \"{exe_path}\"\n"
    "{delete_self}\n";

// ---- versions ---------------------------------------------------------------

// Compares two version strings: release numbers as numbers, component by
// component (1.10.0 > 1.9.0, 1.2 == 1.2.0), a pre-release before its release
// (1.2.0rc1 / 1.2.0-rc.1 < 1.2.0; a < b < rc). None when either cannot be read.
std::optional<int> comparar_versiones(std::string_view a, std::string_view b);
// True only when `remota` reads and is strictly greater than `instalada`.
bool es_mas_nueva(std::string_view remota, std::string_view instalada);

// ---- settings ---------------------------------------------------------------

// The trusted root file: VEL_UPDATE_ROOT; else trusted_root.json beside the
// executable when it exists; else, for the packaged program, the one in its
// vel_desktop/ resource folder; else the (missing) one beside the executable.
std::filesystem::path ruta_root_confiable();
// UTF-8 JSON object, no true "_velmora_placeholder", "signed"."_type" == "root".
bool root_utilizable(const std::filesystem::path& ruta);
// Whether this program is the packaged executable (a build option).
bool es_empaquetado();
// The enable rule: VEL_NO_UPDATE empty, not headless, packaged or
// VEL_UPDATE_FORCE, and a usable trusted root file.
bool _habilitado(bool no_window);
// VEL_UPDATE_URL without trailing slashes, else REPO_BASE_DEFECTO.
std::string repo_base();
std::filesystem::path carpeta_instalacion();

struct Rutas {
  std::filesystem::path base;  // update/
  std::filesystem::path metadata, targets, staging, pendiente;
};
// The work area inside the installation base folder.
Rutas rutas();
Rutas rutas_en(const std::filesystem::path& carpeta_update);

// ---- staged-update record ---------------------------------------------------

struct Pendiente {
  std::string version;
  std::filesystem::path staging;
  std::string archive;  // empty: the client gave none
  std::string sha256;
  std::uint64_t length = 0;
};
// None when missing, unreadable, not JSON or not an object.
std::optional<nlohmann::json> leer_pendiente(const Rutas& r);
// Written to pendiente.json.tmp (2-space indent, UTF-8 as is) and renamed.
void escribir_pendiente(const Rutas& r, const Pendiente& p);
void borrar_pendiente(const Rutas& r) noexcept;

// ---- hashing and verification -----------------------------------------------

std::string sha256_stream(std::istream& in);
std::string sha256_archivo(const std::filesystem::path& ruta);
// True only when `staging` holds exactly the regular files of the tar archive
// (any compression), same names (backslashes as slashes, one leading "./"
// dropped), sizes and SHA-256; a link or device member makes it false.
bool _staging_coincide_con_archive(const std::filesystem::path& staging, const std::filesystem::path& archive);
bool _verificar_artefacto(const std::filesystem::path& archive, const std::string& sha256, std::uint64_t length,
                          const std::filesystem::path& staging);
// Extracts the tar archive into `destino` (emptied first). ErrorTuf for a
// member that is a link or device, has an absolute path or a ".." component,
// or would land outside `destino`.
void extraer_archive(const std::filesystem::path& archive, const std::filesystem::path& destino);

// ---- installer --------------------------------------------------------------

struct OpcionesInstalador {
  std::string batch_template;  // Windows only
  std::filesystem::path exe_path;
  bool sin_consola = false;
  std::string log_file;
};
// Copies `origen` over `destino` and starts the new program, ending this
// process; it returns only when it could not hand over.
using Instalador = std::function<void(const std::filesystem::path& origen, const std::filesystem::path& destino,
                                      const OpcionesInstalador& opciones)>;
// The platform's own: on Windows the restart batch; elsewhere the files are
// copied and the program replaced by the installed executable (execv).
void instalar(const std::filesystem::path& origen, const std::filesystem::path& destino,
              const OpcionesInstalador& opciones);
// The options `_aplicar_pendiente` passes: the batch template, Velmora.exe,
// no console and the installer's log on Windows; none elsewhere.
OpcionesInstalador opciones_instalador(const std::filesystem::path& carpeta_instalacion, bool windows);
// The Windows batch from the template: the installer's log lines, copy
// options and self-deletion, around the folders and the executable.
std::string batch_reinicio(const std::filesystem::path& origen, const std::filesystem::path& destino,
                           const OpcionesInstalador& opciones, const std::filesystem::path& ruta_batch);

// ---- the update client -------------------------------------------------------

// The application-level client over the TUF client: the newest published
// version of the program and its archive, downloaded, verified and extracted.
class ClienteActualizaciones {
 public:
  struct Opciones {
    std::string app_name{APP_NAME};
    std::filesystem::path carpeta_instalacion;
    std::string version_actual;
    std::filesystem::path carpeta_metadata;
    std::string url_metadata;
    std::filesystem::path carpeta_targets;
    std::string url_targets;
    std::filesystem::path carpeta_extraccion;
    tuf::Descargar descargar = tuf::descargar;
    tuf::DescargarArchivo descargar_archivo = tuf::descargar_a_archivo;
  };
  explicit ClienteActualizaciones(Opciones opciones);

  // Refreshes the metadata; the newest version above the current one, or none.
  std::optional<std::string> check_for_updates();
  // Downloads the newest archive, verifies it, extracts it and calls
  // `hook(carpeta_extraccion, carpeta_instalacion)`.
  void download_and_apply_update(
      const std::function<void(const std::filesystem::path&, const std::filesystem::path&)>& hook);
  // The local path of the archive downloaded (empty before).
  const std::filesystem::path& archive_local() const { return archive_local_; }

 private:
  Opciones opciones_;
  tuf::Cliente tuf_;
  std::string nombre_nuevo_;
  std::filesystem::path archive_local_;
};

// ---- steps ------------------------------------------------------------------

// What the steps work with; contexto() fills it from the environment.
struct Contexto {
  Rutas rutas;
  std::string version_instalada;
  std::filesystem::path carpeta_instalacion;
  std::string repo_base;
  std::filesystem::path root_confiable;
  tuf::Descargar descargar = tuf::descargar;
  tuf::DescargarArchivo descargar_archivo = tuf::descargar_a_archivo;
  Instalador instalador = instalar;
  bool windows = false;
};
Contexto contexto();

// Installs a staged update when its version is newer and it verifies again;
// true when it handed over to the installer.
bool _aplicar_pendiente(const Contexto& c);
// Checks for a newer version and stages it; whether a record exists afterwards.
bool _comprobar_y_descargar(const Contexto& c);

// The start-up step: install a staged update, else check and stage. Never
// throws; off by the enable rule (always with `no_window`).
void check_and_apply(bool no_window = false);
void check_and_apply(bool no_window, const Contexto& c);

struct ResultadoComprobacion {
  std::string estado;  // "deshabilitado", "error", "al_dia", "preparada"
  std::string version_nueva;
};
// The on-demand check: stages, never installs, never throws. Two checks at
// once run one after the other.
ResultadoComprobacion comprobar_a_demanda();
ResultadoComprobacion comprobar_a_demanda(const Contexto& c);

}  // namespace vel::desktop::updater
