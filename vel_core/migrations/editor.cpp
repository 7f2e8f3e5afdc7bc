/*
 * Turns the columns, tables and indexes of a SchemaState into SQL text and runs it on the
 * connection. Constant defaults go through convert() on two paths: check_column() calls it without
 * a dialect, only to validate, and storage_value() calls it with one to get the value that
 * default_sql() writes as a literal. create_table() joins the column definitions, and
 * rebuild_table() reuses it under a temporary name before copying the rows. A check that fails
 * throws MigrationError, and no transaction is opened or committed here.
 */
#include "vel_core/migrations/editor.h"

#include <nlohmann/json.hpp>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/text.h"
#include "vel_core/uuid.h"

namespace vel::core::migrations {

namespace {

// PostgreSQL cuts longer identifiers to 63 bytes, so two long names could become one; the limit is
// applied on both engines. It counts bytes, so an accented letter in UTF-8 takes two.
constexpr std::size_t kMaxIdentifier = 63;

// Being noreturn lets the callers end a branch or a whole function with this call and no return
// value.
[[noreturn]] void bad_default(const Column& c, std::string_view why) {
  throw MigrationError("Valor por defecto no válido para «" + c.name + "»: " + std::string(why));
}

// The result refers into the variant, so it is valid only while `v` lives.
const std::string& text_literal(const Column& c, const Literal& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  bad_default(c, "se esperaba un texto");
}

// Accepts an integer or a decimal text. The value must fit before it is brought to the column's
// scale: with precision 5 and scale 2, "12.5" is stored as 12.50.
Decimal decimal_literal(const Column& c, const Literal& v) {
  std::optional<Decimal> d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    d = Decimal(*i);
  } else {
    d = Decimal::parse(text_literal(c, v));
  }
  if (!d) bad_default(c, "no es un número decimal");
  if (!d->fits(c.precision, c.scale)) bad_default(c, "no cabe en la columna");
  return d->quantize(c.scale);
}

// Checks the constant against the column; returns it as the storage value
// when a dialect is given.
db::Value convert(const Column& c, const Literal& v, const db::Dialect* dialect) {
  // Null is settled before the switch, so the cases below deal with real constants only.
  if (std::holds_alternative<std::nullptr_t>(v)) {
    if (!c.is_null) bad_default(c, "la columna no admite nulos");
    return db::Value();
  }
  switch (c.kind) {
    case FieldKind::text:
    case FieldKind::long_text: {
      const std::string& s = text_literal(c, v);
      if (!text::is_valid_utf8(s)) bad_default(c, "texto no UTF-8");
      // A text exactly max_length long passes. The cast relies on check_column() having refused
      // lengths of zero or less, since a negative one would become a huge limit.
      if (c.kind == FieldKind::text && text::length(s) > static_cast<std::size_t>(c.max_length))
        bad_default(c, "más largo que la columna");
      return db::Value(s);
    }
    case FieldKind::boolean:
      // Only a real bool is taken; the integers 0 and 1 are refused.
      if (const auto* b = std::get_if<bool>(&v)) return db::Value(*b);
      bad_default(c, "se esperaba un booleano");
    case FieldKind::uint32:
    case FieldKind::uint16:
    case FieldKind::int64: {
      const auto* i = std::get_if<std::int64_t>(&v);
      if (!i) bad_default(c, "se esperaba un entero");
      // The unsigned kinds live in signed columns of the same width, so the limit is the signed
      // maximum: 40000 is refused for uint16. For int64 this also yields 32767, but the next line
      // skips the range test for that kind.
      const std::int64_t max = c.kind == FieldKind::uint32 ? 2147483647 : 32767;
      if (c.kind != FieldKind::int64 && (*i < 0 || *i > max)) bad_default(c, "fuera de rango");
      return db::Value(*i);
    }
    case FieldKind::decimal: {
      Decimal d = decimal_literal(c, v);
      // Without a dialect the checks are already done, and the empty value is a placeholder that
      // check_column() discards.
      if (!dialect) return db::Value();
      return dialect->decimal_text_to_db(d.to_string(), c.scale);
    }
    case FieldKind::date:
      if (!Date::parse_iso(text_literal(c, v))) bad_default(c, "se esperaba una fecha AAAA-MM-DD");
      // The parsed date only proves the text valid; the text itself is what gets stored.
      return db::Value(text_literal(c, v));
    case FieldKind::time: {
      auto t = TimeOfDay::parse_iso(text_literal(c, v));
      if (!t) bad_default(c, "se esperaba una hora HH:MM[:SS]");
      // The dialect receives microseconds since midnight, so "01:30" reaches it as 5400000000.
      return dialect ? dialect->time_to_db(t->micros_since_midnight()) : db::Value();
    }
    case FieldKind::instant: {
      auto i = Instant::parse_iso(text_literal(c, v));
      if (!i) bad_default(c, "se esperaba un instante ISO 8601 con zona");
      return dialect ? dialect->instant_to_db(i->unix_micros()) : db::Value();
    }
    case FieldKind::json:
      // accept() tests the syntax without throwing. The text "null" is valid JSON here and differs
      // from the null constant handled at the top.
      if (!nlohmann::json::accept(text_literal(c, v))) bad_default(c, "no es JSON");
      return db::Value(text_literal(c, v));
    case FieldKind::uuid:
    case FieldKind::reference:
      if (!Uuid::parse(text_literal(c, v))) bad_default(c, "no es un UUID canónico");
      return db::Value(text_literal(c, v));
    case FieldKind::auto_pk:
      bad_default(c, "la clave autonumérica no lleva valor por defecto");
  }
  bad_default(c, "tipo desconocido");
}

void check_identifier(std::string_view name) {
  if (name.empty() || name.size() > kMaxIdentifier)
    throw MigrationError("Nombre de tabla, columna o índice vacío o de más de 63 bytes: «" + std::string(name) + "»");
}

// Finds the key a reference points at, which supplies both the type of the referencing column and
// the column name in its REFERENCES clause.
const Column& target_key(const Column& c, const SchemaState& state) {
  const TableState& target = state.table(c.target_table);
  const Column* pk = target.primary_key();
  if (!pk) throw MigrationError("La tabla «" + target.name + "» no tiene clave primaria");
  return *pk;
}

}  // namespace

