#pragma once
// Reading a database's schema back, on each engine, in a form in which a
// schema built by the schema steps and one created from record metadata
// compare: tables other than the platform's, column types and nullability,
// indexes with their columns, uniqueness and conditions. Defaults are not
// read (the record layer writes no DDL defaults).
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "vel_core/db/db.h"
#include "vel_core/migrations/platform_chains.h"
#include "vel_core/migrations/runner.h"

namespace vel::testsupport::schemacompare {

namespace db = core::db;

inline std::string cell(const db::Value& v) {
  if (v.is_null()) return "NULL";
  if (const std::string* t = v.text_if()) return *t;
  if (const std::int64_t* i = v.int_if()) return std::to_string(*i);
  return v.as_bool() ? "true" : "false";
}

// Lower case, no quotes, single blanks: the two DDL writers may quote and
// space differently.
inline std::string normal(std::string s) {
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

inline const std::set<std::string>& platform_tables() {
  static const std::set<std::string> names{
      std::string(core::migrations::kAppliedTable), std::string(core::migrations::kUserTable),
      std::string(core::migrations::kUserPermissionTable),
      std::string(core::migrations::kSessionTable), std::string(core::migrations::kCacheTable)};
  return names;
}

inline Schema read_sqlite(db::Connection& c) {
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

inline Schema read_postgres(db::Connection& c) {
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
inline std::string differences(const Schema& migrated, const Schema& declared) {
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

}  // namespace vel::testsupport::schemacompare
