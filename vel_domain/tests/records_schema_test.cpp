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

namespace recordsschema {
namespace {

using namespace vel;
namespace db = core::db;
namespace orm = core::orm;
using db::dbtest::TestDatabase;
using db::dbtest::TestEngine;

std::string cell(const db::Value& v) {
  if (v.is_null()) return "NULL";
  if (const std::string* t = v.text_if()) return *t;
  if (const std::int64_t* i = v.int_if()) return std::to_string(*i);
  return v.as_bool() ? "true" : "false";
}

// Lower case, no quotes, single blanks: the two DDL writers may quote and
// space differently.
std::string normal(std::string s) {
  std::string out;
  for (char c : s) {
    if (c == '"') continue;
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '(')) continue;
    if (c == ')' && !out.empty() && out.back() == ' ') out.pop_back();
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Table {
  std::map<std::string, std::string> columns;  // name -> "type [not null]"
  std::map<std::string, std::string> indexes;  // name -> "[unique] (cols) [where ...]"
};
using Schema = std::map<std::string, Table>;

const std::set<std::string>& platform_tables() {
  static const std::set<std::string> names{
      std::string(core::migrations::kAppliedTable), std::string(core::migrations::kUserTable),
      std::string(core::migrations::kSessionTable), std::string(core::migrations::kCacheTable)};
  return names;
}

Schema read_sqlite(db::Connection& c) {
  Schema out;
  for (auto t : c.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    const std::string table = t[0].as_text();
    if (platform_tables().count(table)) continue;
    Table& tab = out[table];
    for (auto col : c.query("PRAGMA table_info(\"" + table + "\")")) {
      // SQLite does not enforce text widths (the record layer does), and a
      // width-only change leaves the declared type as it was: not compared.
      std::string type = normal(col[2].as_text());
      if (type.rfind("varchar(", 0) == 0) type = "varchar";
      tab.columns[col[1].as_text()] = type + (col[3].as_int64() ? " not null" : "");
    }
    for (auto idx : c.query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS "
                            "NOT NULL",
                            {table})) {
      const std::string name = idx[0].as_text();
      std::string cols;
      for (auto ic : c.query("PRAGMA index_info(\"" + name + "\")"))
        cols += (cols.empty() ? "" : ", ") + ic[2].as_text();
      const std::string sql = normal(idx[1].as_text());
      const auto where = sql.find(" where ");
      tab.indexes[name] = std::string(sql.rfind("create unique", 0) == 0 ? "unique " : "") + "(" + cols + ")" +
                          (where == std::string::npos ? "" : sql.substr(where));
    }
  }
  return out;
}

Schema read_postgres(db::Connection& c) {
  Schema out;
  const std::string schema = c.query_one("SELECT current_schema()")->at(0).as_text();
  for (auto t : c.query("SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()")) {
    const std::string table = t[0].as_text();
    if (platform_tables().count(table)) continue;
    Table& tab = out[table];
    for (auto col : c.query("SELECT column_name, data_type, character_maximum_length, numeric_precision, "
                            "numeric_scale, is_nullable FROM information_schema.columns WHERE table_schema = "
                            "current_schema() AND table_name = ?",
                            {table})) {
      std::string type = col[1].as_text();
      if (!col[2].is_null()) type += "(" + cell(col[2]) + ")";
      if (type == "numeric") type += "(" + cell(col[3]) + "," + cell(col[4]) + ")";
      tab.columns[col[0].as_text()] = type + (col[5].as_text() == "NO" ? " not null" : "");
    }
    for (auto idx : c.query("SELECT indexname, indexdef FROM pg_indexes WHERE schemaname = current_schema() AND "
                            "tablename = ?",
                            {table})) {
      std::string def = idx[1].as_text();
      const std::string qualified = schema + ".";
      for (auto p = def.find(qualified); p != std::string::npos; p = def.find(qualified))
        def.erase(p, qualified.size());
      tab.indexes[idx[0].as_text()] = normal(def.substr(def.find(" USING ")));
    }
  }
  return out;
}

// "table.column: a != b" lines, for a readable failure.
std::string differences(const Schema& migrated, const Schema& declared) {
  std::ostringstream out;
  auto compare = [&](const std::string& where, const std::map<std::string, std::string>& a,
                     const std::map<std::string, std::string>& b) {
    for (const auto& [k, v] : a) {
      auto it = b.find(k);
      if (it == b.end()) {
        out << where << k << ": only the schema steps have " << v << "\n";
      } else if (it->second != v) {
        out << where << k << ": steps " << v << " / records " << it->second << "\n";
      }
    }
    for (const auto& [k, v] : b)
      if (!a.count(k)) out << where << k << ": only the records have " << v << "\n";
  };
  for (const auto& [name, t] : migrated) {
    auto it = declared.find(name);
    if (it == declared.end()) {
      out << name << ": table only in the schema steps\n";
      continue;
    }
    compare(name + ".", t.columns, it->second.columns);
    compare(name + " index ", t.indexes, it->second.indexes);
  }
  for (const auto& [name, t] : declared)
    if (!migrated.count(name)) out << name << ": table only in the records\n";
  return out.str();
}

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

  // What a fresh database holds: 35 record tables, the 17 live-row rules,
  // the two named indexes, the index pair on every tenant record but one.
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
  EXPECT_EQ(live_rules.size(), 17u);
  EXPECT_EQ(named, (std::set<std::string>{"idx_consulta_matricula", "idx_mensaje_cliente_creado"}));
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
