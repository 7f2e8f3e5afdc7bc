// Statements, values and errors on every engine.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "db_test_support.h"

namespace vel::core::db {
namespace {

using dbtest::DbTest;

// Sends the same statements to a SQLite file, a shared memory database and PostgreSQL, and checks
// that values, row counts, generated SQL and error classes agree. The parameterised tests take
// engine-specific SQL from dialect() and run it through conn(), while the plain TEST cases below
// them cover one engine or the alias registry. col() joins a quoted name to the dialect's type, so
// one CREATE TABLE text serves each engine. Decimals, instants and times pass through a to_db call
// on the way in and the matching from_db call, with the same scale, on the way out.
std::string col(const Dialect& d, std::string_view name, ColumnKind kind, ColumnArgs args = {}) {
  return d.quote_ident(name) + " " + d.column_type(kind, args);
}

class DbConnection : public DbTest {};

TEST_P(DbConnection, EveryStorageKindRoundTrips) {
  const Dialect& d = dialect();
  conn().execute("CREATE TABLE kinds (" + col(d, "id", ColumnKind::auto_pk) + ", " +
                 col(d, "txt", ColumnKind::text, {.max_length = 20}) + ", " + col(d, "lng", ColumnKind::long_text) +
                 ", " + col(d, "flag", ColumnKind::boolean) + ", " + col(d, "i16", ColumnKind::int16) + ", " +
                 col(d, "i32", ColumnKind::int32) + ", " + col(d, "i64", ColumnKind::int64) + ", " +
                 col(d, "dec", ColumnKind::decimal, {.precision = 18, .scale = 6}) + ", " +
                 col(d, "ins", ColumnKind::instant) + ", " + col(d, "day", ColumnKind::date) + ", " +
                 col(d, "tod", ColumnKind::time) + ", " + col(d, "uid", ColumnKind::uuid) + ", " +
                 col(d, "doc", ColumnKind::json) + ", " + col(d, "bin", ColumnKind::blob) + ", " +
                 col(d, "dbl", ColumnKind::int64) + ")");
  // Expected values in C++ units: decimals, instants and times are scaled integers that the
  // dialect converts, the rest is bound as it stands.
  struct Case {
    std::string txt;
    std::string lng;
    bool flag;
    std::int64_t i16, i32, i64;
    std::int64_t dec;  // scale 6
    std::int64_t ins;  // micros
    std::string day;
    // Microseconds since midnight, so 86'399'999'999 is 23:59:59.999999, the last value of a day.
    std::int64_t tod;
    std::string uid;
    std::string doc;
    std::vector<std::uint8_t> bin;
  };
  // The rows pair opposite extremes: smallest integers with the largest decimal, then the reverse.
  // At scale 6 the decimal is 999999999999.999999, which fills all 18 digits of the column. The
  // blob has zero bytes inside and at its end, which would be lost if it were handled as a C
  // string.
  const Case cases[] = {
      {"Peña ü €", std::string(5000, 'x'), true, -32768, -2147483648LL, std::numeric_limits<std::int64_t>::min(),
       999'999'999'999'999'999, 1'700'000'000'123'456, "2024-02-29", 86'399'999'999,
       "0190a4b2-7c3e-7def-8a12-3456789abcde", R"({"a": [1, "dos"], "b": null})", {0, 1, 0xff, 0}},
      {"", "", false, 32767, 2147483647, std::numeric_limits<std::int64_t>::max(), -999'999'999'999'999'999, -1,
       "0001-01-01", 0, "00000000-0000-0000-0000-000000000000", "[]", {}},
  };
  // Leaves out id, so the engine generates it, and dbl, which stays null in these rows; the lookup
  // by dbl = 7 further down depends on that.
  const std::string insert =
      "INSERT INTO kinds (txt, lng, flag, i16, i32, i64, dec, ins, day, tod, uid, doc, bin) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" +
      d.returning_id();
  for (const auto& c : cases) {
    // An INSERT run through query_one: the text from returning_id() makes it yield a row holding
    // the new key.
    auto id = conn().query_one(insert, {c.txt, c.lng, c.flag, c.i16, c.i32, c.i64, d.decimal_to_db(c.dec, 6),
                                        d.instant_to_db(c.ins), c.day, d.time_to_db(c.tod), c.uid, c.doc,
                                        Blob{c.bin}});
    // ASSERT rather than EXPECT, because the next statement dereferences id.
    ASSERT_TRUE(id);
    auto row = conn().query_one(
        "SELECT txt, lng, flag, i16, i32, i64, dec, ins, day, tod, uid, doc, bin FROM kinds WHERE id = ?",
        {(*id)[0]});
    ASSERT_TRUE(row);
    const Row& r = *row;
    EXPECT_EQ(r[0].as_text(), c.txt);
    EXPECT_EQ(r[1].as_text(), c.lng);
    EXPECT_EQ(r[2].as_bool(), c.flag);
    EXPECT_EQ(r[3].as_int64(), c.i16);
    EXPECT_EQ(r[4].as_int64(), c.i32);
    EXPECT_EQ(r[5].as_int64(), c.i64);
    EXPECT_EQ(d.decimal_from_db(r[6], 6), c.dec);
    EXPECT_EQ(d.instant_from_db(r[7]), c.ins);
    EXPECT_EQ(r[8].as_text(), c.day);
    EXPECT_EQ(d.time_from_db(r[9]), c.tod);
    EXPECT_EQ(r[10].as_text(), c.uid);
    // Compared as parsed documents, so spacing or key order changed by an engine does not count as
    // a difference.
    EXPECT_EQ(nlohmann::json::parse(r[11].as_text()), nlohmann::json::parse(c.doc));
    EXPECT_EQ(r[12].as_blob().bytes, c.bin);
  }
  // Nulls in every column but the key, and doubles for non-money values.
  conn().execute("INSERT INTO kinds (txt, dbl) VALUES (?, ?)", {nullptr, 7});
  // Finds just the row inserted above: the earlier rows have a null dbl, and NULL = 7 is not true.
  auto nulls = conn().query("SELECT txt, flag, dec, ins, day, bin FROM kinds WHERE dbl = 7");
  ASSERT_EQ(nulls.size(), 1u);
  for (std::size_t i = 0; i < nulls.column_count(); ++i) EXPECT_TRUE(nulls.at(0, i).is_null()) << i;
  // The cast gives the bare parameter a type. Doubling a binary double changes only its exponent,
  // so 0.1 * 2 equals 0.2 exactly and no tolerance is needed.
  auto dbl = conn().query_one("SELECT CAST(? AS DOUBLE PRECISION) * 2", {0.1});
  EXPECT_EQ((*dbl)[0].as_double(), 0.2);
}

// ORDER BY and > work on the stored form, so that form must sort as the integers do, down to one
// microsecond and on both sides of zero.
TEST_P(DbConnection, OrderingOfStoredInstantsAndTimesFollowsTheirValues) {
  const Dialect& d = dialect();
  conn().execute("CREATE TABLE ord (" + col(d, "ins", ColumnKind::instant) + ", " + col(d, "tod", ColumnKind::time) + ")");
  const std::int64_t instants[] = {1'000'000, -86'400'000'001, 1'700'000'000'000'001, 1'700'000'000'000'000};
  // Ten hours, nine seconds, ten hours plus a microsecond, and midnight. Text without zero padding
  // would put the nine seconds after the ten hours.
  const std::int64_t times[] = {36'000'000'000, 9'000'000, 36'000'000'001, 0};
  for (int i = 0; i < 4; ++i) conn().execute("INSERT INTO ord VALUES (?, ?)", {d.instant_to_db(instants[i]), d.time_to_db(times[i])});
  std::vector<std::int64_t> got;
  // The bound of -1 goes through the same conversion as the data. It drops only -86'400'000'001,
  // which leaves three of the four instants.
  for (auto row : conn().query("SELECT ins FROM ord WHERE ins > ? ORDER BY ins", {d.instant_to_db(-1)}))
    got.push_back(d.instant_from_db(row[0]));
  EXPECT_EQ(got, (std::vector<std::int64_t>{1'000'000, 1'700'000'000'000'000, 1'700'000'000'000'001}));
  got.clear();
  for (auto row : conn().query("SELECT tod FROM ord ORDER BY tod")) got.push_back(d.time_from_db(row[0]));
  EXPECT_EQ(got, (std::vector<std::int64_t>{0, 9'000'000, 36'000'000'000, 36'000'000'001}));
}

TEST_P(DbConnection, ResultsAndAffectedRows) {
  EXPECT_EQ(conn().execute("CREATE TABLE r (k INTEGER, v TEXT)"), 0);
  EXPECT_EQ(conn().execute("INSERT INTO r VALUES (1, 'a'), (2, 'b'), (3, 'c')"), 3);
  // The keys 2 and 3 satisfy k >= 2, hence two affected rows.
  EXPECT_EQ(conn().execute("UPDATE r SET v = ? WHERE k >= ?", {"z", 2}), 2);
  EXPECT_EQ(conn().execute("UPDATE r SET v = 'none' WHERE k > 99"), 0);
  // A SELECT through execute() counts as zero affected rows although the table holds three.
  EXPECT_EQ(conn().execute("SELECT * FROM r"), 0);

  Result res = conn().query("SELECT k AS key, v FROM r ORDER BY k");
  EXPECT_EQ(res.columns(), (std::vector<std::string>{"key", "v"}));
  // Lookup by name has two behaviours: column_index() answers -1 for an unknown column, while
  // indexing a row with one throws std::out_of_range, as checked below.
  EXPECT_EQ(res.column_index("v"), 1);
  EXPECT_EQ(res.column_index("nope"), -1);
  ASSERT_EQ(res.size(), 3u);
  std::vector<std::string> vs;
  for (auto row : res) vs.push_back(row["v"].as_text());
  EXPECT_EQ(vs, (std::vector<std::string>{"a", "z", "z"}));
  EXPECT_THROW(res[0]["nope"], std::out_of_range);

  // A result without rows still describes its columns; query_one() turns the same case into an
  // empty optional.
  Result empty = conn().query("SELECT k, v FROM r WHERE k < 0");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.column_count(), 2u);
  EXPECT_FALSE(conn().query_one("SELECT k FROM r WHERE k < 0"));
  EXPECT_EQ(conn().execute("DELETE FROM r WHERE k IN (?, ?)", {1, 3}), 2);
}

TEST_P(DbConnection, InsertedKeys) {
  const Dialect& d = dialect();
  conn().execute("CREATE TABLE ids (" + col(d, "id", ColumnKind::auto_pk) + ", v INTEGER)");
  const auto first = conn().query_one("INSERT INTO ids (v) VALUES (?)" + d.returning_id(), {10});
  const auto second = conn().query_one("INSERT INTO ids (v) VALUES (?)" + d.returning_id(), {20});
  ASSERT_TRUE(first && second);
  // Holds because the table is new and nothing else inserts between the two statements.
  EXPECT_EQ((*second)[0].as_int64(), (*first)[0].as_int64() + 1);
  // Asked right after the second insert, so it must give that row's key and not the first one's.
  EXPECT_EQ(conn().last_insert_id(), (*second)[0].as_int64());
}

TEST_P(DbConnection, PlaceholdersInsideLiteralsAreNotParameters) {
  // Four question marks, one parameter. The others sit in a literal, in a literal after a doubled
  // quote, and in a block comment; the doubled quote must not be taken for the end of its literal.
  auto row = conn().query_one("SELECT '?' AS q, 'a''?' AS r, ? AS v /* ? */", {"x"});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)[0].as_text(), "?");
  EXPECT_EQ((*row)[1].as_text(), "a'?");
  EXPECT_EQ((*row)[2].as_text(), "x");
  // Two placeholders with one value is a caller's mistake, reported as std::invalid_argument and
  // not as a database error.
  EXPECT_THROW(conn().query("SELECT ?, ?", {1}), std::invalid_argument);
  // A second statement would otherwise be skipped without a word.
  EXPECT_ANY_THROW(conn().execute("CREATE TABLE a (x INTEGER); CREATE TABLE b (x INTEGER)"));
}

