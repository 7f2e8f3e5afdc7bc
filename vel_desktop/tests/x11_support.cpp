/*
 * Finds a window by its title and asks it to close. Each call opens and closes its own display
 * connection, so a VentanaX carries just an id and a size, with no Xlib resource to free.
 */
#include "x11_support.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace vel::desktop::test {

namespace {

// Searches depth first, the window itself before its children, for an exact title. Returns 0 when
// nothing matches or the tree cannot be read.
Window buscar(Display* d, Window w, const std::string& titulo) {
  char* nombre = nullptr;
  if (XFetchName(d, w, &nombre) && nombre) {
    const bool es = titulo == nombre;
    XFree(nombre);
    if (es) return w;
  }
  Window raiz, padre, *hijos = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, w, &raiz, &padre, &hijos, &n)) return 0;
  Window hallada = 0;
  for (unsigned int i = 0; i < n && !hallada; ++i) hallada = buscar(d, hijos[i], titulo);
  if (hijos) XFree(hijos);
  return hallada;
}

}  // namespace

std::optional<VentanaX> buscar_ventana_x(const std::string& display, const std::string& titulo) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  std::optional<VentanaX> out;
  if (const Window w = buscar(d, DefaultRootWindow(d), titulo)) {
    XWindowAttributes a{};
    XGetWindowAttributes(d, w, &a);
    out = VentanaX{w, a.width, a.height};
  }
  XCloseDisplay(d);
  return out;
}

bool cerrar_ventana_x(const std::string& display, unsigned long id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = id;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  // A true result means that the request was sent, not that the window has closed; the program may
  // still be handling it.
  const bool ok = XSendEvent(d, id, False, NoEventMask, &ev) != 0;
  XFlush(d);
  XCloseDisplay(d);
  return ok;
}

}  // namespace vel::desktop::test
