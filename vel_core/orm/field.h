#pragma once
// Typed record fields that register themselves.
//
// A record declares each field once, as a member:
//
//   orm::Field<std::string> matricula{this, "matricula", orm::text(15).verbose("Matrícula")};
//
// The member holds the value (and nothing else: a record is as cheap to build
// and copy as its values). While the record type's metadata is built, from a
// prototype instance, each member also reports its name, spec and position in
// the object; ordinary constructions report nothing.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/orm/value.h"
#include "vel_core/uuid.h"

namespace vel::core {
class ValidationError;
namespace db {
class Value;
class Dialect;
}  // namespace db
}  // namespace vel::core

namespace vel::core::orm {

class Record;
class Meta;
struct FieldInfo;

enum class Kind {
  text,       // text of at most max_length code points
  long_text,  // text without limit
  email,      // text 254
  slug,       // text of at most max_length
  file,       // storage path, text 100
  image,      // storage path, text 100
  boolean,    // bool, or std::optional<bool> when null()
  uint32,     // 0..2147483647
  uint16,     // 0..32767
  int64,
  auto_id,  // 64-bit integer key assigned by the database
  decimal,  // decimal(precision, scale)
  date,
  time,
  instant,
  uuid,
  json_list,
  json_object,
  ref,  // reference: holds the target's id
};

enum class OnDelete { protect, cascade, set_null };

// An ordered list of (stored value, Spanish label). Field specs keep a
// pointer, so a Choices object must outlive the record types that use it
// (declare it at namespace scope).
class Choices {
 public:
  struct Item {
    std::string value;
    std::string label;
  };
  Choices(std::initializer_list<Item> items) : items_(items) {}

  const std::vector<Item>& items() const { return items_; }
  bool contains(std::string_view value) const;
  // The label of `value`; the value itself when it is not one of the choices.
  std::string label(std::string_view value) const;

 private:
  std::vector<Item> items_;
};

// The declaration of a field: kind, limits and modifiers. A literal type with
// no owned memory, so building one in a member initializer costs a few stores.
struct FieldSpec {
  Kind kind = Kind::text;
  int max_length = 0;
  int precision = 0;
  int scale = 0;
  bool is_blank = false;
  bool is_null = false;
  bool is_index = false;
  bool is_unique = false;
  bool is_editable = true;
  bool is_sync = true;
  bool is_primary_key = false;
  bool is_dynamic_default = false;
  OnDelete on_delete_rule = OnDelete::protect;
  const char* verbose_name = nullptr;
  const char* help_text = nullptr;
  const char* column_name = nullptr;
  const char* upload_path = nullptr;
  const char* reverse_name = nullptr;
  const char* target_label = nullptr;
  const Meta& (*target_meta)() = nullptr;
  const Choices* choice_list = nullptr;

