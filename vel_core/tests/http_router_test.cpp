/*
 * Checks URL routing in both directions: resolve() turns a path into a route with typed
 * parameters, and reverse() turns a name with parameters back into a path. Most tests share the
 * table from make_router(), whose echo() handlers answer with the matched route, so a response
 * body shows which route won. Paths given to resolve() have no leading slash, while those from
 * reverse() do. The last tests call handlers, directly or through a TestClient, to check the
 * redirect for a missing slash, the dispatching router and the method guard.
 */
#include <gtest/gtest.h>

#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"

namespace http = vel::core::http;

namespace {

constexpr const char* kId = "0190a6d2-7b3c-7def-8abc-0123456789ab";

// A view that answers with its route's full name and parameters.
http::Handler echo() {
  return [](http::Request& r) {
    std::string out = r.route.full_name();
    // Parameters come out in the order of the pattern, which the expected strings rely on:
    // modelo_editar gives pk before mid.
    for (const auto& [k, v] : r.route.params.items()) out += " " + k + "=" + v;
    return http::Response::text(out);
  };
}

http::Router make_router() {
  http::Routes ui("vel_ui");
  // Two routes share the name ayuda: resolve() tells them apart by the path, reverse() by the
  // parameters given.
  ui.add("", echo(), "inicio")
      .add("healthz/", echo(), "healthz")
      .add("clientes/", echo(), "clientes_list")
      .add("clientes/<uuid:pk>/", echo(), "cliente_detail")
      .add("catalogo/marca/<uuid:pk>/modelo/<uuid:mid>/editar/", echo(), "modelo_editar")
      .add("ayuda/", echo(), "ayuda")
      .add("ayuda/<slug:slug>/", echo(), "ayuda")
      .add("config/branding/<str:destino>/asignar/", echo(), "branding_asignar")
      .add("paginas/<int:n>/", echo(), "pagina")
      .add("solo-post/", echo(), "solo_post");
  // This group declares vel_ui too, but include() below gives it the namespace portal, so its
  // inicio is portal:inicio and does not collide with vel_ui:inicio.
  http::Routes portal("vel_ui");
  portal.add("", echo(), "inicio").add("citas/<uuid:pk>/", echo(), "cita");
  http::Routes root;
  // A path parameter may contain slashes, a str one may not. The route sits in the root table
  // without a namespace, so its full name is just media.
  root.add("media/<path:path>", echo(), "media");
  root.include("portal/", portal, "portal");
  root.include("", ui);
  return http::Router(root);
}

}  // namespace