TEST_P(DbConnection, ConstraintViolationsAreClassified) {
  conn().execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // UNIQUE and CHECK are named here; the primary key and the foreign key are not, so PostgreSQL
  // derives child_pkey and child_parent_id_fkey for them.
  conn().execute(
      "CREATE TABLE child (id INTEGER PRIMARY KEY, code VARCHAR(5) NOT NULL, qty INTEGER,"
      " parent_id INTEGER REFERENCES parent (id),"
      " CONSTRAINT child_code_uniq UNIQUE (code), CONSTRAINT child_qty_pos CHECK (qty >= 0))");
  conn().execute("INSERT INTO parent VALUES (1)");
  conn().execute("INSERT INTO child VALUES (1, 'a', 1, 1)");
  using K = IntegrityError::Kind;
  // The expected constraint name is kept per engine: PostgreSQL names four kinds out of five,
  // while for SQLite only the CHECK constraint is expected to have a name.
  struct Case {
    const char* sql;
    K kind;
    const char* constraint_pg;
    const char* constraint_sqlite;
  };
  // Each statement breaks a single rule, so the kind is unambiguous. Id 2 can be used again
  // because a failed insert leaves no row, and the DELETE fails because child 1 still refers to
  // parent 1.
  const Case cases[] = {
      {"INSERT INTO child VALUES (2, 'a', 1, 1)", K::unique, "child_code_uniq", ""},
      {"INSERT INTO child VALUES (1, 'b', 1, 1)", K::unique, "child_pkey", ""},
      {"INSERT INTO child VALUES (2, NULL, 1, 1)", K::not_null, "", ""},
      {"INSERT INTO child VALUES (2, 'b', 1, 99)", K::foreign_key, "child_parent_id_fkey", ""},
      {"INSERT INTO child VALUES (2, 'b', -1, 1)", K::check, "child_qty_pos", "child_qty_pos"},
      {"DELETE FROM parent", K::foreign_key, "child_parent_id_fkey", ""},
  };
  for (const auto& c : cases) {
    try {
      conn().execute(c.sql);
      // Reached only if the statement succeeded; without this line such a case would pass
      // unnoticed.
      ADD_FAILURE() << "sin error: " << c.sql;
    } catch (const IntegrityError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.sql << ": " << e.what();
      EXPECT_EQ(e.constraint(), is_pg() ? c.constraint_pg : c.constraint_sqlite) << c.sql;
      EXPECT_EQ(e.engine(), dialect().name());
      EXPECT_FALSE(e.code().empty());
    }
  }
}

