// Applying schema steps on SQLite (file and memory) and PostgreSQL.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vel_core/command.h"
#include "vel_core/datetime.h"
#include "vel_core/migrations/chain.h"
#include "vel_core/migrations/commands.h"
#include "vel_core/migrations/platform_chains.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/tests/db_test_support.h"

using namespace vel::core::migrations;
namespace db = vel::core::db;
using vel::core::Instant;

namespace {

// Builds schema step chains, applies them to a real database and checks both the resulting tables
// and the recorded history. A test registers a chain, runs it, fills rows through plain SQL, then
// registers the same chain again with more steps. Adding a chain under a name already in the
// registry replaces it, and the next run applies the steps the database has not recorded yet. This
// is how a schema change meets rows that already exist. The fixture helpers share the connection
// of the current test database, and a workshop row has to exist before vehicles can refer to it.
const std::string kTaller(kTallerTable);
const std::string kTallerId = "018f0000-0000-7000-8000-000000000001";

class Migrate : public db::dbtest::DbTest {
 protected:
  // Applies the pending steps and returns their labels, such as "shop.0002_color", in the order
  // they ran. An empty app name selects all the chains in the registry.
  std::vector<std::string> run(const ChainRegistry& r, std::string_view app = {}) {
    std::vector<std::string> out;
    for (const auto& ref : migrate(conn(), r, app)) out.push_back(ref.label());
    return out;
  }

  // Reads the labels back from the database's own record, so it shows what survived a failed run,
  // which the return value of run cannot tell.
  std::vector<std::string> applied() {
    std::vector<std::string> out;
    for (const auto& ref : applied_steps(conn())) out.push_back(ref.label());
    return out;
  }

  // The table and condition are pasted into the SQL, so pass literals only; values belong in
  // params, which fill the question marks in order.
  std::int64_t count(const std::string& table, const std::string& where = "1 = 1", db::Params params = {}) {
    return conn().query_one("SELECT COUNT(*) FROM " + table + " WHERE " + where, params)->at(0).as_int64();
  }

  // Lists the named indexes from each engine's catalogue. Indexes backing a primary key are left
  // out, because PostgreSQL and SQLite name them differently and the expected sets must be equal
  // on both.
  std::set<std::string> index_names(const std::string& table) {
    std::set<std::string> out;
    db::Result rows = is_pg() ? conn().query(
                                    "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
                                    "tablename = ? AND indexname NOT LIKE '%_pkey'",
                                    {table})
                              : conn().query(
                                    "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND "
                                    "name NOT LIKE 'sqlite_autoindex%'",
                                    {table});
    for (auto row : rows) out.insert(row[0].as_text());
    return out;
  }

  // The current time in the form the dialect stores, ready to bind as a parameter on either
  // engine.
  db::Value now() const { return dialect().instant_to_db(Instant::now().unix_micros()); }

  void insert_taller(const std::string& id = kTallerId) {
    conn().execute("INSERT INTO " + kTaller + " (id, creado_en, actualizado_en, nombre) VALUES (?, ?, ?, 'Taller')",
                   {id, now(), now()});
  }

