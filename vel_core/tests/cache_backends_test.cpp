// The cache's behaviour, the same on every backend: in memory, and in the
// database table on a SQLite file, a SQLite memory database and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "db_test_support.h"
#include "vel_core/cache/database_cache.h"
#include "vel_core/cache/memory_cache.h"

namespace vel::core::cache {
namespace {

using db::dbtest::TestEngine;
using namespace std::chrono_literals;

enum class Backend { memory, sqlite_file, sqlite_memory, postgresql };

// Gives each parameter the suffix of its test name. GoogleTest accepts only letters, digits and
// underscores there and needs unique names, so a new enumerator needs its own case.
std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  switch (info.param) {
    case Backend::memory:
      return "Memory";
    case Backend::sqlite_file:
      return "SqliteFile";
    case Backend::sqlite_memory:
      return "SqliteMemory";
    case Backend::postgresql:
      return "Postgres";
  }
  return "?";
}

constexpr Instant kT0 = Instant::from_unix_micros(1'767'225'600'000'000);  // 2026-01-01 00:00 UTC

void create_cache_table(db::Connection& c, const std::string& table) {
  const db::Dialect& d = c.dialect();
  // 255 leaves room for both forms of a stored key: safe_key keeps a 250-character text as it is
  // and turns a 251-character one into 66 characters.
  c.execute("CREATE TABLE " + d.quote_ident(table) + " (cache_key " + d.column_type(db::ColumnKind::text, {255}) +
            " PRIMARY KEY, value " + d.column_type(db::ColumnKind::long_text) + " NOT NULL, expires " +
            d.column_type(db::ColumnKind::instant) + " NOT NULL)");
  c.execute("CREATE INDEX " + d.quote_ident(table + "_expires") + " ON " + d.quote_ident(table) + " (expires)");
}

class CacheBackend : public ::testing::TestWithParam<Backend> {
 protected:
  // Memory returns early and leaves db_ null, which DeleteAndClear uses to tell the backends
  // apart. The others open a database, create the table in it and then build the cache over the
  // same table name and alias.
  void SetUp() override {
    switch (GetParam()) {
      case Backend::memory:
        cache_ = std::make_unique<MemoryCache>();
        return;
      case Backend::sqlite_file:
        db_ = std::make_unique<db::dbtest::TestDatabase>(TestEngine::sqlite_file);
        break;
      case Backend::sqlite_memory:
        db_ = std::make_unique<db::dbtest::TestDatabase>(TestEngine::sqlite_memory);
        break;
      case Backend::postgresql:
        // GTEST_SKIP returns from SetUp, so cache_ stays null and GoogleTest does not run the test
        // body.
        if (!db::dbtest::pg_dsn()) GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
        db_ = std::make_unique<db::dbtest::TestDatabase>(TestEngine::postgresql);
        break;
    }
    create_cache_table(db_->conn(), "velmora_cache");
    cache_ = std::make_unique<DatabaseCache>("velmora_cache", db_->alias());
  }
  // The cache reaches the database through its alias, so it goes first, while the database still
  // exists. After a skip both pointers are null, which reset accepts.
  void TearDown() override {
    cache_.reset();
    db_.reset();
  }

  // Counts physical rows, expired ones included, which get cannot show. It needs a database
  // backend, because db_ is null for memory.
  std::int64_t stored_rows() const {
    return (*db_->conn().query_one("SELECT COUNT(*) FROM velmora_cache"))[0].as_int64();
  }

  // Runs fn on `threads` threads; returns the messages of what they threw.
  template <class F>
  static std::vector<std::string> run_threads(int threads, F fn) {
    std::mutex m;
    std::vector<std::string> errors;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // t is copied because the loop changes it while the threads run; fn, m and errors are shared
      // by reference, which the joins below keep valid.
      pool.emplace_back([&, t] {
        // An exception leaving a thread's function would end the process, so its message is kept
        // for the main thread to assert on.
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

  std::unique_ptr<db::dbtest::TestDatabase> db_;
  std::unique_ptr<Cache> cache_;
};

TEST_P(CacheBackend, ValuesLiveForTheirTimeout) {
  struct Case {
    const char* key;
    Timeout timeout;
    // Whether get should find the key at each moment. The default timeout is pinned between 299
    // and 301 seconds.
    bool at_start, after_299s, after_301s, after_a_year;
  };
  const Case cases[] = {
      {"default", kDefaultTimeout, true, true, false, false}, {"ten", 10s, true, false, false, false},
      {"forever", kForever, true, true, true, true},          {"zero", 0s, false, false, false, false},
      {"negative", -5s, false, false, false, false},
  };
  // A fixed clock replaces waiting. The database backends must judge expiry by this clock too, not
  // by the server's.
  ScopedClockOverride clock(kT0);
  for (const auto& c : cases) cache_->set(c.key, std::string("v-") + c.key, c.timeout);
  auto check = [&](const char* when, bool Case::*expected) {
    for (const auto& c : cases) {
      const auto got = cache_->get(c.key);
      EXPECT_EQ(got.has_value(), c.*expected) << c.key << " " << when;
      if (got) {
        EXPECT_EQ(*got, std::string("v-") + c.key);
      }
    }
  };
  check("al principio", &Case::at_start);
  clock.set(kT0.plus_seconds(299));
  check("a los 299 s", &Case::after_299s);
  clock.set(kT0.plus_seconds(301));
  check("a los 301 s", &Case::after_301s);
  clock.set(kT0.plus_seconds(365 * 86400));
  check("al año", &Case::after_a_year);
}

TEST_P(CacheBackend, SetReplacesValueAndLifetime) {
  ScopedClockOverride clock(kT0);
  cache_->set("k", "uno", 10s);
  cache_->set("k", "dos", 100s);
  clock.set(kT0.plus_seconds(50));
  EXPECT_EQ(cache_->get("k"), "dos");
  // A zero timeout over a live entry must hide it, not leave "dos" readable until its 100 s end.
  cache_->set("k", "tres", 0s);
  EXPECT_EQ(cache_->get("k"), std::nullopt);
  EXPECT_EQ(cache_->get("nunca-guardada"), std::nullopt);
}

TEST_P(CacheBackend, AddStoresOnlyWhenAbsentOrExpired) {
  struct Case {
    const char* name;
    std::optional<Timeout> existing;  // none: no entry before the add
    bool stored;
  };
  const Case cases[] = {
      {"ausente", std::nullopt, true},
      {"presente", Timeout(100s), false},
      {"presente-para-siempre", kForever, false},
      {"caducada", Timeout(10s), true},
  };
  ScopedClockOverride clock(kT0);
  for (const auto& c : cases)
    if (c.existing) cache_->set(c.name, "antes", *c.existing);
  // At 20 s the 10 s entry has expired and must count as absent for add, even if its row is still
  // stored. The other two existing entries are live and keep their old value.
  clock.set(kT0.plus_seconds(20));
  for (const auto& c : cases) {
    EXPECT_EQ(cache_->add(c.name, "después", 30s), c.stored) << c.name;
    EXPECT_EQ(cache_->get(c.name), c.stored ? "después" : "antes") << c.name;
  }
  // The added entry got the add's own lifetime.
  clock.set(kT0.plus_seconds(51));
  for (const auto& c : cases) {
    if (c.stored) {
      EXPECT_EQ(cache_->get(c.name), std::nullopt) << c.name;
    }
  }
}

TEST_P(CacheBackend, IncrementKeepsTheLifetime) {
  ScopedClockOverride clock(kT0);
  // The sign-in throttle's pattern: add 0 with a window, then increment.
  EXPECT_TRUE(cache_->add("intentos", "0", 900s));
  // The window ends 900 s after the add. If an increment at 800 s renewed it, the counter would
  // last until 1700 s. The entry is already gone at the exact instant it expires, and incr then
  // throws instead of starting a new counter.
  clock.set(kT0.plus_seconds(800));
  EXPECT_EQ(cache_->incr("intentos"), 1);
  EXPECT_EQ(cache_->incr("intentos", 5), 6);
  EXPECT_EQ(cache_->decr("intentos", 2), 4);
  EXPECT_EQ(cache_->get("intentos"), "4");
  clock.set(kT0.plus_seconds(900));
  EXPECT_EQ(cache_->get("intentos"), std::nullopt);
  EXPECT_THROW(cache_->incr("intentos"), CacheKeyMissing);
}

TEST_P(CacheBackend, IncrementRefusesMissingAndNonIntegerValues) {
  EXPECT_THROW(cache_->incr("no-existe"), CacheKeyMissing);
  EXPECT_THROW(cache_->decr("no-existe"), std::out_of_range);
  // Numbers must be strict decimal text: no spaces, plus sign or fraction. The last one has 20
  // digits and exceeds a 64-bit integer, so it counts as not an integer, while a valid number that
  // overflows when incremented gives std::overflow_error. Either way the stored value stays as it
  // was.
  for (const char* bad : {"", "abc", "1.5", " 3", "3 ", "+3", "99999999999999999999"}) {
    cache_->set("k", bad);
    EXPECT_THROW(cache_->incr("k"), CacheValueNotInteger) << '"' << bad << '"';
    EXPECT_EQ(cache_->get("k"), bad);
  }
  cache_->set("k", "9223372036854775807");
  EXPECT_THROW(cache_->incr("k"), std::overflow_error);
  EXPECT_EQ(cache_->get("k"), "9223372036854775807");
  cache_->set("k", "-7");
  EXPECT_EQ(cache_->incr("k", 10), 3);
}

TEST_P(CacheBackend, DeleteAndClear) {
  ScopedClockOverride clock(kT0);
  cache_->set("a", "1");
  cache_->set("b", "2");
  cache_->set("caducada", "3", 1s);
  clock.set(kT0.plus_seconds(2));
  EXPECT_TRUE(cache_->delete_("a"));
  EXPECT_FALSE(cache_->delete_("a"));
  // delete_ reports whether a live entry was removed, so an expired one gives false even if it is
  // still stored.
  EXPECT_FALSE(cache_->delete_("caducada"));
  EXPECT_EQ(cache_->get("a"), std::nullopt);
  EXPECT_EQ(cache_->get("b"), "2");
  cache_->clear();
  EXPECT_EQ(cache_->get("b"), std::nullopt);
  if (db_) {
    EXPECT_EQ(stored_rows(), 0);
  }
}

TEST_P(CacheBackend, UnusualKeysRoundTripAndStayApart) {
  // These two agree in their first 299 characters, so cutting keys to the column's 255 would merge
  // them.
  const std::string long_a(300, 'a');
  const std::string long_b = std::string(299, 'a') + "b";
  // The explicit length 10 keeps the null byte inside the string: 4 + 1 + 5. PostgreSQL text can
  // hold neither that byte nor invalid UTF-8, and "h:abc" has the prefix that safe_key gives to
  // digests.
  const std::string keys[] = {
      long_a,
      long_b,
      std::string(250, 'x'),
      "login_intentos:10.0.0.1:con espacio",
      "salto\nde línea",
      std::string("nulo\0medio", 10),
      "h:abc",
      "no-utf8-\xff\xfe",
      "portal_intentos:?:+34600111222",
      "clave-con-ñ-y-€",
      "",
  };
  // The whole list is stored before the first read, so two keys sharing an entry would show up as
  // a wrong number.
  for (std::size_t i = 0; i < std::size(keys); ++i) cache_->set(keys[i], std::to_string(i));
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(cache_->get(keys[i]), std::to_string(i)) << i;
    EXPECT_EQ(cache_->incr(keys[i], 10), static_cast<std::int64_t>(i) + 10) << i;
    EXPECT_FALSE(cache_->add(keys[i], "otro")) << i;
  }
  for (const auto& k : keys) EXPECT_TRUE(cache_->delete_(k));
  for (const auto& k : keys) EXPECT_EQ(cache_->get(k), std::nullopt);
}

TEST_P(CacheBackend, GetOrSetComputesOnlyOnAMiss) {
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::string("calculado");
  };
  EXPECT_EQ(cache_->get_or_set("k", make), "calculado");
  EXPECT_EQ(cache_->get_or_set("k", make), "calculado");
  EXPECT_EQ(calls, 1);
}

TEST_P(CacheBackend, ConcurrentIncrementsAreNeverLost) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  // kForever keeps expiry out of the race; 8 threads of 50 increments must end at 400. A separate
  // read and write would lose some when two threads read the same number.
  cache_->set("contador", "0", kForever);
  const auto errors = run_threads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) cache_->incr("contador");
  });
  ASSERT_TRUE(errors.empty()) << errors.size() << " errores, el primero: " << errors.front();
  EXPECT_EQ(cache_->get("contador"), std::to_string(kThreads * kRounds));
}

