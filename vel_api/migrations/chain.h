#pragma once
// The schema steps of the synchronisation records, application label
// "vel_api": 0001_initial to 0011_dispositivosync_ultimo_pull_seq (there are
// no steps 0008 and 0009). Step 0005 creates the device table, which
// references the workshop, and so waits for the domain's step 0021.
#include <string_view>

#include "vel_core/migrations/chain.h"

namespace vel::api::migrations {

inline constexpr std::string_view kApp = "vel_api";

// The nine steps, in order.
core::migrations::Chain api_chain();

// Adds (or replaces) the vel_api chain in `registry`.
void register_api_chain(core::migrations::ChainRegistry& registry);

// Adds the vel_api chain to the process-wide registry that `migrate` and
// `showmigrations` use; called once at start-up.
void register_chain();

}  // namespace vel::api::migrations
