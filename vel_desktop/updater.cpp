/*
 * Updates the program in two stages, so that a running copy is not overwritten while it downloads.
 * A check asks the TUF client for signed metadata, picks the highest version above the installed
 * one, downloads and unpacks it into the staging folder, and writes a small JSON record last. At a
 * later start that record is read back, the staged files are proved again against the cached
 * archive and the signed metadata, and only then does the installer get them. The start-up step
 * and the on-demand check share one work area, so both hold the same mutex while they touch it.
 * Failures are logged and turned into a plain result, which lets the program carry on with the
 * version it has.
 */
#include "vel_desktop/updater.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "vel_core/log.h"
#include "vel_core/version.h"
#include "vel_server/config/entorno_local.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vel::desktop::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel.desktop.updater"); }

// An unset variable and one set to nothing both give an empty string, so the callers' empty()
// tests treat them alike.
std::string env(const char* nombre) {
  const char* v = std::getenv(nombre);
  return v ? std::string(v) : std::string();
}

// The on-demand checks of the server's threads and the start-up step never
// write the work area at the same time.
std::mutex& cerrojo_area() {
  // This mutex is not recursive: the two Contexto overloads that do the work lock it once at the
  // top, and nothing they call may lock it again.
  static std::mutex m;
  return m;
}

// Parsed form that comparar_versiones orders field by field: release numbers first, then fase,
// then numero_fase. The default fase of 3 makes a version without a tag final, which ranks above
// its own pre-releases.
struct Version {
  std::vector<long> release;
  int fase = 3;  // 0 alpha, 1 beta, 2 release candidate, 3 final
  long numero_fase = 0;
};

// Reads an optional v, dotted numbers and an optional pre-release tag with its number. For example
// "v1.4.0-rc.2" gives release {1, 4, 0}, fase 2 and numero_fase 2. Text left over at the end or an
// unknown tag gives nullopt rather than a partial version, so "1.4.0-dev" is not comparable.
std::optional<Version> leer_version(std::string_view t) {
  Version v;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == 'v' || t[i] == 'V')) ++i;
  while (true) {
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
    long n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      // The limit is tested before multiplying: n is at most 100,000,000 here, so the result is at
      // most 1,000,000,009, which fits even a 32-bit long.
      if (n > 100'000'000) return std::nullopt;
      n = n * 10 + (t[i++] - '0');
    }
    v.release.push_back(n);
    // A dot continues the release only when a digit follows; otherwise it is left for the tag, as
    // in "1.4.rc1".
    if (i + 1 < t.size() && t[i] == '.' && std::isdigit(static_cast<unsigned char>(t[i + 1]))) {
      ++i;
      continue;
    }
    break;
  }
  if (i == t.size()) return v;
  if (t[i] == '-' || t[i] == '.' || t[i] == '_') ++i;
  std::string etiqueta;
  while (i < t.size() && std::isalpha(static_cast<unsigned char>(t[i])))
    etiqueta += static_cast<char>(std::tolower(static_cast<unsigned char>(t[i++])));
  if (etiqueta == "a" || etiqueta == "alpha") {
    v.fase = 0;
  } else if (etiqueta == "b" || etiqueta == "beta") {
    v.fase = 1;
  } else if (etiqueta == "rc" || etiqueta == "c" || etiqueta == "pre" || etiqueta == "preview") {
    v.fase = 2;
  } else {
    return std::nullopt;
  }
  if (i < t.size() && (t[i] == '.' || t[i] == '-' || t[i] == '_')) ++i;
  // A tag without a number keeps numero_fase at 0, so "1.4rc" sorts just before "1.4rc1".
  if (i < t.size()) {
    long n = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
      if (n > 100'000'000) return std::nullopt;
      n = n * 10 + (t[i++] - '0');
    }
    v.numero_fase = n;
  }
  if (i != t.size()) return std::nullopt;
  return v;
}

// Returns an empty path on Linux when the link cannot be read. Callers then build paths from an
// empty parent, which are relative to the working directory.
fs::path ruta_ejecutable() {
#ifdef _WIN32
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
#else
  std::error_code ec;
  const fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

// Writes the high half of each byte first, in lower case: 0x3c becomes "3c". The digests are
// compared as plain strings, so the case must stay the same everywhere.
std::string hex(const unsigned char* d, unsigned int n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 0xf];
  }
  return out;
}