void check_column(const Column& c, const SchemaState& state, std::string_view table) {
  check_identifier(c.name);
  switch (c.kind) {
    case FieldKind::text:
      if (c.max_length <= 0) throw MigrationError("La columna «" + c.name + "» necesita una longitud máxima");
      break;
    case FieldKind::decimal:
      // The scale may equal the precision: with 4 and 4, only fractions below 1 fit.
      if (c.precision < 1 || c.precision > Decimal::max_digits || c.scale < 0 || c.scale > c.precision)
        throw MigrationError("Precisión o escala no válidas en «" + c.name + "»");
      break;
    case FieldKind::reference: {
      // A reference to its own table skips the lookup, because CreateTable checks its columns
      // before the table is added to the state.
      if (c.target_table != table) target_key(c, state);
      if (c.on_delete == OnDelete::set_null && !c.is_null)
        throw MigrationError("La referencia «" + c.field + "» vacía al borrar y debe admitir nulos");
      break;
    }
    default:
      break;
  }
  if (c.is_primary_key && c.is_null) throw MigrationError("La clave primaria «" + c.name + "» no admite nulos");
  // Runs last, so convert() can count on the length, precision and scale checked above.
  if (c.default_value) convert(c, *c.default_value, nullptr);
}

void SchemaEditor::execute(std::string_view sql, db::Params params) { conn_.execute(sql, params); }

std::string SchemaEditor::column_type(const Column& c, const SchemaState& state) const {
  const db::Dialect& d = dialect();
  switch (c.kind) {
    case FieldKind::text:
      return d.column_type(db::ColumnKind::text, {.max_length = c.max_length});
    case FieldKind::long_text:
      return d.column_type(db::ColumnKind::long_text);
    case FieldKind::boolean:
      return d.column_type(db::ColumnKind::boolean);
    case FieldKind::uint32:
      return d.column_type(db::ColumnKind::int32);
    case FieldKind::uint16:
      return d.column_type(db::ColumnKind::int16);
    case FieldKind::int64:
      return d.column_type(db::ColumnKind::int64);
    case FieldKind::auto_pk:
      return d.column_type(db::ColumnKind::auto_pk);
    case FieldKind::decimal:
      return d.column_type(db::ColumnKind::decimal, {.precision = c.precision, .scale = c.scale});
    case FieldKind::date:
      return d.column_type(db::ColumnKind::date);
    case FieldKind::time:
      return d.column_type(db::ColumnKind::time);
    case FieldKind::instant:
      return d.column_type(db::ColumnKind::instant);
    case FieldKind::json:
      return d.column_type(db::ColumnKind::json);
    case FieldKind::uuid:
      return d.column_type(db::ColumnKind::uuid);
    case FieldKind::reference: {
      const Column& pk = target_key(c, state);
      // The auto_pk type text contains PRIMARY KEY, which would turn the referencing column into a
      // key as well, so the plain integer type is used.
      if (pk.kind == FieldKind::auto_pk) return d.column_type(db::ColumnKind::int64);
      // The target's key may itself be a reference, in which case the call follows it to the next
      // table's key.
      return column_type(pk, state);
    }
  }
  throw MigrationError("Tipo de columna desconocido en «" + c.name + "»");
}

