#pragma once
// The `migrate` and `showmigrations` management commands, over the chains of
// migrations::registry() and the databases configured in the adapter.
#include "vel_core/command.h"

namespace vel::core::migrations {

void register_migration_commands(CommandRegistry& registry);

}  // namespace vel::core::migrations
