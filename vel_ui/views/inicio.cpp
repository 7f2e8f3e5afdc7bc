#include "vel_ui/views/inicio.h"

#include "vel_ui/legal.h"

namespace vel::ui {

namespace http = core::http;

http::Response inicio(const Engine& engine, http::Request& request) {
  if (onboarding_pendiente()) return http::Response::redirect(url_o(request, "vel_ui:onboarding", "/bienvenida/"));
  return render_page(engine, request, "vel_ui/inicio.html", {{"titulo", "Inicio"}});
}

void rutas_inicio(Pantallas& p) { p.add("", "inicio", TODO_STAFF, {"GET"}, inicio); }

}  // namespace vel::ui
