/*
 * Moves records between memory and the database, reaching field values through the type-erased
 * operations in each FieldInfo rather than through concrete members. Statement text is built once
 * per record type and engine in sql_for, and both write and load_row depend on its columns
 * following the order of m.fields. Saving runs from save or save_raw into write, which picks a
 * database, validates, chooses between UPDATE and INSERT and sends the signals around them. The
 * stored_ and alias_ members carry the outcome forward: later saves, refreshes and uniqueness
 * checks read them. Validation gathers errors from several fields before throwing once.
 */
#include "vel_core/orm/record.h"

#include <algorithm>

#include "vel_core/db/errors.h"
#include "vel_core/db/registry.h"
#include "vel_core/errors.h"
#include "vel_core/orm/convert.h"
#include "vel_core/orm/internal.h"
#include "vel_core/orm/query.h"
#include "vel_core/orm/signals.h"

namespace vel::core::orm {

DoesNotExist::DoesNotExist(const Meta& meta)
    : std::runtime_error("No existe ningún registro de " + meta.verbose + " que cumpla la consulta."),
      label_(meta.label) {}

MultipleObjectsReturned::MultipleObjectsReturned(const Meta& meta)
    : std::runtime_error("La consulta devolvió más de un registro de " + meta.verbose + ".") {}

// ---------------------------------------------------------------- statements

const Meta::Cache::Sql& sql_for(const Meta& m, const db::Dialect& d) {
  // The cache has one slot for SQLite and one for the other engine, since quoting and the
  // returning clause come from the dialect. The once flag lets threads share a slot without
  // building it twice.
  Meta::Cache::Sql& s = m.cache().engines[d.engine() == db::Engine::sqlite ? 0 : 1];
  std::call_once(s.once, [&] {
    // For a table t with key id and one more field nombre, leaving quoting aside, insert becomes
    // "INSERT INTO t (id, nombre) VALUES (?, ?)", insert_auto lists only nombre and asks for the
    // id back, and update_all is "UPDATE t SET nombre = ? WHERE id = ?".
    const std::string table = d.quote_ident(m.table);
    const FieldInfo& pk = m.pk();
    std::string cols, marks, cols_auto, marks_auto, set;
    for (const FieldInfo& f : m.fields) {
      const std::string c = d.quote_ident(f.column);
      if (!s.columns.empty()) s.columns += ", ";
      s.columns += "\"T0\"." + c;
      if (!cols.empty()) {
        cols += ", ";
        marks += ", ";
      }
      cols += c;
      marks += "?";
      // The key stays out of the automatic insert, where the database assigns it, and out of SET,
      // where it only selects the row.
      if (&f != &pk) {
        if (!cols_auto.empty()) {
          cols_auto += ", ";
          marks_auto += ", ";
          set += ", ";
        }
        cols_auto += c;
        marks_auto += "?";
        set += c + " = ?";
      }
    }
    const std::string where_pk = " WHERE " + d.quote_ident(pk.column) + " = ?";
    s.insert = "INSERT INTO " + table + " (" + cols + ") VALUES (" + marks + ")";
    // A type whose only field is its key has no columns to list here, and an empty column list is
    // not portable SQL, so DEFAULT VALUES takes its place.
    s.insert_auto = cols_auto.empty() ? "INSERT INTO " + table + " DEFAULT VALUES" + d.returning_id(pk.column)
                                      : "INSERT INTO " + table + " (" + cols_auto + ") VALUES (" + marks_auto + ")" +
                                            d.returning_id(pk.column);
    // Left empty when there is nothing but the key to set; write tests for this and runs exists_pk
    // instead.
    s.update_all = set.empty() ? std::string() : "UPDATE " + table + " SET " + set + where_pk;
    s.exists_pk = "SELECT 1 FROM " + table + where_pk;
  });
  return s;
}

// The record's columns must sit together in the result from position first, in index order. With
// first = 3, the field of index 2 is read from column 5, so a joined row can hold other columns
// before it.
void load_row(Record& r, const Meta& m, const db::Result& res, std::size_t row, std::size_t first,
              const db::Dialect& d) {
  for (const FieldInfo& f : m.fields) f.ops->from_db(f.member(r), res.at(row, first + f.index), f, d);
}

// ---------------------------------------------------------------- Record

std::string Record::str() const { return meta().model_name + " object (" + describe(pk_value()) + ")"; }

Value Record::pk_value() const {
  const FieldInfo& pk = meta().pk();
  return pk.ops->get(pk.member(*this));
}

Value Record::get_value(std::string_view field) const {
  const FieldInfo& f = meta().field(field);
  return f.ops->get(f.member(*this));
}

void Record::set_value(std::string_view field, Value v) {
  const FieldInfo& f = meta().field(field);
  f.ops->set(f.member(*this), std::move(v), f);
}

nlohmann::json Record::field_to_json(const FieldInfo& f) const {
  return convert::to_json(f, f.ops->get(f.member(*this)));
}

void Record::field_from_json(const FieldInfo& f, const nlohmann::json& j) {
  f.ops->set(f.member(*this), convert::from_json(f, j), f);
}

nlohmann::json Record::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  for (const FieldInfo& f : meta().fields) out[f.attname] = field_to_json(f);
  return out;
}