TEST_P(DbConnection, DataAndProgrammingErrorsAreClassified) {
  // SQLite lets most columns hold any type, but an INTEGER PRIMARY KEY accepts only integers, so
  // "abc" is refused there as well.
  conn().execute("CREATE TABLE d (id INTEGER PRIMARY KEY, code VARCHAR(3))");
  // Not a number for an integer key.
  EXPECT_THROW(conn().execute("INSERT INTO d (id) VALUES (?)", {"abc"}), DataError);
  // SQLite does not enforce the length in VARCHAR(3), so these two cases apply to PostgreSQL
  // alone.
  if (is_pg()) {
    EXPECT_THROW(conn().execute("INSERT INTO d VALUES (1, ?)", {"abcd"}), DataError);
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // after "a". PostgreSQL text cannot contain that byte.
    EXPECT_THROW(conn().execute("INSERT INTO d VALUES (2, ?)", {std::string("a\0b", 3)}), DataError);
  }
  try {
    conn().execute("SELEC nothing");
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    // The handler catches the base class, so it would also accept the derived ones. The casts make
    // sure that a syntax error is none of the three.
    EXPECT_EQ(dynamic_cast<const IntegrityError*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const DataError*>(&e), nullptr);
    EXPECT_EQ(dynamic_cast<const OperationalError*>(&e), nullptr);
  }
  // The connection is still usable afterwards.
  EXPECT_EQ(conn().execute("INSERT INTO d VALUES (1, 'abc')"), 1);
}