// Owns one OpenSSL digest context for one digest. Copying is deleted because two owners would free
// the same context, and hex_final ends the calculation, so neither update nor a second hex_final
// may follow it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 no disponible");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* d, std::size_t n) { EVP_DigestUpdate(ctx_, d, n); }
  std::string hex_final() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    return hex(out.data(), len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// A member name as the staging folder holds it: slashes, one "./" dropped.
std::string nombre_miembro(const char* crudo) {
  std::string n = crudo ? crudo : "";
  for (char& c : n)
    if (c == '\\') c = '/';
  // Backslashes are already slashes at this point, so ".\bin" also loses its prefix, and "..\x"
  // reaches relativa_segura as "../x", where it is refused.
  if (n.starts_with("./")) n.erase(0, 2);
  return n;
}

// A relative path that stays inside its folder: no root, no drive, no "..".
std::optional<fs::path> relativa_segura(const std::string& nombre) {
  // The second-character test refuses drive forms such as "C:x", which have no leading slash and
  // yet are not relative to the staging folder.
  if (nombre.empty() || nombre.front() == '/' || nombre.find('\0') != std::string::npos ||
      (nombre.size() > 1 && nombre[1] == ':')) {
    return std::nullopt;
  }
  fs::path rel;
  std::size_t inicio = 0;
  while (inicio <= nombre.size()) {
    const std::size_t fin = std::min(nombre.find('/', inicio), nombre.size());
    const std::string parte = nombre.substr(inicio, fin - inicio);
    // Whole components are compared, so "a/../b" is refused while a file called "a..b" is
    // accepted. Empty and "." components are dropped: "a/./b//c" becomes a/b/c.
    if (parte == "..") return std::nullopt;
    if (!parte.empty() && parte != ".") rel /= parte;
    inicio = fin + 1;
  }
  // Names made only of dropped parts, such as ".", leave nothing to write to. extraer_archive
  // tells that harmless folder entry apart from a refused path.
  if (rel.empty()) return std::nullopt;
  return rel;
}

// Owns a libarchive reader that accepts tar in any compression the library supports. The filters
// and the format are registered in the constructor because they must be set before abrir; entries
// obtained from the reader belong to it and must not outlive it.
struct Lector {
  archive* a = archive_read_new();
  Lector() {
    archive_read_support_filter_all(a);
    archive_read_support_format_tar(a);
  }
  ~Lector() { archive_read_free(a); }
  Lector(const Lector&) = delete;
  Lector& operator=(const Lector&) = delete;
  bool abrir(const fs::path& ruta) { return archive_read_open_filename(a, ruta.c_str(), 65536) == ARCHIVE_OK; }
};

bool es_enlace_o_especial(archive_entry* e) {
  // The link fields are asked for as well as the type, because a tar hard link can be reported
  // with the type of a regular file.
  return archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr ||
         (archive_entry_filetype(e) != AE_IFREG && archive_entry_filetype(e) != AE_IFDIR);
}

std::string reemplazar(std::string texto, std::string_view marca, std::string_view valor) {
  // The search resumes after the inserted value, so text that was put in is not expanded again.
  // instalar depends on this when it turns "\n" into "\r\n": starting again at the same place
  // would find the new "\n" without end.
  for (std::size_t at = texto.find(marca); at != std::string::npos; at = texto.find(marca, at + valor.size()))
    texto.replace(at, marca.size(), valor);
  return texto;
}

// The archive is the signed target of that version in the trusted targets
// metadata, so a record rewritten together with the archive and the staged
// files is still caught.
bool firmado_en_targets(const Rutas& r, const std::string& version, const fs::path& archive) {
  try {
    const std::string nombre = std::string(APP_NAME) + "-" + version + ".tar.gz";
    // Ties the version in the record to the archive: a record saying 2.0.0 that points to the
    // archive of 1.0.0 is refused, although that older archive has a valid signature of its own.
    if (archive.filename() != nombre) return false;
    tuf::comprobar_target_local(r.metadata, nombre, archive);
    return true;
  } catch (const std::exception& e) {
    logger()->warn("Re-verificación: el archive no casa con los metadatos TUF firmados ({}).", e.what());
    return false;
  }
}

#ifndef _WIN32
// Copies every file of `origen` over `destino`, each written beside its final
// name and renamed over it: the running executable cannot be opened for
// writing, but it can be replaced.
void copiar_sobre(const fs::path& origen, const fs::path& destino) {
  for (const auto& e : fs::recursive_directory_iterator(origen)) {
    const fs::path rel = fs::relative(e.path(), origen);
    if (e.is_directory()) {
      fs::create_directories(destino / rel);
      continue;
    }
    // Links are not followed or recreated. Files that exist only in the destination stay there,
    // since this copies over the folder and does not mirror it.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    const fs::path final = destino / rel;
    const fs::path tmp = final.string() + ".velmora-nuevo";
    fs::create_directories(final.parent_path());
    // The temporary name is in the destination folder so that the rename stays on one file system,
    // where it replaces the old name in a single step. A leftover from an interrupted run is
    // overwritten.
    fs::copy_file(e.path(), tmp, fs::copy_options::overwrite_existing);
    fs::rename(tmp, final);
  }
}
#endif

// Works only with error codes, so cleaning up cannot hide the result of the caller or stop the
// start-up; a folder that could not be removed is simply left.
void borrar_staging(const fs::path& staging) noexcept {
  std::error_code ec;
  if (fs::is_directory(staging, ec)) fs::remove_all(staging, ec);
}

}  // namespace

