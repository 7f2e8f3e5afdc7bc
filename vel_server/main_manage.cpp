// velmora-manage: runs the management commands of every package. The settings
// module comes from VEL_SETTINGS_MODULE (the desktop's by default) and is loaded
// only once a command has been chosen, so `--help` and `version` touch nothing.
#include "vel_core/command.h"
#include "vel_server/config/arranque.h"
#include "vel_server/config/settings.h"

int main(int argc, char** argv) {
  vel::core::CommandRegistry registry;
  vel::server::config::registrar_comandos(registry);
  auto out = vel::core::CommandOutput::terminal();
  return vel::core::run_command_line(registry, argc, argv, out, "velmora-manage", [](const vel::core::Command& command) {
    if (command.name != "version") vel::server::config::inicializar(vel::server::config::kModuloLocal);
  });
}
