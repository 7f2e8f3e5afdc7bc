// The schema steps of vel_api on SQLite and PostgreSQL: the chain and its
// wait for the domain, the fresh schema equal to the record declarations,
// its constraints and indexes, and upgrades from earlier steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vel_api/migrations/chain.h"
#include "vel_api/migrations/tables.h"
#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_core/migrations/platform_chains.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/orm/orm.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/migrations/chain.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/records.h"
#include "vel_domain/tests/schema_compare_support.h"

namespace vel::api {
namespace {

namespace db = core::db;
namespace mig = core::migrations;
namespace sc = testsupport::schemacompare;
using db::dbtest::TestDatabase;

// Must follow the chain: the upgrade test compares it with the highest vel_api step applied.
constexpr std::string_view kUltimo = "0011_dispositivosync_ultimo_pull_seq";

// The platform chains, the whole domain chain and the vel_api chain up to
// the step whose name starts with `last` (all when empty).
mig::ChainRegistry chains_upto(std::string_view last = {}) {
  mig::ChainRegistry r;
  mig::add_platform_chains(r);
  domain::migrations::register_domain_chain(r);
  // Works on a local chain, so cutting it short affects no other registry. The platform and domain
  // chains stay complete whatever the value of last.
  mig::Chain chain = migrations::api_chain();
  if (!last.empty()) {
    auto it = std::find_if(chain.steps.begin(), chain.steps.end(),
                           [&](const mig::Step& s) { return s.name.starts_with(last); });
    // An unknown prefix throws; otherwise a mistyped step would reach the erase below with an end
    // iterator.
    if (it == chain.steps.end()) throw std::logic_error("no such step");
    // Keeps the matching step itself: "0004" leaves the steps 0001 to 0004.
    chain.steps.erase(it + 1, chain.steps.end());
  }
  r.add(std::move(chain));
  return r;
}

// The names jump from 0007 to 0010, so nine steps end at number 0011. The exact list is compared
// because a renamed or reordered step should be noticed here.
TEST(ApiChain, HasItsNineStepsAndWaitsForTheDomainMessages) {
  const std::vector<std::string> expected = {
      "0001_initial",
      "0002_localsyncstate",
      "0003_localsyncstate_ultimo_error_and_more",
      "0004_fileoutboxentry",
      "0005_localsyncstate_sync_token_dispositivosync",
      "0006_backoff_proximo_intento",
      "0007_fileoutboxentry_etiqueta",
      "0010_localsyncstate_pull_intentos_and_more",
      "0011_dispositivosync_ultimo_pull_seq",
  };
  std::vector<std::string> names;
  for (const auto& s : migrations::api_chain().steps) names.push_back(s.name);
  EXPECT_EQ(names, expected);

  // Registered in the process-wide registry, after the domain chain's 0021,
  // even when registered before the domain chain.
  migrations::register_chain();
  domain::migrations::register_chain();
  std::vector<std::string> plan;
  for (const mig::Step* s : mig::registry().plan()) plan.push_back(s->ref().label());
  // Returns the step's position in the plan. A missing label fails the expectation and yields the
  // plan's length, so the comparisons below still run without reading past the end.
  const auto pos = [&](const std::string& label) {
    auto it = std::find(plan.begin(), plan.end(), label);
    EXPECT_NE(it, plan.end()) << label;
    return it - plan.begin();
  };
  // Step 0005 is the first of the chain that must wait for the domain's 0021; the two checks after
  // it cover the order inside vel_api.
  EXPECT_LT(pos("vel_domain.0021_alter_cita_estado_alter_cita_origen_mensajecliente"),
            pos("vel_api.0005_localsyncstate_sync_token_dispositivosync"));
  EXPECT_LT(pos("vel_api.0004_fileoutboxentry"), pos("vel_api.0005_localsyncstate_sync_token_dispositivosync"));
  EXPECT_LT(pos("vel_api.0005_localsyncstate_sync_token_dispositivosync"),
            pos("vel_api.0011_dispositivosync_ultimo_pull_seq"));
}

// Registers the records but creates no tables, because each test builds its schema through
// migrate_to(). Tests may replace db_ to start again on an empty database.
class ApiSchema : public db::dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    domain::register_records();
    register_records();
  }

