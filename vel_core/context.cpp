/*
 * Keeps the current tenant and the suppression flag in thread-local variables, and the strict-mode
 * override in one atomic shared by the whole process. Each thread-local setter returns the value
 * it displaced and the matching reset writes it back, so nested changes must be undone in reverse
 * order.
 */
#include "vel_core/context.h"

#include "vel_core/settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace vel::core::context {
namespace {

thread_local std::optional<Uuid> tl_tenant;
thread_local bool tl_suppression = false;

// -1: no override; 0 / 1: forced off / on.
std::atomic<int> g_strict_override{-1};

}  // namespace

std::optional<Uuid> current_tenant() noexcept { return tl_tenant; }

TenantToken set_current_tenant(std::optional<Uuid> tenant) noexcept {
  TenantToken token{tl_tenant};
  tl_tenant = tenant;
  return token;
}

void reset_current_tenant(const TenantToken& token) noexcept { tl_tenant = token.previous; }

bool suppression() noexcept { return tl_suppression; }

SuppressionToken set_suppression(bool on) noexcept {
  SuppressionToken token{tl_suppression};
  tl_suppression = on;
  return token;
}

void reset_suppression(const SuppressionToken& token) noexcept { tl_suppression = token.previous; }

bool tenant_strict() {
  const int forced = g_strict_override.load(std::memory_order_relaxed);
  // A forced 0 returns false here without consulting the settings; only -1 falls through.
  if (forced >= 0) return forced == 1;
  // The deployment's settings decide (the cloud is strict when the variable is
  // absent); without installed settings, the environment variable does.
  const auto& installed = settings();
  // A defined setting wins even when it is off.
  if (installed.has("VEL_TENANT_STRICT")) return installed.flag("VEL_TENANT_STRICT");
  const char* env = std::getenv("VEL_TENANT_STRICT");
  return env != nullptr && std::strcmp(env, "1") == 0;
}

void set_tenant_strict_override(std::optional<bool> value) noexcept {
  // An empty value stores -1, handing the decision back to the settings.
  g_strict_override.store(value ? (*value ? 1 : 0) : -1, std::memory_order_relaxed);
}

}  // namespace vel::core::context
