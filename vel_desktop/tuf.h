#pragma once
// A small client of The Update Framework (TUF) for the self-updater: it keeps
// the repository's trusted metadata in a local folder and refreshes it in the
// standard client order, then downloads and checks one target file.
//
//   root       each newer version N.root.json in turn, each signed by the
//              threshold of the previous root's root keys and of its own;
//              version N exactly; the final root must not be expired
//   timestamp  signed by the root's timestamp keys; never an older version
//              than the trusted one, nor naming an older snapshot; not expired
//   snapshot   the version (and length and hashes, when given) that the
//              timestamp names; no targets file older than before or missing
//   targets    the version (and length and hashes) that the snapshot names
//   target     exactly the signed length and every signed hash
//
// Signatures are Ed25519 (libsodium) over the canonical JSON of "signed";
// hashes are SHA-256 / SHA-512 (OpenSSL). The metadata are read as any TUF
// repository writes them (consistent snapshots included). Delegated targets
// roles are not followed: the program's archives are listed by the top-level
// targets role.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"

namespace vel::desktop::tuf {

// Anything that makes the repository's answer untrustworthy or unusable.
class ErrorTuf : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Canonical JSON as TUF signs it: object keys sorted by their bytes, no
// white space, strings escaping only '"' and '\', integers only (a float is
// refused with ErrorTuf).
std::string canonical_json(const nlohmann::json& value);

// Lower-case hexadecimal digests.
std::string sha256_hex(std::string_view data);
std::string sha512_hex(std::string_view data);

// Downloads one address: its bytes, none when the server answers 404 (or the
// file:// path does not exist); throws when it fails otherwise or when the
// answer holds more than `max_bytes`.
using Descargar = std::function<std::optional<std::string>(const std::string& url, std::uint64_t max_bytes)>;
// The same, streaming into a file instead of memory (the archive); false on 404.
using DescargarArchivo =
    std::function<bool(const std::string& url, std::uint64_t max_bytes, const std::filesystem::path& destino)>;

// Over libcurl for https:// only, and local files for file:// (the
// repository of the tests).
std::optional<std::string> descargar(const std::string& url, std::uint64_t max_bytes);
bool descargar_a_archivo(const std::string& url, std::uint64_t max_bytes, const std::filesystem::path& destino);

// True when at least `threshold` distinct keys of `role` in the root's
// "signed" object have signed the canonical form of `metadata["signed"]`.
bool firmado_por(const nlohmann::json& metadata, const nlohmann::json& root_signed, std::string_view role);

// Checks a downloaded target again, offline, against the trusted metadata of
// the folder: targets.json signed by the threshold of root.json's targets keys
// (expiry not required: it was current when the file was downloaded), listing
// `nombre` with exactly the file's length and hashes. ErrorTuf otherwise.
void comprobar_target_local(const std::filesystem::path& carpeta_metadata, const std::string& nombre,
                            const std::filesystem::path& archivo);

struct OpcionesCliente {
  std::filesystem::path carpeta_metadata;  // holds root.json at least
  std::string url_metadata;                // ends with '/'
  std::string url_targets;                 // ends with '/'
  Descargar descargar = tuf::descargar;
  DescargarArchivo descargar_archivo = tuf::descargar_a_archivo;
};

class Cliente {
 public:
  // Loads the trusted root.json of the metadata folder (ErrorTuf when it is
  // missing, unreadable or not signed by its own root keys).
  explicit Cliente(OpcionesCliente opciones);

  // Refreshes root, timestamp, snapshot and targets, checked against the time
  // of this call. ErrorTuf (or a download error) on any failure; the trusted
  // files of the folder change only as each role is accepted.
  void refrescar();

  // The "targets" object of the trusted targets metadata (after refrescar()).
  const nlohmann::json& targets() const;

  // Downloads the target `nombre` into `carpeta` (a temporary file renamed
  // once its length and hashes are right) and returns its path.
  std::filesystem::path descargar_target(const std::string& nombre, const std::filesystem::path& carpeta) const;

 private:
  void actualizar_root();
  void actualizar_timestamp();
  void actualizar_snapshot();
  void actualizar_targets();
  std::optional<nlohmann::json> local_verificado(const std::string& archivo, std::string_view role) const;
  void guardar(const std::string& archivo, const std::string& bytes) const;

  OpcionesCliente opciones_;
  core::Instant referencia_;
  nlohmann::json root_;  // whole metadata files
  nlohmann::json timestamp_;
  nlohmann::json snapshot_;
  nlohmann::json targets_;
};

}  // namespace vel::desktop::tuf