  sc::Schema read(TestDatabase& d) { return is_pg() ? sc::read_postgres(d.conn()) : sc::read_sqlite(d.conn()); }
  // Takes the schema by value and erases from that copy, so the caller keeps the full one.
  static sc::Schema only_api(sc::Schema s) {
    std::erase_if(s, [](const auto& entry) { return !entry.first.starts_with("vel_api_"); });
    return s;
  }

  // Continues from whatever steps the database already has, so a call with a prefix followed by
  // one without it performs an upgrade.
  void migrate_to(std::string_view last = {}) { mig::migrate(conn(), chains_upto(last)); }

  // Converts through the dialect, so the same raw INSERT works on both engines.
  db::Value at(std::int64_t micros = 1714521600000000) const { return dialect().instant_to_db(micros); }

  // Table and column names are joined into the SQL and must be constants from the tests; only the
  // key is bound as a parameter. A missing row throws, which keeps it distinct from a null cell.
  db::Value cell(std::string_view table, std::string_view key_column, const std::string& key,
                 const std::string& column) {
    auto row = conn().query_one(
        "SELECT " + column + " FROM " + std::string(table) + " WHERE " + std::string(key_column) + " = ?", {key});
    if (!row) throw std::logic_error("no row");
    return (*row)[0];
  }
};

// Builds one database by migrations and a second from the record declarations, then compares them.
// A field changed in a record without a matching step shows up as a difference.
TEST_P(ApiSchema, FreshSchemaEqualsTheRecordDeclarations) {
  migrate_to();
  // The domain tables are included because the device table refers to the workshop table.
  std::vector<const core::orm::Meta*> metas = domain::domain_metas();
  for (const auto* m : api_metas()) metas.push_back(m);
  TestDatabase declared_db(GetParam());
  core::orm::create_tables(metas, declared_db.alias());

  const sc::Schema migrated = read(*db_);
  EXPECT_EQ(sc::differences(migrated, read(declared_db)), "");

  const sc::Schema api = only_api(migrated);
  std::set<std::string> tables;
  for (const auto& [name, t] : api) tables.insert(name);
  EXPECT_EQ(tables,
            (std::set<std::string>{"vel_api_appliedchange", "vel_api_dispositivosync", "vel_api_fileoutboxentry",
                                   "vel_api_localsyncstate", "vel_api_outboxentry", "vel_api_tenantcursor"}));

  // Every index of the six tables: the two unique rules (unconditional: they
  // hold whatever the state), the workshop column of each queue and of the
  // ledger, the state-and-time index of the queues, the ledger's sequence
  // index, the device's digest, workshop and (workshop, active) indexes.
  std::set<std::string> indexes;
  for (const auto& [table, t] : api)
    for (const auto& [name, def] : t.indexes)
      if (!name.ends_with("_pkey") && !name.starts_with("sqlite_autoindex")) indexes.insert(name + " " + def);
  const std::string btree = is_pg() ? "using btree " : "";
  // Builds the definition as the reader gives it: for taller_id, "using btree (taller_id)" on
  // PostgreSQL and "(taller_id)" on SQLite.
  const auto on = [&](const std::string& cols) { return btree + "(" + cols + ")"; };
  const std::set<std::string> expected = {
      "uniq_applied_change_por_tenant unique " + on("taller_id, client_change_id"),
      "uniq_file_outbox_por_tenant_key unique " + on("taller_id, key"),
      "vel_api_appliedchange_taller_id_idx " + on("taller_id"),
      "vel_api_appliedchange_taller_id_change_seq_idx " + on("taller_id, change_seq"),
      "vel_api_outboxentry_taller_id_idx " + on("taller_id"),
      "vel_api_outboxentry_taller_id_estado_creado_en_idx " + on("taller_id, estado, creado_en"),
      "vel_api_fileoutboxentry_taller_id_idx " + on("taller_id"),
      "vel_api_fileoutboxentry_taller_id_estado_creado_en_idx " + on("taller_id, estado, creado_en"),
      "vel_api_dispositivosync_token_hash_idx " + on("token_hash"),
      "vel_api_dispositivosync_taller_id_idx " + on("taller_id"),
      "vel_api_dispositivosync_taller_id_activo_idx " + on("taller_id, activo"),
  };
  if (is_pg()) {
    // PostgreSQL lists "CREATE [UNIQUE] INDEX name ON table USING btree (...)"
    // as " using btree (...)" after the reader's cut; the unique mark is lost
    // with the cut, so uniqueness is read separately below.
    std::set<std::string> got;
    for (const auto& i : indexes) got.insert(i);
    std::set<std::string> want;
    for (std::string e : expected) {
      const auto u = e.find(" unique ");
      // Replaces the eight characters of " unique " with one space, so
      // "uniq_file_outbox_por_tenant_key unique using btree (taller_id, key)" loses only the mark.
      // The loop takes each string by value so that it can be edited.
      if (u != std::string::npos) e.replace(u, 8, " ");
      want.insert(e);
    }
    EXPECT_EQ(got, want);
    for (const char* name : {"uniq_applied_change_por_tenant", "uniq_file_outbox_por_tenant_key"}) {
      // Limited to the current schema, since an index of the same name may exist in another one.
      auto row = conn().query_one(
          "SELECT indisunique FROM pg_index ix JOIN pg_class i ON i.oid = ix.indexrelid "
          "JOIN pg_namespace n ON n.oid = i.relnamespace "
          "WHERE n.nspname = current_schema() AND i.relname = ?",
          {name});
      // Stops the test here when the index is absent, because the next line dereferences the row.
      ASSERT_TRUE(row) << name;
      EXPECT_TRUE((*row)[0].as_bool()) << name;
    }
  } else {
    EXPECT_EQ(indexes, expected);
  }

  // Keys: the workshop id for the two per-workshop tables, "id" elsewhere;
  // the device references the workshop.
  const auto& localsync = api.at("vel_api_localsyncstate").columns;
  EXPECT_EQ(localsync.at("taller_id"), is_pg() ? "uuid not null" : "char(36) not null");
  // No "not null" here: the column is empty while there is no problematic sequence to record.
  EXPECT_EQ(localsync.at("pull_seq_problematico"), is_pg() ? "bigint" : "integer");
  const auto refs = conn().query(is_pg() ? "SELECT a.attname, f.relname FROM pg_constraint k JOIN pg_class c ON "
                                           "c.oid = k.conrelid JOIN pg_class f ON f.oid = k.confrelid JOIN "
                                           "pg_namespace n ON n.oid = c.relnamespace JOIN pg_attribute a ON "
                                           "a.attrelid = k.conrelid AND a.attnum = k.conkey[1] WHERE k.contype = "
                                           "'f' AND n.nspname = current_schema() AND c.relname LIKE 'vel_api%'"
                                         : "SELECT \"from\", \"table\" FROM pragma_foreign_key_list("
                                           "'vel_api_dispositivosync')");
  // Asserted, not just expected, because the next line indexes the first row.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0][0].as_text() + " -> " + refs[0][1].as_text(), "taller_id -> vel_domain_taller");
}

