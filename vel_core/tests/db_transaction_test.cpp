// Atomic blocks, savepoints and on-commit hooks on every engine.
#include <gtest/gtest.h>

#include <stdexcept>

#include "db_test_support.h"
#include "vel_core/log.h"

namespace vel::core::db {
namespace {

using dbtest::DbTest;

// Opens Atomic blocks on a new database and checks which rows, hooks and connections survive
// commits, rollbacks and errors. insert() and rows() take no transaction: they use the thread's
// connection for the alias and so join whatever block is open. Commit or rollback happens when an
// Atomic goes out of scope, which is why outcomes are read after the closing brace. The plain TEST
// cases at the end cover behaviour of a single engine.
class DbTransaction : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check conn() would go
    // through a null db_.
    if (IsSkipped()) return;
    conn().execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  }

  // x is the primary key, so inserting a value twice raises an IntegrityError; a later test uses
  // that to provoke a failure.
  void insert(int x) { conn().execute("INSERT INTO t VALUES (?)", {x}); }

  std::vector<std::int64_t> rows() {
    std::vector<std::int64_t> out;
    for (auto r : conn().query("SELECT x FROM t ORDER BY x")) out.push_back(r[0].as_int64());
    return out;
  }
};

using Ints = std::vector<std::int64_t>;

TEST_P(DbTransaction, CommitsOnExitAndRollsBackOnException) {
  {
    Atomic tx(alias());
    EXPECT_TRUE(in_transaction(alias()));
    insert(1);
  }
  EXPECT_FALSE(in_transaction(alias()));
  EXPECT_THROW(
      {
        Atomic tx(alias());
        insert(2);
        throw std::runtime_error("boom");
      },
      std::runtime_error);
  EXPECT_FALSE(in_transaction(alias()));
  // atomic() commits and hands back what the callable returned, here one affected row.
  EXPECT_EQ(atomic(alias(), [&](Connection& c) { return c.execute("INSERT INTO t VALUES (3)"); }), 1);
  EXPECT_EQ(rows(), (Ints{1, 3}));
}

TEST_P(DbTransaction, NestedBlocksAreSavepoints) {
  {
    Atomic outer(alias());
    insert(1);
    try {
      Atomic inner(alias());
      insert(2);
      // The outermost block counts as 1 and each savepoint adds 1.
      EXPECT_EQ(conn().transaction_depth(), 2);
      throw std::runtime_error("inner");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(conn().transaction_depth(), 1);
    {
      // This block ends normally, so 3 and 4 are kept, while 5 goes with the innermost block that
      // throws.
      Atomic inner(alias());
      insert(3);
      {
        Atomic innermost(alias());
        insert(4);
      }
      try {
        Atomic innermost(alias());
        insert(5);
        throw std::runtime_error("innermost");
      } catch (const std::runtime_error&) {
      }
    }
    // Read before the outer commit: the connection sees its own pending rows, already without 2
    // and 5.
    EXPECT_EQ(rows(), (Ints{1, 3, 4}));
  }
  EXPECT_EQ(rows(), (Ints{1, 3, 4}));
  // A failed statement caught outside its own savepoint block leaves the
  // enclosing transaction usable on every engine.
  {
    // The second insert(1) breaks the primary key. The exception leaves the inner block first and
    // takes the transaction back to its savepoint; on PostgreSQL, insert(6) would otherwise be
    // refused.
    Atomic outer(alias());
    EXPECT_THROW(
        {
          Atomic inner(alias());
          insert(1);
        },
        IntegrityError);
    insert(6);
  }
  EXPECT_EQ(rows(), (Ints{1, 3, 4, 6}));
}

TEST_P(DbTransaction, OnCommitHooksFollowTheOutermostCommit) {
  std::vector<std::string> ran;
  // The name is copied into the hook because the hook may run long after this call returned; ran
  // is shared by reference.
  auto hook = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };

  // With no block open there is no commit to wait for, so the hook runs at once.
  on_commit(hook("outside"), alias());
  EXPECT_EQ(ran, (std::vector<std::string>{"outside"}));
  ran.clear();
  {
    Atomic outer(alias());
    on_commit(hook("outer"), alias());
    {
      Atomic inner(alias());
      on_commit(hook("released"), alias());
    }
    EXPECT_TRUE(ran.empty()) << "a released savepoint does not commit";
    try {
      Atomic inner(alias());
      on_commit(hook("rolled back"), alias());
      {
        // This savepoint is released normally, but into a parent that then rolls back, so its hook
        // is lost as well.
        Atomic deeper(alias());
        on_commit(hook("inside rolled back"), alias());
      }
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(ran.empty());
  }
  // Hooks run in the order of registration, and neither of those from the rolled-back block is
  // among them.
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "released"}));
  ran.clear();
  try {
    Atomic outer(alias());
    on_commit(hook("dropped"), alias());
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(ran.empty());
}

TEST_P(DbTransaction, HooksRunAfterTheDataIsCommittedAndAFailingOneIsLogged) {
  // Has to exist before the block closes, since the failing hook is logged at that moment.
  log::Capture capture(log::Level::error);
  std::vector<std::int64_t> seen;
  // A second alias has its own connection, which sees only what the first one has committed.
  std::string other = db_->add_alias();
  {
    Atomic tx(alias());
    insert(1);
    // Registered first on purpose: its exception must neither stop the next hook nor leave the
    // block.
    on_commit([] { throw std::runtime_error("fallo del gancho"); }, alias());
    on_commit(
        [&] {
          // Another connection already sees the row, and a new block may open.
          for (auto r : connection(other).query("SELECT x FROM t")) seen.push_back(r[0].as_int64());
          Atomic again(alias());
          insert(2);
        },
        alias());
  }
  // Exactly 1: the row was committed before the hooks ran, and 2 was inserted only after this
  // read.
  EXPECT_EQ(seen, (Ints{1}));
  EXPECT_EQ(rows(), (Ints{1, 2}));
  EXPECT_NE(capture.text().find("fallo del gancho"), std::string::npos);
}

