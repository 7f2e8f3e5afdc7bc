#include "vel_ui/urls.h"

#include <utility>

#include "vel_ui/auth_views.h"
#include "vel_ui/ayuda.h"
#include "vel_ui/branding_views.h"
#include "vel_ui/direcciones.h"
#include "vel_ui/legal.h"
#include "vel_ui/legal_views.h"
#include "vel_ui/permisos.h"
#include "vel_ui/views.h"

namespace vel::ui {

namespace http = vel::core::http;
using nlohmann::json;

http::Response healthz(http::Request&) { return http::Response(200, "ok", "text/plain"); }

http::Response render_page(const core::templates::Engine& engine, http::Request& request, std::string_view name,
                           json context, int status) {
  core::templates::Rendered page = engine.render_page(name, std::move(context), std::any(&request));
  http::Response response = http::Response::html(std::move(page.html), status);
  response.attributes.set("context", std::move(page.context));
  response.attributes.set("template", std::move(page.template_name));
  return response;
}

http::Routes urls(std::shared_ptr<const core::templates::Engine> engine) {
  http::Routes ui("vel_ui");
  ui.add("healthz/", healthz, "healthz");
  ui.add(
      "entrar/", [engine](http::Request& request) { return entrar(*engine, request); }, "entrar");
  ui.add("salir/", http::require_methods({"POST"}, salir), "salir");
  const http::Handler manual = requiere_rol(TODO_STAFF)(
      http::require_methods({"GET", "HEAD"}, [engine](http::Request& request) { return ayuda(*engine, request); }));
  ui.add("ayuda/", manual, "ayuda");
  ui.add("ayuda/<slug:slug>/", manual, "ayuda");
  ui.add("api/direcciones/", requiere_rol(TODO_STAFF)(http::require_methods({"GET", "HEAD"}, direcciones_buscar)),
         "direcciones_buscar");
  const auto admin = [engine](http::Response (*vista)(const core::templates::Engine&, http::Request&)) {
    return requiere_rol(SOLO_ADMIN)([engine, vista](http::Request& request) { return vista(*engine, request); });
  };
  ui.add("config/branding/", admin(config_branding), "config_branding");
  ui.add("config/branding/imagen/subir/", admin(branding_imagen_subir), "branding_imagen_subir");
  ui.add("config/branding/imagen/<uuid:pk>/borrar/",
         requiere_rol(SOLO_ADMIN)(http::require_methods(
             {"POST"}, [engine](http::Request& request) { return branding_imagen_borrar(*engine, request); })),
         "branding_imagen_borrar");
  ui.add("config/branding/<str:destino>/asignar/",
         requiere_rol(SOLO_ADMIN)(http::require_methods(
             {"POST"}, [engine](http::Request& request) { return branding_asignar(*engine, request); })),
         "branding_asignar");
  // The program's informative pages and the first-run welcome: no guard,
  // they open before any user exists.
  const auto pagina = [engine](http::Response (*vista)(const core::templates::Engine&, http::Request&)) {
    return [engine, vista](http::Request& request) { return vista(*engine, request); };
  };
  ui.add("acerca/", pagina(acerca), "acerca");
  ui.add("acerca/buscar-actualizacion/",
         requiere_rol(SOLO_ADMIN)(http::require_methods({"POST"}, buscar_actualizacion)), "buscar_actualizacion");
  ui.add("legal/terminos/", pagina(terminos), "terminos");
  ui.add("legal/aviso/", pagina(aviso_legal), "aviso_legal");
  ui.add("legal/privacidad/", pagina(privacidad_app), "privacidad_app");
  ui.add("bienvenida/", http::require_methods({"GET", "POST"}, pagina(onboarding)), "onboarding");
  // Home page. The dashboard of the screens replaces this view; it keeps
  // the route, its name and the desktop's first-run redirect.
  ui.add(
      "",
      [engine](http::Request& request) {
        if (onboarding_pendiente())
          return http::Response::redirect(url_o(request, "vel_ui:onboarding", "/bienvenida/"));
        return render_page(*engine, request, "vel_ui/inicio.html", {{"titulo", "Inicio"}});
      },
      "inicio");
  return ui;
}

}  // namespace vel::ui
