// The schema the record declarations describe is the schema the schema
// steps build: a database migrated with the domain chain and one created
// from the records' metadata must read back alike (tables, column types and
// nullability, indexes with their columns, uniqueness and conditions), on
// each engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vel_core/db/db.h"
#include "vel_core/migrations/platform_chains.h"
#include "vel_core/migrations/runner.h"
#include "vel_core/orm/orm.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/migrations/chain.h"
#include "vel_domain/records.h"
#include "vel_domain/tests/schema_compare_support.h"

namespace recordsschema {
namespace {

using namespace vel;
namespace db = core::db;
namespace orm = core::orm;
using db::dbtest::TestDatabase;
using db::dbtest::TestEngine;
using namespace vel::testsupport::schemacompare;

class RecordsSchema : public ::testing::TestWithParam<TestEngine> {
 protected:
  void SetUp() override {
    if (GetParam() == TestEngine::postgresql && !db::dbtest::pg_dsn())
      GTEST_SKIP() << "VEL_TEST_PG_DSN no está definida";
    domain::register_records();
    migrated_ = std::make_unique<TestDatabase>(GetParam());
    declared_ = std::make_unique<TestDatabase>(GetParam());
  }

  Schema read(TestDatabase& d) {
    return GetParam() == TestEngine::postgresql ? read_postgres(d.conn()) : read_sqlite(d.conn());
  }

  std::unique_ptr<TestDatabase> migrated_;
  std::unique_ptr<TestDatabase> declared_;
};

TEST_P(RecordsSchema, MigratedSchemaEqualsTheRecordDeclarations) {
  core::migrations::ChainRegistry chains;
  core::migrations::add_platform_chains(chains);
  domain::migrations::register_domain_chain(chains);
  core::migrations::migrate(migrated_->conn(), chains);
  orm::create_tables(domain::domain_metas(), declared_->alias());

  const Schema migrated = read(*migrated_);
  const Schema declared = read(*declared_);
  EXPECT_EQ(differences(migrated, declared), "");

  // What a fresh database holds: 35 record tables, the 17 live-row rules
  // and the two live-row indexes of the staff lists, the four named
  // indexes, the index pair on every tenant record but one.
  EXPECT_EQ(migrated.size(), 35u);
  std::set<std::string> live_rules, named, pairs;
  for (const auto& [table, t] : migrated) {
    for (const auto& [name, def] : t.indexes) {
      if (def.find("where") != std::string::npos) live_rules.insert(name);
      if (name.rfind("idx_", 0) == 0) named.insert(name);
      if (name == table + "_taller_id_version_fila_idx" && t.indexes.count(table + "_taller_id_actualizado_en_idx"))
        pairs.insert(table);
    }
  }
  EXPECT_EQ(live_rules.size(), 23u);
  EXPECT_EQ(named, (std::set<std::string>{"idx_articulo_listado", "idx_articulo_stock_minimo", "idx_cita_estado",
                                          "idx_cliente_listado", "idx_consulta_matricula",
                                          "idx_mensaje_cliente_creado", "idx_mensaje_leido_taller",
                                          "idx_or_fecha_apertura"}));
  EXPECT_EQ(pairs.size(), 32u);
  EXPECT_FALSE(pairs.count("vel_domain_consultamatricula"));
}

// Every registered record names its table after the record and every
// reference column after its field.
TEST(RecordsRegistry, TablesAndReferenceColumnsFollowTheNamingRule) {
  domain::register_records();
  domain::register_records();  // idempotent
  const auto& metas = domain::domain_metas();
  ASSERT_EQ(metas.size(), 35u);
  for (const orm::Meta* m : metas) {
    EXPECT_EQ(orm::Registry::find(m->label), m);
    std::string lower = m->model_name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(m->table, "vel_domain_" + lower);
    for (const orm::FieldInfo& f : m->fields) {
      if (f.is_ref()) {
        EXPECT_EQ(f.column, f.name + "_id") << m->label;
      }
    }
  }
}

// Every stored choice fits its column, and every non-empty default is one
// of the field's choices.
TEST(RecordsRegistry, ChoicesFitTheirColumnsAndDefaultsAreChoices) {
  for (const orm::Meta* m : domain::domain_metas()) {
    for (const orm::FieldInfo& f : m->fields) {
      const orm::Choices* list = f.spec.choice_list;
      if (list == nullptr) continue;
      for (const auto& item : list->items()) {
        EXPECT_LE(item.value.size(), static_cast<std::size_t>(f.spec.max_length)) << m->label << "." << f.name;
      }
      ASSERT_TRUE(f.default_value.has_value()) << m->label << "." << f.name;
      const std::string def = f.default_value->is_null() ? "" : f.default_value->as<std::string>();
      // Empty: a required choice without default, or a blank one.
      if (!def.empty()) {
        EXPECT_TRUE(list->contains(def)) << m->label << "." << f.name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordsSchema, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace recordsschema
