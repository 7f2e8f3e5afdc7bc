#pragma once
// Turns schema descriptions into the DDL of one engine and runs it.
//
// Engine choices:
// - Constant defaults are part of the column on both engines (DEFAULT in
//   CREATE TABLE and ADD COLUMN); fill values for existing rows are not.
// - References are `REFERENCES t ("id") DEFERRABLE INITIALLY DEFERRED` on
//   both engines, without ON DELETE actions: the delete rules are the
//   application's. Unique columns and unique constraints are unique indexes.
// - SQLite cannot alter a column, so a change of nullability or default, a
//   removed column, and an added NOT NULL column without a constant default
//   rebuild the table as SQLite documents: create the new table, copy the
//   rows, drop the old one, rename, recreate the indexes. The runner keeps
//   foreign keys off around each step on SQLite and checks them before the
//   commit. A text length change alone alters nothing there (SQLite does not
//   enforce lengths; the record layer does), but a narrowing first checks
//   that no stored value is longer, so both engines refuse the same data.
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/db/connection.h"
#include "vel_core/migrations/schema.h"

namespace vel::core::migrations {

class SchemaEditor {
 public:
  explicit SchemaEditor(db::Connection& conn) : conn_(conn) {}

  db::Connection& connection() const { return conn_; }
  const db::Dialect& dialect() const { return conn_.dialect(); }
  bool is_sqlite() const { return conn_.engine() == db::Engine::sqlite; }

  void execute(std::string_view sql, db::Params params = {});
  std::string quote(std::string_view ident) const { return dialect().quote_ident(ident); }

  // The storage type of a column; a reference takes the type of its table's id.
  std::string column_type(const Column& c, const SchemaState& state) const;
  // "name" type [NOT] NULL [DEFAULT ...] [CHECK ...] [REFERENCES ...]
  std::string column_definition(const Column& c, const SchemaState& state, bool allow_null = false) const;
  // The SQL literal of the column's constant default.
  std::string default_sql(const Column& c) const;
  // A constant in the column's storage form (MigrationError when it does not fit the column).
  db::Value storage_value(const Column& c, const Literal& value) const;

  // CREATE TABLE, named `as_name` when given (the rebuild's new table); no indexes.
  void create_table(const TableState& table, const SchemaState& state, std::string_view as_name = {});
  void create_index(std::string_view table, const IndexDef& index);
  void drop_index(std::string_view name);
  void create_indexes(const TableState& table);

  // SQLite: replaces the table `before` by `after`. Each column of `after`
  // is copied from the column of the same name, or from `sources` (an SQL
  // expression over the old table) when listed there; `params` bind the `?`
  // of those expressions, in the order of after's columns.
  struct Source {
    std::string column;
    std::string expression;
  };
  void rebuild_table(const TableState& before, const TableState& after, const SchemaState& state,
                     const std::vector<Source>& sources = {}, const std::vector<db::Value>& params = {});

  // PostgreSQL: runs the foreign-key checks deferred so far, since a table
  // with pending checks cannot be altered in the same transaction.
  void check_deferred();

 private:
  std::string literal_sql(const db::Value& v) const;

  db::Connection& conn_;
};

// Validates a column against the state it is declared in (`table` being the
// table that holds it), without touching any database.
void check_column(const Column& c, const SchemaState& state, std::string_view table);

}  // namespace vel::core::migrations
