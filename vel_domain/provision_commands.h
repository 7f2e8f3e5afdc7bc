#pragma once
// The provisioning commands of a deployed instance:
//
//   bootstrap_taller      the workshop, with a given id and name
//   bootstrap_admin       up to two administrator profiles of that workshop
//   bootstrap_superuser   the administration site's superuser
//   crear_usuario_taller  one user profile in a chosen workshop, from options
//
// The three bootstrap commands read the environment, run at every start of a
// cloud container and are safe to repeat: without their variables they end
// quietly. No command opens a transaction of its own.
#include <functional>
#include <string_view>

#include "vel_core/command.h"
#include "vel_core/settings.h"

namespace vel::domain {

// Prefix of the AjusteInterno key of an admin account's bootstrap marker,
// followed by the normalised login identifier in lower case.
inline constexpr std::string_view kPrefijoMarcadorAdmin = "bootstrap_admin_hash:";

// `entorno` gives the environment each time a command runs (the process
// environment by default).
void register_provision_commands(core::CommandRegistry& registry,
                                 std::function<core::Env()> entorno = core::process_env);

}  // namespace vel::domain