TEST_P(DbTransaction, RefusedCommitRollsBackAndThrows) {
  conn().execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  conn().execute(
      "CREATE TABLE c (id INTEGER PRIMARY KEY, p_id INTEGER REFERENCES p (id) DEFERRABLE INITIALLY DEFERRED)");
  bool hook_ran = false;
  bool refused = false;
  // The try surrounds the whole block, because the exception comes from the commit as tx goes out
  // of scope. No parent 42 exists, yet the INSERT itself succeeds.
  try {
    Atomic tx(alias());
    conn().execute("INSERT INTO c VALUES (1, 42)");
    on_commit([&] { hook_ran = true; }, alias());
    // The deferred foreign key is only checked by COMMIT.
  } catch (const IntegrityError& e) {
    refused = true;
    EXPECT_EQ(e.kind(), IntegrityError::Kind::foreign_key);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(hook_ran);
  EXPECT_FALSE(in_transaction(alias()));
  EXPECT_TRUE(conn().query("SELECT * FROM c").empty());
  // Shows that the connection can be used again after the refused commit.
  insert(1);
  EXPECT_EQ(rows(), (Ints{1}));
}

VEL_DB_INSTANTIATE(DbTransaction);

// PostgreSQL gives up a transaction after any error: a block that swallowed
// one must not report its commit as done.
TEST(DbTransactionPostgres, CommitOfAnAbandonedTransactionIsRefused) {
  if (!dbtest::pg_dsn()) GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
  dbtest::TestDatabase db(dbtest::TestEngine::postgresql);
  db.conn().execute("CREATE TABLE t (x INTEGER PRIMARY KEY)");
  db.conn().execute("INSERT INTO t VALUES (1)");
  bool refused = false;
  try {
    Atomic tx(db.alias());
    db.conn().execute("INSERT INTO t VALUES (2)");
    // No inner Atomic surrounds this duplicate, so no savepoint limits the damage and the whole
    // transaction is given up, including the row 2 inserted before it.
    EXPECT_THROW(db.conn().execute("INSERT INTO t VALUES (1)"), IntegrityError);
  } catch (const DatabaseError& e) {
    refused = true;
    // PostgreSQL's code for a failed transaction, not the unique violation that caused it.
    EXPECT_EQ(e.code(), "25P02");
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(in_transaction(db.alias()));
  // Only the row inserted before the block remains.
  EXPECT_EQ(db.conn().query("SELECT x FROM t").size(), 1u);
}

TEST(DbTransactionPostgres, ConnectionsAreRecycledAfterTheirMaxAge) {
  if (!dbtest::pg_dsn()) GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
  dbtest::TestDatabase db(dbtest::TestEngine::postgresql);
  // Age 0 replaces the connection after each use, -1 sets no age limit.
  const std::string fresh = db.add_alias(0);
  const std::string kept = db.add_alias(-1);
  // The server process id identifies the connection. Going through atomic() makes each call a
  // complete use with a beginning and an end.
  auto backend = [](const std::string& a) {
    return atomic(a, [](Connection& c) { return (*c.query_one("SELECT pg_backend_pid()"))[0].as_int64(); });
  };
  const auto f1 = backend(fresh);
  EXPECT_NE(backend(fresh), f1);
  const auto k1 = backend(kept);
  EXPECT_EQ(backend(kept), k1);
}

TEST(DbTransactionPostgres, LostConnectionIsReportedThenReplaced) {
  if (!dbtest::pg_dsn()) GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
  dbtest::TestDatabase db(dbtest::TestEngine::postgresql);
  const std::string victim = db.add_alias();
  const auto pid = (*connection(victim).query_one("SELECT pg_backend_pid()"))[0].as_int64();
  // Sent over the other alias, as the victim cannot watch its own end. The second argument waits
  // up to 5000 ms for the process to be gone, so the next query certainly meets a dead connection.
  db.conn().execute("SELECT pg_terminate_backend(?, 5000)", {pid});
  // The loss is reported to the caller and not hidden by a retry; the next lookup of the alias
  // then opens a new connection.
  EXPECT_THROW(connection(victim).query("SELECT 1"), OperationalError);
  EXPECT_EQ((*connection(victim).query_one("SELECT 1"))[0].as_int64(), 1);
}

// A read block on SQLite takes no write lock; a write after another
// connection committed is a serialization failure, to be retried.
TEST(DbTransactionSqlite, StaleReadTransactionCannotWrite) {
  // A file database in WAL mode lets the other connection commit while this one is reading.
  dbtest::TestDatabase db(dbtest::TestEngine::sqlite_file);
  db.conn().execute("CREATE TABLE t (x INTEGER)");
  const std::string other = db.add_alias();
  // The order is essential: the SELECT fixes the snapshot, the other connection commits 1, and the
  // INSERT of 2 would then write on top of outdated data.
  EXPECT_THROW(
      {
        Atomic tx(db.alias(), TxMode::read);
        db.conn().query("SELECT * FROM t");
        connection(other).execute("INSERT INTO t VALUES (1)");
        db.conn().execute("INSERT INTO t VALUES (2)");
      },
      SerializationError);
  EXPECT_FALSE(in_transaction(db.alias()));
  // Only the row of the other connection is there.
  EXPECT_EQ(db.conn().query("SELECT x FROM t").size(), 1u);
}

}  // namespace
}  // namespace vel::core::db
