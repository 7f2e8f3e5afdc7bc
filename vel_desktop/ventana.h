#pragma once
// The desktop's window: a WebKitGTK browser view of the local server's pages,
// run on the calling (main) thread.
#include <signal.h>

#include <stdexcept>
#include <string>

namespace vel::desktop::ventana {

inline constexpr const char* TITULO = "Velmora";
inline constexpr int ANCHO = 1366;
inline constexpr int ALTO = 850;

// No display to open a window on (no X11 or Wayland server reachable).
class SinPantalla : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* MENSAJE_SIN_PANTALLA =
    "no hay pantalla donde abrir la ventana; arranca con --no-window para servir sin ventana";

// Opens the window titled TITULO, ANCHO x ALTO, on `url` and runs the window
// loop until the window is closed or one of `senales` (blocked in every
// thread by the caller) arrives. SinPantalla without a display.
void abrir(const std::string& url, const sigset_t& senales);

}  // namespace vel::desktop::ventana
