/*
 * Renders a generic value as text by visiting its variant, with the branch for each type chosen at
 * compile time.
 */
#include "vel_core/orm/value.h"

namespace vel::core::orm {

std::string describe(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "True" : "False";
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, Decimal>) {
          return x.to_string();
        } else if constexpr (std::is_same_v<T, Uuid>) {
          return x.str();
        } else if constexpr (std::is_same_v<T, Date> || std::is_same_v<T, TimeOfDay> || std::is_same_v<T, Instant>) {
          return x.iso();
        } else {
          // Only JSON is left for this branch. An alternative added to the variant without a
          // branch of its own lands here and fails to compile unless it has dump().
          return x.dump();
        }
      },
      v.base());
}

}  // namespace vel::core::orm