// Errors are collected across keys, so one exception reports them all. Fields that converted
// correctly keep their new values even when it throws. Unknown keys are ignored.
void Record::from_json(const nlohmann::json& obj) {
  if (!obj.is_object()) throw ValidationError("Se esperaba un objeto JSON.");
  const Meta& m = meta();
  ValidationError errors;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // Only the literal key "pk" is skipped here; a primary key given under its own field name is
    // treated like other fields.
    if (it.key() == "pk") continue;
    const FieldInfo* f = m.find(it.key());
    if (f == nullptr) continue;
    try {
      field_from_json(*f, it.value());
    } catch (const ValidationError& e) {
      errors.merge(e);
    }
  }
  if (!errors.empty()) throw errors;
}

std::string Record::to_text(std::string_view field) const {
  const FieldInfo& f = meta().field(field);
  return convert::to_text(f, f.ops->get(f.member(*this)));
}

void Record::from_text(std::string_view field, std::string_view text) {
  const FieldInfo& f = meta().field(field);
  f.ops->set(f.member(*this), convert::from_text(f, text), f);
}

namespace {

bool excluded(const std::vector<std::string>& exclude, const std::string& name) {
  return std::find(exclude.begin(), exclude.end(), name) != exclude.end();
}

}  // namespace

// The exclude list is compared with field names, not with column names or attname.
void Record::clean_fields(const std::vector<std::string>& exclude) const {
  ValidationError errors;
  for (const FieldInfo& f : meta().fields) {
    if (excluded(exclude, f.name)) continue;
    f.ops->validate(f.member(*this), f, true, errors);
  }
  if (!errors.empty()) throw errors;
}

// Runs one existence query per candidate field or constraint, within the type's default scope. The
// primary key is not checked here.
void Record::validate_unique(const std::vector<std::string>& exclude) const {
  const Meta& m = meta();
  ValidationError errors;
  auto others = [&](QuerySet q) {
    // A stored record would otherwise match its own row and be reported as a duplicate of itself.
    if (is_stored()) q = q.exclude({{"pk", pk_value()}});
    return q;
  };
  for (const FieldInfo& f : m.fields) {
    if (!f.spec.is_unique || f.spec.is_primary_key || excluded(exclude, f.name)) continue;
    Value v = f.ops->get(f.member(*this));
    // SQL unique constraints normally let nulls repeat, so a null is not looked up; the filter
    // would turn it into IS NULL and find other empty rows.
    if (v.is_null()) continue;
    if (others(QuerySet::objects(m).filter({{f.name, v}})).exists())
      errors.add(f.name, "Ya existe un registro con este valor de «" + f.label() + "».");
  }
  for (const UniqueConstraint& c : m.constraints) {
    if (c.live_only) continue;  // conditional: left to the base records' rules and the database
    bool skip = false;
    Q q;
    for (const auto& name : c.fields) {
      const FieldInfo& f = m.field(name);
      Value v = f.ops->get(f.member(*this));
      // One null or excluded field drops the whole constraint: for (a, b) with b null, no query is
      // run even if a is repeated.
      if (excluded(exclude, f.name) || v.is_null()) skip = true;
      q = q & Q(Lookup(f.name, std::move(v)));
    }
    if (skip || !others(QuerySet::objects(m).filter(q)).exists()) continue;
    if (c.fields.size() == 1) {
      const FieldInfo& f = m.field(c.fields.front());
      errors.add(f.name, "Ya existe un registro con este valor de «" + f.label() + "».");
    } else {
      std::string labels;
      for (const auto& name : c.fields) labels += (labels.empty() ? "" : " + ") + m.field(name).label();
      errors.add(ValidationError::kNonField, "Ya existe un registro con esta combinación de valores: " + labels + ".");
    }
  }
  if (!errors.empty()) throw errors;
}

