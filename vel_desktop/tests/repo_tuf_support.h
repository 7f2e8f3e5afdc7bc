#pragma once
// An update repository written the way TUF repositories write theirs, built
// and signed by the tests with their own Ed25519 keys (libsodium), and tar
// archives written with libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "vel_desktop/tuf.h"

namespace vel::desktop::test {

namespace fs = std::filesystem;
using nlohmann::json;

// The pair is random, so key ids and signatures differ from run to run and a test cannot expect
// fixed ones.
struct Clave {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> publica{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secreta{};
  std::string keyid;

  Clave() {
    // Gives 0 the first time and 1 when already done, so calling it for each key does no harm; a
    // negative value is a failure.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(publica.data(), secreta.data());
    // Comes last because objeto() reads the public key. The id depends on that key alone, through
    // the hash of its canonical JSON.
    keyid = tuf::sha256_hex(tuf::canonical_json(objeto()));
  }
  std::string publica_hex() const {
    // Two digits for each byte and the closing zero: 2 * 32 + 1 = 65 characters.
    std::array<char, 2 * crypto_sign_PUBLICKEYBYTES + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), publica.data(), publica.size());
    return hex.data();
  }
  // Both hashed for keyid and listed in the root, so the two stay in agreement; another field here
  // changes the ids.
  json objeto() const {
    return {{"keytype", "ed25519"}, {"scheme", "ed25519"}, {"keyval", {{"public", publica_hex()}}}};
  }
  // Signs the canonical form, not the indented text that is written to disk. Whoever verifies has
  // to bring the parsed part to that same form first.
  json firma(const json& signed_) const {
    const std::string m = tuf::canonical_json(signed_);
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()), m.size(),
                         secreta.data());
    std::array<char, 2 * crypto_sign_BYTES + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), sig.data(), sig.size());
    return {{"keyid", keyid}, {"sig", hex.data()}};
  }
};

// One signature per key, in the order given. The keys are not compared with any role, so a test
// can sign with too few or with foreign ones.
inline json firmado(const json& signed_, const std::vector<const Clave*>& claves) {
  json firmas = json::array();
  for (const Clave* c : claves) firmas.push_back(c->firma(signed_));
  return {{"signatures", firmas}, {"signed", signed_}};
}

// The stream is a temporary, so the file is closed when the statement ends and can be read right
// after.
inline void escribir(const fs::path& ruta, const std::string& bytes) {
  fs::create_directories(ruta.parent_path());
  std::ofstream(ruta, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string leer_todo(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One member of a test archive.
struct Miembro {
  std::string nombre;
  // The bytes of a fichero, or the target path of an enlace or enlace_duro; not used for a
  // carpeta.
  std::string contenido;
  enum Tipo { fichero, carpeta, enlace, enlace_duro } tipo = fichero;
  // Has no effect on a carpeta, which gets 0755.
  int permisos = 0644;
};

// A gzip tar archive of the members.
inline std::string tar_gz(const std::vector<Miembro>& miembros) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The compressed archive is built in memory and has to fit in 1 << 22 = 4,194,304 bytes.
  // libarchive keeps the size written so far in `usado`.
  std::vector<char> buf(1 << 22);
  std::size_t usado = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &usado);
  for (const auto& m : miembros) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.nombre.c_str());
    archive_entry_set_perm(e, static_cast<mode_t>(m.permisos));
    switch (m.tipo) {
      case Miembro::fichero:
        archive_entry_set_filetype(e, AE_IFREG);
        // The size goes into the header, ahead of the data, so it has to be known here.
        archive_entry_set_size(e, static_cast<la_int64_t>(m.contenido.size()));
        break;
      case Miembro::carpeta:
        archive_entry_set_filetype(e, AE_IFDIR);
        // Replaces the permissions set above: with the default 0644 the folder could not be
        // entered.
        archive_entry_set_perm(e, 0755);
        break;
      case Miembro::enlace:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, m.contenido.c_str());
        break;
      case Miembro::enlace_duro:
        // A hard link is an entry that names another one and has no data of its own.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, m.contenido.c_str());
        break;
    }
    archive_write_header(a, e);
    if (m.tipo == Miembro::fichero) archive_write_data(a, m.contenido.data(), m.contenido.size());
    archive_entry_free(e);
  }
  // Closing flushes the compressor and the end of the archive, so `usado` is final only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), usado);
}

// A repository folder with metadata/ and targets/: root versions with their
// own keys and thresholds, and each publish() writing timestamp, snapshot and
// targets signed by the current keys.
class RepoTuf {
 public:
  explicit RepoTuf(fs::path carpeta) : carpeta_(std::move(carpeta)) {
    fs::create_directories(carpeta_ / "metadata");
    fs::create_directories(carpeta_ / "targets");
    // The roles hold addresses of this object's own keys, so a copied or moved RepoTuf would still
    // refer to the keys of the first.
    roles_ = {{"root", {{&raiz_[0]}, 1}},
              {"timestamp", {{&tiempo_}, 1}},
              {"snapshot", {{&instantanea_}, 1}},
              {"targets", {{&objetivos_[0]}, 1}}};
    // root_inicial() exists from here on; the other metadata waits for publicar().
    nueva_root({&raiz_[0]});
  }

