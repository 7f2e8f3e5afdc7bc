#pragma once
// The current workshop (tenant) of the execution context.
//
// Each thread has its own; a new thread starts without one. Callers pass a
// workshop id (taller.id), never a workshop record. Services never set the
// workshop themselves: screens, portal, commands and sync wrap them in
// usar_taller(...).
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "vel_core/context.h"
#include "vel_core/uuid.h"

namespace vel::domain {

using TenantToken = core::context::TenantToken;

// A tenant-scoped query reached the database without a current workshop
// while VEL_TENANT_STRICT is on.
class TenantNoFijado : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes `taller` (or none) the current workshop; the token restores the
// value held before.
TenantToken set_tenant(std::optional<core::Uuid> taller) noexcept;
std::optional<core::Uuid> get_tenant() noexcept;
void reset_tenant(const TenantToken& token) noexcept;

// Scope: `taller` is the current workshop while the object lives; the
// previous value comes back when it ends, also by an exception. Scopes nest.
class UsarTaller {
 public:
  explicit UsarTaller(const core::Uuid& taller) noexcept : token_(set_tenant(taller)) {}
  ~UsarTaller() { reset_tenant(token_); }
  UsarTaller(const UsarTaller&) = delete;
  UsarTaller& operator=(const UsarTaller&) = delete;

 private:
  TenantToken token_;
};

// Runs fn() with `taller` as the current workshop and returns its result.
template <class F>
decltype(auto) usar_taller(const core::Uuid& taller, F&& fn) {
  UsarTaller scope(taller);
  return std::forward<F>(fn)();
}

}  // namespace vel::domain
