// The execution context: per-thread values with token resets, and the
// strict tenant setting read from the environment on every call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "vel_core/context.h"
#include "vel_core/settings.h"

namespace vel::core::context {
namespace {

// Checks the tenant and suppression values kept per thread, and how strict tenant mode is decided.
// Setting a value returns a token that restores the previous one, so nested changes are undone in
// reverse order. Strict mode follows installed settings first and otherwise the environment, and
// an override can force it. These tests change process-wide state, so they put it back before
// ending.
TEST(Context, TokensRestoreWhatWasThereBefore) {
  const Uuid a = Uuid::v7(), b = Uuid::v7();
  EXPECT_FALSE(current_tenant().has_value());
  const auto ta = set_current_tenant(a);
  const auto tb = set_current_tenant(b);
  EXPECT_EQ(current_tenant(), b);
  reset_current_tenant(tb);
  EXPECT_EQ(current_tenant(), a);
  reset_current_tenant(ta);
  EXPECT_FALSE(current_tenant().has_value());

  const auto ts = set_suppression(true);
  EXPECT_TRUE(suppression());
  reset_suppression(ts);
  EXPECT_FALSE(suppression());
}

TEST(Context, NewThreadsStartWithTheDefaults) {
  const auto t = set_current_tenant(Uuid::v7());
  const auto s = set_suppression(true);
  // Both variables start with the opposite of what is expected, so the checks fail if the thread
  // does not write them.
  std::optional<Uuid> seen_tenant = Uuid::v7();
  bool seen_flag = true;
  std::thread([&] {
    seen_tenant = current_tenant();
    seen_flag = suppression();
    set_current_tenant(Uuid::v7());  // never leaks back
  }).join();
  EXPECT_FALSE(seen_tenant.has_value());
  EXPECT_FALSE(seen_flag);
  EXPECT_TRUE(current_tenant().has_value());
  reset_suppression(s);
  reset_current_tenant(t);
}

TEST(Context, StrictModeOnlyForOneAndReadEachTime) {
  const struct {
    const char* env;
    bool strict;
  } cases[] = {{nullptr, false}, {"1", true}, {"0", false}, {"true", false}, {"", false}};
  for (const auto& c : cases) {
    if (c.env) {
      ::setenv("VEL_TENANT_STRICT", c.env, 1);
    } else {
      ::unsetenv("VEL_TENANT_STRICT");
    }
    EXPECT_EQ(tenant_strict(), c.strict) << (c.env ? c.env : "(ausente)");
  }
  // The loop's last case left strict mode off, so only the override can turn it on; clearing it
  // brings back the environment's answer.
  set_tenant_strict_override(true);
  EXPECT_TRUE(tenant_strict());
  set_tenant_strict_override(std::nullopt);
  EXPECT_FALSE(tenant_strict());
  ::unsetenv("VEL_TENANT_STRICT");
}

TEST(Context, InstalledSettingsDecideStrictMode) {
  ::unsetenv("VEL_TENANT_STRICT");
  {
    // The cloud's settings are strict although the variable is absent.
    ScopedSettings cloud(Settings(nlohmann::json{{"VEL_TENANT_STRICT", true}}));
    EXPECT_TRUE(tenant_strict());
  }
  ::setenv("VEL_TENANT_STRICT", "1", 1);
  {
    // Installed settings win in this direction too: the variable says "1" and the mode is still
    // off.
    ScopedSettings relaxed(Settings(nlohmann::json{{"VEL_TENANT_STRICT", false}}));
    EXPECT_FALSE(tenant_strict());
  }
  ::unsetenv("VEL_TENANT_STRICT");
}

}  // namespace
}  // namespace vel::core::context