TEST_P(DbConnection, ContainsIsCaseInsensitiveAccentSensitiveAndLiteral) {
  conn().execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)");
  // Near pairs that differ in one respect: "Muñoz" and "MUÑOZ" in case, "PÉREZ" and "perez" also
  // in accent, "a_b" and "axb" only where a LIKE wildcard would match both.
  const std::vector<std::string> names = {"PÉREZ García", "perez", "Muñoz", "MUÑOZ", "100% real", "100 real",
                                          "a_b",          "axb",   "back\\slash", "ÅNGSTRÖM", "Ärger"};
  for (std::size_t i = 0; i < names.size(); ++i)
    conn().execute("INSERT INTO people VALUES (?, ?)", {static_cast<int>(i), names[i]});
  struct Case {
    std::string needle;
    std::set<std::string> found;
  };
  const Case cases[] = {
      {"pérez", {"PÉREZ García"}},
      {"PEREZ", {"perez"}},
      {"ñ", {"Muñoz", "MUÑOZ"}},
      {"%", {"100% real"}},
      {"_", {"a_b"}},
      {"\\", {"back\\slash"}},
      {"ångström", {"ÅNGSTRÖM"}},
      {"äR", {"Ärger"}},
      {"", std::set<std::string>(names.begin(), names.end())},
  };
  for (const auto& c : cases) {
    // The predicate is SQL text plus one value to bind, so both must go into the same query.
    const Predicate p = dialect().contains(dialect().quote_ident("name"), c.needle);
    std::set<std::string> found;
    for (auto row : conn().query("SELECT name FROM people WHERE " + p.sql, {p.param}))
      found.insert(row[0].as_text());
    EXPECT_EQ(found, c.found) << c.needle;
  }
}

