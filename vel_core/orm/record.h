#pragma once
// The record base and the typed Model<Self, Base> layer.
//
//   class Nota : public orm::Model<Nota> {
//    public:
//     static orm::ModelSpec spec() { return {.app = "demo", .name = "Nota"}; }
//     orm::Field<std::int64_t> id{this, "id", orm::auto_id()};
//     orm::Field<std::string> texto{this, "texto", orm::text(80)};
//   };
//
// Saving validates the fields written (lengths in code points, choices,
// required values, decimal digits, integer ranges) and raises
// ValidationError before anything reaches the database.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vel_core/orm/field.h"
#include "vel_core/orm/meta.h"
#include "vel_core/orm/value.h"

namespace vel::core::orm {

class QuerySet;
template <class T>
class Query;

struct SaveOptions {
  // Only these fields are written (by name); empty: every field.
  std::vector<std::string> update_fields{};
  // The database alias; empty: the alias the record was read from, else the
  // router's choice for writes.
  std::string using_{};
  // False: the blank and choice rules are not checked (lengths, decimal digits
  // and ranges still are), for writers that store a record whose required
  // data the user completes later. save() only; save_raw() never checks them.
  bool full_validation = true;
};

// get() found no row.
class DoesNotExist : public std::runtime_error {
 public:
  explicit DoesNotExist(const Meta& meta);
  const std::string& label() const noexcept { return label_; }

 private:
  std::string label_;
};

// get() found several rows.
class MultipleObjectsReturned : public std::runtime_error {
 public:
  explicit MultipleObjectsReturned(const Meta& meta);
};

// A physical deletion refused: rows still reference the record (PROTECT),
// or the record type forbids deletion.
class ProtectedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Record {
 public:
  virtual ~Record() = default;

  virtual const Meta& meta() const = 0;
  // The record's text form; by default "{Nombre} {pk}".
  virtual std::string str() const;

  // Runs before_save(), validates and writes the record (overrides call
  // the base's save): INSERT when it is new, UPDATE by key
  // when it was read from or saved to the database (an UPDATE that finds no
  // row inserts, unless limited to some fields, which then fails).
  virtual void save(const SaveOptions& options = {});
  // The sync apply's write: the values exactly as they are (no before_save
  // hook, so no stamp or version bump), as an upsert by key, or an UPDATE of
  // just options.update_fields. Lengths, decimal digits and ranges are still
  // checked (ValidationError). Signals fire with raw = true.
  void save_raw(const SaveOptions& options = {});

  bool is_stored() const noexcept { return stored_; }
  // The alias the record was read from or last saved to ("" when neither).
  const std::string& db_alias() const noexcept { return alias_; }

  Value pk_value() const;
  // Generic access by field name or attname ("cliente" or "cliente_id").
  // set_value converts: the field's own type, null for nullable fields, text
  // in the field's text form (from_text), integers for decimals; otherwise
  // ValidationError keyed to the field. std::out_of_range for an unknown
  // field.
  Value get_value(std::string_view field) const;
  void set_value(std::string_view field, Value v);

  // Row snapshot form of one field (text forms, JSON as itself, null).
  nlohmann::json field_to_json(const FieldInfo& field) const;
  void field_from_json(const FieldInfo& field, const nlohmann::json& j);
  // Every field in order, keyed by attname.
  nlohmann::json to_json() const;
  // Members named by attname or name set those fields; others are ignored.
  void from_json(const nlohmann::json& obj);

  // Text form for forms and import ("" for null; decimals with a point).
  std::string to_text(std::string_view field) const;
  void from_text(std::string_view field, std::string_view text);

  // Field validation of every field but the excluded ones.
  void clean_fields(const std::vector<std::string>& exclude = {}) const;
  // The record's own rules across fields (a ValidationError keyed to a field
  // or to the record); by default none. Runs whatever full_clean excludes.
  virtual void clean() const {}
  // Unique fields and unconditional unique constraints, checked through
  // the default accessor.
  virtual void validate_unique(const std::vector<std::string>& exclude = {}) const;
  // clean_fields, clean, then validate_unique; all messages in one
  // ValidationError.
  void full_clean(const std::vector<std::string>& exclude = {}) const;

  // The children through a reverse relation, on the child's default accessor.
  QuerySet related_set(std::string_view related_name) const;
  // Reads the stored row again through todos().
  void refresh_from_db();

 protected:
  Record() = default;
  Record(const Record&) = default;
  Record(Record&&) noexcept = default;
  Record& operator=(const Record&) = default;
  Record& operator=(Record&&) noexcept = default;

  // Called by save() before validation and writing: records fill derived
  // values or refuse (throw). Overrides call their base's hook.
  virtual void before_save(const SaveOptions& options);

  // Additions of a base record to the metadata of its derived types.
  static void extend_meta(Meta&) {}

 private:
  friend class QuerySet;
  friend struct RecordAccess;
  void write(const SaveOptions& options, bool raw);

  bool stored_ = false;
  std::string alias_;
};

// Internal hooks for the query layer.
struct RecordAccess {
  static void mark_loaded(Record& r, std::string_view alias) {
    r.stored_ = true;
    r.alias_ = alias;
  }
};

// Registers a record type in the Registry (idempotent).
template <class T>
const Meta& register_record() {
  const Meta& m = T::model_meta();
  Registry::add(m);
  return m;
}

template <class Self, class Base = Record>
class Model : public Base {
 public:
  static const Meta& model_meta() {
    static const Meta* const m = detail::build_meta(Self::spec(), &make, &extend);
    return *m;
  }
  const Meta& meta() const override { return model_meta(); }

  // The default accessor (the base records' rule: live rows, workshop).
  static Query<Self> objects();
  // Every row, without any filter.
  static Query<Self> todos();

  // Children of this record through the reverse relation `related_name`,
  // on Child's default accessor.
  template <class Child>
  Query<Child> related(std::string_view related_name) const;

 private:
  static std::unique_ptr<Record> make() { return std::make_unique<Self>(); }
  static void extend(Meta& m) { Self::extend_meta(m); }
};

}  // namespace vel::core::orm
