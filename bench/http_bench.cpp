// Router resolution and request building, the per-request work of the HTTP
// layer before any view runs.
#include <benchmark/benchmark.h>

#include "vel_core/http/router.h"

namespace http = vel::core::http;

namespace {

// Measures two independent steps: looking a path up in a routing table, once with a match and once
// without, and turning a raw form post into a request. The resolution benchmarks share one router,
// built on first use before their timed loops start. No view is run, so the handler in the table
// is only a stub.
constexpr const char* kId = "0190a6d2-7b3c-7def-8abc-0123456789ab";

// A table shaped like the staff routes: families of list, detail and action
// routes with UUID parameters, about 190 in all.
const http::Router& staff_like_router() {
  static const http::Router router = [] {
    const http::Handler view = [](http::Request&) { return http::Response::text("ok"); };
    http::Routes ui("vel_ui");
    ui.add("", view, "inicio").add("healthz/", view, "healthz");
    for (const char* family : {"clientes", "vehiculos", "productos", "proveedores", "pedidos", "presupuestos",
                               "ordenes", "facturas", "citas", "bloqueos", "catalogo", "config", "informes",
                               "avisos", "agenda"}) {
      // Each family adds twelve routes: four here, seven actions and the line editor. Fifteen
      // families plus the two routes above make 182.
      const std::string f = family;
      ui.add(f + "/", view, f + "_list");
      ui.add(f + "/buscar/", view, f + "_buscar");
      ui.add(f + "/nuevo/", view, f + "_nuevo");
      ui.add(f + "/<uuid:pk>/", view, f + "_detail");
      for (const char* action : {"editar", "borrar", "estado", "pdf", "lineas", "linea/nueva", "notas"}) {
        ui.add(f + "/<uuid:pk>/" + action + "/", view, f + "_" + action);
      }
      ui.add(f + "/<uuid:pk>/linea/<uuid:lid>/editar/", view, f + "_linea_editar");
    }
    http::Routes root;
    root.include("", ui);
    return http::Router(root);
  }();
  return router;
}

void BM_ResolveDeepUuidRoute(benchmark::State& state) {
  const http::Router& router = staff_like_router();
  // Matches the last route of the seventh family, number 86 of 182 in order of registration, with
  // both UUID parameters filled. Paths have no leading slash, like the routes in the table.
  const std::string path = std::string("ordenes/") + kId + "/linea/" + kId + "/editar/";
  for (auto _ : state) benchmark::DoNotOptimize(router.resolve(path));
}
BENCHMARK(BM_ResolveDeepUuidRoute);

void BM_ResolveMiss(benchmark::State& state) {
  const http::Router& router = staff_like_router();
  // No family starts with "no", so this times a lookup that finds nothing.
  for (auto _ : state) benchmark::DoNotOptimize(router.resolve("no/existe/"));
}
BENCHMARK(BM_ResolveMiss);

void BM_BuildFormRequest(benchmark::State& state) {
  const std::string body = "nombre=Jos%C3%A9&apellidos=P%C3%A9rez+Garc%C3%ADa&telefono=600123123&nota=hola";
  for (auto _ : state) {
    // Built afresh in every iteration because build_request takes it by move; the time therefore
    // includes filling the headers and copying the body.
    http::RawRequest raw;
    raw.method = "POST";
    raw.target = "/clientes/nuevo/?volver=%2Fclientes%2F";
    raw.headers.add("Content-Type", "application/x-www-form-urlencoded");
    raw.headers.add("Cookie", "sessionid=abcdef0123456789; csrftoken=0123456789abcdef");
    raw.body = body;
    benchmark::DoNotOptimize(http::build_request(std::move(raw), {}));
  }
}
BENCHMARK(BM_BuildFormRequest);

}  // namespace
