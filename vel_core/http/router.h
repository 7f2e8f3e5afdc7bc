#pragma once
// URL routing: route tables with URL names and namespaces, typed parameters,
// reversing names to paths, and the append-slash redirect.
//
//   Routes ui("vel_ui");
//   ui.add("", inicio, "inicio");
//   ui.add("clientes/<uuid:pk>/editar/", cliente_editar, "cliente_editar");
//   Routes root;
//   root.include("portal/", portal_routes, "portal");
//   root.include("", ui);                       // namespace "vel_ui"
//   Router router(root);
//   router.reverse("vel_ui:cliente_editar", {{"pk", id.str()}});
//
// Patterns are written relative to where the table is mounted, without a
// leading "/". Converters:
//   <uuid:x>  canonical lower-case UUID (8-4-4-4-12); anything else does not match
//   <slug:x>  [-a-zA-Z0-9_]+
//   <str:x>   one or more characters other than "/" (also written <x>)
//   <int:x>   digits, within the range of a signed 64-bit integer
//   <path:x>  one or more characters, "/" included
// The first route in table order that matches the whole path wins.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vel_core/http/handler.h"

namespace vel::core::http {

// reverse() found no route of that name taking exactly those parameters with
// valid values.
class NoReverseMatch : public std::runtime_error {
 public:
  explicit NoReverseMatch(const std::string& message) : std::runtime_error(message) {}
};

// One route table (the equivalent of a URL module). A pattern that does not
// parse (unknown converter, unclosed "<", repeated parameter, leading "/")
// throws std::invalid_argument when it is added.
class Routes {
 public:
  // `app_name` is the namespace the table's routes get when it is included
  // without naming one.
  explicit Routes(std::string app_name = {}) : app_name_(std::move(app_name)) {}

  Routes& add(std::string_view pattern, Handler handler, std::string name = {});
  // Mounts `table` under `prefix`, in namespace `ns` (the table's app name
  // when empty). Namespaces nest: "admin:auth".
  Routes& include(std::string_view prefix, const Routes& table, std::string ns = {});

  const std::string& app_name() const { return app_name_; }

  struct Segment;  // literal text or a parameter
  struct Entry {
    std::vector<Segment> segments;
    std::string ns;
    std::string name;
    std::shared_ptr<const Handler> handler;
  };
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::string app_name_;
  std::vector<Entry> entries_;
};

struct Routes::Segment {
  enum class Kind { literal, uuid, slug, str, integer, path };
  Kind kind = Kind::literal;
  std::string text;  // the literal text, or the parameter's name
};

class Router {
 public:
  struct Match {
    const Handler* handler;
    RouteInfo info;
  };

  explicit Router(const Routes& root);

  // Resolves a path relative to the root (without its leading "/").
  std::optional<Match> resolve(std::string_view path) const;

  // The absolute path ("/clientes/<pk>/") of a URL name written "ns:name";
  // parameter values are checked by their converters and percent-encoded.
  // Of several routes sharing a name, the last one taking exactly the given
  // parameter names is used (so "ayuda" with and without a slug both work).
  // Throws NoReverseMatch.
  std::string reverse(std::string_view name, const std::vector<std::pair<std::string, std::string>>& params = {}) const;

  // The append-slash rule of the common middleware: a GET or HEAD whose path
  // lacks its final slash, matches no route, and matches one with the slash,
  // gets a 301 to that path with the query string kept. Other methods get no
  // redirect (the request would lose its body), so they end in a 404.
  std::optional<Response> slash_redirect(const Request& request) const;

  // Runs the matching view with request.route set and the router attached to
  // the request (see dispatching_router); otherwise the append-slash
  // redirect, otherwise 404. Views decide about methods themselves.
  Response dispatch(Request& request) const;
  Response operator()(Request& request) const { return dispatch(request); }

 private:
  std::shared_ptr<const std::vector<Routes::Entry>> entries_;
};

// The router that is dispatching the request, so views can reverse URL
// names of their own configuration; null outside Router::dispatch.
const Router* dispatching_router(const Request& request);

// The method guard of views: a request whose method is not one of `methods`
// (upper case) is answered 405 with an Allow header, and the view does not run.
Handler require_methods(std::vector<std::string> methods, Handler view);

}  // namespace vel::core::http
