/*
 * Gives a test an empty database and removes it afterwards. DbTest turns the engine parameter into
 * a TestDatabase in SetUp and destroys it in TearDown; the tests reach it through conn(),
 * dialect() and alias(). TestDatabase first invents its names, then registers a configuration
 * under the alias, and from there on works only through that alias. Cleanup order matters: the
 * schema is dropped while its connection is open, then connections are closed, then files are
 * deleted.
 */
#pragma once
// Database fixtures shared by the db_* tests: every test gets a database of
// its own (a temporary SQLite file, a shared-cache memory database or a
// PostgreSQL schema) under a fresh alias, so parallel test processes never
// collide. PostgreSQL cases run when VEL_TEST_PG_DSN holds a libpq conninfo
// and are skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "vel_core/db/db.h"

namespace vel::core::db::dbtest {

enum class TestEngine { sqlite_file, sqlite_memory, postgresql };

// The labels become part of the test names through param_name(), where GoogleTest allows only
// letters, digits and underscores.
inline std::string engine_label(TestEngine e) {
  switch (e) {
    case TestEngine::sqlite_file: return "SqliteFile";
    case TestEngine::sqlite_memory: return "SqliteMemory";
    case TestEngine::postgresql: return "Postgres";
  }
  return "?";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TestEngine.
inline void PrintTo(TestEngine e, std::ostream* os) { *os << engine_label(e); }

// An empty variable counts as unset, so callers need to test only for null.
inline const char* pg_dsn() {
  const char* dsn = std::getenv("VEL_TEST_PG_DSN");
  return dsn && *dsn ? dsn : nullptr;
}

// The process id separates parallel processes and the atomic counter separates calls within one:
// the third call in process 4711 with prefix "t" gives "t4711_3".
inline std::string unique_name(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// One database for one test; further aliases on the same database can be
// added with add_alias() (a second connection from the same thread).
class TestDatabase {
 public:
  // For PostgreSQL the caller must have checked pg_dsn() first, since a null would go into
  // std::string.
  explicit TestDatabase(TestEngine engine, int conn_max_age = -1) : engine_(engine) {
    alias_ = unique_name("t");
    switch (engine) {
      case TestEngine::sqlite_file:
        path_ = (std::filesystem::temp_directory_path() / (unique_name("vel_db_") + ".sqlite3")).string();
        break;
      case TestEngine::sqlite_memory: memory_name_ = unique_name("vel_mem_"); break;
      case TestEngine::postgresql:
        schema_ = unique_name("vel_t_");
        // Each connection starts with this search_path, so unqualified table names land in the
        // test's schema, also through aliases added later.
        conninfo_ = std::string(pg_dsn()) + " options='-c search_path=" + schema_ + "'";
        break;
    }
    configure(config_for(alias_, conn_max_age));
    // The connection already points at the schema before it exists; PostgreSQL permits that, and
    // the schema must be there before the first CREATE TABLE.
    if (engine == TestEngine::postgresql) connection(alias_).execute("CREATE SCHEMA " + schema_);
  }

  ~TestDatabase() {
    try {
      // A failed drop is swallowed, because an exception leaving a destructor would end the
      // process.
      if (engine_ == TestEngine::postgresql) connection(alias_).execute("DROP SCHEMA " + schema_ + " CASCADE");
    } catch (const std::exception&) {
    }
    for (const auto& a : extra_aliases_) close_connection(a);
    close_connection(alias_);
    if (!path_.empty()) {
      std::error_code ec;
      // WAL mode keeps "-wal" and "-shm" files beside the database. The error_code overload does
      // not throw when one is absent.
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix, ec);
    }
  }

  const std::string& alias() const { return alias_; }
  // Looks the connection up at each call, so the result follows the calling thread and any
  // replacement of a lost connection.
  Connection& conn() const { return connection(alias_); }
  const Dialect& dialect() const { return conn().dialect(); }

  std::string add_alias(int conn_max_age = -1) {
    std::string a = unique_name("t");
    configure(config_for(a, conn_max_age));
    extra_aliases_.push_back(a);
    return a;
  }

 private:
  // conn_max_age takes effect for PostgreSQL only.
  DatabaseConfig config_for(const std::string& alias, int conn_max_age) const {
    switch (engine_) {
      case TestEngine::sqlite_file: return DatabaseConfig::sqlite_file(alias, path_);
      case TestEngine::sqlite_memory: return DatabaseConfig::sqlite_memory(alias, memory_name_);
      case TestEngine::postgresql: return DatabaseConfig::postgresql(alias, conninfo_, conn_max_age);
    }
    return {};
  }

  TestEngine engine_;
  std::string alias_;
  std::string path_;
  std::string memory_name_;
  std::string schema_;
  std::string conninfo_;
  std::vector<std::string> extra_aliases_;
};

// Value-parameterised over the engines.
class DbTest : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    // The skip returns with db_ still null, so a derived SetUp must check IsSkipped() before it
    // calls conn().
    if (GetParam() == TestEngine::postgresql && !pg_dsn()) GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    db_ = std::make_unique<TestDatabase>(GetParam());
  }
  void TearDown() override { db_.reset(); }

  bool is_pg() const { return GetParam() == TestEngine::postgresql; }
  Connection& conn() const { return db_->conn(); }
  const Dialect& dialect() const { return db_->dialect(); }
  const std::string& alias() const { return db_->alias(); }

  std::unique_ptr<TestDatabase> db_;
};

inline std::string param_name(const ::testing::TestParamInfo<TestEngine>& info) { return engine_label(info.param); }

#define VEL_DB_INSTANTIATE(Suite)                                                                             \
  INSTANTIATE_TEST_SUITE_P(Engines, Suite,                                                                    \
                           ::testing::Values(::vel::core::db::dbtest::TestEngine::sqlite_file,               \
                                             ::vel::core::db::dbtest::TestEngine::sqlite_memory,             \
                                             ::vel::core::db::dbtest::TestEngine::postgresql),               \
                           ::vel::core::db::dbtest::param_name)

}  // namespace vel::core::db::dbtest
