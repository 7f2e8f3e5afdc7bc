/*
 * Turns record metadata into DDL text and runs it. Each field's kind is mapped to a column kind,
 * the dialect supplies the type name and the quoting, and the column definitions are joined into a
 * CREATE TABLE followed by its index statements. Everything up to that point only builds strings;
 * just the last two functions reach a database, each under one transaction. They share a
 * dependency sort that puts referenced tables first, used forwards to create and backwards to
 * drop.
 */
#include "vel_core/orm/schema.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <stdexcept>

#include "vel_core/db/transaction.h"
#include "vel_core/migrations/schema.h"

namespace vel::core::orm {

// A reference takes the column kind of the key it points to, so both sides of the foreign key have
// matching types.
db::ColumnKind column_kind(const FieldInfo& f) {
  using K = db::ColumnKind;
  switch (f.spec.kind) {
    case Kind::text:
    case Kind::email:
    case Kind::slug:
    case Kind::file:
    case Kind::image:
      return K::text;
    case Kind::long_text:
      return K::long_text;
    case Kind::boolean:
      return K::boolean;
    case Kind::uint32:
      return K::int32;
    case Kind::uint16:
      return K::int16;
    case Kind::int64:
      return K::int64;
    case Kind::auto_id:
      return K::auto_pk;
    case Kind::decimal:
      return K::decimal;
    case Kind::date:
      return K::date;
    case Kind::time:
      return K::time;
    case Kind::instant:
      return K::instant;
    case Kind::uuid:
      return K::uuid;
    case Kind::json_list:
    case Kind::json_object:
      return K::json;
    case Kind::ref: {
      const FieldInfo& target_pk = f.target().pk();
      // An auto_id target gives int64 here, because auto_pk would make the referencing column a
      // primary key of its own. Other targets recurse: a reference to a uuid key is stored as
      // uuid, and one to a key that is itself a reference follows the chain to its end.
      return target_pk.spec.kind == Kind::auto_id ? K::int64 : column_kind(target_pk);
    }
  }
  return K::text;
}

std::string column_definition(const FieldInfo& f, const db::Dialect& d) {
  const db::ColumnKind kind = column_kind(f);
  const std::string name = d.quote_ident(f.column);
  std::string out = name + " " + d.column_type(kind, {f.spec.max_length, f.spec.precision, f.spec.scale});
  if (kind == db::ColumnKind::auto_pk) return out;  // the type carries PRIMARY KEY
  if (!f.spec.is_null) out += " NOT NULL";
  if (f.spec.is_primary_key) out += " PRIMARY KEY";
  // The test is on the field's own kind, so a reference to an unsigned key gets no CHECK of its
  // own; its foreign key already ties it to the target's values.
  if (f.spec.kind == Kind::uint32 || f.spec.kind == Kind::uint16) out += " CHECK (" + name + " >= 0)";
  if (f.is_ref()) {
    const Meta& target = f.target();
    // Being deferred, the constraint is checked at commit, so one transaction may write a
    // referencing row before its target.
    out += " REFERENCES " + d.quote_ident(target.table) + " (" + d.quote_ident(target.pk().column) +
           ") DEFERRABLE INITIALLY DEFERRED";
  }
  return out;
}

std::string create_table_sql(const Meta& m, const db::Dialect& d) {
  std::string out = "CREATE TABLE " + d.quote_ident(m.table) + " (";
  for (std::size_t i = 0; i < m.fields.size(); ++i) {
    if (i) out += ", ";
    out += column_definition(m.fields[i], d);
  }
  return out + ")";
}

std::string index_name(std::string_view table, const std::vector<std::string>& columns, std::string_view suffix) {
  // The schema steps' rule, so both name an index alike.
  return migrations::index_name(table, columns, suffix);
}

namespace {

// Translates declared field names to column names, keeping their order, which decides the column
// order of the resulting index.
std::vector<std::string> columns_of(const Meta& m, const std::vector<std::string>& fields) {
  std::vector<std::string> out;
  for (const auto& name : fields) out.push_back(m.field(name).column);
  return out;
}

std::string column_list(const std::vector<std::string>& cols, const db::Dialect& d) {
  std::string out;
  for (const auto& c : cols) {
    if (!out.empty()) out += ", ";
    out += d.quote_ident(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> create_index_sql(const Meta& m, const db::Dialect& d) {
  std::vector<std::string> out;
  const std::string table = d.quote_ident(m.table);
  for (const FieldInfo& f : m.fields) {
    // PRIMARY KEY already brings its own index, so another would be redundant.
    if (f.spec.is_primary_key) continue;
    // Unique wins over indexed: a field flagged as both gets only the unique index, which serves
    // lookups as well.
    if (f.spec.is_unique) {
      out.push_back("CREATE UNIQUE INDEX " + d.quote_ident(index_name(m.table, {f.column}, "uniq")) + " ON " + table +
                    " (" + d.quote_ident(f.column) + ")");
    } else if (f.spec.is_index) {
      out.push_back("CREATE INDEX " + d.quote_ident(index_name(m.table, {f.column}, "idx")) + " ON " + table + " (" +
                    d.quote_ident(f.column) + ")");
    }
  }
  for (const Index& idx : m.indexes) {
    const auto cols = columns_of(m, idx.fields);
    const std::string name = idx.name.empty() ? index_name(m.table, cols, "idx") : idx.name;
    if (idx.live_only) {
      // The dialect writes the whole statement for live-row indexes and is given the plain,
      // unquoted names, unlike the branch below.
      out.push_back(d.partial_index(name, m.table, cols));
    } else {
      out.push_back("CREATE INDEX " + d.quote_ident(name) + " ON " + table + " (" + column_list(cols, d) + ")");
    }
  }
  for (const UniqueConstraint& c : m.constraints) {
    const auto cols = columns_of(m, c.fields);
    const std::string name = c.name.empty() ? index_name(m.table, cols, "uniq") : c.name;
    if (c.live_only) {
      out.push_back(d.partial_unique_index(name, m.table, cols));
    } else {
      out.push_back("CREATE UNIQUE INDEX " + d.quote_ident(name) + " ON " + table + " (" + column_list(cols, d) + ")");
    }
  }
  return out;
}

std::vector<std::string> create_schema_sql(const Meta& m, const db::Dialect& d) {
  std::vector<std::string> out{create_table_sql(m, d)};
  // The table statement must stay first, since the index statements name that table.
  for (auto& s : create_index_sql(m, d)) out.push_back(std::move(s));
  return out;
}

namespace {

// Targets first; references to records outside the list, and to the
// record itself, impose no order.
std::vector<const Meta*> in_dependency_order(const std::vector<const Meta*>& metas) {
  std::vector<const Meta*> out;
  std::vector<const Meta*> pending = metas;
  while (!pending.empty()) {
    bool progress = false;
    for (auto it = pending.begin(); it != pending.end();) {
      bool ready = true;
      for (const FieldInfo& f : (*it)->fields) {
        if (!f.is_ref()) continue;
        const Meta* t = &f.target();
        // Only records still pending block this one; those already placed or never in the list are
        // not found. Given A, B where A references B, the first pass skips A and places B, the
        // second places A, and the result is B, A.
        if (t != *it && std::find(pending.begin(), pending.end(), t) != pending.end()) ready = false;
      }
      if (ready) {
        out.push_back(*it);
        it = pending.erase(it);
        progress = true;
      } else {
        ++it;
      }
    }
    // A pass that places nothing would repeat unchanged for ever, so the loop has to end here.
    if (!progress) {
      // A cycle: keep the given order for the rest (SQLite accepts it).
      for (const Meta* m : pending) out.push_back(m);
      break;
    }
  }
  return out;
}

}  // namespace

void create_tables(const std::vector<const Meta*>& metas, std::string_view alias) {
  // The statements run on the transaction's own connection, so that they belong to it.
  db::Atomic tx(alias);
  db::Connection& conn = tx.connection();
  for (const Meta* m : in_dependency_order(metas)) {
    for (const auto& sql : create_schema_sql(*m, conn.dialect())) conn.execute(sql);
  }
}

void drop_tables(const std::vector<const Meta*>& metas, std::string_view alias) {
  db::Atomic tx(alias);
  db::Connection& conn = tx.connection();
  auto ordered = in_dependency_order(metas);
  // Referencing tables are dropped before the tables they point to.
  std::reverse(ordered.begin(), ordered.end());
  // CASCADE also removes foreign keys held by tables outside the list or in a cycle, which would
  // otherwise make PostgreSQL refuse the drop.
  const bool pg = conn.engine() == db::Engine::postgresql;
  for (const Meta* m : ordered)
    conn.execute("DROP TABLE IF EXISTS " + conn.dialect().quote_ident(m->table) + (pg ? " CASCADE" : ""));
}

}  // namespace vel::core::orm
