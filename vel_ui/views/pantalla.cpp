/*
 * Turns a rendered template into an HTTP response and a view function into a guarded route. The
 * render helpers all pass through one function that attaches the context and template name to the
 * response. On the routing side, a view is bound to the engine, wrapped in a method check and, for
 * guarded routes, wrapped again in the role check before it enters the table.
 */
#include "vel_ui/views/pantalla.h"

#include <algorithm>
#include <any>

#include "vel_core/middleware/basic.h"

namespace vel::ui {

namespace http = core::http;
using nlohmann::json;

namespace {

// Takes the rendering by value, so its three parts can be moved out one by one without copying a
// large context.
http::Response con_atributos(core::templates::Rendered rendered, int status) {
  http::Response response = http::Response::html(std::move(rendered.html), status);
  response.attributes.set("context", std::move(rendered.context));
  response.attributes.set("template", std::move(rendered.template_name));
  return response;
}

}  // namespace

http::Response healthz(http::Request&) { return http::Response(200, "ok", "text/plain"); }

http::Response render_page(const Engine& engine, http::Request& request, std::string_view name, json context,
                           int status) {
  return con_atributos(engine.render_page(name, std::move(context), std::any(&request)), status);
}

http::Response render_fragmento(const Engine& engine, http::Request& request, std::string_view name, json context,
                                int status) {
  return con_atributos(engine.render(name, std::move(context), std::any(&request)), status);
}

http::Response responder(const Engine& engine, http::Request& request, std::string_view pagina,
                         std::string_view fragmento, json context) {
  if (core::middleware::is_htmx(request)) return render_fragmento(engine, request, fragmento, std::move(context));
  return render_page(engine, request, pagina, std::move(context));
}

std::string url_inicio(const http::Request& request) { return url_o(request, "vel_ui:inicio", "/"); }

core::Uuid param_uuid(const http::Request& request, std::string_view nombre) {
  return request.route.params.uuid(std::string(nombre));
}

http::Handler Pantallas::enlazar(std::vector<std::string> metodos, Vista vista) const {
  // The handler holds its own shared_ptr to the engine, so it keeps working after the Pantallas
  // object that registered it is gone.
  http::Handler view = [engine = engine_, vista](http::Request& request) { return vista(*engine, request); };
  // A page that answers GET answers HEAD too.
  if (std::find(metodos.begin(), metodos.end(), "GET") != metodos.end() &&
      std::find(metodos.begin(), metodos.end(), "HEAD") == metodos.end())
    metodos.push_back("HEAD");
  return http::require_methods(std::move(metodos), std::move(view));
}

void Pantallas::add(std::string_view path, std::string name, std::span<const std::string_view> roles,
                    std::vector<std::string> metodos, Vista vista) {
  // The role guard goes outside the method check, so it runs first; swapping them would answer 405
  // to visitors without the role.
  ui_.add(path, requiere_rol(roles)(enlazar(std::move(metodos), vista)), std::move(name));
}

void Pantallas::abierta(std::string_view path, std::string name, std::vector<std::string> metodos, Vista vista) {
  ui_.add(path, enlazar(std::move(metodos), vista), std::move(name));
}

}  // namespace vel::ui