TEST(HttpRouter, MatchesTypedParametersAndRefusesTheRest) {
  const http::Router router = make_router();
  struct Case {
    std::string path;
    std::string expected;  // "" = no match
  };
  const std::string id = kId;
  // The parameter type decides what matches: uuid wants lower-case hex with its hyphens, str at
  // least one character and no slash, int digits that fit in 64 bits. A value outside its type
  // ends as no match, not as an error.
  const Case cases[] = {
      {"", "vel_ui:inicio"},
      {"healthz/", "vel_ui:healthz"},
      {"clientes/" + id + "/", "vel_ui:cliente_detail pk=" + id},
      {"clientes/0190A6D2-7B3C-7DEF-8ABC-0123456789AB/", ""},   // upper case
      {"clientes/0190a6d27b3c-7def-8abc-0123456789ab/", ""},    // a hyphen missing
      {"clientes/0190a6d2-7b3c-7def-8abc-0123456789ab0/", ""},  // too long
      {"clientes/" + id, ""},                                   // no final slash
      {"catalogo/marca/" + id + "/modelo/" + id + "/editar/", "vel_ui:modelo_editar pk=" + id + " mid=" + id},
      {"ayuda/", "vel_ui:ayuda"},
      {"ayuda/cambio-de_aceite2/", "vel_ui:ayuda slug=cambio-de_aceite2"},
      {"ayuda/año/", ""},  // not a slug
      {"config/branding/logo principal/asignar/", "vel_ui:branding_asignar destino=logo principal"},
      {"config/branding/a/b/asignar/", ""},
      {"config/branding//asignar/", ""},
      {"paginas/42/", "vel_ui:pagina n=42"},
      {"paginas/4x/", ""},
      {"paginas/99999999999999999999/", ""},  // beyond 64 bits
      {"media/fotos/2024/05/a.jpg", "media path=fotos/2024/05/a.jpg"},
      {"media/", ""},
      {"portal/", "portal:inicio"},
      {"portal/citas/" + id + "/", "portal:cita pk=" + id},
      {"nada/", ""},
  };
  for (const auto& c : cases) {
    auto m = router.resolve(c.path);
    if (c.expected.empty()) {
      EXPECT_FALSE(m.has_value()) << c.path;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.path;
    http::Request req;
    req.route = m->info;
    EXPECT_EQ((*m->handler)(req).body, c.expected) << c.path;
  }
}

TEST(HttpRouter, TypedAccessToParameters) {
  const http::Router router = make_router();
  auto m = router.resolve(std::string("clientes/") + kId + "/");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->info.params.uuid("pk").str(), kId);
  auto p = router.resolve("paginas/0042/");
  ASSERT_TRUE(p);
  // Leading zeros match and vanish in the number: 0042 gives 42.
  EXPECT_EQ(p->info.params.integer("n"), 42);
  EXPECT_THROW((void)p->info.params.get("pk"), std::out_of_range);
}

TEST(HttpRouter, ReversesNamesWithEncodedParameters) {
  const http::Router router = make_router();
  using Params = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Params params;
    std::string expected;
  };
  // Parameters are placed by name, so mid before pk still lands correctly. A raw ? or # would end
  // the path and a raw % would start an escape, so they are encoded; a path parameter keeps its
  // slashes.
  const Case cases[] = {
      {"vel_ui:inicio", {}, "/"},
      {"vel_ui:ayuda", {}, "/ayuda/"},
      {"vel_ui:ayuda", {{"slug", "faq"}}, "/ayuda/faq/"},
      {"vel_ui:cliente_detail", {{"pk", kId}}, std::string("/clientes/") + kId + "/"},
      {"vel_ui:modelo_editar",
       {{"mid", kId}, {"pk", kId}},
       std::string("/catalogo/marca/") + kId + "/modelo/" + kId + "/editar/"},
      {"vel_ui:branding_asignar", {{"destino", "logo ñ?#%"}}, "/config/branding/logo%20%C3%B1%3F%23%25/asignar/"},
      {"media", {{"path", "fotos/a b.jpg"}}, "/media/fotos/a%20b.jpg"},
      {"portal:inicio", {}, "/portal/"},
  };
  for (const auto& c : cases) EXPECT_EQ(router.reverse(c.name, c.params), c.expected) << c.name;
}

TEST(HttpRouter, ReverseRefusesUnknownNamesAndBadParameters) {
  const http::Router router = make_router();
  using Params = std::vector<std::pair<std::string, std::string>>;
  // Reversing checks the type as matching does, so an upper-case uuid, a/b for a str and -1 for an
  // int throw instead of giving a path that would not resolve. Missing and surplus parameters
  // throw as well.
  const std::pair<std::string, Params> cases[] = {
      {"vel_ui:no_existe", {}},
      {"cliente_detail", {{"pk", kId}}},  // without its namespace
      {"vel_ui:cliente_detail", {}},
      {"vel_ui:cliente_detail", {{"pk", "0190A6D2-7B3C-7DEF-8ABC-0123456789AB"}}},
      {"vel_ui:cliente_detail", {{"pk", kId}, {"extra", "1"}}},
      {"vel_ui:branding_asignar", {{"destino", "a/b"}}},
      {"vel_ui:ayuda", {{"slug", "año"}}},
      {"vel_ui:pagina", {{"n", "-1"}}},
      {"portal:cliente_detail", {{"pk", kId}}},
  };
  for (const auto& [name, params] : cases) {
    EXPECT_THROW((void)router.reverse(name, params), http::NoReverseMatch) << name;
  }
}