  // Needs the row from insert_taller first. The colour is bound even when omitted, so a default
  // argument stores an explicit NULL and the column's own default does not come into play. A null
  // borrado means a live row, and any instant makes it a tombstone.
  void insert_vehiculo(const std::string& id, const std::string& matricula, db::Value color = {},
                       db::Value borrado = {}) {
    conn().execute(
        "INSERT INTO t_vehiculo (id, creado_en, actualizado_en, taller_id, matricula, color, borrado_en) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {id, now(), now(), kTallerId, matricula, color, borrado});
  }
};

// Pads the number with zeros to the 12 digits of the last UUID group: 90 gives a tail of
// 000000000090. The number must not be negative, as the sign would end up inside the UUID.
// uuid_n(1) equals kTallerId, which is harmless because the two are used in different tables.
std::string uuid_n(int n) {
  std::string tail = std::to_string(n);
  return "018f0000-0000-7000-8000-" + std::string(12 - tail.size(), '0') + tail;
}

// A workshop table and a tenant table of vehicles with a live-row rule.
Step initial_step() {
  // The live rule makes a plate unique per workshop among rows that are not tombstones. It names
  // the reference "taller", while SQL statements use the column "taller_id".
  return Step("0001_initial",
              {create_base_table(kTaller, {col::text("nombre", 100)}),
               create_tenant_table("t_vehiculo", {col::text("matricula", 15), col::text("color", 20).null()},
                                   {live_unique("uniq_vehiculo_matricula", {"taller", "matricula"})})});
}

// Each call rebuilds the chain from its first step, so the steps already applied must be repeated
// in the argument along with the new ones.
Chain shop(std::vector<Step> more = {}) {
  Chain c{"shop", {initial_step()}};
  for (auto& s : more) c.steps.push_back(std::move(s));
  return c;
}

TEST_P(Migrate, SecondRunIsANoOpAndShowmigrationsListsEachChain) {
  ChainRegistry r;
  add_platform_chains(r);
  r.add(shop({Step("0002_color", {alter_column("t_vehiculo", col::text("color", 30).null())})}));

  // Listing works on an empty database, before any run has recorded a step.
  EXPECT_EQ(show_migrations(conn(), r, {"shop"}),
            (std::vector<std::string>{"shop", " [ ] 0001_initial", " [ ] 0002_color"}));
  // Steps run chain by chain in an order that is not the alphabetical one of the listing further
  // down: sessions goes before cache here and after it there.
  EXPECT_EQ(run(r), (std::vector<std::string>{"auth.0001_initial", "auth.0002_user_permissions",
                                              "sessions.0001_initial", "cache.0001_initial", "shop.0001_initial",
                                              "shop.0002_color"}));
  EXPECT_TRUE(run(r).empty());
  // Two steps of auth, one of sessions, one of cache and two of shop make 6 rows; the second run
  // added none.
  EXPECT_EQ(count(std::string(kAppliedTable)), 6);

  // Replaces the shop chain with a longer one that is listed but not run, so 0003_nota shows as
  // pending while the earlier steps keep their mark.
  r.add(shop({Step("0002_color", {alter_column("t_vehiculo", col::text("color", 30).null())}),
              Step("0003_nota", {add_column("t_vehiculo", col::long_text("nota").blank().def(""))})}));
  // A chain without steps is still listed, with a line saying that it has none.
  r.add({"vacia", {}});
  EXPECT_EQ(show_migrations(conn(), r),
            (std::vector<std::string>{"auth", " [X] 0001_initial", " [X] 0002_user_permissions", "cache",
                                      " [X] 0001_initial", "sessions",
                                      " [X] 0001_initial", "shop", " [X] 0001_initial", " [X] 0002_color",
                                      " [ ] 0003_nota", "vacia", " (no migrations)"}));
  EXPECT_THROW(show_migrations(conn(), r, {"nadie"}), MigrationError);
  for (const char* table : {"auth_user", "auth_user_permissions", "vel_session", "velmora_cache"}) EXPECT_TRUE(table_exists(conn(), table));
}

TEST_P(Migrate, TargetAppAppliesOnlyWhatItNeedsAcrossChains) {
  ChainRegistry r;
  // The second sync step refers to t_vehiculo, a table of another chain, so it declares
  // shop.0001_initial as a dependency. Its first step needs nothing from shop.
  r.add({"sync",
         {Step("0001_initial", {create_table("t_cola", {col::uuid_pk()})}),
          Step("0002_dispositivo",
               {create_table("t_dispositivo",
                             {col::uuid_pk(), col::reference("vehiculo", "t_vehiculo", OnDelete::cascade)})},
               {{"shop", "0001_initial"}})}});
  r.add(shop({Step("0002_extra", {add_column("t_vehiculo", col::boolean("extra").def(false))})}));

  // The dependency is pulled in between the two sync steps, just before the one that needs it.
  // shop.0002_extra stays out because no sync step asks for it.
  EXPECT_EQ(run(r, "sync"),
            (std::vector<std::string>{"sync.0001_initial", "shop.0001_initial", "sync.0002_dispositivo"}));
  // A run without a target then picks up the one step left over.
  EXPECT_EQ(run(r), (std::vector<std::string>{"shop.0002_extra"}));
  EXPECT_THROW(run(r, "nadie"), MigrationError);
}

TEST_P(Migrate, HistoryWithAStepButNotItsDependencyIsRefused) {
  ChainRegistry r;
  r.add(shop({Step("0002_extra", {add_column("t_vehiculo", col::boolean("extra").def(false))})}));
  migrate(conn(), ChainRegistry{});  // creates the record table
  // Forges a history in which the second step is recorded and the first is not, a state that a run
  // in chain order does not produce.
  conn().execute("INSERT INTO vel_migrations (app, name, applied) VALUES ('shop', '0002_extra', ?)", {now()});
  EXPECT_THROW(run(r), MigrationError);
  // The refusal leaves nothing behind: the missing first step was not quietly applied to fill the
  // gap.
  EXPECT_FALSE(table_exists(conn(), "t_vehiculo"));
}

TEST_P(Migrate, AFailingStepLeavesTheLastGoodStepRecordedAndItsTableIntact) {
  struct Case {
    const char* name;
    // Runs as the second operation of its step, after a table has been created, so that the
    // failure has earlier work to undo.
    Op failing;
  };
  const std::vector<Case> cases = {
      {"data step that throws",
       run_code([](db::Connection&, const db::Dialect&) { throw std::runtime_error("fallo del paso de datos"); })},
      // Like the slug rules of a catalogue: two live rows with the same value.
      {"live-row rule over duplicate rows", add_index("t_vehiculo", live_unique("uniq_color", {"taller", "color"}))},
      {"data step leaving a reference to a missing row", run_code([](db::Connection& c, const db::Dialect&) {
         // Vehicle 99 is never inserted. The step has to fail whether the violation appears at
         // this statement or at a later check of the references.
         c.execute("INSERT INTO t_parte (id, vehiculo_id) VALUES (?, ?)", {uuid_n(90), uuid_n(99)});
       })},
      {"narrowing below a stored value", alter_column("t_vehiculo", col::text("matricula", 3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a new database; otherwise the steps recorded by the previous case would
    // count as applied and the rows would not be inserted again.
    db_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    ChainRegistry r;
    r.add(shop(
        {Step("0002_partes",
              {create_table("t_parte", {col::uuid_pk(), col::reference("vehiculo", "t_vehiculo", OnDelete::cascade)}),
               run_code([](db::Connection& conn, const db::Dialect& d) {
                 // The data step uses the connection and dialect it is handed, not the fixture's
                 // helpers. Instant zero is enough because no check reads these times.
                 const db::Value t = d.instant_to_db(0);
                 conn.execute("INSERT INTO " + std::string(kTallerTable) +
                                  " (id, creado_en, actualizado_en, nombre) VALUES (?, ?, ?, 'T')",
                              {kTallerId, t, t});
                 // The two rows suit all the failing cases. Plates M-0001 and M-0002 differ, so
                 // the first step's live rule accepts them, but both are "rojo" in one workshop,
                 // which breaks uniq_color. Their 6 characters do not fit a column narrowed to 3.
                 for (int i = 1; i <= 2; ++i)
                   conn.execute(
                       "INSERT INTO t_vehiculo (id, creado_en, actualizado_en, taller_id, matricula, color) "
                       "VALUES (?, ?, ?, ?, ?, 'rojo')",
                       {uuid_n(i), t, t, kTallerId, "M-000" + std::to_string(i)});
               })}),
         Step("0003_falla", {create_table("t_nueva", {col::uuid_pk()}), c.failing})}));
    // Whatever the cause, including a plain std::runtime_error from a data step, the caller sees a
    // MigrationError.
    EXPECT_THROW(run(r), MigrationError);
    EXPECT_EQ(applied(), (std::vector<std::string>{"shop.0001_initial", "shop.0002_partes"}));
    // The table was created successfully before the failing operation, so its absence shows that
    // the step is undone as a whole.
    EXPECT_FALSE(table_exists(conn(), "t_nueva"));
    EXPECT_EQ(count("t_vehiculo"), 2);
    // Zero rows means that the part pointing at vehicle 99 was undone as well.
    EXPECT_EQ(count("t_parte"), 0);
    EXPECT_EQ(index_names("t_vehiculo").count("uniq_color"), 0u);
    // The connection is usable and foreign keys are enforced again.
    EXPECT_THROW(
        db::atomic(alias(),
                   [&] {
                     // The whole atomic block sits inside the expectation, so the error counts
                     // whether it comes at the insert or when the block ends.
                     conn().execute("INSERT INTO t_parte (id, vehiculo_id) VALUES (?, ?)", {uuid_n(91), uuid_n(99)});
                   }),
        db::IntegrityError);
  }
}

TEST_P(Migrate, AddedColumnsFillExistingRowsWithTheirDefault) {
  // Tells the check how to decode the raw column value, since the engines may store the same kind
  // differently.
  enum class Read { text, boolean, integer, decimal2, instant };
  struct Case {
    const char* name;
    Column column;
    // Value for the rows already present when a column is required but has no default; left empty
    // in the other cases.
    std::optional<Literal> fill;
    Read read;
    std::string expected;  // "NULL" for a null
  };
  // Ten o'clock at +02:00 is 08:00:00.000123 UTC. The odd microseconds would expose a fill that
  // loses precision or ignores the offset.
  const std::int64_t fill_micros = Instant::parse_iso("2024-05-01T10:00:00.000123+02:00")->unix_micros();
  // The position of a case names its table, from t_add0 on. The last check of this test uses
  // t_add7, the required instant with a fill, so inserting a case before that one would point it
  // at another column. The decimal "1.5" is expected as "1.50" because it is read with two
  // decimals.
  const std::vector<Case> cases = {
      {"text with a default", col::text("estado", 12).def("pendiente"), {}, Read::text, "pendiente"},
      {"blank text without default", col::text("notas", 50).blank(), {}, Read::text, ""},
      {"boolean true", col::boolean("activo").def(true), {}, Read::boolean, "true"},
      {"boolean false", col::boolean("aprobada").def(false), {}, Read::boolean, "false"},
      {"small unsigned", col::uint16("prioridad").def(3), {}, Read::integer, "3"},
      {"decimal", col::decimal("precio", 10, 2).def("1.5"), {}, Read::decimal2, "1.50"},
      {"nullable instant", col::instant("cobrado_en").null(), {}, Read::instant, "NULL"},
      {"required instant with a fill", col::instant("visto_en"), Literal("2024-05-01T10:00:00.000123+02:00"),
       Read::instant, std::to_string(fill_micros)},
      {"nullable reference",
       col::reference("origen_taller", kTaller, OnDelete::set_null).null(),
       {},
       Read::text,
       "NULL"},
      {"required reference with a fill", col::reference("sede", kTaller, OnDelete::protect), Literal(kTallerId),
       Read::text, kTallerId},
  };
  // Both lists are built in the same loop, so operation i of the second adds its column to the
  // table that operation i of the first creates.
  std::vector<Op> create, add;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string t = "t_add" + std::to_string(i);
    create.push_back(create_table(t, {col::uuid_pk(), col::text("nombre", 10)}));
    add.push_back(add_column(t, cases[i].column, cases[i].fill));
  }
  ChainRegistry r;
  // Only the first two steps are registered at this point, which leaves room to insert rows before
  // the columns are added.
  r.add({"app", {Step("0001", {create_base_table(kTaller, {col::text("nombre", 100)})}), Step("0002", create)}});
  run(r);
  // The fill for the required reference is this workshop's id, so the row must exist before step
  // 0003 runs.
  insert_taller();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (int row = 1; row <= 2; ++row)
      conn().execute("INSERT INTO t_add" + std::to_string(i) + " (id, nombre) VALUES (?, 'x')", {uuid_n(row)});
  }
  // The first two steps are repeated unchanged and only 0003 is pending.
  r.add({"app",
         {Step("0001", {create_base_table(kTaller, {col::text("nombre", 100)})}), Step("0002", create),
          Step("0003", add)}});
  EXPECT_EQ(run(r), (std::vector<std::string>{"app.0003"}));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    db::Result rows = conn().query("SELECT " + c.column.name + " FROM t_add" + std::to_string(i));
    // Stops the test if rows are missing, since the loop below would otherwise pass without
    // comparing anything.
    ASSERT_EQ(rows.size(), 2u) << c.name;
    for (auto row : rows) {
      const db::Value& v = row[0];
      std::string got = "NULL";
      if (!v.is_null()) {
        switch (c.read) {
          case Read::text:
            got = v.as_text();
            break;
          case Read::boolean:
            got = v.as_bool() ? "true" : "false";
            break;
          case Read::integer:
            got = std::to_string(v.as_int64());
            break;
          case Read::decimal2:
            got = dialect().decimal_text_from_db(v, 2);
            break;
          case Read::instant:
            got = std::to_string(dialect().instant_from_db(v));
            break;
        }
      }
      EXPECT_EQ(got, c.expected) << c.name;
    }
  }
  // A column added without a constant default admits no NULL afterwards.
  EXPECT_THROW(conn().execute("INSERT INTO t_add7 (id, nombre) VALUES (?, 'y')", {uuid_n(3)}), db::IntegrityError);
}

TEST_P(Migrate, TextColumnsAreWidenedAndNarrowedKeepingTheirValues) {
  auto chain = [](std::vector<Step> steps) {
    Chain c{"app", {Step("0001", {create_table("t_tipo", {col::uuid_pk(), col::text("codigo", 20)})})}};
    for (auto& s : steps) c.steps.push_back(std::move(s));
    return c;
  };
  ChainRegistry r;
  r.add(chain({}));
  run(r);
  // The first value has 10 characters. The second has 5 characters but 7 bytes in UTF-8, which
  // separates counting characters from counting bytes.
  conn().execute("INSERT INTO t_tipo (id, codigo) VALUES (?, 'ABCDEFGHIJ'), (?, 'ñandú')", {uuid_n(1), uuid_n(2)});

  // Ten is exactly the length of the longest stored value, so this narrowing is the tightest that
  // can succeed.
  const Step narrow10("0002_a_10", {alter_column("t_tipo", col::text("codigo", 10))});
  r.add(chain({narrow10}));
  EXPECT_EQ(run(r), (std::vector<std::string>{"app.0002_a_10"}));
  // The insert check is limited to PostgreSQL because SQLite does not enforce a declared text
  // length.
  if (is_pg()) {
    EXPECT_THROW(conn().execute("INSERT INTO t_tipo (id, codigo) VALUES (?, 'ABCDEFGHIJK')", {uuid_n(3)}),
                 db::DataError);
  }

  // A stored value of 10 characters does not fit in 5: refused on both engines.
  r.add(chain({narrow10, Step("0003_a_5", {alter_column("t_tipo", col::text("codigo", 5))})}));
  try {
    run(r);
    ADD_FAILURE() << "narrowing below a stored value was accepted";
  } catch (const MigrationError& e) {
    // One affected row is the 10-character value. The other fits in 5 characters; a count of bytes
    // would have reported 2.
    EXPECT_NE(std::string(e.what()).find("filas afectadas: 1"), std::string::npos) << e.what();
  }

  // The refused 0003_a_5 was never recorded, so another step can take its place in the chain.
  r.add(chain({narrow10, Step("0003_a_30", {alter_column("t_tipo", col::text("codigo", 30))})}));
  EXPECT_EQ(run(r), (std::vector<std::string>{"app.0003_a_30"}));
  // Thirty characters fill the widened column to its limit.
  conn().execute("INSERT INTO t_tipo (id, codigo) VALUES (?, ?)", {uuid_n(4), std::string(30, 'x')});
  EXPECT_EQ(count("t_tipo", "codigo IN ('ABCDEFGHIJ', 'ñandú')"), 2);
}

TEST_P(Migrate, NullabilityAndDefaultChangesKeepRowsIndexesAndReferences) {
  ChainRegistry r;
  // The part refers to its vehicle with a cascade. If changing t_vehiculo meant dropping it with
  // foreign keys active, the parts would be deleted too, and the count of t_parte below would show
  // it.
  const Step partes(
      "0002_partes",
      {create_table("t_parte", {col::uuid_pk(), col::reference("vehiculo", "t_vehiculo", OnDelete::cascade)}),
       add_index("t_vehiculo", db_index("idx_vehiculo_color", {"color"}))});
  r.add(shop({partes}));
  run(r);
  insert_taller();
  insert_vehiculo(uuid_n(1), "1234ABC");
  insert_vehiculo(uuid_n(2), "5678DEF", "rojo");
  insert_vehiculo(uuid_n(3), "1234ABC", "verde", now());  // a tombstone repeating a live plate
  conn().execute("INSERT INTO t_parte (id, vehiculo_id) VALUES (?, ?)", {uuid_n(10), uuid_n(2)});
  const std::set<std::string> indexes_before = index_names("t_vehiculo");
  ASSERT_EQ(indexes_before.size(), 5u);  // taller, the pair, the live rule, color

  r.add(shop(
      {partes, Step("0003_color_obligatorio", {alter_column("t_vehiculo", col::text("color", 20).def("blanco"))})}));
  EXPECT_EQ(run(r), (std::vector<std::string>{"shop.0003_color_obligatorio"}));

  EXPECT_EQ(count("t_vehiculo"), 3);
  // The row that held NULL took the new default, without which the column could not become
  // required.
  EXPECT_EQ(count("t_vehiculo", "id = ? AND color = 'blanco'", {uuid_n(1)}), 1);
  EXPECT_EQ(count("t_vehiculo", "id = ? AND color = 'rojo'", {uuid_n(2)}), 1);
  EXPECT_EQ(count("t_parte"), 1);
  EXPECT_EQ(index_names("t_vehiculo"), indexes_before);

  // The default is the database's now, NULL is refused, the live rule still holds.
  conn().execute(
      "INSERT INTO t_vehiculo (id, creado_en, actualizado_en, taller_id, matricula) VALUES (?, ?, ?, ?, 'N1')",
      {uuid_n(4), now(), now(), kTallerId});
  EXPECT_EQ(count("t_vehiculo", "id = ? AND color = 'blanco'", {uuid_n(4)}), 1);
  // A bound NULL is not replaced by the default; that happens only when the insert leaves the
  // column out, as it did for row 4.
  EXPECT_THROW(insert_vehiculo(uuid_n(5), "N2", db::Value()), db::IntegrityError);
  // Vehicle 2 is live with this plate, so a second live row is refused. The next line stores the
  // same data as a tombstone and is accepted.
  EXPECT_THROW(insert_vehiculo(uuid_n(6), "5678DEF", "azul"), db::IntegrityError);
  EXPECT_NO_THROW(insert_vehiculo(uuid_n(7), "5678DEF", "azul", now()));
  // References to the rebuilt table are still checked.
  EXPECT_THROW(
      db::atomic(alias(),
                 [&] {
                   conn().execute("INSERT INTO t_parte (id, vehiculo_id) VALUES (?, ?)", {uuid_n(11), uuid_n(99)});
                 }),
      db::IntegrityError);

  // And back to nullable without a default.
  r.add(
      shop({partes, Step("0003_color_obligatorio", {alter_column("t_vehiculo", col::text("color", 20).def("blanco"))}),
            Step("0004_color_opcional", {alter_column("t_vehiculo", col::text("color", 20).null())})}));
  run(r);
  EXPECT_NO_THROW(insert_vehiculo(uuid_n(8), "N3", db::Value()));
  // Rows 1, 2, 3, 4, 7 and 8 are present; 5 and 6 were refused.
  EXPECT_EQ(count("t_vehiculo"), 6);
  EXPECT_EQ(index_names("t_vehiculo"), indexes_before);
}

TEST_P(Migrate, LiveRuleLetsTombstonesRepeatAndIsReplacedAndRemoved) {
  ChainRegistry r;
  r.add(shop());
  run(r);
  insert_taller();
  // Two tombstones and then a live row share one plate, which a plain unique index would refuse at
  // the second insert.
  insert_vehiculo(uuid_n(1), "1234ABC", "rojo", now());
  insert_vehiculo(uuid_n(2), "1234ABC", "rojo", now());
  insert_vehiculo(uuid_n(3), "1234ABC", "rojo");
  EXPECT_THROW(insert_vehiculo(uuid_n(4), "1234ABC", "azul"), db::IntegrityError);

  // Replaced by a rule on (taller, matricula, color): the same plate in another colour is allowed.
  r.add(shop({Step("0002_regla", {replace_index("t_vehiculo", live_unique("uniq_vehiculo_matricula",
                                                                          {"taller", "matricula", "color"}))})}));
  run(r);
  // Id 4 is free because its earlier insert failed. The plate is live only in "rojo", so "azul"
  // makes a new combination.
  EXPECT_NO_THROW(insert_vehiculo(uuid_n(4), "1234ABC", "azul"));
  // Plate and colour now both match live row 4, so the replaced rule still refuses a true
  // duplicate.
  EXPECT_THROW(insert_vehiculo(uuid_n(5), "1234ABC", "azul"), db::IntegrityError);

  r.add(shop({Step("0002_regla", {replace_index("t_vehiculo", live_unique("uniq_vehiculo_matricula",
                                                                          {"taller", "matricula", "color"}))}),
              Step("0003_sin_regla", {remove_index("t_vehiculo", "uniq_vehiculo_matricula")})}));
  run(r);
  // The very insert refused before the removal now goes in.
  EXPECT_NO_THROW(insert_vehiculo(uuid_n(5), "1234ABC", "azul"));
  EXPECT_EQ(index_names("t_vehiculo").count("uniq_vehiculo_matricula"), 0u);
}

TEST_P(Migrate, ColumnsAreRenamedAndRemovedWithTheirIndexes) {
  ChainRegistry r;
  // The column takes part in two indexes, the one its unique mark creates and a shared one with
  // color, so renaming and removing it must deal with both.
  const Step extra("0002_extra",
                   {add_column("t_vehiculo", col::text("bastidor", 17).unique().null()),
                    add_index("t_vehiculo", db_index("idx_vehiculo_color_bastidor", {"color", "bastidor"}))});
  r.add(shop({extra}));
  run(r);
  insert_taller();
  insert_vehiculo(uuid_n(1), "1234ABC", "rojo");
  // There is a single vehicle at this point, so the update needs no condition.
  conn().execute("UPDATE t_vehiculo SET bastidor = 'VIN1'");

  r.add(shop({extra, Step("0003_vin", {rename_column("t_vehiculo", "bastidor", "vin")})}));
  run(r);
  EXPECT_EQ(count("t_vehiculo", "vin = 'VIN1'"), 1);
  const auto renamed = index_names("t_vehiculo");
  // The unique index is named after its column, so the rename has to carry over to the index name.
  EXPECT_EQ(renamed.count("t_vehiculo_vin_uniq"), 1u);
  EXPECT_EQ(renamed.count("t_vehiculo_bastidor_uniq"), 0u);
  insert_vehiculo(uuid_n(2), "5678DEF", "azul");
  // Row 2 was stored with a NULL vin, which the unique index admits. Giving it the value of row 1
  // proves that the renamed index still enforces uniqueness.
  EXPECT_THROW(conn().execute("UPDATE t_vehiculo SET vin = 'VIN1' WHERE id = ?", {uuid_n(2)}), db::IntegrityError);

  r.add(shop({extra, Step("0003_vin", {rename_column("t_vehiculo", "bastidor", "vin")}),
              Step("0004_sin_vin", {remove_column("t_vehiculo", "vin"), remove_column("t_vehiculo", "color")})}));
  // Both columns of the shared index are removed in one step, so the second removal must cope with
  // an index that may already be gone.
  run(r);
  EXPECT_EQ(count("t_vehiculo"), 2);
  const auto after = index_names("t_vehiculo");
  EXPECT_EQ(after.count("idx_vehiculo_color_bastidor"), 0u);
  EXPECT_EQ(after.count("uniq_vehiculo_matricula"), 1u);
  EXPECT_THROW(conn().query("SELECT color FROM t_vehiculo"), db::DatabaseError);
}

TEST_P(Migrate, CommandsReportAppliedStepsAndState) {
  vel::core::CommandRegistry commands;
  register_migration_commands(commands);
  // Runs a command as the command line would and returns its standard output; what goes to the
  // error stream is dropped.
  auto call = [&](const std::string& name, std::vector<std::string> args) {
    std::ostringstream out, err;
    vel::core::CommandOutput output(out, err);
    vel::core::call_command(commands, name, args, output);
    return out.str();
  };
  // The registered commands work on the platform chains, so the output is compared whole and holds
  // no shop steps.
  EXPECT_EQ(call("migrate", {"--database", alias()}),
            "  Applying auth.0001_initial... OK\n  Applying auth.0002_user_permissions... OK\n"
            "  Applying sessions.0001_initial... OK\n"
            "  Applying cache.0001_initial... OK\n");
  EXPECT_EQ(call("migrate", {"--database", alias(), "auth"}), "No migrations to apply.\n");
  EXPECT_EQ(call("showmigrations", {"--database", alias(), "auth", "cache"}),
            "auth\n [X] 0001_initial\n [X] 0002_user_permissions\ncache\n [X] 0001_initial\n");
  EXPECT_THROW(call("migrate", {"--database", "no_configurada"}), vel::core::CommandError);
  // An unknown chain surfaces here as a CommandError, whereas calling migrate directly raises a
  // MigrationError.
  EXPECT_THROW(call("migrate", {"--database", alias(), "nadie"}), vel::core::CommandError);
}

VEL_DB_INSTANTIATE(Migrate);

}  // namespace
