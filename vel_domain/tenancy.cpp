/*
 * Forwards to the core execution context, so code that uses that context directly sees the same
 * current workshop.
 */
#include "vel_domain/tenancy.h"

namespace vel::domain {

TenantToken set_tenant(std::optional<core::Uuid> taller) noexcept { return core::context::set_current_tenant(taller); }

std::optional<core::Uuid> get_tenant() noexcept { return core::context::current_tenant(); }

void reset_tenant(const TenantToken& token) noexcept { core::context::reset_current_tenant(token); }

}  // namespace vel::domain
