#pragma once
// Steps of the desktop's start-up and shut-down that the launcher calls on its
// main thread.
#include <filesystem>
#include <optional>

namespace vel::desktop::runtime {

// Copy of the default database into the data folder's backups/ and, when the
// installation file names one, into the external folder; each folder has its
// own due test (unless `forzar`) and its own rotation. The path of the
// internal copy, or none (no copy due, copy failed, or an in-memory
// database, which is never copied). Failures are logged, not thrown.
std::optional<std::filesystem::path> backup_sqlite(bool forzar = false);

// Copy on close: a forced backup_sqlite() when the installation file's backup
// preferences ask for it. Never throws.
void backup_al_cerrar() noexcept;

// The background sync worker: started once the server serves (its first
// pass comes 5 s later), stopped at shut-down before the copy on close. A
// running pass ends at its next step; false when it was still running after
// the bounded wait, and the process must then end without running static
// destructors (std::quick_exit). Neither ever throws.
void start_sync_worker() noexcept;
bool stop_sync_worker() noexcept;

}  // namespace vel::desktop::runtime
