#include "vel_desktop/backup_local.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "vel_core/datetime.h"
#include "vel_core/log.h"

namespace vel::desktop::backup_local {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefijo = "db-";
constexpr std::string_view kSufijo = ".sqlite3";
// How long either connection waits for a lock held by another connection.
constexpr int kEsperaMs = 5000;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto lg = core::log::get("vel_desktop.backup_local");
  return lg;
}

// One SQLite connection opened directly on a file, closed when it goes out of
// scope unless close() already did.
class Conexion {
 public:
  Conexion(const fs::path& ruta, int flags) {
    const int rc = sqlite3_open_v2(ruta.string().c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
      const std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      throw std::runtime_error(fmt::format("No se puede abrir {}: {}", ruta.string(), msg));
    }
    sqlite3_busy_timeout(db_, kEsperaMs);
  }
  ~Conexion() {
    if (db_) sqlite3_close_v2(db_);
  }
  Conexion(const Conexion&) = delete;
  Conexion& operator=(const Conexion&) = delete;

  sqlite3* get() const { return db_; }

  void close() {
    sqlite3* db = std::exchange(db_, nullptr);
    const int rc = sqlite3_close(db);
    if (rc != SQLITE_OK) {
      sqlite3_close_v2(db);
      throw std::runtime_error(fmt::format("No se pudo cerrar la copia: {}", sqlite3_errstr(rc)));
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

// The whole database at `origen` copied into the new file `destino` with
// SQLite's online backup, in one step: a consistent state of the database,
// write-ahead log included, even while other connections write to it. The
// copy's connection is closed before the database's, also on failure.
void copiar_en_linea(const fs::path& origen, const fs::path& destino) {
  Conexion bd(origen, SQLITE_OPEN_READWRITE);
  Conexion copia(destino, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3_backup* backup = sqlite3_backup_init(copia.get(), "main", bd.get(), "main");
  if (!backup) throw std::runtime_error(fmt::format("No se pudo iniciar la copia: {}", sqlite3_errmsg(copia.get())));
  const int paso = sqlite3_backup_step(backup, -1);
  const int fin = sqlite3_backup_finish(backup);
  if (paso != SQLITE_DONE) throw std::runtime_error(fmt::format("La copia falló: {}", sqlite3_errstr(paso)));
  if (fin != SQLITE_OK) throw std::runtime_error(fmt::format("La copia falló: {}", sqlite3_errmsg(copia.get())));
  copia.close();
}

// A name in the same folder that never matches the pattern (leading dot,
// trailing ".part") and that no other copy in progress uses.
fs::path ruta_temporal(const fs::path& carpeta, const std::string& nombre) {
  static std::atomic<std::uint64_t> contador{0};
  return carpeta / fmt::format(".{}.{}-{}.part", nombre, ::getpid(), contador++);
}

// Removes a copy that did not finish, with any journal SQLite left beside it.
void borrar_temporal(const fs::path& temporal) noexcept {
  std::error_code ec;
  for (const char* sufijo : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(fs::path(temporal.string() + sufijo), ec);
  }
}

}  // namespace

bool es_copia(std::string_view nombre) {
  return nombre.size() >= kPrefijo.size() + kSufijo.size() && nombre.starts_with(kPrefijo) && nombre.ends_with(kSufijo);
}

std::string marca_tiempo() {
  // The machine's own zone (TZ, else the system's), as the user reads the clock.
  const std::time_t segundos = static_cast<std::time_t>(core::Instant::now().unix_micros() / 1'000'000);
  std::tm local{};
  ::tzset();
  if (::localtime_r(&segundos, &local) == nullptr) return core::format_madrid(core::Instant::now(), "%Y%m%d-%H%M%S");
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

std::string nombre_copia() { return fmt::format("{}{}{}", kPrefijo, marca_tiempo(), kSufijo); }

double edad_horas(const fs::path& archivo) {
  using namespace std::chrono;
  const auto modificado = file_clock::to_sys(fs::last_write_time(archivo));
  const auto micros = duration_cast<microseconds>(modificado.time_since_epoch()).count();
  const auto edad = core::Instant::now().unix_micros() - micros;
  return static_cast<double>(edad) / 3'600'000'000.0;
}

std::vector<fs::path> copias(const fs::path& carpeta_backups) {
  std::vector<fs::path> out;
  if (!fs::is_directory(carpeta_backups)) return out;
  for (const auto& entrada : fs::directory_iterator(carpeta_backups)) {
    if (es_copia(entrada.path().filename().string()) && entrada.is_regular_file()) out.push_back(entrada.path());
  }
  std::sort(out.begin(), out.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  return out;
}

bool necesita_backup(const fs::path& carpeta_backups, double umbral_horas) {
  const auto existentes = copias(carpeta_backups);
  if (existentes.empty()) return true;
  return edad_horas(existentes.back()) > umbral_horas;
}

void rotar(const fs::path& carpeta_backups, int max_copias) {
  const auto existentes = copias(carpeta_backups);
  const auto limite = static_cast<std::size_t>(std::max(max_copias, 0));
  if (existentes.size() <= limite) return;
  const std::size_t sobran = existentes.size() - limite;
  for (std::size_t i = 0; i < sobran; ++i) {
    const std::string nombre = existentes[i].filename().string();
    std::error_code ec;
    fs::remove(existentes[i], ec);
    if (ec) {
      logger()->warn("[backup-local] No se pudo eliminar {}: {}", nombre, ec.message());
    } else {
      logger()->info("[backup-local] Copia antigua eliminada: {}", nombre);
    }
  }
}

std::optional<fs::path> hacer_backup(const fs::path& ruta_bd, const fs::path& carpeta_backups, int max_copias,
                                     double umbral_horas, bool forzar) noexcept {
  try {
    if (!fs::exists(ruta_bd)) {
      logger()->warn("[backup-local] BD no encontrada: {} — omitiendo backup.", ruta_bd.string());
      return std::nullopt;
    }
    fs::create_directories(carpeta_backups);
    if (!forzar && !necesita_backup(carpeta_backups, umbral_horas)) {
      logger()->debug("[backup-local] Copia reciente (<{:.0f} h), backup omitido.", umbral_horas);
      return std::nullopt;
    }

    const std::string nombre = nombre_copia();
    const fs::path destino = carpeta_backups / nombre;
    logger()->info("[backup-local] Creando copia: {} → {}", ruta_bd.filename().string(), nombre);
    // Only a finished copy takes the copy's name; a copy made in the same
    // second replaces the earlier one's content.
    const fs::path temporal = ruta_temporal(carpeta_backups, nombre);
    try {
      copiar_en_linea(ruta_bd, temporal);
      fs::rename(temporal, destino);
    } catch (...) {
      borrar_temporal(temporal);
      throw;
    }
    logger()->info("[backup-local] Copia creada: {} ({} KB)", nombre, fs::file_size(destino) / 1024);

    rotar(carpeta_backups, max_copias);
    return destino;
  } catch (const std::exception& e) {
    try {
      core::log::error_exc(logger(), fmt::format("[backup-local] Error haciendo backup: {}", e.what()), e);
    } catch (...) {
      // A log line is never worth an exception.
    }
  } catch (...) {
    try {
      logger()->error("[backup-local] Error haciendo backup: error desconocido");
    } catch (...) {
      // A log line is never worth an exception.
    }
  }
  return std::nullopt;
}

}  // namespace vel::desktop::backup_local
