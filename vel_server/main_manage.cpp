// velmora-manage: runs the management commands of every package.
#include "vel_core/command.h"

int main(int argc, char** argv) {
  vel::core::CommandRegistry registry;
  vel::core::register_core_commands(registry);
  auto out = vel::core::CommandOutput::terminal();
  return vel::core::run_command_line(registry, argc, argv, out);
}