  struct Rol {
    std::vector<const Clave*> claves;
    // Written into the root as the threshold. Nothing here checks that enough keys sign.
    int umbral = 1;
  };

  fs::path metadata() const { return carpeta_ / "metadata"; }
  // Stays version 1 after rotations, so a client that starts from it has to go through the later
  // roots.
  fs::path root_inicial() const { return metadata() / "1.root.json"; }
  std::string url() const { return "file://" + carpeta_.string(); }

  // Keys at hand for rotations and thresholds.
  std::array<Clave, 3> raiz_;
  std::array<Clave, 2> objetivos_;
  Clave tiempo_, instantanea_;

  std::map<std::string, Rol> roles_;
  // Separate from the next date, so a test can let the timestamp expire alone. A change applies to
  // metadata written after it.
  std::string expira = "2099-01-01T00:00:00Z";
  std::string expira_timestamp = "2099-01-01T00:00:00Z";
  // Read by nueva_root() for the flag and by publicar() for the file names, so a change needs both
  // calls to agree.
  bool consistente = false;
  int version_root = 0;
  int version_timestamp = 0, version_snapshot = 0, version_targets = 0;

  // Writes the next root version, signed by `firmantes` (by default the
  // current root keys).
  void nueva_root(const std::vector<const Clave*>& firmantes) {
    ++version_root;
    json claves = json::object();
    json roles = json::object();
    for (const auto& [nombre, rol] : roles_) {
      json ids = json::array();
      for (const Clave* c : rol.claves) {
        // Stored by id, so a key shared by two roles is listed once while both roles name it.
        claves[c->keyid] = c->objeto();
        ids.push_back(c->keyid);
      }
      roles[nombre] = {{"keyids", ids}, {"threshold", rol.umbral}};
    }
    const json s = {
        {"_type", "root"}, {"spec_version", "1.0.31"}, {"version", version_root},           {"expires", expira},
        {"keys", claves},  {"roles", roles},           {"consistent_snapshot", consistente}};
    const std::string bytes = firmado(s, firmantes).dump(2);
    // The numbered file stays for clients that advance version by version; root.json is replaced
    // by the newest.
    escribir(metadata() / (std::to_string(version_root) + ".root.json"), bytes);
    escribir(metadata() / "root.json", bytes);
  }

  // Publishes the targets (name → bytes) with new versions of targets,
  // snapshot and timestamp. `firmantes_targets` overrides the targets keys.
  void publicar(const std::map<std::string, std::string>& archivos,
                std::optional<std::vector<const Clave*>> firmantes_targets = std::nullopt) {
    // Starts empty on each call: a target left out is no longer listed, though its file stays in
    // targets/.
    json lista = json::object();
    for (const auto& [nombre, bytes] : archivos) {
      lista[nombre] = {{"length", bytes.size()}, {"hashes", {{"sha256", tuf::sha256_hex(bytes)}}}};
      // In consistent mode the file name is the hash, a dot and the name, while the list keeps the
      // plain name.
      const std::string remoto = consistente ? tuf::sha256_hex(bytes) + "." + nombre : nombre;
      escribir(carpeta_ / "targets" / remoto, bytes);
    }
    ++version_targets;
    const json t = {{"_type", "targets"},
                    {"spec_version", "1.0.31"},
                    {"version", version_targets},
                    {"expires", expira},
                    {"targets", lista}};
    const std::string tb = firmado(t, firmantes_targets.value_or(roles_["targets"].claves)).dump(2);
    escribir(metadata() / "targets.json", tb);
    escribir(metadata() / (std::to_string(version_targets) + ".targets.json"), tb);
    // Has to follow the new targets version, which the snapshot records.
    publicar_snapshot();
  }

  // Can be called alone for a new snapshot of the same targets. It goes on to the timestamp, whose
  // length and hash no longer fit the new bytes.
  void publicar_snapshot() {
    ++version_snapshot;
    const json s = {{"_type", "snapshot"},
                    {"spec_version", "1.0.31"},
                    {"version", version_snapshot},
                    {"expires", expira},
                    {"meta", {{"targets.json", {{"version", version_targets}}}}}};
    const std::string sb = firmado(s, roles_["snapshot"].claves).dump(2);
    escribir(metadata() / "snapshot.json", sb);
    escribir(metadata() / (std::to_string(version_snapshot) + ".snapshot.json"), sb);
    publicar_timestamp(sb);
  }

  // Needs the exact bytes written to disk; the same JSON with another indentation has a different
  // hash.
  void publicar_timestamp(const std::string& snapshot_bytes) {
    ++version_timestamp;
    const json s = {{"_type", "timestamp"},
                    {"spec_version", "1.0.31"},
                    {"version", version_timestamp},
                    {"expires", expira_timestamp},
                    {"meta",
                     {{"snapshot.json",
                       {{"version", version_snapshot},
                        {"length", snapshot_bytes.size()},
                        {"hashes", {{"sha256", tuf::sha256_hex(snapshot_bytes)}}}}}}}};
    // No numbered copy: a client reads the timestamp first, before it knows any version.
    escribir(metadata() / "timestamp.json", firmado(s, roles_["timestamp"].claves).dump(2));
  }

 private:
  fs::path carpeta_;
};

}  // namespace vel::desktop::test
