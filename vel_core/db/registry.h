#pragma once
// Named databases ("default", "cloud"...) and this thread's connection to each.
//
// db::connection(alias) opens the thread's connection on first use and keeps
// it until the thread ends; a thread never sees another thread's connection.
// PostgreSQL connections are replaced when a new outermost transaction starts
// after conn_max_age seconds, or at once when found broken outside a
// transaction.
//
// SQLite files are opened in WAL mode with a 30 s busy timeout, foreign keys
// on and synchronous NORMAL. A shared-cache memory database is kept alive
// from configure() to the end of the process by one idle keeper connection.
#include <functional>
#include <string>
#include <string_view>

#include "vel_core/db/connection.h"

namespace vel::core::db {

struct DatabaseConfig {
  std::string alias = "default";
  Engine engine = Engine::sqlite;
  // SQLite: a file path, or "file:NAME?mode=memory&cache=shared".
  std::string path;
  // PostgreSQL: a libpq conninfo ("host=... port=... dbname=... user=...").
  std::string conninfo;
  // PostgreSQL: seconds a connection is reused; 0 opens a new one for every
  // outermost transaction, a negative value keeps it for the thread's life.
  int conn_max_age = 0;

  static DatabaseConfig sqlite_file(std::string alias, std::string path);
  // A memory database shared by every connection of the process under that
  // name (letters, digits, "_" and "-").
  static DatabaseConfig sqlite_memory(std::string alias, std::string_view name);
  static DatabaseConfig postgresql(std::string alias, std::string conninfo, int conn_max_age = 60);
};

// Adds the database, or replaces the one with the same alias for the
// connections opened from now on. std::invalid_argument when incomplete.
void configure(DatabaseConfig config);
bool is_configured(std::string_view alias);

// This thread's connection to the alias. std::invalid_argument for an alias
// never configured; OperationalError when it cannot be opened.
Connection& connection(std::string_view alias = "default");

// Closes this thread's connection to the alias, if open and not inside a
// transaction (std::logic_error if it is).
void close_connection(std::string_view alias = "default");

enum class Operation { read, write };

// Chooses the alias for reading or writing records of a label
// ("vel_domain.Factura"). An empty answer means "default".
using Router = std::function<std::string(std::string_view record_label, Operation op)>;
void set_router(Router router);
std::string alias_for(std::string_view record_label, Operation op);

}  // namespace vel::core::db