// `allow_null` lets AddColumn create a NOT NULL column as nullable, fill the existing rows and
// tighten it afterwards. A required uint16 column n with default 5 comes out, identifier quotes
// aside, as: n, its type, NOT NULL DEFAULT 5 CHECK (n >= 0).
std::string SchemaEditor::column_definition(const Column& c, const SchemaState& state, bool allow_null) const {
  std::string out = quote(c.name) + " " + column_type(c, state);
  if (c.kind == FieldKind::auto_pk) return out;  // the type already says PRIMARY KEY
  if (c.is_primary_key) {
    out += " NOT NULL PRIMARY KEY";
  } else {
    out += (c.is_null || allow_null) ? " NULL" : " NOT NULL";
  }
  if (has_constant_default(c)) out += " DEFAULT " + default_sql(c);
  if (c.kind == FieldKind::uint32 || c.kind == FieldKind::uint16) out += " CHECK (" + quote(c.name) + " >= 0)";
  if (c.kind == FieldKind::reference) {
    out += " REFERENCES " + quote(c.target_table) + " (" + quote(target_key(c, state).name) +
           ") DEFERRABLE INITIALLY DEFERRED";
  }
  return out;
}

// Dereferences the default, so callers must first know that the column has a constant one.
std::string SchemaEditor::default_sql(const Column& c) const { return literal_sql(storage_value(c, *c.default_value)); }

db::Value SchemaEditor::storage_value(const Column& c, const Literal& value) const {
  return convert(c, value, &dialect());
}

// Defaults are written into the DDL text, where bound parameters cannot be used.
std::string SchemaEditor::literal_sql(const db::Value& v) const {
  switch (v.kind()) {
    case db::Value::Kind::null:
      return "NULL";
    case db::Value::Kind::int64:
      return std::to_string(v.as_int64());
    case db::Value::Kind::boolean:
      if (is_sqlite()) return v.as_bool() ? "1" : "0";
      return v.as_bool() ? "TRUE" : "FALSE";
    case db::Value::Kind::text: {
      std::string out = "'";
      for (char ch : v.as_text()) {
        // Doubling the quote keeps it inside the literal: O'Neil becomes 'O''Neil'.
        if (ch == '\'') out += '\'';
        out += ch;
      }
      return out + "'";
    }
    default:
      break;
  }
  throw MigrationError("Valor por defecto sin forma literal");
}

// `state` must already contain this table if it refers to itself, since the target's key is looked
// up there; the operations pass the state after the step.
void SchemaEditor::create_table(const TableState& table, const SchemaState& state, std::string_view as_name) {
  std::string sql = "CREATE TABLE " + quote(as_name.empty() ? std::string_view(table.name) : as_name) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += column_definition(table.columns[i], state);
  }
  execute(sql + ")");
}

// The fields are quoted straight into the SQL, so they must be column names by now, in index
// order. A unique index over a and b ends in (a, b).
void SchemaEditor::create_index(std::string_view table, const IndexDef& index) {
  if (index.live_only) {
    execute(index.unique ? dialect().partial_unique_index(index.name, table, index.fields)
                         : dialect().partial_index(index.name, table, index.fields));
    return;
  }
  std::string cols;
  for (const auto& f : index.fields) cols += (cols.empty() ? "" : ", ") + quote(f);
  execute(std::string("CREATE ") + (index.unique ? "UNIQUE " : "") + "INDEX " + quote(index.name) + " ON " +
          quote(table) + " (" + cols + ")");
}

void SchemaEditor::drop_index(std::string_view name) { execute("DROP INDEX " + quote(name)); }

void SchemaEditor::create_indexes(const TableState& table) {
  for (const auto& index : table.all_indexes()) create_index(table.name, index);
}

void SchemaEditor::rebuild_table(const TableState& before, const TableState& after, const SchemaState& state,
                                 const std::vector<Source>& sources, const std::vector<db::Value>& params) {
  const std::string fresh = "vel_rebuild__" + after.name;
  // A self-reference in the new table names the final table, not the temporary one, so it is right
  // once the rename is done.
  create_table(after, state, fresh);
  std::string cols, exprs;
  for (const auto& c : after.columns) {
    std::string expr;
    for (const auto& s : sources) {
      if (s.column == c.name) expr = s.expression;
    }
    // With old columns id and a, and a new b whose source is "?", the copy is INSERT (id, a, b)
    // SELECT id, a, ?. A column with neither a source nor an old namesake stops the rebuild.
    if (expr.empty()) {
      if (!before.find(c.name)) throw MigrationError("Sin origen para la columna «" + c.name + "»");
      expr = quote(c.name);
    }
    if (!cols.empty()) {
      cols += ", ";
      exprs += ", ";
    }
    cols += quote(c.name);
    exprs += expr;
  }
  // The new table's constraints apply to the copied rows, so a null left in a column that is now
  // NOT NULL fails here.
  execute("INSERT INTO " + quote(fresh) + " (" + cols + ") SELECT " + exprs + " FROM " + quote(before.name), params);
  // Dropping the old table frees its name for the rename and its index names for create_indexes().
  execute("DROP TABLE " + quote(before.name));
  execute("ALTER TABLE " + quote(fresh) + " RENAME TO " + quote(after.name));
  create_indexes(after);
}

void SchemaEditor::check_deferred() {
  if (is_sqlite()) return;
  // Switching to IMMEDIATE checks the pending rows at once; the second statement restores deferral
  // for the rest of the transaction.
  execute("SET CONSTRAINTS ALL IMMEDIATE");
  execute("SET CONSTRAINTS ALL DEFERRED");
}

}  // namespace vel::core::migrations