// The three stages run even if an earlier one fails, so the caller gets their errors together.
// write does not call this method.
void Record::full_clean(const std::vector<std::string>& exclude) const {
  ValidationError errors;
  std::vector<std::string> skip = exclude;
  try {
    clean_fields(exclude);
  } catch (const ValidationError& e) {
    errors.merge(e);
    // Fields that failed are left out of the uniqueness checks.
    for (const auto& f : e.fields()) skip.push_back(f);
  }
  try {
    clean();
  } catch (const ValidationError& e) {
    errors.merge(e);
  }
  try {
    validate_unique(skip);
  } catch (const ValidationError& e) {
    errors.merge(e);
  }
  if (!errors.empty()) throw errors;
}

// The key is read now but the query runs later, so a key assigned after this call does not affect
// the returned set. Child rows outside their type's default scope are left out.
QuerySet Record::related_set(std::string_view related_name) const {
  auto rel = meta().reverse(related_name);
  if (!rel)
    throw std::out_of_range("El registro " + meta().model_name + " no tiene la relación «" + std::string(related_name) +
                            "»");
  return QuerySet::objects(*rel->child).filter({{rel->field->name, pk_value()}});
}

void Record::refresh_from_db() {
  QuerySet q = QuerySet::todos(meta()).filter({{"pk", pk_value()}});
  if (!alias_.empty()) q = q.using_(alias_);
  bool found = false;
  q.fetch([](std::size_t) {},
          [&]() -> Record& {
            found = true;
            // Handing out this object makes fetch overwrite its fields in place. The key matches
            // one row at most, so it is asked for at most once.
            return *this;
          });
  if (!found) throw DoesNotExist(meta());
}

void Record::before_save(const SaveOptions&) {}

void Record::save(const SaveOptions& options) {
  before_save(options);
  write(options, false);
}

// Skips before_save and sets the raw flag, which turns off full validation and makes write try an
// UPDATE before inserting.
void Record::save_raw(const SaveOptions& options) { write(options, true); }

