// The tenant context: tokens, nested scopes restored also by errors, and
// threads that start without a workshop.
#include "vel_domain/tenancy.h"

#include <gtest/gtest.h>

#include <thread>

namespace vel::domain {
namespace {

TEST(Tenancy, ScopesNestAndRestoreAlsoOnErrors) {
  const core::Uuid a = core::Uuid::v7(), b = core::Uuid::v7();
  EXPECT_FALSE(get_tenant().has_value());
  usar_taller(b, [&] {
    EXPECT_EQ(get_tenant(), b);
    // The inner scope ends by an exception, which must still reach the caller, and the check after
    // it finds the outer workshop back.
    EXPECT_THROW(usar_taller(a,
                             [&] {
                               EXPECT_EQ(get_tenant(), a);
                               throw std::runtime_error("x");
                             }),
                 std::runtime_error);
    EXPECT_EQ(get_tenant(), b);
  });
  EXPECT_FALSE(get_tenant().has_value());

  // Each token remembers the value its call replaced, so they are given back in reverse order:
  // first to a, then to none.
  const TenantToken t = set_tenant(a);
  const TenantToken none = set_tenant(std::nullopt);
  EXPECT_FALSE(get_tenant().has_value());
  reset_tenant(none);
  EXPECT_EQ(get_tenant(), a);
  reset_tenant(t);
  EXPECT_FALSE(get_tenant().has_value());
  EXPECT_EQ(usar_taller(a, [] { return get_tenant(); }), a);
}

TEST(Tenancy, ANewThreadHasNoWorkshop) {
  UsarTaller scope(core::Uuid::v7());
  // Starts with a value, so finding it empty afterwards proves that the thread really wrote what
  // it saw.
  std::optional<core::Uuid> seen = core::Uuid::v7();
  std::thread([&] { seen = get_tenant(); }).join();
  EXPECT_FALSE(seen.has_value());
}

}  // namespace
}  // namespace vel::domain
