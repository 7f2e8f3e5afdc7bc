// Several threads on one database, each with its own connection.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "db_test_support.h"

namespace vel::core::db {
namespace {

using dbtest::DbTest;

class DbConcurrency : public DbTest {
 protected:
  // Runs fn(thread index) on `threads` threads and returns what they threw.
  template <class F>
  std::vector<std::string> run_threads(int threads, F fn) {
    std::mutex m;
    std::vector<std::string> errors;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        try {
          fn(t);
        } catch (const std::exception& e) {
          std::lock_guard lock(m);
          errors.push_back(e.what());
        }
      });
    }
    for (auto& th : pool) th.join();
    return errors;
  }
};

// Read-modify-write in write blocks: nothing fails with busy or locked, and no
// update is lost (SQLite's BEGIN IMMEDIATE, PostgreSQL's FOR UPDATE).
TEST_P(DbConcurrency, WritersEachInTheirOwnTransactionsAllSucceed) {
  conn().execute("CREATE TABLE counter (id INTEGER PRIMARY KEY, n INTEGER NOT NULL)");
  conn().execute("CREATE TABLE entries (thread INTEGER, i INTEGER)");
  conn().execute("INSERT INTO counter VALUES (1, 0)");
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  const std::string read_sql = "SELECT n FROM counter WHERE id = 1" + std::string(dialect().for_update_clause());
  auto errors = run_threads(kThreads, [&](int t) {
    for (int i = 0; i < kRounds; ++i) {
      Atomic tx(alias());
      Connection& c = tx.connection();
      const std::int64_t n = (*c.query_one(read_sql))[0].as_int64();
      c.execute("UPDATE counter SET n = ? WHERE id = 1", {n + 1});
      c.execute("INSERT INTO entries VALUES (?, ?)", {t, i});
    }
  });
  EXPECT_TRUE(errors.empty()) << errors.size() << " errores, el primero: " << errors.front();
  EXPECT_EQ((*conn().query_one("SELECT n FROM counter"))[0].as_int64(), kThreads * kRounds);
  EXPECT_EQ((*conn().query_one("SELECT COUNT(*) FROM entries"))[0].as_int64(), kThreads * kRounds);
}

// Readers (alone and in read blocks) beside writers (alone and in write
// blocks): on a shared-cache memory database they wait for the table locks
// instead of failing.
TEST_P(DbConcurrency, ReadersAndWritersShareTheDatabase) {
  conn().execute("CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)");
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kRounds = 30;
  auto errors = run_threads(kWriters + kReaders, [&](int t) {
    Connection& c = connection(alias());
    for (int i = 0; i < kRounds; ++i) {
      if (t < kWriters) {
        const int base = (t * kRounds + i) * 2;
        c.execute("INSERT INTO items VALUES (?, ?)", {base, "a"});
        Atomic tx(alias());
        c.execute("INSERT INTO items VALUES (?, ?)", {base + 1, "b"});
        c.execute("UPDATE items SET v = ? WHERE id = ?", {"c", base});
      } else if (i % 2) {
        c.query("SELECT id, v FROM items");
      } else {
        Atomic tx(alias(), TxMode::read);
        const auto before = (*c.query_one("SELECT COUNT(*) FROM items"))[0].as_int64();
        const auto after = (*c.query_one("SELECT COUNT(*) FROM items"))[0].as_int64();
        if (before > after) throw std::runtime_error("una lectura retrocedió");
      }
    }
  });
  EXPECT_TRUE(errors.empty()) << errors.size() << " errores, el primero: " << errors.front();
  EXPECT_EQ((*conn().query_one("SELECT COUNT(*) FROM items WHERE v <> 'a'"))[0].as_int64(), kWriters * kRounds * 2);
}

VEL_DB_INSTANTIATE(DbConcurrency);

}  // namespace
}  // namespace vel::core::db
