// The suppression flag: scoped, restored on errors, never inherited by threads.
#include "vel_api/supresion.h"

#include <gtest/gtest.h>

#include <thread>

namespace vel::api {
namespace {

TEST(Supresion, FlagHoldsInsideTheBlockOnly) {
  EXPECT_FALSE(outbox_suprimido());
  // The throw comes after the inner block has ended, so the check past the call covers restoring
  // the flag during stack unwinding, not just on a normal return.
  EXPECT_THROW(suprimir_outbox([] {
                 EXPECT_TRUE(outbox_suprimido());
                 suprimir_outbox([] { EXPECT_TRUE(outbox_suprimido()); });
                 EXPECT_TRUE(outbox_suprimido());
                 throw std::runtime_error("x");
               }),
               std::runtime_error);
  EXPECT_FALSE(outbox_suprimido());
}

TEST(Supresion, AThreadStartedInsideSeesTheFlagFalse) {
  SuprimirOutbox scope;
  // Starting at true means the final check passes only if the thread really wrote false.
  bool seen = true;
  std::thread([&] { seen = outbox_suprimido(); }).join();
  EXPECT_FALSE(seen);
  EXPECT_TRUE(outbox_suprimido());
}

}  // namespace
}  // namespace vel::api