  constexpr FieldSpec verbose(const char* v) const {
    auto c = *this;
    c.verbose_name = v;
    return c;
  }
  constexpr FieldSpec help(const char* v) const {
    auto c = *this;
    c.help_text = v;
    return c;
  }
  constexpr FieldSpec db_column(const char* v) const {
    auto c = *this;
    c.column_name = v;
    return c;
  }
  constexpr FieldSpec blank(bool on = true) const {
    auto c = *this;
    c.is_blank = on;
    return c;
  }
  constexpr FieldSpec null(bool on = true) const {
    auto c = *this;
    c.is_null = on;
    return c;
  }
  constexpr FieldSpec index(bool on = true) const {
    auto c = *this;
    c.is_index = on;
    return c;
  }
  constexpr FieldSpec unique(bool on = true) const {
    auto c = *this;
    c.is_unique = on;
    return c;
  }
  constexpr FieldSpec editable(bool on) const {
    auto c = *this;
    c.is_editable = on;
    return c;
  }
  // References only: false for a reference that does not travel in sync.
  constexpr FieldSpec sync(bool on) const {
    auto c = *this;
    c.is_sync = on;
    return c;
  }
  constexpr FieldSpec primary_key() const {
    auto c = *this;
    c.is_primary_key = true;
    return c;
  }
  // The initial value is computed per instance (ids, stamps), so it is not
  // the field's default.
  constexpr FieldSpec dynamic_default() const {
    auto c = *this;
    c.is_dynamic_default = true;
    return c;
  }
  constexpr FieldSpec choices(const Choices& list) const {
    auto c = *this;
    c.choice_list = &list;
    return c;
  }
  // References only.
  constexpr FieldSpec related_name(const char* v) const {
    auto c = *this;
    c.reverse_name = v;
    return c;
  }
  // References only: the target by canonical label, resolved when first needed.
  constexpr FieldSpec to(const char* label) const {
    auto c = *this;
    c.target_label = label;
    return c;
  }
};

constexpr FieldSpec text(int max_length) { return FieldSpec{.kind = Kind::text, .max_length = max_length}; }
constexpr FieldSpec long_text() { return FieldSpec{.kind = Kind::long_text}; }
constexpr FieldSpec email() { return FieldSpec{.kind = Kind::email, .max_length = 254}; }
constexpr FieldSpec slug(int max_length) { return FieldSpec{.kind = Kind::slug, .max_length = max_length}; }
constexpr FieldSpec boolean() { return FieldSpec{.kind = Kind::boolean}; }
constexpr FieldSpec nullable_boolean() { return FieldSpec{.kind = Kind::boolean, .is_blank = true, .is_null = true}; }
constexpr FieldSpec uint32() { return FieldSpec{.kind = Kind::uint32}; }
constexpr FieldSpec uint16() { return FieldSpec{.kind = Kind::uint16}; }
constexpr FieldSpec int64() { return FieldSpec{.kind = Kind::int64}; }
constexpr FieldSpec auto_id() { return FieldSpec{.kind = Kind::auto_id, .is_editable = false, .is_primary_key = true}; }
constexpr FieldSpec decimal(int precision, int scale) {
  return FieldSpec{.kind = Kind::decimal, .precision = precision, .scale = scale};
}
constexpr FieldSpec date() { return FieldSpec{.kind = Kind::date}; }
constexpr FieldSpec time() { return FieldSpec{.kind = Kind::time}; }
constexpr FieldSpec instant() { return FieldSpec{.kind = Kind::instant}; }
// A stored file: its path relative to the storage root, under upload_to
// (%Y and %m stand for the upload's year and month).
constexpr FieldSpec file(const char* upload_to) {
  return FieldSpec{.kind = Kind::file, .max_length = 100, .upload_path = upload_to};
}
constexpr FieldSpec image(const char* upload_to) {
  return FieldSpec{.kind = Kind::image, .max_length = 100, .upload_path = upload_to};
}
constexpr FieldSpec json_list() { return FieldSpec{.kind = Kind::json_list}; }
constexpr FieldSpec json_object() { return FieldSpec{.kind = Kind::json_object}; }
constexpr FieldSpec uuid() { return FieldSpec{.kind = Kind::uuid}; }
// References are indexed unless told otherwise.
constexpr FieldSpec ref(OnDelete on_delete) {
  return FieldSpec{.kind = Kind::ref, .is_index = true, .on_delete_rule = on_delete};
}

// Type-erased access to one field member, per C++ type.
struct FieldOps {
  Value (*get)(const void* member);
  // Converts `v` to the member's type (see Record::set_value); throws
  // ValidationError keyed to the field when it cannot.
  void (*set)(void* member, Value&& v, const FieldInfo& field);
  bool (*is_null)(const void* member);
  // Storage form for the engine, and back (db::DataError on a cell that is
  // not in the stored form).
  db::Value (*to_db)(const void* member, const FieldInfo& field, const db::Dialect& dialect);
  void (*from_db)(void* member, const db::Value& cell, const FieldInfo& field, const db::Dialect& dialect);
  // Adds the field's messages to `errors`. Storage checks always (null,
  // length in code points, decimal digits, integer range); with `full` also
  // blank values and choices.
  void (*validate)(const void* member, const FieldInfo& field, bool full, ValidationError& errors);
  bool nullable;  // the C++ type is a std::optional
};

namespace detail {

struct MetaBuilder;
// Set only while a prototype is being built, on that thread.
constinit inline thread_local MetaBuilder* tl_builder = nullptr;
// Set while records are being filled from database rows: dynamic initial
// values (new ids, current time) are then not computed.
constinit inline thread_local bool tl_loading = false;

void register_field(Record* owner, const void* member, const char* name, const FieldSpec& spec, const FieldOps& ops);

template <class T>
const FieldOps& ops_for();
#define VEL_ORM_DECLARE_OPS(T)  \
  template <>                   \
  const FieldOps& ops_for<T>(); \
  template <>                   \
  const FieldOps& ops_for<std::optional<T>>();
VEL_ORM_DECLARE_OPS(std::string)
VEL_ORM_DECLARE_OPS(bool)
VEL_ORM_DECLARE_OPS(std::int64_t)
VEL_ORM_DECLARE_OPS(Decimal)
VEL_ORM_DECLARE_OPS(Date)
VEL_ORM_DECLARE_OPS(TimeOfDay)
VEL_ORM_DECLARE_OPS(Instant)
VEL_ORM_DECLARE_OPS(Uuid)
VEL_ORM_DECLARE_OPS(nlohmann::json)
#undef VEL_ORM_DECLARE_OPS

template <class X>
const Meta& meta_of() {
  return X::model_meta();
}

}  // namespace detail

// True while records are being filled from rows (see detail::tl_loading).
inline bool loading() noexcept { return detail::tl_loading; }

template <class T>
class Field {
 public:
  using value_type = T;

