#pragma once
// Metadata of a record type, built once from a prototype instance, and the
// registry that maps canonical labels ("vel_domain.Vehiculo") to it.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vel_core/orm/field.h"
#include "vel_core/orm/value.h"

namespace vel::core::orm {

class QuerySet;
class Meta;

// The bulk operations of a query, for a record type's bulk guard.
enum class BulkOp { update, delete_ };
// Called before a query's bulk update or delete of the record type; throws
// to refuse it.
using BulkGuard = void (*)(const Meta& meta, BulkOp op);

// A unique rule over fields. live_only: it holds among live rows only
// (partial unique index WHERE borrado_en IS NULL).
struct UniqueConstraint {
  std::string name{};
  std::vector<std::string> fields{};
  bool live_only = true;
};

// An index over fields. live_only: over the live rows only (partial index
// WHERE borrado_en IS NULL), for the queries that leave tombstones out.
struct Index {
  std::string name{};  // empty: generated from the table and the columns
  std::vector<std::string> fields{};
  bool live_only = false;
};

// What a record type declares about itself (besides its fields).
struct ModelSpec {
  std::string app{};
  std::string name{};
  std::string verbose{};                   // empty: the name in lower case
  std::string verbose_plural{};            // empty: verbose + "s"
  std::string table{};                     // empty: app + "_" + lower-case name
  std::vector<std::string> ordering{};     // default ordering of queries, "-campo" descending
  std::vector<std::string> composition{};  // reverse relations tombstoned with the record, in order
  std::vector<UniqueConstraint> constraints{};
  std::vector<Index> indexes{};
  bool replace_base_indexes = false;  // own indexes replace those the base record adds
  std::string refuse_delete{};        // set: physical deletion is refused with this message
  BulkGuard bulk_guard = nullptr;     // set: checked first by QuerySet::update() and delete_()
};

struct FieldInfo {
  std::string name;     // "cliente"
  std::string attname;  // "cliente_id" for references, else the name
  std::string column;   // the database column (attname unless db_column)
  FieldSpec spec;
  std::string verbose;  // copies of the spec's texts ("" when absent)
  std::string help;
  std::size_t offset = 0;  // of the member, from the Record base of the object
  const FieldOps* ops = nullptr;
  std::optional<Value> default_value;  // none for dynamic defaults and references
  std::size_t index = 0;               // position in Meta::fields

  bool is_ref() const { return spec.kind == Kind::ref; }
  bool nullable() const { return spec.is_null; }
  // The verbose name, else the name with each "_" read as a blank.
  std::string label() const;
  // Reference target, resolved on first use; std::out_of_range when the
  // target label is not registered.
  const Meta& target() const;

  const void* member(const Record& r) const { return reinterpret_cast<const char*>(&r) + offset; }
  void* member(Record& r) const { return reinterpret_cast<char*>(&r) + offset; }

 private:
  friend struct detail::MetaBuilder;
  mutable std::atomic<const Meta*> target_{nullptr};

 public:
  FieldInfo() = default;
  FieldInfo(const FieldInfo& o);
  FieldInfo& operator=(const FieldInfo& o);
};

struct ReverseRelation {
  std::string name;  // the related_name
  const Meta* child = nullptr;
  const FieldInfo* field = nullptr;  // the child's reference
};

class Meta;
namespace detail {
const Meta* build_meta(ModelSpec spec, std::unique_ptr<Record> (*make)(), void (*extend)(Meta&));
}

class Meta {
 public:
  using Factory = std::unique_ptr<Record> (*)();
  using Scope = QuerySet (*)(QuerySet);

  std::string app;
  std::string model_name;  // "Vehiculo"
  std::string label;       // "vel_domain.Vehiculo"
  std::string table;
  std::string verbose;
  std::string verbose_plural;
  std::vector<FieldInfo> fields;  // in declaration order, bases first
  std::vector<std::string> ordering;
  std::vector<std::string> composition;
  std::vector<UniqueConstraint> constraints;
  std::vector<Index> indexes;
  bool replace_base_indexes = false;
  std::string refuse_delete;
  BulkGuard bulk_guard = nullptr;
  std::vector<std::string> bases;  // names of the base records in the chain ("BaseModel", ...)
  Factory factory = nullptr;
  Scope default_scope = nullptr;  // the default accessor's rule (objects()); none: every row

  Meta() = default;
  Meta(const Meta&) = delete;
  Meta& operator=(const Meta&) = delete;

  const FieldInfo& pk() const { return fields[pk_index_]; }
  // By name or attname ("cliente" or "cliente_id", "pk" for the key); null
  // when absent.
  const FieldInfo* find(std::string_view name) const;
  // The same, std::out_of_range with a clear message when absent.
  const FieldInfo& field(std::string_view name) const;
  bool derives_from(std::string_view base) const;

  // Reverse relations of this record: references of registered records
  // that target it and declare a related_name.
  std::vector<ReverseRelation> reverse_relations() const;
  std::optional<ReverseRelation> reverse(std::string_view related_name) const;
  // Every reference of registered records that targets this record (for
  // the deletion rules), named or not.
  std::vector<ReverseRelation> incoming_refs() const;

  std::unique_ptr<Record> make() const;
  // A new instance to fill from a row (no dynamic initial values computed).
  std::unique_ptr<Record> make_for_load() const;

  // Opaque per-engine caches (statements built from this metadata).
  struct Cache;
  Cache& cache() const;

 private:
  friend const Meta* detail::build_meta(ModelSpec, std::unique_ptr<Record> (*)(), void (*)(Meta&));
  std::size_t pk_index_ = 0;
  std::unordered_map<std::string_view, std::size_t> by_name_;
  mutable std::once_flag cache_once_;
  mutable std::unique_ptr<Cache> cache_;

 public:
  ~Meta();
};

namespace detail {

struct MetaBuilder {
  Record* owner = nullptr;
  std::vector<FieldInfo> fields;
  void add(Record* owner, const void* member, const char* name, const FieldSpec& spec, const FieldOps& ops);
};

// Builds the metadata of a record type: constructs a prototype with `make`
// while collecting its fields, then applies the spec and `extend` (the base
// records' additions: indexes, default accessor). Called once per type.
const Meta* build_meta(ModelSpec spec, Meta::Factory make, void (*extend)(Meta&));

}  // namespace detail

// Canonical labels to metadata. Each app registers its records at start.
class Registry {
 public:
  // Registering the same metadata twice is a no-op; another one with the
  // same label replaces it.
  static void add(const Meta& meta);
  // Exact label, or with other capitalisation of the model name; null when
  // none.
  static const Meta* find(std::string_view label);
  // std::out_of_range "Entidad desconocida: {label}" when none.
  static const Meta& get(std::string_view label);
  static std::vector<const Meta*> all();
  // Bumped on every change; caches of derived data compare it.
  static std::uint64_t generation();
};

}  // namespace vel::core::orm
