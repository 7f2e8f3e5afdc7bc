// velmora-server: the cloud deployment's entry point.
#include <cstdio>

#include "vel_core/version.h"

int main() {
  std::fprintf(stderr, "velmora-server %s: el servidor web aún no está disponible en esta versión\n",
               vel::core::kVersion);
  return 1;
}
