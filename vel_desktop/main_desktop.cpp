// velmora-desktop: the desktop program. It calls the launcher with its
// arguments and ends with the status it returns (0 on every normal end, 1
// when it could not start or serving failed).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "vel_desktop/launcher.h"
#include "vel_desktop/ventana.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return vel::desktop::launcher::main(args);
  } catch (const vel::desktop::ventana::SinPantalla& e) {
    std::fprintf(stderr, "velmora-desktop: %s\n", e.what());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-desktop: no se puede arrancar: %s\n", e.what());
    return 1;
  }
}
