#pragma once
// A field value in generic form: what a record's fields hold, seen through
// one type. Generic code (sync snapshots, admin lists, import, forms) reads
// and writes records through it.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/uuid.h"

namespace vel::core::orm {

using ValueBase = std::variant<std::monostate, bool, std::int64_t, std::string, Decimal, Date, TimeOfDay, Instant, Uuid,
                               nlohmann::json>;

// The constructors are spelled out (rather than inherited from the variant)
// so that a string literal is text, never a bool, and plain integers of any
// width are int64.
class Value : public ValueBase {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::monostate) {}
  Value(bool v) : ValueBase(std::in_place_type<bool>, v) {}
  Value(int v) : ValueBase(std::in_place_type<std::int64_t>, v) {}
  Value(long v) : ValueBase(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v)) {}
  Value(long long v) : ValueBase(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : ValueBase(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v)) {}
  Value(const char* v) : ValueBase(std::in_place_type<std::string>, v) {}
  Value(std::string_view v) : ValueBase(std::in_place_type<std::string>, v) {}
  Value(std::string v) : ValueBase(std::in_place_type<std::string>, std::move(v)) {}
  Value(const Decimal& v) : ValueBase(std::in_place_type<Decimal>, v) {}
  Value(const Date& v) : ValueBase(std::in_place_type<Date>, v) {}
  Value(const TimeOfDay& v) : ValueBase(std::in_place_type<TimeOfDay>, v) {}
  Value(const Instant& v) : ValueBase(std::in_place_type<Instant>, v) {}
  Value(const Uuid& v) : ValueBase(std::in_place_type<Uuid>, v) {}
  Value(nlohmann::json v) : ValueBase(std::in_place_type<nlohmann::json>, std::move(v)) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const noexcept { return index() == 0; }
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(base());
  }
  template <class T>
  const T& as() const {
    return std::get<T>(base());
  }
  template <class T>
  T& as() {
    return std::get<T>(base());
  }
  const ValueBase& base() const noexcept { return *this; }
  ValueBase& base() noexcept { return *this; }

  friend bool operator==(const Value& a, const Value& b) { return a.base() == b.base(); }
};

// A readable rendering for messages and logs: text as is, null as "None",
// booleans "True"/"False", the other kinds in their ISO/plain text forms.
std::string describe(const Value& v);

}  // namespace vel::core::orm