TEST_P(DbConnection, LiveUniqueIndexIgnoresTombstones) {
  const Dialect& d = dialect();
  conn().execute("CREATE TABLE veh (id INTEGER PRIMARY KEY, taller INTEGER, matricula TEXT, " +
                 col(d, "borrado_en", ColumnKind::instant) + ")");
  // Uniqueness of taller and matricula counts only among rows whose borrado_en is null.
  conn().execute(d.partial_unique_index("veh_matricula_viva", "veh", {"taller", "matricula"}));
  const std::string ins = "INSERT INTO veh VALUES (?, ?, ?, ?)";
  // Rows 1 and 2 are tombstones with the same key, row 3 is live beside them, and row 4 is live
  // under another taller; all four must be accepted.
  conn().execute(ins, {1, 1, "1234ABC", d.instant_to_db(1)});
  conn().execute(ins, {2, 1, "1234ABC", d.instant_to_db(2)});
  conn().execute(ins, {3, 1, "1234ABC", nullptr});
  conn().execute(ins, {4, 2, "1234ABC", nullptr});
  try {
    // Collides with row 3 alone, the only live row with taller 1 and this matricula.
    conn().execute(ins, {5, 1, "1234ABC", nullptr});
    ADD_FAILURE() << "se admitió un duplicado vivo";
  } catch (const IntegrityError& e) {
    EXPECT_EQ(e.kind(), IntegrityError::Kind::unique);
    if (is_pg()) {
      EXPECT_EQ(e.constraint(), "veh_matricula_viva");
    }
  }
}