// Stops at an earlier step, inserts rows there, then finishes the chain. The result must match a
// fresh schema, and old rows must keep their values and receive the defaults of columns added
// later.
TEST_P(ApiSchema, EarlierStepsUpgradeToTheFreshSchemaAndFillTheNewColumns) {
  migrate_to();
  // Taken before the loop replaces db_, as the reference for every starting step.
  const sc::Schema fresh = only_api(read(*db_));
  const std::string taller = "018f0000-0000-7000-8000-000000000001";
  const std::string outbox = "018f0000-0000-7000-8000-000000000002";
  const std::string fichero = "018f0000-0000-7000-8000-000000000003";
  const std::string dispositivo = "018f0000-0000-7000-8000-000000000004";

  struct Expected {
    std::string_view table;
    const char* key_column;
    std::string key;
    const char* column;
    db::Value value;
  };
  for (const char* start : {"0002", "0004", "0005"}) {
    SCOPED_TRACE(start);
    db_ = std::make_unique<TestDatabase>(GetParam());
    // Set again for each database, since the lambda holds a copy of the alias. It is needed only
    // for saving the workshop through its record; the rest goes through conn().
    db::set_router([a = alias()](std::string_view, db::Operation) { return a; });
    // The domain chain is complete even here, so the current workshop record matches its table.
    migrate_to(start);
    domain::Taller t;
    t.id = *core::Uuid::parse(taller);
    t.nombre_comercial = "Taller";
    t.razon_social = "Taller SL";
    t.nif = "B00000001";
    t.save();
    db::set_router(nullptr);

    // Raw SQL, because the current records may declare columns that this step doesn't have yet.
    // Only some columns are given, so the others must come from the schema's defaults.
    conn().execute("INSERT INTO vel_api_outboxentry (id, taller_id, entidad, creado_en) VALUES (?, ?, ?, ?)",
                   {outbox, taller, "vel_domain.Cliente", at()});
    // A value other than 0 shows that the upgrade keeps stored data and doesn't reset it to the
    // default.
    conn().execute("INSERT INTO vel_api_localsyncstate (taller_id, ultimo_pull_seq) VALUES (?, ?)", {taller, 7});
    // Values expected after the full upgrade, whether the column existed at insertion or was added
    // later. An empty Value stands for null.
    std::vector<Expected> cases = {
        {tables::kOutboxEntry, "id", outbox, "op", "upsert"},
        {tables::kOutboxEntry, "id", outbox, "estado", "pendiente"},
        {tables::kOutboxEntry, "id", outbox, "intentos", 0},
        {tables::kOutboxEntry, "id", outbox, "ultimo_error", ""},
        {tables::kLocalSyncState, "taller_id", taller, "ultimo_pull_seq", 7},
        {tables::kLocalSyncState, "taller_id", taller, "ultimo_error", ""},
        {tables::kLocalSyncState, "taller_id", taller, "ultimo_intento_ok", false},
        {tables::kLocalSyncState, "taller_id", taller, "sync_token", ""},
        {tables::kLocalSyncState, "taller_id", taller, "pull_intentos", 0},
        {tables::kLocalSyncState, "taller_id", taller, "pull_seq_problematico", {}},
    };
    // Comparing as text works because the prefixes all have four digits. "0002" skips this block
    // and the next, "0004" enters only this one and "0005" enters both.
    if (std::string_view(start) >= "0004") {
      conn().execute("INSERT INTO vel_api_fileoutboxentry (id, taller_id, key, creado_en) VALUES (?, ?, ?, ?)",
                     {fichero, taller, "ordenes/fotos/a.jpg", at()});
      cases.push_back({tables::kFileOutboxEntry, "id", fichero, "etiqueta", ""});
      cases.push_back({tables::kFileOutboxEntry, "id", fichero, "estado", "pendiente"});
    }
    if (std::string_view(start) >= "0005") {
      conn().execute(
          "INSERT INTO vel_api_dispositivosync (id, taller_id, nombre, token_hash, creado_en) VALUES "
          "(?, ?, ?, ?, ?)",
          {dispositivo, taller, "PC mostrador", std::string(64, 'a'), at()});
      cases.push_back({tables::kDispositivoSync, "id", dispositivo, "activo", true});
      // Added by the last step, after this row was inserted, so the upgrade itself must fill in
      // the 0.
      cases.push_back({tables::kDispositivoSync, "id", dispositivo, "ultimo_pull_seq", 0});
    }

    migrate_to();
    EXPECT_EQ(sc::differences(only_api(read(*db_)), fresh), "");
    std::string last;
    // Takes the highest name instead of relying on the order in which the steps are returned;
    // zero-padded numbers make text order match step order.
    for (const auto& ref : mig::applied_steps(conn()))
      if (ref.app == "vel_api") last = std::max(last, ref.name);
    EXPECT_EQ(last, kUltimo);
    for (const auto& c : cases) {
      const db::Value got = cell(c.table, c.key_column, c.key, c.column);
      SCOPED_TRACE(std::string(c.table) + "." + c.column);
      // The expected value's kind chooses the accessor, so an engine's own storage type for
      // booleans doesn't matter. Null is tested first because it has no value to read.
      if (c.value.is_null())
        EXPECT_TRUE(got.is_null());
      else if (c.value.kind() == db::Value::Kind::boolean)
        EXPECT_EQ(got.as_bool(), c.value.as_bool());
      else if (c.value.kind() == db::Value::Kind::int64)
        EXPECT_EQ(got.as_int64(), c.value.as_int64());
      else
        EXPECT_EQ(got.as_text(), c.value.as_text());
    }
  }
}

VEL_DB_INSTANTIATE(ApiSchema);

}  // namespace
}  // namespace vel::api
