/*
 * Keeps the installation's choices in one JSON file: the active environment, a cloud address for
 * each environment, the accepted terms and the backup preferences. Reading goes through cargar,
 * which passes whatever it finds to normalizar, so callers get every key with the right type even
 * from a missing or damaged file. Writing goes through guardar, which under a process-wide lock
 * reads the file again, merges the changes, normalises the result and replaces the file in one
 * step. The getters and setters are thin layers over these two and keep no copy in memory.
 */
#include "vel_server/config/entorno_local.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "vel_core/text.h"

namespace vel::server::config::entorno_local {

namespace fs = std::filesystem;

namespace {

bool es_entorno(std::string_view nombre) {
  return std::find(ENTORNOS.begin(), ENTORNOS.end(), nombre) != ENTORNOS.end();
}

// May return the view it was given, so the caller's text must outlive the result.
std::string_view entorno_o_produccion(std::string_view nombre) { return es_entorno(nombre) ? nombre : PRODUCCION; }

std::string texto_recortado(const Contenido& obj, std::string_view clave) {
  const auto it = obj.find(std::string(clave));
  if (it == obj.end() || !it->is_string()) return "";
  return core::text::strip(it->get_ref<const std::string&>());
}

// Truth value as the file's readers have always understood it: null, false,
// zero, '' and empty lists or objects are false; anything else is true (the
// text "false" included).
bool verdadero(const Contenido& v) {
  switch (v.type()) {
    case Contenido::value_t::boolean:
      return v.get<bool>();
    case Contenido::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case Contenido::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case Contenido::value_t::number_float:
      return v.get<double>() != 0.0;
    case Contenido::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case Contenido::value_t::array:
    case Contenido::value_t::object:
      return !v.empty();
    case Contenido::value_t::binary:
      return !v.get_binary().empty();
    default:
      return false;
  }
}

// Builds a new object rather than correcting the old one: unknown keys are dropped, and missing or
// mistyped ones get their default. The getters rely on this when they call get without checking
// the type.
Contenido normalizar(const Contenido& leido) {
  static const Contenido vacio = Contenido::object();
  const Contenido& d = leido.is_object() ? leido : vacio;
  Contenido out = Contenido::object();

  const auto entorno = d.find("entorno");
  out["entorno"] = entorno != d.end() && entorno->is_string() && es_entorno(entorno->get_ref<const std::string&>())
                       ? entorno->get<std::string>()
                       : std::string(PRODUCCION);

  const auto clouds = d.find("clouds");
  Contenido c = Contenido::object();
  for (const auto nombre : ENTORNOS) {
    c[std::string(nombre)] = clouds != d.end() && clouds->is_object() ? texto_recortado(*clouds, nombre) : "";
  }
  out["clouds"] = std::move(c);

  const auto onboarding = d.find("onboarding");
  out["onboarding"] = onboarding != d.end() && onboarding->is_string() ? onboarding->get<std::string>() : "";

  const auto backup = d.find("backup");
  Contenido b = Contenido::object();
  if (backup != d.end() && backup->is_object()) {
    const auto al_cerrar = backup->find("al_cerrar");
    b["carpeta_externa"] = texto_recortado(*backup, "carpeta_externa");
    b["al_cerrar"] = al_cerrar != backup->end() && verdadero(*al_cerrar);
  } else {
    b["carpeta_externa"] = "";
    b["al_cerrar"] = false;
  }
  out["backup"] = std::move(b);
  return out;
}

// One save at a time in the process: each save re-reads the file, so two
// request threads changing different keys both keep their change.
std::mutex& mutex_guardado() {
  static std::mutex m;
  return m;
}

[[noreturn]] void fallo(const std::string& que, const fs::path& ruta, int err) {
  throw fs::filesystem_error(que, ruta, std::error_code(err, std::generic_category()));
}

// Writes `texto` to a new sibling file with a name of its own, flushes it to
// disk and renames it over `destino`: readers see the old or the new file,
// never part of one.
void reemplazar(const fs::path& destino, const std::string& texto) {
  static std::atomic<unsigned long> secuencia{0};
  fs::path tmp;
  int fd = -1;
  // The process id separates processes and the counter separates calls within one. O_EXCL refuses
  // a name already taken, for instance by a leftover file, and the loop then tries the next
  // number; any other error ends it at once.
  for (int intento = 0; fd < 0; ++intento) {
    tmp = destino;
    tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(secuencia++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && (errno != EEXIST || intento > 100)) fallo("No se puede crear el archivo temporal", tmp, errno);
  }
  const auto abortar = [&](const char* que) {
    // Saved first, because close and unlink may change errno before it is reported.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    fallo(que, tmp, err);
  };
  // One write may take only part of the text, so the loop goes on from the bytes already written;
  // a call interrupted by a signal is repeated.
  for (std::size_t hecho = 0; hecho < texto.size();) {
    const auto n = ::write(fd, texto.data() + hecho, texto.size() - hecho);
    if (n < 0) {
      if (errno == EINTR) continue;
      abortar("No se puede escribir el archivo temporal");
    }
    hecho += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that after a crash the final name does not point to contents
  // that never reached the disk.
  if (::fsync(fd) != 0) abortar("No se puede volcar el archivo temporal");
  const int cerrado = ::close(fd);
  // Marked as closed before the check, so that abortar does not close the same descriptor twice.
  fd = -1;
  if (cerrado != 0) abortar("No se puede cerrar el archivo temporal");
  if (::rename(tmp.c_str(), destino.c_str()) != 0) abortar("No se puede reemplazar el archivo de configuración");
}

// The caller must hold mutex_guardado: another save between this read and the rename would be
// lost.
Contenido guardar_bloqueado(const Contenido& cambios) {
  const Contenido guardado = cargar();
  Contenido mezcla = guardado;
  if (cambios.is_object()) {
    for (auto it = cambios.begin(); it != cambios.end(); ++it) {
      const auto& clave = it.key();
      if ((clave == "clouds" || clave == "backup") && it->is_object()) {
        // These two merge key by key: a change with one environment's address keeps the other
        // addresses. The key is sure to exist, because cargar returns normalised contents.
        Contenido sub = guardado.at(clave);
        for (auto s = it->begin(); s != it->end(); ++s) sub[s.key()] = *s;
        mezcla[clave] = std::move(sub);
      } else {
        mezcla[clave] = *it;
      }
    }
  }
  Contenido out = normalizar(mezcla);
  fs::create_directories(base_dir());
  // Text that is not UTF-8 is stored with U+FFFD rather than failing the save.
  reemplazar(ruta_config(), out.dump(2, ' ', false, Contenido::error_handler_t::replace) + "\n");
  return out;
}

void exigir_entorno(std::string_view nombre) {
  if (!es_entorno(nombre)) throw std::invalid_argument("Entorno desconocido: '" + std::string(nombre) + "'");
}

fs::path carpeta_personal() {
  // An empty HOME counts as unset, and the user database is asked instead. The returned path
  // copies the directory before buf, which holds its text, goes away.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return ".";
}

}  // namespace

fs::path base_dir() {
  // Set but empty means the current directory; only an unset variable leads to the home folder.
  if (const char* base = std::getenv("VEL_DATA_BASE")) return *base ? fs::path(base) : fs::path(".");
  return carpeta_personal() / ".brunvalden";
}

fs::path ruta_config() { return base_dir() / "config.json"; }

// Does not report a bad file: text that fails to parse gives a discarded value, which is not an
// object, so normalizar returns the defaults, as for a file that cannot be opened.
Contenido cargar() {
  std::ifstream in(ruta_config(), std::ios::binary);
  if (!in) return normalizar({});
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return normalizar({});
  // The parser refuses bytes that are not UTF-8 as well as text that is not JSON.
  return normalizar(Contenido::parse(bytes, nullptr, false));
}

Contenido guardar(const Contenido& cambios) {
  // The mutex is not recursive, so code running under it must call guardar_bloqueado and not this
  // function.
  std::lock_guard lock(mutex_guardado());
  return guardar_bloqueado(cambios);
}

std::string entorno_activo() { return cargar()["entorno"].get<std::string>(); }

fs::path data_dir(std::optional<std::string_view> entorno) {
  // An unknown name falls back to production here, while url_cloud answers it with an empty text.
  const std::string nombre = entorno ? std::string(entorno_o_produccion(*entorno)) : entorno_activo();
  auto carpeta = base_dir() / nombre;
  fs::create_directories(carpeta);
  return carpeta;
}

std::string url_cloud(std::optional<std::string_view> entorno) {
  // One read serves both the active environment and its address, so the two come from the same
  // version of the file.
  const auto contenido = cargar();
  const std::string nombre = entorno ? std::string(*entorno) : contenido["entorno"].get<std::string>();
  return es_entorno(nombre) ? contenido["clouds"][nombre].get<std::string>() : "";
}

// The setters save only what they change, so a save made by another thread
// between their read and their write is kept.
Contenido set_entorno(std::string_view entorno) {
  exigir_entorno(entorno);
  return guardar({{"entorno", std::string(entorno)}});
}

Contenido set_url(std::string_view entorno, std::string_view url) {
  exigir_entorno(entorno);
  // The nested braces build {"clouds": {entorno: url}}, with the address trimmed; an empty one
  // clears that environment's entry.
  return guardar({{"clouds", {{std::string(entorno), core::text::strip(url)}}}});
}

std::string onboarding_aceptado() { return cargar()["onboarding"].get<std::string>(); }

Contenido marcar_onboarding(std::string_view version) { return guardar({{"onboarding", core::text::strip(version)}}); }

PreferenciasBackup preferencias_backup() {
  const auto b = cargar()["backup"];
  return {b["carpeta_externa"].get<std::string>(), b["al_cerrar"].get<bool>()};
}

Contenido guardar_preferencias_backup(std::string_view carpeta_externa, bool al_cerrar) {
  // Both preferences are written together, so a caller changing one must pass the current value of
  // the other.
  return guardar({{"backup", {{"carpeta_externa", core::text::strip(carpeta_externa)}, {"al_cerrar", al_cerrar}}}});
}

}  // namespace vel::server::config::entorno_local