// ---- versions ---------------------------------------------------------------

std::optional<int> comparar_versiones(std::string_view a, std::string_view b) {
  // Missing release numbers count as zero, so 1.4 equals 1.4.0, and numbers are compared as
  // numbers, so 1.10 is above 1.9. With equal releases the phase decides: 1.4.0rc2 has fase 2 and
  // 1.4.0 has fase 3, so the final one is newer. Either side being unreadable gives nullopt, not
  // equality.
  const auto va = leer_version(a);
  const auto vb = leer_version(b);
  if (!va || !vb) return std::nullopt;
  const std::size_t n = std::max(va->release.size(), vb->release.size());
  for (std::size_t i = 0; i < n; ++i) {
    const long x = i < va->release.size() ? va->release[i] : 0;
    const long y = i < vb->release.size() ? vb->release[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (va->fase != vb->fase) return va->fase < vb->fase ? -1 : 1;
  if (va->numero_fase != vb->numero_fase) return va->numero_fase < vb->numero_fase ? -1 : 1;
  return 0;
}

// An unreadable version on either side counts as not newer, so it is neither offered for download
// nor applied.
bool es_mas_nueva(std::string_view remota, std::string_view instalada) {
  const auto c = comparar_versiones(remota, instalada);
  return c && *c > 0;
}

// ---- settings ---------------------------------------------------------------

bool es_empaquetado() {
#ifdef VEL_DESKTOP_EMPAQUETADO
  return true;
#else
  return false;
#endif
}

// Chooses the first root of trust: the environment variable, then a file beside the executable,
// then the packaged subfolder. The path returned need not exist; root_utilizable answers false for
// one that cannot be opened.
fs::path ruta_root_confiable() {
  if (const std::string r = env("VEL_UPDATE_ROOT"); !r.empty()) return fs::path(r);
  const fs::path junto = ruta_ejecutable().parent_path() / "trusted_root.json";
  std::error_code ec;
  if (fs::exists(junto, ec)) return junto;
  if (es_empaquetado()) return ruta_ejecutable().parent_path() / "vel_desktop" / "trusted_root.json";
  return junto;
}

// A quick check that the file has the shape of root metadata; the signatures are checked later by
// the TUF client. Parsing is done without exceptions, so damaged JSON simply means that updates
// are disabled.
bool root_utilizable(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  if (!in) return false;
  const json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  if (const auto p = j.find("_velmora_placeholder"); p != j.end()) {
    // The marker counts when its value is true, a nonzero number, a non-empty string or a
    // non-empty container. A marker that is false, 0 or null does not disable the file.
    const bool verdadero = (p->is_boolean() && p->get<bool>()) || (p->is_number() && p->get<double>() != 0) ||
                           (p->is_string() && !p->get_ref<const std::string&>().empty()) ||
                           ((p->is_object() || p->is_array()) && !p->empty());
    if (verdadero) return false;
  }
  const auto s = j.find("signed");
  return s != j.end() && s->is_object() && s->value("_type", json()) == "root";
}

// Each condition can switch updates off on its own, and the root file is read only after the cheap
// tests pass. A build that is not packaged takes part only when VEL_UPDATE_FORCE is set.
bool _habilitado(bool no_window) {
  if (!env("VEL_NO_UPDATE").empty()) return false;
  if (no_window) return false;
  if (!es_empaquetado() && env("VEL_UPDATE_FORCE").empty()) return false;
  return root_utilizable(ruta_root_confiable());
}

// Trailing slashes are removed because _comprobar_y_descargar appends "/metadata/" and
// "/targets/", and the TUF client needs those addresses to end in exactly that way.
std::string repo_base() {
  std::string base = env("VEL_UPDATE_URL");
  if (base.empty()) base = std::string(REPO_BASE_DEFECTO);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

fs::path carpeta_instalacion() {
  if (const std::string d = env("VEL_UPDATE_INSTALL_DIR"); !d.empty()) return fs::path(d);
  return ruta_ejecutable().parent_path();
}

Rutas rutas_en(const fs::path& carpeta_update) {
  return {.base = carpeta_update,
          .metadata = carpeta_update / "metadata",
          .targets = carpeta_update / "targets",
          .staging = carpeta_update / "staging",
          .pendiente = carpeta_update / "pendiente.json"};
}

Rutas rutas() { return rutas_en(server::config::entorno_local::base_dir() / "update"); }

// ---- staged-update record ---------------------------------------------------

std::optional<json> leer_pendiente(const Rutas& r) {
  std::ifstream in(r.pendiente, std::ios::binary);
  if (!in) return std::nullopt;
  json j = json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The record is written to a temporary file and renamed, so a reader finds the previous record or
// the complete new one, not half of one. It must be written after extraction, because its presence
// is what makes the next start look at the staging folder.
void escribir_pendiente(const Rutas& r, const Pendiente& p) {
  nlohmann::ordered_json j;
  j["version"] = p.version;
  j["staging"] = p.staging.string();
  j["archive"] = p.archive;
  j["sha256"] = p.sha256;
  j["length"] = p.length;
  fs::create_directories(r.pendiente.parent_path());
  const fs::path tmp = r.pendiente.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // Bytes that are not valid UTF-8, which a path may contain, are replaced instead of making
    // dump throw.
    out << j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // The flush brings out write errors such as a full disk before the rename, so a truncated file
    // does not replace a good record. The block then closes the file, which Windows needs before
    // it can be renamed.
    if (!out.flush()) throw std::runtime_error("no se puede escribir " + tmp.string());
  }
  fs::rename(tmp, r.pendiente);
}

void borrar_pendiente(const Rutas& r) noexcept {
  std::error_code ec;
  fs::remove(r.pendiente, ec);
}

// ---- hashing and verification -----------------------------------------------

std::string sha256_stream(std::istream& in) {
  Sha256 h;
  std::vector<char> bloque(BLOQUE_HASH);
  while (in) {
    in.read(bloque.data(), static_cast<std::streamsize>(bloque.size()));
    // The last read usually fills only part of the block and sets the end-of-file state, yet those
    // bytes still count; gcount says how many there are.
    if (in.gcount() > 0) h.update(bloque.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end also stops the loop, so bad() is what separates a real read error from a
  // complete digest.
  if (in.bad()) throw std::runtime_error("error de lectura al calcular SHA-256");
  return h.hex_final();
}

std::string sha256_archivo(const fs::path& ruta) {
  std::ifstream in(ruta, std::ios::binary);
  if (!in) throw fs::filesystem_error("no se puede abrir", ruta, std::make_error_code(std::errc::io_error));
  return sha256_stream(in);
}

// Compares in both directions: each file in the archive must be in staging with the same size and
// hash, and each file in staging must come from the archive. The first direction finds changed or
// missing files, the second finds added ones. Links, unreadable entries and exceptions all count
// as a mismatch.
bool _staging_coincide_con_archive(const fs::path& staging, const fs::path& archive) {
  try {
    struct Esperado {
      std::uint64_t tam;
      std::string sha;
    };
    std::map<std::string, Esperado> esperados;
    {
      Lector l;
      if (!l.abrir(archive)) return false;
      archive_entry* e = nullptr;
      std::vector<char> bloque(BLOQUE_HASH);
      int rc;
      while ((rc = archive_read_next_header(l.a, &e)) == ARCHIVE_OK) {
        if (es_enlace_o_especial(e)) return false;
        if (archive_entry_filetype(e) == AE_IFDIR) continue;
        Sha256 h;
        std::uint64_t tam = 0;
        la_ssize_t n;
        while ((n = archive_read_data(l.a, bloque.data(), bloque.size())) > 0) {
          h.update(bloque.data(), static_cast<std::size_t>(n));
          tam += static_cast<std::uint64_t>(n);
        }
        if (n < 0) return false;
        esperados[nombre_miembro(archive_entry_pathname(e))] = {tam, h.hex_final()};
      }
      // The loop also ends on a damaged archive, so only a clean end of file makes the collected
      // list complete.
      if (rc != ARCHIVE_EOF) return false;
    }
    for (const auto& [nombre, esperado] : esperados) {
      const auto rel = relativa_segura(nombre);
      if (!rel) return false;
      const fs::path ruta = staging / *rel;
      // The link test is needed because is_regular_file follows links and would accept one that
      // points to a file elsewhere.
      if (fs::is_symlink(ruta) || !fs::is_regular_file(ruta)) return false;
      if (fs::file_size(ruta) != esperado.tam || sha256_archivo(ruta) != esperado.sha) return false;
    }
    for (const auto& entrada : fs::recursive_directory_iterator(staging)) {
      if (entrada.is_symlink()) return false;
      if (entrada.is_directory()) continue;
      const std::string rel = fs::relative(entrada.path(), staging).generic_string();
      if (!entrada.is_regular_file() || !esperados.contains(rel)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Tests the archive against the record before using it as the reference for staging, with the
// cheap size test ahead of the hash. A record without a hash or with length 0 is refused, which is
// also what happens to one written when no archive was found.
bool _verificar_artefacto(const fs::path& archive, const std::string& sha256, std::uint64_t length,
                          const fs::path& staging) {
  try {
    if (sha256.empty() || length == 0 || archive.empty() || !fs::is_regular_file(archive)) return false;
    if (fs::file_size(archive) != length) return false;
    if (sha256_archivo(archive) != sha256) {
      logger()->warn("Re-verificación: el archive cacheado no casa con el hash TUF.");
      return false;
    }
  } catch (const std::exception&) {
    return false;
  }
  return _staging_coincide_con_archive(staging, archive);
}

void extraer_archive(const fs::path& archive, const fs::path& destino) {
  std::error_code ec;
  // Errors here are ignored because a file that could not be removed is noticed later: creating
  // the same name with O_EXCL fails and the extraction throws.
  fs::remove_all(destino, ec);
  fs::create_directories(destino);
  Lector l;
  if (!l.abrir(archive)) throw tuf::ErrorTuf(std::string("archive ilegible: ") + archive_error_string(l.a));
  archive_entry* e = nullptr;
  std::vector<char> bloque(BLOQUE_HASH);
  int rc;
  while ((rc = archive_read_next_header(l.a, &e)) == ARCHIVE_OK) {
    const std::string nombre = nombre_miembro(archive_entry_pathname(e));
    if (es_enlace_o_especial(e)) throw tuf::ErrorTuf("el archive contiene un enlace o un dispositivo: " + nombre);
    const auto rel = relativa_segura(nombre);
    if (!rel) {
      // The entry for the archive's own top folder, "./", has become an empty name by now. It
      // needs no work, since destino already exists; any other name without a usable path stops
      // the extraction.
      if (archive_entry_filetype(e) == AE_IFDIR && (nombre.empty() || nombre == "." || nombre == "./")) continue;
      throw tuf::ErrorTuf("el archive contiene una ruta fuera de la carpeta: " + nombre);
    }
    const fs::path ruta = destino / *rel;
    if (archive_entry_filetype(e) == AE_IFDIR) {
      fs::create_directories(ruta);
      continue;
    }
    // Tar files need not list a folder before its files, so the parent is created here too.
    fs::create_directories(ruta.parent_path());
    // No link exists under destino (it was emptied and links are refused), and
    // O_NOFOLLOW | O_EXCL keep a file from being written through one anyway.
    const int fd = ::open(ruta.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw tuf::ErrorTuf("no se puede crear " + nombre + " (¿repetido en el archive?)");
    la_ssize_t n;
    bool ok = true;
    while ((n = archive_read_data(l.a, bloque.data(), bloque.size())) > 0) {
      if (::write(fd, bloque.data(), static_cast<std::size_t>(n)) != n) {
        ok = false;
        break;
      }
    }
    // close comes first in the condition so that the descriptor is released on the failure paths
    // as well, and its own error counts, since a delayed write error may appear only there.
    if (::close(fd) != 0 || n < 0 || !ok) throw tuf::ErrorTuf("no se pudo extraer " + nombre);
    // Of the mode stored in the archive only the owner's execute bit matters: 0755 or 0700 makes
    // the file executable for everyone, while 0644 or 0600 leaves it as created.
    if (archive_entry_perm(e) & 0100)
      fs::permissions(ruta, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
  }
  if (rc != ARCHIVE_EOF) throw tuf::ErrorTuf(std::string("archive dañado: ") + archive_error_string(l.a));
}

// ---- installer --------------------------------------------------------------

OpcionesInstalador opciones_instalador(const fs::path& carpeta, bool windows) {
  OpcionesInstalador o;
  if (!windows) return o;
  o.batch_template = std::string(WIN_BATCH_REINICIO);
  o.exe_path = carpeta / "Velmora.exe";
  o.sin_consola = true;
  o.log_file = "velmora-actualizacion.log";
  return o;
}

std::string batch_reinicio(const fs::path& origen, const fs::path& destino, const OpcionesInstalador& opciones,
                           const fs::path& ruta_batch) {
  const fs::path log = ruta_batch.parent_path() / opciones.log_file;
  // The batch runs itself again with its output appended to the log file.
  const std::string log_lines =
      "if not \"%~1\"==\"log\" (call \"%~f0\" log >> \"" + log.string() + "\" 2>&1 & exit /b)";
  std::string t = opciones.batch_template;
  t = reemplazar(t, "{log_lines}", log_lines);
  t = reemplazar(t, "{src_dir}", origen.string());
  t = reemplazar(t, "{dst_dir}", destino.string());
  // Robocopy copies subfolders and also files that look the same. It retries each file up to 10
  // times, 2 seconds apart, which gives the old program about 20 seconds to close and release its
  // files.
  t = reemplazar(t, "{robocopy_options}", "/E /IS /IT /R:10 /W:2 /NFL /NDL /NP");
  t = reemplazar(t, "{exe_path}", opciones.exe_path.string());
  // The bare goto ends the batch context first, so cmd no longer needs the file when del removes
  // it.
  t = reemplazar(t, "{delete_self}", "(goto) 2>nul & del \"%~f0\"");
  return t;
}

void instalar(const fs::path& origen, const fs::path& destino, const OpcionesInstalador& opciones) {
#ifdef _WIN32
  wchar_t tmp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, tmp);
  const fs::path batch = fs::path(tmp) / "velmora-actualizar.bat";
  {
    // Binary mode keeps the explicit "\r\n" conversion intact; text mode on Windows would add a
    // second "\r". The block closes the file before cmd.exe opens it.
    std::ofstream out(batch, std::ios::binary | std::ios::trunc);
    std::string texto = batch_reinicio(origen, destino, opciones, batch);
    out << reemplazar(texto, "\n", "\r\n");
  }
  std::wstring linea = L"cmd.exe /c \"" + batch.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, linea.data(), nullptr, nullptr, FALSE, opciones.sin_consola ? CREATE_NO_WINDOW : 0,
                      nullptr, nullptr, &si, &pi)) {
    return;
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // The process must end so that Windows unlocks its executable for the batch. When the batch
  // could not be started, the return above keeps the current program running instead.
  ExitProcess(0);
#else
  (void)opciones;
  copiar_sobre(origen, destino);
  const fs::path exe = destino / ruta_ejecutable().filename();
  // Buffered stdio output lives in this process's memory, which a successful exec discards, so it
  // is written out first.
  std::fflush(nullptr);
  ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
  // Only when the new program cannot be started: the caller goes on.
#endif
}

// ---- the update client -------------------------------------------------------

ClienteActualizaciones::ClienteActualizaciones(Opciones opciones)
    : opciones_(std::move(opciones)),
      tuf_(tuf::OpcionesCliente{.carpeta_metadata = opciones_.carpeta_metadata,
                                .url_metadata = opciones_.url_metadata,
                                .url_targets = opciones_.url_targets,
                                .descargar = opciones_.descargar,
                                .descargar_archivo = opciones_.descargar_archivo}) {}

// Refreshes the signed metadata first, so the names examined below come from verified targets.
// Returns the highest version above the installed one and keeps its file name for
// download_and_apply_update, which therefore has to be called afterwards.
std::optional<std::string> ClienteActualizaciones::check_for_updates() {
  tuf_.refrescar();
  const std::string prefijo = opciones_.app_name + "-";
  constexpr std::string_view kSufijo = ".tar.gz";
  std::optional<std::string> mejor;
  for (const auto& [nombre, info] : tuf_.targets().items()) {
    if (!nombre.starts_with(prefijo) || !nombre.ends_with(kSufijo)) continue;
    // With the prefix "app-", the name "app-1.10.0.tar.gz" has 17 characters, and 17 - 4 - 7
    // leaves the 6 of "1.10.0". The subtraction cannot go below zero: the prefix ends in '-',
    // which the suffix does not contain, so the two cannot overlap.
    const std::string version = nombre.substr(prefijo.size(), nombre.size() - prefijo.size() - kSufijo.size());
    if (!es_mas_nueva(version, opciones_.version_actual)) continue;
    if (!mejor || es_mas_nueva(version, *mejor)) {
      mejor = version;
      nombre_nuevo_ = nombre;
    }
  }
  return mejor;
}

// The order matters: the download is checked against its signed length and hashes before it is
// unpacked, and archive_local_ is set before the hook runs because the hook reads it. If unpacking
// throws, the hook is not called and no new record is written.
void ClienteActualizaciones::download_and_apply_update(
    const std::function<void(const fs::path&, const fs::path&)>& hook) {
  if (nombre_nuevo_.empty()) throw tuf::ErrorTuf("no hay ninguna versión nueva que descargar");
  archive_local_ = tuf_.descargar_target(nombre_nuevo_, opciones_.carpeta_targets);
  extraer_archive(archive_local_, opciones_.carpeta_extraccion);
  hook(opciones_.carpeta_extraccion, opciones_.carpeta_instalacion);
}

// ---- steps ------------------------------------------------------------------

Contexto contexto() {
  Contexto c;
  c.rutas = rutas();
  c.version_instalada = core::kVersion;
  c.carpeta_instalacion = carpeta_instalacion();
  c.repo_base = repo_base();
  c.root_confiable = ruta_root_confiable();
#ifdef _WIN32
  c.windows = true;
#endif
  return c;
}

// Returns true only when the staged update was handed to the installer and the installer came
// back. False means nothing was applied, and check_and_apply then goes on to look for a download.
bool _aplicar_pendiente(const Contexto& c) {
  const auto registro = leer_pendiente(c.rutas);
  if (!registro) return false;
  const std::string version = registro->contains("version") && (*registro)["version"].is_string()
                                  ? (*registro)["version"].get<std::string>()
                                  : std::string();
  const fs::path staging = registro->contains("staging") && (*registro)["staging"].is_string()
                               ? fs::path((*registro)["staging"].get<std::string>())
                               : fs::path();
  // Only the work area's own staging folder is ever removed or installed: a
  // damaged record naming any other folder is dropped and that folder left alone.
  if (staging.lexically_normal() != c.rutas.staging.lexically_normal()) {
    logger()->warn("Registro de actualización pendiente con una carpeta ajena ({}): se descarta.", staging.string());
    borrar_pendiente(c.rutas);
    return false;
  }
  // This is also the cleanup after a successful update: once the installed version equals the
  // recorded one, the record and the staging folder are removed. A missing or unreadable version
  // takes the same path.
  if (!es_mas_nueva(version, c.version_instalada)) {
    borrar_pendiente(c.rutas);
    if (!staging.empty()) borrar_staging(staging);
    return false;
  }
  std::error_code ec;
  if (staging.empty() || !fs::is_directory(staging, ec) || fs::is_empty(staging, ec)) {
    borrar_pendiente(c.rutas);
    return false;
  }
  const std::string archive =
      registro->value("archive", json()).is_string() ? (*registro)["archive"].get<std::string>() : "";
  const std::string sha = registro->value("sha256", json()).is_string() ? (*registro)["sha256"].get<std::string>() : "";
  std::uint64_t length = 0;
  // A negative, fractional or missing length stays 0, which _verificar_artefacto refuses.
  if (const auto l = registro->find("length"); l != registro->end() && l->is_number_unsigned())
    length = l->get<std::uint64_t>();
  // The first test shows that archive, record and staging agree with each other; the second ties
  // the archive to the signed metadata. Both are needed before anything is installed, and a
  // failure clears record and staging so that the next download starts afresh.
  if (!_verificar_artefacto(fs::path(archive), sha, length, staging) ||
      !firmado_en_targets(c.rutas, version, fs::path(archive))) {
    logger()->warn(
        "Re-verificación de la actualización {} FALLIDA: artefacto preparado corrupto o manipulado; se descarta y se "
        "reintentará la descarga.",
        version);
    borrar_pendiente(c.rutas);
    borrar_staging(staging);
    return false;
  }
  logger()->info("Aplicando actualización pendiente {}…", version);
  c.instalador(staging, c.carpeta_instalacion, opciones_instalador(c.carpeta_instalacion, c.windows));
  return true;
}

bool _comprobar_y_descargar(const Contexto& c) {
  fs::create_directories(c.rutas.metadata);
  // The shipped root is copied only the first time. Afterwards the folder holds the root that the
  // TUF client has moved forward, and copying again would take it back to an older one.
  if (!fs::exists(c.rutas.metadata / "root.json")) fs::copy_file(c.root_confiable, c.rutas.metadata / "root.json");
  fs::create_directories(c.rutas.targets);
  fs::create_directories(c.rutas.staging);

  ClienteActualizaciones cliente({.carpeta_instalacion = c.carpeta_instalacion,
                                  .version_actual = c.version_instalada,
                                  .carpeta_metadata = c.rutas.metadata,
                                  .url_metadata = c.repo_base + "/metadata/",
                                  .carpeta_targets = c.rutas.targets,
                                  .url_targets = c.repo_base + "/targets/",
                                  .carpeta_extraccion = c.rutas.staging,
                                  .descargar = c.descargar,
                                  .descargar_archivo = c.descargar_archivo});
  const auto nueva = cliente.check_for_updates();
  if (!nueva) return false;
  const std::string version = *nueva;
  // The install hook installs nothing: it records what was staged.
  const auto _stage_install = [&](const fs::path& origen, const fs::path&) {
    Pendiente p;
    p.version = version;
    p.staging = origen;
    const fs::path& archive = cliente.archive_local();
    // Without an archive the hash and length stay empty, and the next start refuses such a record
    // instead of installing it.
    if (!archive.empty() && fs::is_regular_file(archive)) {
      p.archive = archive.string();
      p.sha256 = sha256_archivo(archive);
      p.length = fs::file_size(archive);
    }
    escribir_pendiente(c.rutas, p);
    logger()->info("Actualización {} descargada y preparada (se aplicará al próximo arranque).", version);
  };
  cliente.download_and_apply_update(_stage_install);
  return fs::exists(c.rutas.pendiente);
}

// Building the context can throw too, for instance while working out folders, so it has a guard of
// its own outside the one in the other overload.
void check_and_apply(bool no_window) {
  if (!_habilitado(no_window)) return;
  try {
    check_and_apply(no_window, contexto());
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "El auto-update falló en el arranque (se reintentará).", e);
  }
}

void check_and_apply(bool no_window, const Contexto& c) {
  if (no_window) return;
  try {
    std::lock_guard lock(cerrojo_area());
    // A pending update is tried first; only when none was applied is the repository asked.
    // Something downloaded now is not installed in this run but waits for the next start.
    if (!_aplicar_pendiente(c)) _comprobar_y_descargar(c);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "El auto-update falló en el arranque (se reintentará).", e);
  } catch (...) {
    logger()->warn("El auto-update falló en el arranque (se reintentará).");
  }
}

// Passes false for no_window because that condition concerns only the start-up step. The caller
// receives a status word and does not have to handle exceptions.
ResultadoComprobacion comprobar_a_demanda() {
  if (!_habilitado(false)) return {"deshabilitado", ""};
  try {
    return comprobar_a_demanda(contexto());
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "comprobar_a_demanda: fallo al comprobar actualizaciones.", e);
    return {"error", ""};
  }
}

ResultadoComprobacion comprobar_a_demanda(const Contexto& c) {
  try {
    // The lock is held during the whole download, so a second request waits and then does its own
    // check. This path only prepares an update and does not install a pending one.
    std::lock_guard lock(cerrojo_area());
    if (!_comprobar_y_descargar(c)) return {"al_dia", ""};
    const auto registro = leer_pendiente(c.rutas);
    // The version is read back from the record on disk, so what is reported is what the next start
    // will find; it is empty when the record has no text version.
    const std::string v =
        registro && registro->value("version", json()).is_string() ? (*registro)["version"].get<std::string>() : "";
    return {"preparada", v};
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "comprobar_a_demanda: fallo al comprobar actualizaciones.", e);
    return {"error", ""};
  } catch (...) {
    logger()->warn("comprobar_a_demanda: fallo al comprobar actualizaciones.");
    return {"error", ""};
  }
}

}  // namespace vel::desktop::updater