TEST_P(DbConnection, UpsertUpdatesOrKeeps) {
  const Dialect& d = dialect();
  conn().execute("CREATE TABLE kv (k TEXT PRIMARY KEY, v INTEGER, w INTEGER)");
  // The lists are the inserted columns, the conflict key and the columns to overwrite. Since w is
  // missing from the last list, a conflict leaves it alone.
  const std::string up = d.upsert("kv", {"k", "v", "w"}, {"k"}, {"v"});
  conn().execute(up, {"a", 1, 1});
  conn().execute(up, {"a", 2, 2});
  // With nothing to overwrite, a conflict keeps the stored row. As (v, w) the row goes from (1, 1)
  // to (2, 1) and stays there.
  conn().execute(d.upsert("kv", {"k", "v", "w"}, {"k"}, {}), {"a", 3, 3});
  auto row = conn().query_one("SELECT v, w FROM kv WHERE k = 'a'");
  EXPECT_EQ((*row)[0].as_int64(), 2);
  EXPECT_EQ((*row)[1].as_int64(), 1);
}

TEST_P(DbConnection, LimitAndOffset) {
  conn().execute("CREATE TABLE n (x INTEGER)");
  for (int i = 1; i <= 5; ++i) conn().execute("INSERT INTO n VALUES (?)", {i});
  // No limit and a limit of 0 are different cases: std::nullopt returns all rows after the offset,
  // 0 returns none. limit_offset() must produce valid SQL for an offset without a limit too.
  auto xs = [&](std::optional<std::int64_t> limit, std::int64_t offset) {
    std::vector<std::int64_t> out;
    for (auto row : conn().query("SELECT x FROM n ORDER BY x" + dialect().limit_offset(limit, offset)))
      out.push_back(row[0].as_int64());
    return out;
  };
  // Skips 1 and takes the next two, 2 and 3.
  EXPECT_EQ(xs(2, 1), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(xs(std::nullopt, 3), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(xs(0, 0), (std::vector<std::int64_t>{}));
}

TEST_P(DbConnection, EachThreadHasItsOwnConnection) {
  Connection* mine = &conn();
  EXPECT_EQ(&connection(alias()), mine);
  Connection* other = nullptr;
  // Joined before the comparison, so other is already written. It is only compared, not
  // dereferenced, since its thread has ended by then.
  std::thread([&] { other = &connection(alias()); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, mine);
  // An alias that was not configured is a usage error, distinct from the OperationalError of a
  // database that cannot be reached.
  EXPECT_THROW(connection("no_such_alias"), std::invalid_argument);
}

VEL_DB_INSTANTIATE(DbConnection);

TEST(DbPostgres, WideNumericKeepsEveryDigit) {
  // Must come before the TestDatabase, whose constructor builds a string from pg_dsn() and cannot
  // take null.
  if (!dbtest::pg_dsn()) GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
  dbtest::TestDatabase db(dbtest::TestEngine::postgresql);
  const Dialect& d = db.dialect();
  // Precision 38 with scale 10 leaves 28 digits before the point. That is beyond 64 bits, so
  // values travel as text here and not as scaled integers.
  db.conn().execute("CREATE TABLE w (v " + d.column_type(ColumnKind::decimal, {.precision = 38, .scale = 10}) + ")");
  // The first value uses all 38 digits, the second is the negative closest to zero, and the third
  // must come back with its ten decimals.
  for (std::string v : {"1234567890123456789012345678.0123456789", "-0.0000000001", "0.0000000000"}) {
    db.conn().execute("DELETE FROM w");
    db.conn().execute("INSERT INTO w VALUES (?)", {d.decimal_text_to_db(v, 10)});
    EXPECT_EQ(d.decimal_text_from_db((*db.conn().query_one("SELECT v FROM w"))[0], 10), v);
  }
  // 29 nines need one digit more than the 28 available.
  EXPECT_THROW(db.conn().execute("INSERT INTO w VALUES (?)", {d.decimal_text_to_db(std::string(29, '9'), 10)}),
               DataError);
}

TEST(DbSqlite, SettingsOnOpen) {
  for (auto engine : {dbtest::TestEngine::sqlite_file, dbtest::TestEngine::sqlite_memory}) {
    dbtest::TestDatabase db(engine);
    auto pragma = [&](const std::string& name) { return (*db.conn().query_one("PRAGMA " + name))[0]; };
    // A memory database cannot use write-ahead logging and reports "memory" instead.
    EXPECT_EQ(pragma("journal_mode"), Value(engine == dbtest::TestEngine::sqlite_file ? "wal" : "memory"));
    // SQLite enforces foreign keys only on connections that ask for it, so the setting has to be
    // made at each open.
    EXPECT_EQ(pragma("foreign_keys"), Value(1));
    EXPECT_EQ(pragma("synchronous"), Value(1));  // NORMAL
    // In milliseconds: a statement waits up to 30 seconds for a lock before it fails as busy.
    EXPECT_EQ(pragma("busy_timeout"), Value(30000));
  }
}

TEST(DbRegistry, RouterChoosesAliasOrDefault) {
  EXPECT_EQ(alias_for("vel_domain.Factura", Operation::write), "default");
  // rfind with position 0 is a prefix test. An empty answer means no preference, and alias_for()
  // then falls back to "default".
  set_router([](std::string_view label, Operation op) -> std::string {
    if (label.rfind("vel_api.", 0) == 0) return op == Operation::write ? "cloud" : "cloud_ro";
    return "";
  });
  EXPECT_EQ(alias_for("vel_api.Lote", Operation::write), "cloud");
  EXPECT_EQ(alias_for("vel_api.Lote", Operation::read), "cloud_ro");
  EXPECT_EQ(alias_for("vel_domain.Factura", Operation::read), "default");
  // The router outlives this test, so it is removed here; otherwise later tests in the same
  // process would still be routed by it.
  set_router(nullptr);
  EXPECT_EQ(alias_for("vel_api.Lote", Operation::write), "default");
}

TEST(DbRegistry, RefusesIncompleteOrPrivateMemoryConfigs) {
  EXPECT_THROW(configure(DatabaseConfig::sqlite_file("x", "")), std::invalid_argument);
  EXPECT_THROW(configure(DatabaseConfig::postgresql("x", "")), std::invalid_argument);
  // Each connection to ":memory:" gets a database of its own, so threads using one alias would not
  // see each other's tables.
  EXPECT_THROW(configure(DatabaseConfig::sqlite_file("x", ":memory:")), std::invalid_argument);
  // The "&" in the name would add an option to the database URI. The factory itself throws, before
  // configure() is reached.
  EXPECT_THROW(DatabaseConfig::sqlite_memory("x", "a&cache=private"), std::invalid_argument);
  // A refused configuration leaves no alias behind.
  EXPECT_FALSE(is_configured("x"));
}

TEST(DbRegistry, UnreachableDatabaseIsAnOperationalError) {
  // configure() succeeds although the directory does not exist; the failure appears only when
  // connection() opens the database.
  configure(DatabaseConfig::sqlite_file("unreachable", "/nonexistent-dir/x/y.sqlite3"));
  EXPECT_THROW(connection("unreachable"), OperationalError);
  // The timeout keeps the test short if the attempt is not rejected at once.
  configure(DatabaseConfig::postgresql("unreachable_pg", "host=127.0.0.1 port=1 connect_timeout=2"));
  EXPECT_THROW(connection("unreachable_pg"), OperationalError);
}

}  // namespace
}  // namespace vel::core::db
