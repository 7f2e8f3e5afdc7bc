#pragma once
// Values local to the execution context (one set per thread): the current
// workshop and the flag that marks the writes in progress as applied
// synchronisation changes or seed data. A new thread starts with no workshop
// and the flag false, whatever the thread that started it holds.
//
// Set/reset works with tokens: a token carries the value held before its set,
// so resetting it restores exactly that value. Scoped helpers in
// vel_domain/tenancy.h and vel_api/supresion.h build on these.
#include <optional>

#include "vel_core/uuid.h"

namespace vel::core::context {

struct TenantToken {
  std::optional<Uuid> previous;
};

struct SuppressionToken {
  bool previous = false;
};

std::optional<Uuid> current_tenant() noexcept;
TenantToken set_current_tenant(std::optional<Uuid> tenant) noexcept;
void reset_current_tenant(const TenantToken& token) noexcept;

bool suppression() noexcept;
SuppressionToken set_suppression(bool on) noexcept;
void reset_suppression(const SuppressionToken& token) noexcept;

// Strict tenant mode: the installed settings' VEL_TENANT_STRICT when they
// define it, else true when the environment variable is "1". Read on every
// call (each time a query is begun). An override,
// process-wide, takes precedence while set (tests, or a deployment whose
// settings decide the mode otherwise).
bool tenant_strict();
void set_tenant_strict_override(std::optional<bool> value) noexcept;

}  // namespace vel::core::context
