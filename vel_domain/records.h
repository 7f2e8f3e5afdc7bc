#pragma once
// Registration of the domain records in the record layer's registry.
#include <vector>

#include "vel_core/orm/meta.h"

namespace vel::domain {

// Registers the metadata of every domain record (35 in all) and resolves
// their references, so that each one is bound to the registered target from
// then on. Idempotent; call once at start-up (and in tests).
void register_records();

// The metadata of every domain record, in registration order (the workshop
// first, referenced records before those that reference them).
const std::vector<const core::orm::Meta*>& domain_metas();

}  // namespace vel::domain
