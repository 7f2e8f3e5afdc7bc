#pragma once
// Small helpers shared by the record declarations of the domain.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/orm/orm.h"

namespace vel::domain::detail {

namespace orm = core::orm;

// A decimal default at the column's scale ("0.00", "1.000", "21.00"), so a
// new record shows the same text as a stored one.
inline core::Decimal dec(std::int64_t units, int scale) { return core::Decimal::from_scaled(units, scale); }

// Initial values computed per record: none while rows are being loaded.
inline core::Date hoy() { return orm::loading() ? core::Date{} : core::today_local(); }
inline core::Instant ahora() { return orm::loading() ? core::Instant{} : core::Instant::now(); }

// The referenced record for a text form: none when the reference is empty
// or its row is gone, so a text form never fails.
template <class X>
std::optional<X> referido(const orm::Ref<X>& ref) {
  if (!ref.has_value()) return std::nullopt;
  try {
    return ref.fetch();
  } catch (const orm::DoesNotExist&) {
    return std::nullopt;
  }
}

template <class X>
std::string id_texto(const orm::Ref<X>& ref) {
  return ref.has_value() ? ref.id().str() : std::string();
}

}  // namespace vel::domain::detail