  Field(Record* owner, const char* name, const FieldSpec& spec, T initial = T{}) : value_(std::move(initial)) {
    if (detail::tl_builder != nullptr) [[unlikely]]
      detail::register_field(owner, this, name, spec, detail::ops_for<T>());
  }
  Field(const Field&) = default;
  Field(Field&&) noexcept = default;
  Field& operator=(const Field&) = default;
  Field& operator=(Field&&) noexcept = default;

  Field& operator=(const T& v) {
    value_ = v;
    return *this;
  }
  Field& operator=(T&& v) {
    value_ = std::move(v);
    return *this;
  }
  // Optional fields also take the bare value and std::nullopt.
  template <class U>
  requires(!std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Field> &&
           std::is_assignable_v<T&, U&&>) Field&
  operator=(U&& v) {
    value_ = std::forward<U>(v);
    return *this;
  }

  const T& get() const noexcept { return value_; }
  T& mut() noexcept { return value_; }
  void set(T v) { value_ = std::move(v); }
  operator const T&() const noexcept { return value_; }
  const T* operator->() const noexcept { return &value_; }

  template <class U>
  friend bool operator==(const Field& a, const U& b) requires requires(const T& t, const U& u) {
    t == u;
  }
  { return a.value_ == b; }

 private:
  T value_;
};

// A reference to a record of X (or, with X = void, to the record named by
// the spec's .to(label)). Holds the target's id; fetch() follows it through
// X's todos(), so it never filters and never raises in strict tenant mode.
template <class X = void>
class Ref : public Field<std::optional<Uuid>> {
 public:
  Ref(Record* owner, const char* name, FieldSpec spec) : Field<std::optional<Uuid>>(owner, name, with_target(spec)) {}
  Ref(const Ref&) = default;
  Ref(Ref&&) noexcept = default;
  Ref& operator=(const Ref&) = default;
  Ref& operator=(Ref&&) noexcept = default;
  using Field<std::optional<Uuid>>::operator=;
  Ref& operator=(const Uuid& id) {
    this->set(id);
    return *this;
  }

  bool has_value() const noexcept { return this->get().has_value(); }
  // The id; std::bad_optional_access when empty.
  const Uuid& id() const { return this->get().value(); }

  // The referenced record; none when the reference is empty. DoesNotExist
  // when no row has that id. `alias` empty: the router's choice for reads.
  template <class Y = X>
  requires(!std::is_void_v<Y>) std::optional<Y> fetch(std::string_view alias = {})
  const;

 private:
  static FieldSpec with_target(FieldSpec spec) {
    if constexpr (!std::is_void_v<X>) spec.target_meta = &detail::meta_of<X>;
    return spec;
  }
};

}  // namespace vel::core::orm