TEST(HttpRouter, InvalidPatternsAreRefusedWhenAdded) {
  // In order: a leading slash, an unclosed parameter, an unknown type, a name that starts with a
  // digit, and the name pk used twice. They throw in add(), before a router is built from them.
  for (const char* pattern : {"/clientes/", "a/<uuid:pk", "a/<float:x>/", "a/<int:1x>/", "<pk>/<slug:pk>/"}) {
    http::Routes t;
    EXPECT_THROW(t.add(pattern, echo()), std::invalid_argument) << pattern;
  }
}

TEST(HttpRouter, AppendSlashRedirectsGetAndHeadOnlyKeepingTheQuery) {
  http::TestClient client(make_router());
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
  };
  // The redirect needs a route that matches once the slash is added, and the query is carried over
  // undecoded, so P%C3%A9rez stays as it was sent. An empty location stands for no redirect.
  const Case cases[] = {
      {"GET", "/clientes?q=P%C3%A9rez&pagina=2", 301, "/clientes/?q=P%C3%A9rez&pagina=2"},
      {"HEAD", "/healthz", 301, "/healthz/"},
      {"GET", std::string("/clientes/") + kId, 301, std::string("/clientes/") + kId + "/"},
      {"POST", "/solo-post", 404, ""},  // a redirect would lose the body
      {"GET", "/nada", 404, ""},        // with the slash it matches nothing either
      {"GET", "/clientes/", 200, ""},
  };
  for (const auto& c : cases) {
    const http::Response r = client.request(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.headers.value("Location"), c.location) << c.method << " " << c.target;
  }
}

TEST(HttpRouter, DispatchSetsTheRouteAndDecodesThePath) {
  http::TestClient client(make_router());
  // %20 is decoded before matching, so the parameter holds a real space.
  EXPECT_EQ(client.get("/config/branding/logo%20principal/asignar/").body,
            "vel_ui:branding_asignar destino=logo principal");
  EXPECT_EQ(client.get("/nada/").status, 404);
}

TEST(HttpRouter, ViewsReverseThroughTheDispatchingRouter) {
  http::Routes ui("vel_ui");
  ui.add(
      "entrar/", [](http::Request&) { return http::Response::text("entrar"); }, "entrar");
  ui.add("aqui/", [](http::Request& r) {
    // The view asks the request for the router that is dispatching it, so the path it builds
    // includes the staff/ prefix under which the group was mounted. Outside a dispatch the pointer
    // is null and has to be tested.
    const http::Router* router = http::dispatching_router(r);
    return http::Response::text(router ? router->reverse("vel_ui:entrar") : "-");
  });
  http::Routes root;
  root.include("staff/", ui);
  const http::Router router(root);
  http::TestClient client(router);
  EXPECT_EQ(client.get("/staff/aqui/").body, "/staff/entrar/");
  EXPECT_EQ(http::dispatching_router(http::Request{}), nullptr);
}

TEST(HttpRouter, MethodGuardAnswers405WithAllow) {
  const http::Handler view =
      http::require_methods({"POST", "PUT"}, [](http::Request&) { return http::Response::text("hecho"); });
  // Methods compare case-sensitively and HEAD must be listed like the others, so HEAD and post get
  // 405. Allow repeats the list in the order given.
  const std::pair<const char*, int> cases[] = {{"POST", 200}, {"PUT", 200}, {"GET", 405}, {"HEAD", 405}, {"post", 405}};
  for (const auto& [method, status] : cases) {
    http::Request r;
    r.method = method;
    const http::Response response = view(r);
    EXPECT_EQ(response.status, status) << method;
    EXPECT_EQ(response.headers.value("Allow"), status == 405 ? "POST, PUT" : "") << method;
  }
}
