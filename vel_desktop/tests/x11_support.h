#pragma once
// Looking at and closing the program's window on an X display, as a window
// manager would (kept apart: Xlib's macros clash with GoogleTest's names).
#include <optional>
#include <string>

namespace vel::desktop::test {

struct VentanaX {
  unsigned long id = 0;
  int ancho = 0, alto = 0;
};

// The window named `titulo` on `display`, searched from the root down.
std::optional<VentanaX> buscar_ventana_x(const std::string& display, const std::string& titulo);
// Sends the window WM_DELETE_WINDOW, what clicking its close button does.
bool cerrar_ventana_x(const std::string& display, unsigned long id);

}  // namespace vel::desktop::test
