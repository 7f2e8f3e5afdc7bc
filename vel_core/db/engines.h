#pragma once
// Opening connections of each engine (used by the registry only).
#include <memory>

#include "vel_core/db/registry.h"

namespace vel::core::db::detail {

std::unique_ptr<Connection> open_sqlite(const DatabaseConfig& config);
// Opens the idle connection that keeps a shared-cache memory database alive
// for the rest of the process (once per database).
void keep_sqlite_memory_database(const std::string& uri);
bool is_sqlite_memory_uri(std::string_view path);

std::unique_ptr<Connection> open_postgresql(const DatabaseConfig& config);

}  // namespace vel::core::db::detail
