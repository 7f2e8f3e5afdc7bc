// velmora-desktop: the desktop deployment's launcher.
#include <cstdio>

#include "vel_core/version.h"

int main() {
  std::fprintf(stderr, "velmora-desktop %s\n", vel::core::kVersion);
  return 1;
}
