#pragma once
// Rotating local copies of the desktop's SQLite database in one folder.
//
// A copy is a complete SQLite database named db-YYYYmmdd-HHMMSS.sqlite3 after
// the machine's local date and time it was made, so names sort in time order.
// Every regular file of the folder whose name matches PATRON_NOMBRE counts as
// a copy, whoever put it there; the newest is the last in name order and its
// age is the time since its last modification.
//
// Copies are written under a temporary name outside the pattern and renamed
// into place only once complete, so a copy that fails midway (full disk, I/O
// error) never counts as a copy, never stops the next start-up copy and never
// pushes a good copy out by rotation.
//
// Log records go to the logger "vel_desktop.backup_local".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vel::desktop::backup_local {

// Copies kept in each folder.
inline constexpr int MAX_COPIAS = 10;
// Age in hours of the newest copy above which a start-up copy is due.
inline constexpr double UMBRAL_HORAS = 20;
// File-name pattern that identifies a copy: "db-", anything, ".sqlite3".
inline constexpr std::string_view PATRON_NOMBRE = "db-*.sqlite3";

// True when the folder holds no copy (or does not exist), or when the newest
// copy is strictly older than `umbral_horas`.
bool necesita_backup(const std::filesystem::path& carpeta_backups, double umbral_horas = UMBRAL_HORAS);

// Deletes the oldest copies (start of the name order) beyond `max_copias`.
// A deletion that fails is logged as a warning and the others still go.
void rotar(const std::filesystem::path& carpeta_backups, int max_copias = MAX_COPIAS);

// Copies the database at `ruta_bd` into the folder (created with its parents
// when missing) when a copy is due or `forzar` is set, then rotates the
// folder. The path of the copy made; none when the database file is missing,
// no copy was due or the copy failed (logged). Never throws.
std::optional<std::filesystem::path> hacer_backup(const std::filesystem::path& ruta_bd,
                                                  const std::filesystem::path& carpeta_backups,
                                                  int max_copias = MAX_COPIAS, double umbral_horas = UMBRAL_HORAS,
                                                  bool forzar = false) noexcept;

// Helpers, also used by the screen that lists the copies.

// True when a file name matches PATRON_NOMBRE (case-sensitive).
bool es_copia(std::string_view nombre);
// The machine's current local time as the date part of a copy's name:
// "20261221-153000".
std::string marca_tiempo();
// The copy's file name for the current time: "db-20261221-153000.sqlite3".
std::string nombre_copia();
// Hours from the file's last modification to core::Instant::now() (negative
// when it lies in the future). Throws std::filesystem::filesystem_error when it cannot be read.
double edad_horas(const std::filesystem::path& archivo);
// The copies of the folder in name order; empty when the folder does not
// exist. Throws std::filesystem::filesystem_error when it cannot be listed.
std::vector<std::filesystem::path> copias(const std::filesystem::path& carpeta_backups);

}  // namespace vel::desktop::backup_local