// Threads race to add the same fresh key. A loser must get false and not an exception, such as one
// from a duplicate primary key.
TEST_P(CacheBackend, OneOfConcurrentAddsWins) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string key = "carrera-" + std::to_string(round);
    std::atomic<int> winners{0};
    // Starts at -1, which no thread stores. With one winner, the cached text must be that thread's
    // number.
    std::atomic<int> winner{-1};
    const auto errors = run_threads(kThreads, [&](int t) {
      if (cache_->add(key, std::to_string(t))) {
        ++winners;
        winner = t;
      }
    });
    ASSERT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(winners.load(), 1) << key;
    EXPECT_EQ(cache_->get(key), std::to_string(winner.load()));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CacheBackend,
                         ::testing::Values(Backend::memory, Backend::sqlite_file, Backend::sqlite_memory,
                                           Backend::postgresql),
                         backend_name);

// What only the database cache does.
class DatabaseCacheTest : public CacheBackend {};

// The database cache joins the caller's transaction: its writes go with the
// caller's commit or rollback, and an add that finds a live row leaves the
// transaction usable.
TEST_P(DatabaseCacheTest, WritesFollowTheCallersTransaction) {
  // Committed before the transaction starts, so the rollback has to bring it back from 2 to 1.
  cache_->set("antes", "1");
  EXPECT_THROW(
      {
        db::Atomic tx(db_->alias());
        cache_->set("dentro", "x");
        cache_->incr("antes");
        EXPECT_FALSE(cache_->add("antes", "y"));
        EXPECT_THROW(cache_->incr("no-existe"), CacheKeyMissing);
        EXPECT_EQ(cache_->get("dentro"), "x");
        throw std::runtime_error("la petición falla");
      },
      std::runtime_error);
  EXPECT_EQ(cache_->get("dentro"), std::nullopt);
  EXPECT_EQ(cache_->get("antes"), "1");
  {
    // The failed incr must not abort the transaction: after a failed statement PostgreSQL refuses
    // further ones until a rollback, and the set that follows has to commit.
    db::Atomic tx(db_->alias());
    EXPECT_THROW(cache_->incr("no-existe"), CacheKeyMissing);
    cache_->set("dentro", "x");
  }
  EXPECT_EQ(cache_->get("dentro"), "x");
}

