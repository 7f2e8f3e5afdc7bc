/*
 * Keeps the process-wide table of database configurations and the router behind one shared mutex,
 * and beside it a list of open connections for each thread that needs no lock. connection()
 * searches the thread's list first; on a miss it copies the configuration under the lock and opens
 * the connection after releasing it. configure() must therefore have stored an alias before a
 * thread first connects to it. Atomic opens the connection it needs, while in_transaction() and
 * on_commit() just look for one that is already open.
 */
#include "vel_core/db/registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vel_core/db/engines.h"
#include "vel_core/db/transaction.h"

namespace vel::core::db {

namespace {

// mutex guards both other members. The router is held by shared_ptr so that a caller can go on
// using it while set_router() puts in another.
struct Registry {
  std::shared_mutex mutex;
  std::map<std::string, DatabaseConfig, std::less<>> configs;
  std::shared_ptr<const Router> router;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The connections of one thread, closed when the thread ends.
struct ThreadConnections {
  // Held by pointer, so references given out by connection() survive growth of the vector.
  std::vector<std::pair<std::string, std::unique_ptr<Connection>>> open;

  Connection* find(std::string_view alias) {
    for (auto& [name, conn] : open)
      if (name == alias) return conn.get();
    return nullptr;
  }
};

thread_local ThreadConnections tls_connections;

// The name is put into a URI, where characters such as ? or & would change its parameters.
bool valid_memory_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

DatabaseConfig DatabaseConfig::sqlite_file(std::string alias, std::string path) {
  DatabaseConfig c;
  c.alias = std::move(alias);
  c.engine = Engine::sqlite;
  c.path = std::move(path);
  return c;
}

DatabaseConfig DatabaseConfig::sqlite_memory(std::string alias, std::string_view name) {
  if (!valid_memory_name(name)) throw std::invalid_argument("Nombre de base de datos en memoria no válido");
  DatabaseConfig c;
  c.alias = std::move(alias);
  c.engine = Engine::sqlite;
  c.path = "file:" + std::string(name) + "?mode=memory&cache=shared";
  return c;
}

DatabaseConfig DatabaseConfig::postgresql(std::string alias, std::string conninfo, int conn_max_age) {
  DatabaseConfig c;
  c.alias = std::move(alias);
  c.engine = Engine::postgresql;
  c.conninfo = std::move(conninfo);
  c.conn_max_age = conn_max_age;
  return c;
}

void configure(DatabaseConfig config) {
  if (config.alias.empty()) throw std::invalid_argument("Base de datos sin alias");
  if (config.engine == Engine::sqlite && config.path.empty())
    throw std::invalid_argument("Base de datos SQLite \"" + config.alias + "\" sin ruta");
  if (config.engine == Engine::postgresql && config.conninfo.empty())
    throw std::invalid_argument("Base de datos PostgreSQL \"" + config.alias + "\" sin datos de conexión");
  if (config.engine == Engine::sqlite) {
    // A private memory database would be a different, empty one in every
    // thread: only the shared-cache form is accepted.
    if (config.path == ":memory:" || (detail::is_sqlite_memory_uri(config.path) &&
                                      config.path.find("cache=shared") == std::string::npos))
      throw std::invalid_argument("Base de datos en memoria sin caché compartida: usa DatabaseConfig::sqlite_memory");
    // Opened before the entry is stored: if this throws, the registry is left as it was.
    if (detail::is_sqlite_memory_uri(config.path)) detail::keep_sqlite_memory_database(config.path);
  }
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  // Copied first, because config is moved from in the same call that needs the key.
  std::string alias = config.alias;
  r.configs.insert_or_assign(std::move(alias), std::move(config));
}

bool is_configured(std::string_view alias) {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.configs.find(alias) != r.configs.end();
}

Connection& connection(std::string_view alias) {
  if (Connection* c = tls_connections.find(alias)) return *c;
  DatabaseConfig config;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    auto it = r.configs.find(alias);
    if (it == r.configs.end())
      throw std::invalid_argument("No hay ninguna base de datos configurada con el alias \"" + std::string(alias) + "\"");
    config = it->second;
  }
  std::unique_ptr<Connection> conn =
      config.engine == Engine::sqlite ? detail::open_sqlite(config) : detail::open_postgresql(config);
  Connection& ref = *conn;
  // Recorded after a successful open, so a failed one is tried again on the next call.
  tls_connections.open.emplace_back(std::string(alias), std::move(conn));
  return ref;
}

void close_connection(std::string_view alias) {
  auto& open = tls_connections.open;
  for (auto it = open.begin(); it != open.end(); ++it) {
    if (it->first != alias) continue;
    if (it->second->in_transaction())
      throw std::logic_error("No se puede cerrar una conexión con una transacción abierta");
    // Destroys the connection, so references obtained from connection() dangle from here on.
    open.erase(it);
    return;
  }
}

void set_router(Router router) {
  auto& r = registry();
  std::shared_ptr<const Router> next = router ? std::make_shared<const Router>(std::move(router)) : nullptr;
  std::unique_lock lock(r.mutex);
  r.router = std::move(next);
}

std::string alias_for(std::string_view record_label, Operation op) {
  std::shared_ptr<const Router> router;
  {
    auto& r = registry();
    std::shared_lock lock(r.mutex);
    router = r.router;
  }
  if (!router) return "default";
  // Runs without the lock, so a router may itself call functions that take it.
  std::string alias = (*router)(record_label, op);
  return alias.empty() ? std::string("default") : alias;
}

// Transactions.

Atomic::Atomic(std::string_view alias, TxMode mode)
    : conn_(&db::connection(alias)), uncaught_(std::uncaught_exceptions()) {
  conn_->enter_atomic(mode);
}

// Compares counts rather than testing for zero, so a block run during unwinding still works:
// entered with 1 exception in flight, it commits when the count is still 1 and rolls back at 2.
// noexcept(false) is needed because destructors are noexcept by default and a throw would end the
// process.
Atomic::~Atomic() noexcept(false) {
  // Leaving by an exception rolls back and lets it go on; leaving normally
  // commits, and a refused commit is thrown from here.
  conn_->exit_atomic(std::uncaught_exceptions() <= uncaught_);
}

bool in_transaction(std::string_view alias) {
  Connection* c = tls_connections.find(alias);
  return c && c->in_transaction();
}

void on_commit(std::function<void()> fn, std::string_view alias) {
  Connection* c = tls_connections.find(alias);
  if (c) {
    c->on_commit(std::move(fn));
    return;
  }
  // No connection on this thread, so no transaction either.
  std::vector<std::function<void()>> now;
  now.push_back(std::move(fn));
  Connection::run_hooks(now);
}

}  // namespace vel::core::db
