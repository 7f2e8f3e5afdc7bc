#pragma once
// What every staff screen shares: rendering a page or one of its section
// fragments, the workshop a screen works on, the 404 of a record that is not
// the workshop's, and the registration of a screen's routes with its role
// set and methods.
//
// A screen is a view function over the domain services, a logic-less
// template and a route:
//
//   http::Response clientes_list(const Engine& engine, http::Request& request) {
//     return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
//       json contexto = ...;                                 // the view builds everything shown
//       return responder(engine, request, "vel_ui/taller/clientes_list.html",
//                        "vel_ui/taller/_clientes_tabla.html", std::move(contexto));
//     });
//   }
//   void rutas_clientes(Pantallas& p) {
//     p.add("clientes/", "clientes_list", TODO_STAFF, {"GET"}, clientes_list);
//   }
#include <functional>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/errors.h"
#include "vel_core/http/request.h"
#include "vel_core/http/response.h"
#include "vel_core/http/router.h"
#include "vel_core/orm/query.h"
#include "vel_core/templates/engine.h"
#include "vel_domain/models/taller.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/permisos.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

using Engine = core::templates::Engine;
// A screen view: renders with the engine of its route table.
using Vista = core::http::Response (*)(const Engine& engine, core::http::Request& request);

// Liveness probe: always 200 "ok" as text/plain, any method; it touches
// neither the database nor the workshop, so it answers while they are down.
core::http::Response healthz(core::http::Request& request);

// Renders `name` inside its layout for the request, with the rendered context
// kept on the response under "context" and the template name under
// "template" (for tests and middleware). Context processors receive the
// request as an http::Request* (they may mark it, e.g. for the CSRF cookie).
core::http::Response render_page(const Engine& engine, core::http::Request& request, std::string_view name,
                                 nlohmann::json context, int status = 200);

// Renders the fragment `name` alone (no layout), with the same attributes.
core::http::Response render_fragmento(const Engine& engine, core::http::Request& request, std::string_view name,
                                      nlohmann::json context, int status = 200);

// A partial-page request (HX-Request: true) gets `fragmento`, any other the
// whole `pagina`; both from the same context, so a page's section and its
// fragment always show the same thing.
core::http::Response responder(const Engine& engine, core::http::Request& request, std::string_view pagina,
                               std::string_view fragmento, nlohmann::json context);

// The address of the home page (where a screen without a workshop goes).
std::string url_inicio(const core::http::Request& request);

// Runs `accion(taller)` inside usar_taller of the request's workshop; a
// request without one is sent to the home page.
template <class F>
core::http::Response con_taller(core::http::Request& request, F&& accion) {
  const std::optional<domain::Taller> taller = _taller(request);
  if (!taller) return core::http::Response::redirect(url_inicio(request));
  domain::UsarTaller scope(taller->id.get());
  return std::forward<F>(accion)(*taller);
}

// The same for the lists, which show an empty page without a workshop:
// `accion` gets none then and runs outside any workshop.
template <class F>
core::http::Response con_taller_o_vacio(core::http::Request& request, F&& accion) {
  const std::optional<domain::Taller> taller = _taller(request);
  if (!taller) return std::forward<F>(accion)(taller);
  domain::UsarTaller scope(taller->id.get());
  return std::forward<F>(accion)(taller);
}

// The one live row of the current workshop with that id (objects() applies
// both rules), else NotFound, answered 404: another workshop's id and a
// tombstoned row look the same as an id that never existed.
template <class T>
T obtener_o_404(const core::Uuid& pk) {
  std::optional<T> fila = T::objects().filter({{"pk", pk}}).first();
  if (!fila) throw core::NotFound();
  return std::move(*fila);
}
template <class T>
T obtener_o_404(const core::orm::Query<T>& consulta, const core::Uuid& pk) {
  std::optional<T> fila = consulta.filter({{"pk", pk}}).first();
  if (!fila) throw core::NotFound();
  return std::move(*fila);
}

// The routed UUID parameter `nombre` ("pk", "mid", ...).
core::Uuid param_uuid(const core::http::Request& request, std::string_view nombre = "pk");

// Registers the screens of one area in the staff route table: each route
// with its path, URL name, role set (none: no guard) and methods (others
// answered 405 after the guard, so a visitor who may not use the screen
// never learns which methods it takes).
class Pantallas {
 public:
  Pantallas(core::http::Routes& ui, std::shared_ptr<const Engine> engine) : ui_(ui), engine_(std::move(engine)) {}

  void add(std::string_view path, std::string name, std::span<const std::string_view> roles,
           std::vector<std::string> metodos, Vista vista);
  // A route without guard (program pages, sign-in, the portal bubble).
  void abierta(std::string_view path, std::string name, std::vector<std::string> metodos, Vista vista);

  core::http::Routes& rutas() { return ui_; }
  const std::shared_ptr<const Engine>& engine() const { return engine_; }

 private:
  core::http::Handler enlazar(std::vector<std::string> metodos, Vista vista) const;

  core::http::Routes& ui_;
  std::shared_ptr<const Engine> engine_;
};

}  // namespace vel::ui
