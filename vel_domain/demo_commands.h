#pragma once
// The demonstration data commands:
//
//   seed_showcase  fills the showcase workshop "Taller Demo" with a large,
//                  varied set of records and a drawn logo and favicon
//   seed_demo      a small demo workshop with one or two records of each kind,
//                  only on a database that holds no other workshop
//   reset_demo     empties the whole database and seeds it again as a fresh
//                  demo deployment; guarded by VEL_DEMO_RESET=1 and a flag
//
// Every seed looks its records up by key (tombstones included) and creates
// only what is missing, so the commands can be run again at any time.
#include <functional>
#include <string_view>

#include "vel_core/command.h"
#include "vel_core/settings.h"

namespace vel::domain {

// Tax id of the demo and showcase workshop (the seeds find it by it).
inline constexpr std::string_view NIF_DEMO = "B87654323";
inline constexpr std::string_view NOMBRE_TALLER = "Taller Demo";
inline constexpr std::string_view RAZON_SOCIAL_TALLER = "Taller Demo SL";
// The demo customer who gets portal access (first customer of both seeds).
inline constexpr std::string_view TELEFONO_PORTAL_DEMO = "612345678";
inline constexpr std::string_view ENV_GUARD = "VEL_DEMO_RESET";
// Portal PIN of the demo customer when the deployment sets none
// (setting PIN_PORTAL_DEMO; published with the demo's public credentials).
inline constexpr std::string_view PIN_PORTAL_DEMO_POR_DEFECTO = "5862";

struct ClienteDemo {
  std::string_view nombre, apellido, telefono;
};
inline constexpr ClienteDemo CLIENTES_DEMO[] = {
    {"Lucía", "Navarro", TELEFONO_PORTAL_DEMO},
    {"Javier", "Ortega", "623456789"},
    {"Carmen", "Vidal", "634567890"},
};

// Empties every table of the connection's database except the record of
// applied migrations, inside the caller's transaction (foreign keys are
// checked at commit, when nothing is left to point at).
void vaciar_base_de_datos(std::string_view alias);

// `registry` must outlive the commands: reset_demo runs other commands of it.
// `entorno` gives the environment each time a command runs.
void register_demo_commands(core::CommandRegistry& registry, std::function<core::Env()> entorno = core::process_env);

}  // namespace vel::domain
