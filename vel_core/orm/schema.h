#pragma once
// DDL from record metadata: the table, its reference indexes, declared
// indexes and unique rules (live-row ones as partial unique indexes).
//
// Columns: the dialect's storage types (vel_core/db/dialect.h); NOT NULL
// unless the field is null(); unsigned kinds with CHECK (col >= 0);
// references of the target key's type with a FOREIGN KEY that is
// DEFERRABLE INITIALLY DEFERRED (the delete rules are the record layer's,
// see QuerySet::delete_). No DDL defaults: every save writes every column.
// Index names: those of the schema steps (migrations::index_name),
// "<table>_<col>_<col>_<suffix>" ("idx", "uniq"), cut with a hash when
// longer than PostgreSQL's 63 bytes.
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/db/dialect.h"
#include "vel_core/orm/meta.h"

namespace vel::core::orm {

db::ColumnKind column_kind(const FieldInfo& f);
// "\"col\" TYPE NOT NULL ..." for CREATE TABLE or ADD COLUMN.
std::string column_definition(const FieldInfo& f, const db::Dialect& d);
std::string create_table_sql(const Meta& m, const db::Dialect& d);
// CREATE [UNIQUE] INDEX statements: indexed and unique fields, declared
// indexes, unique constraints.
std::vector<std::string> create_index_sql(const Meta& m, const db::Dialect& d);
// The table, then its indexes.
std::vector<std::string> create_schema_sql(const Meta& m, const db::Dialect& d);

std::string index_name(std::string_view table, const std::vector<std::string>& columns, std::string_view suffix);

// Creates the tables of `metas` (targets before the records that reference
// them) and their indexes on the alias, in one transaction. For tests and
// throw-away databases; real databases are built by the schema steps.
void create_tables(const std::vector<const Meta*>& metas, std::string_view alias = "default");
// DROP TABLE IF EXISTS for each, in reverse order (CASCADE on PostgreSQL).
void drop_tables(const std::vector<const Meta*>& metas, std::string_view alias = "default");

}  // namespace vel::core::orm
