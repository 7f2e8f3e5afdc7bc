/*
 * Reads the calling context's flag, which SuprimirOutbox sets and restores.
 */
#include "vel_api/supresion.h"

namespace vel::api {

bool outbox_suprimido() noexcept { return core::context::suppression(); }

}  // namespace vel::api