void Record::write(const SaveOptions& options, bool raw) {
  const Meta& m = meta();
  // An explicit database wins, then the one the record already belongs to, and only then the
  // routing for writes.
  const std::string alias = !options.using_.empty() ? options.using_
                            : !alias_.empty()       ? alias_
                                                    : db::alias_for(m.label, db::Operation::write);
  const bool partial = !options.update_fields.empty();
  std::vector<const FieldInfo*> subset;
  if (partial) {
    subset.reserve(options.update_fields.size());
    for (const auto& name : options.update_fields) {
      const FieldInfo& f = m.field(name);
      // A key named in update_fields is dropped, which can leave subset empty while the save is
      // still partial.
      if (!f.spec.is_primary_key) subset.push_back(&f);
    }
  }

  // Sent before validation and before parameters are read, so values a receiver changes in the
  // record are still checked and written. In a partial save the set of columns is already fixed.
  if (signals::pre_save.has_receivers())
    signals::pre_save.send({*this, alias, false, raw, partial ? &options.update_fields : nullptr});

  ValidationError errors;
  const bool full = !raw && options.full_validation;
  if (partial) {
    for (const FieldInfo* f : subset) f->ops->validate(f->member(*this), *f, full, errors);
  } else {
    for (const FieldInfo& f : m.fields) f.ops->validate(f.member(*this), f, full, errors);
  }
  if (!errors.empty()) throw errors;

  db::Connection& conn = db::connection(alias);
  const db::Dialect& d = conn.dialect();
  const Meta::Cache::Sql& sql = sql_for(m, d);
  const FieldInfo& pk = m.pk();
  const bool auto_pk = pk.spec.kind == Kind::auto_id;

  auto insert = [&] {
    std::vector<db::Value> params;
    params.reserve(m.fields.size());
    // Zero in an automatic key means not yet assigned: the database generates it and the value is
    // read back into the record. With 42 already set, the other branch inserts 42 as given.
    if (auto_pk && pk.ops->get(pk.member(*this)) == Value(std::int64_t{0})) {
      for (const FieldInfo& f : m.fields)
        if (&f != &pk) params.push_back(f.ops->to_db(f.member(*this), f, d));
      auto row = conn.query_one(sql.insert_auto, params);
      if (!row) throw db::DatabaseError(d.name(), "", "La inserción no devolvió la clave");
      pk.ops->from_db(pk.member(*this), (*row)[0], pk, d);
    } else {
      for (const FieldInfo& f : m.fields) params.push_back(f.ops->to_db(f.member(*this), f, d));
      conn.execute(sql.insert, params);
    }
  };
  auto update = [&]() -> std::int64_t {
    std::vector<db::Value> params;
    if (partial) {
      // With no column to set, an existence check stands in for the affected row count, giving 1
      // or 0 so that the caller's decision works unchanged.
      if (subset.empty()) return conn.query_one(sql.exists_pk, {pk.ops->to_db(pk.member(*this), pk, d)}) ? 1 : 0;
      std::string set;
      params.reserve(subset.size() + 1);
      for (const FieldInfo* f : subset) {
        if (!set.empty()) set += ", ";
        set += d.quote_ident(f->column) + " = ?";
        params.push_back(f->ops->to_db(f->member(*this), *f, d));
      }
      params.push_back(pk.ops->to_db(pk.member(*this), pk, d));
      return conn.execute(
          "UPDATE " + d.quote_ident(m.table) + " SET " + set + " WHERE " + d.quote_ident(pk.column) + " = ?", params);
    }
    if (sql.update_all.empty()) return conn.query_one(sql.exists_pk, {pk.ops->to_db(pk.member(*this), pk, d)}) ? 1 : 0;
    params.reserve(m.fields.size());
    for (const FieldInfo& f : m.fields)
      if (&f != &pk) params.push_back(f.ops->to_db(f.member(*this), f, d));
    // The key goes last because its placeholder, in WHERE, follows those of SET.
    params.push_back(pk.ops->to_db(pk.member(*this), pk, d));
    return conn.execute(sql.update_all, params);
  };

  bool created = false;
  // A new record saved normally goes straight to INSERT, so a key already in use is not silently
  // updated. Raw saves and stored records try UPDATE first; if it touches 0 rows, a full save
  // inserts the row with the key it holds, while a partial one throws because it covers only some
  // columns.
  if (!stored_ && !partial && !raw) {
    insert();
    created = true;
  } else if (update() == 0) {
    if (partial) throw db::DatabaseError(d.name(), "", "Guardar con update_fields no afectó a ninguna fila.");
    insert();
    created = true;
  }
  // Reached only once the statement has succeeded, so a failed save leaves both members as they
  // were; they are set before post_save so receivers see the record as stored.
  stored_ = true;
  alias_ = alias;

  if (signals::post_save.has_receivers())
    signals::post_save.send({*this, alias, created, raw, partial ? &options.update_fields : nullptr});
}

}  // namespace vel::core::orm
