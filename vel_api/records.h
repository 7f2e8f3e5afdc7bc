#pragma once
// Registration of the synchronisation records in the record layer's registry.
#include <vector>

#include "vel_core/orm/meta.h"

namespace vel::api {

// Registers the six bookkeeping records of vel_api and binds the device's
// reference to the workshop; the domain records must be registered first.
// Idempotent; call once at start-up (and in tests).
void register_records();

// Their metadata, in registration order.
const std::vector<const core::orm::Meta*>& api_metas();

}  // namespace vel::api