TEST_P(DatabaseCacheTest, RemovesExpiredRows) {
  auto& dbc = static_cast<DatabaseCache&>(*cache_);
  ScopedClockOverride clock(kT0);
  for (int i = 0; i < 10; ++i) cache_->set("corta-" + std::to_string(i), "v", 10s);
  cache_->set("larga", "v", 1000s);
  clock.set(kT0.plus_seconds(11));
  EXPECT_EQ(dbc.delete_expired(), 10);
  EXPECT_EQ(stored_rows(), 1);
  // Every kCullEvery-th write also clears the expired rows.
  for (int i = 0; i < 10; ++i) cache_->set("corta-" + std::to_string(i), "v", 1s);
  clock.set(kT0.plus_seconds(20));
  // The short rows ended at 12 s. A run of kCullEvery writes includes one that culls, whatever the
  // count was before, and rewriting the same key adds no rows.
  for (unsigned i = 0; i < DatabaseCache::kCullEvery; ++i) cache_->set("larga", "v", 1000s);
  EXPECT_EQ(stored_rows(), 1);
}

// Memory is left out: these tests need transactions, stored rows and the cast to DatabaseCache.
INSTANTIATE_TEST_SUITE_P(Backends, DatabaseCacheTest,
                         ::testing::Values(Backend::sqlite_file, Backend::sqlite_memory, Backend::postgresql),
                         backend_name);

}  // namespace
}  // namespace vel::core::cache
