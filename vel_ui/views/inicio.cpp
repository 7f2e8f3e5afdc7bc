/*
 * Builds the staff home page: the request handler settles first-run and workshop questions, then
 * opens the workshop scope and fills one JSON context that the template renders. The queries rely
 * on that scope being open, so the context and chart builders must be called inside it. Document
 * rows are turned into JSON by one helper per kind, which share a bulk lookup of customers and
 * vehicles. The charts and the explorer lists apply the same date range and state filters but
 * query separately: grouped counts for the estimate and order charts, a limited number of full
 * rows for the lists.
 */
#include "vel_ui/views/inicio.h"

#include <algorithm>
#include <map>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/templates/engine.h"
#include "vel_core/text.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/cliente.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/pedido_proveedor.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/legal.h"
#include "vel_ui/views/avisos.h"
#include "vel_ui/views/buscar.h"
#include "vel_ui/views/contacto.h"

namespace vel::ui {

namespace http = core::http;
using core::Date;
using core::Uuid;
using domain::Cliente;
using domain::OrdenReparacion;
using domain::Presupuesto;
using domain::Vehiculo;
using nlohmann::json;

namespace {

// Row limits of the dashboard's lists. The counters don't depend on them: they run their own
// queries, or are taken before the list is cut, so a counter can show more than its list holds.
constexpr std::size_t kOrdenesAbiertas = 10;
constexpr std::size_t kFilasExplorador = 30;
constexpr std::size_t kProximasCitas = 6;
constexpr std::size_t kProximosAvisos = 6;

// Owned strings for the "__in" filters, since the state tables are arrays of string_view.
template <std::size_t N>
std::vector<std::string> lista(const std::array<std::string_view, N>& valores) {
  // The braces select the iterator-range constructor, because the iterators can't convert to
  // std::string; that constructor builds each string from its string_view.
  return {valores.begin(), valores.end()};
}

// The choice of `choices` in `valor`, else '' (no filter).
std::string eleccion(const core::orm::Choices& choices, const std::string& valor) {
  // An unknown state in the query string thus widens the result to every state instead of matching
  // no rows.
  return choices.contains(valor) ? valor : std::string();
}

// `prefijo` must carry its own slashes, as only the closing one is added: "/clientes/" gives
// "/clientes/<id>/". That path goes to url_o along with the route name.
std::string url_pk(const http::Request& request, std::string_view nombre, std::string_view prefijo, const Uuid& id) {
  return url_o(request, nombre, {{"pk", id.str()}}, std::string(prefijo) + id.str() + "/");
}

// The customers and vehicles of a list of documents, in one read each.
struct Titulares {
  // Keyed by primary key. An id that the read did not return is simply absent, so lookups must
  // allow for a miss.
  std::map<Uuid, Cliente> clientes;
  std::map<Uuid, Vehiculo> vehiculos;
};

// Works for any row type with optional `cliente` and `vehiculo` references. The cost is at most
// two queries whatever the number of rows, where a lookup per row would cost up to two for each.
template <class T>
Titulares titulares_de(const std::vector<T>& filas) {
  std::vector<Uuid> ic, iv;
  // Ids are not deduplicated: ten orders of one customer put the same id in the list ten times,
  // which does not change what "__in" matches.
  for (const T& f : filas) {
    if (f.cliente.has_value()) ic.push_back(f.cliente.id());
    if (f.vehiculo.has_value()) iv.push_back(f.vehiculo.id());
  }
  Titulares t;
  // With no ids the query is skipped altogether. Moving `c` in the same call that reads its id is
  // sound because the map's pair builds the key before the value.
  if (!ic.empty())
    for (Cliente& c : Cliente::todos().filter({{"pk__in", ic}}).all()) t.clientes.emplace(c.id.get(), std::move(c));
  if (!iv.empty())
    for (Vehiculo& v : Vehiculo::todos().filter({{"pk__in", iv}}).all()) t.vehiculos.emplace(v.id.get(), std::move(v));
  return t;
}

// Adds the customer and vehicle of `fila` to `j`, taking them from `t`, which has to come from
// titulares_de over a list containing that row.
template <class T>
void con_titulares(json& j, const http::Request& request, const T& fila, const Titulares& t) {
  // Both keys are set to null first, so they exist in every row, including one without a reference
  // or whose reference was not found.
  j["cliente"] = nullptr;
  j["vehiculo"] = nullptr;
  if (fila.cliente.has_value())
    if (auto c = t.clientes.find(fila.cliente.id()); c != t.clientes.end())
      j["cliente"] = json{{"nombre", c->second.str()},
                          {"url", url_pk(request, "vel_ui:cliente_detail", "/clientes/", c->first)}};
  // The strip removes the blank left over when make or model is empty: "" and "Ibiza" give
  // "Ibiza", not " Ibiza".
  if (fila.vehiculo.has_value())
    if (auto v = t.vehiculos.find(fila.vehiculo.id()); v != t.vehiculos.end())
      j["vehiculo"] = json{{"matricula", v->second.matricula.get()},
                       {"descripcion", core::text::strip(v->second.marca.get() + " " + v->second.modelo.get())},
                       {"url", url_pk(request, "vel_ui:vehiculo_detail", "/vehiculos/", v->first)}};
}

// The related records are loaded once for the whole list, before the loop. The opening is a point
// in time, so it is converted to the local day before formatting; an order opened shortly after
// midnight would otherwise risk showing the previous date.
json ordenes_json(const http::Request& request, const std::vector<OrdenReparacion>& ordenes) {
  const Titulares t = titulares_de(ordenes);
  json out = json::array();
  for (const OrdenReparacion& o : ordenes) {
    json j = {{"numero", o.str()},
              {"estado", o.estado.get()},
              {"estado_label", domain::EstadoOR::choices().label(o.estado.get())},
              {"estado_color", color_de(COLORES_OR_ESTADO, o.estado.get())},
              {"fecha", core::local_date(o.fecha_apertura.get()).dmy_slash()},
              {"url", url_pk(request, "vel_ui:orden_detail", "/ordenes/", o.id.get())}};
    con_titulares(j, request, o, t);
    out.push_back(std::move(j));
  }
  return out;
}

// Same shape as the order rows, but `fecha` is already a calendar date and needs no local
// conversion.
json presupuestos_json(const http::Request& request, const std::vector<Presupuesto>& presupuestos) {
  const Titulares t = titulares_de(presupuestos);
  json out = json::array();
  for (const Presupuesto& p : presupuestos) {
    json j = {{"numero", p.str()},
              {"estado", p.estado.get()},
              {"estado_label", domain::EstadoPresupuesto::choices().label(p.estado.get())},
              {"estado_color", color_de(COLORES_PRESUPUESTO, p.estado.get())},
              {"fecha", p.fecha.get().dmy_slash()},
              {"url", url_pk(request, "vel_ui:presupuesto_detail", "/presupuestos/", p.id.get())}};
    con_titulares(j, request, p, t);
    out.push_back(std::move(j));
  }
  return out;
}

// Appointment rows carry no number or link of their own. An appointment without a time gets an
// empty `hora`, so the key is still a string.
json citas_json(const http::Request& request, const std::vector<domain::Cita>& citas) {
  const Titulares t = titulares_de(citas);
  json out = json::array();
  for (const domain::Cita& c : citas) {
    json j = {{"fecha", c.fecha.get().dmy_slash()},
              {"hora", c.hora.get() ? c.hora.get()->hm() : std::string()},
              {"motivo", domain::MotivoCita::choices().label(c.motivo.get())},
              {"estado", c.estado.get()},
              {"estado_label", domain::EstadoCita::choices().label(c.estado.get())},
              {"descripcion", c.descripcion.get()}};
    con_titulares(j, request, c, t);
    out.push_back(std::move(j));
  }
  return out;
}


}  // namespace

namespace {

// The chart of a grouped figure, every row but `estado`'s drawn faded when
// a state filter is set.
json atenuar(json grafica, const std::vector<FilaEstado>& filas, std::string_view estado) {
  // Rows and colours are matched by position, so `grafica` must have been drawn from these same
  // `filas` in the same order. The loop stops at the shorter of the two.
  if (estado.empty()) return grafica;
  for (std::size_t i = 0; i < filas.size() && i < grafica["colores"].size(); ++i)
    if (filas[i].clave != estado) grafica["colores"][i] = COLOR_ATENUADO;
  return grafica;
}

// The live orders opened (local day) within [desde, hasta], in `estado` when given.
core::orm::Query<OrdenReparacion> ordenes_del_rango(const Date& desde, const Date& hasta, std::string_view estado) {
  // The range is half-open in Madrid time: a `hasta` of 31 March becomes "before 1 April 00:00",
  // which takes in the whole last day without naming its final instant.
  auto ordenes = OrdenReparacion::objects().filter({{"fecha_apertura__gte", core::from_madrid(desde, {})}});
  // For 9999-12-31 the upper bound is dropped, so that add_days is not asked for a day in year
  // 10000.
  if (hasta < Date::from_ymd(9999, 12, 31).value())
    ordenes = ordenes.filter({{"fecha_apertura__lt", core::from_madrid(hasta.add_days(1), {})}});
  if (!estado.empty()) ordenes = ordenes.filter({{"estado", std::string(estado)}});
  return ordenes;
}

// The rows of a grouped figure with the counts alone: one grouped COUNT
// instead of reading every document for its amount, which the charts do
// not show.
template <class T>
std::vector<FilaEstado> contar_por_estado(const core::orm::Query<T>& consulta, const core::orm::Choices& choices) {
  // Rows come out in the order of `choices`, not of the database. A stored state outside `choices`
  // is counted in the map but gets no row.
  std::map<std::string, std::int64_t> n;
  for (const core::orm::GroupRow& g : consulta.values({"estado"}).count())
    n[g.keys.at(0).template as<std::string>()] = g.value.template as<std::int64_t>();
  std::vector<FilaEstado> filas;
  // Indexing the map inserts a zero for a state with no documents, so each choice has a row even
  // when the filter leaves just one state populated.
  for (const auto& item : choices.items()) filas.push_back({item.value, item.label, n[item.value], CERO});
  return filas;
}

}  // namespace

// The state filters are used as given, so the caller must pass a valid state or an empty string;
// an unknown one would match no documents and fade every row. Invoicing follows the dates alone.
json _datos_dashboard(const Date& desde, const Date& hasta, std::string_view estado_pre, std::string_view estado_or) {
  auto presupuestos = Presupuesto::objects().filter({{"fecha__gte", desde}, {"fecha__lte", hasta}});
  if (!estado_pre.empty()) presupuestos = presupuestos.filter({{"estado", std::string(estado_pre)}});
  // Just `filas` is filled here and in the order figure below. Totals, amounts and the conversion
  // rate keep their zero defaults, so these objects are fit for the charts and not for reporting
  // figures.
  InformePresupuestos por_estado_pre;
  por_estado_pre.filas = contar_por_estado(presupuestos, domain::EstadoPresupuesto::choices());
  InformeOrdenes por_estado_or;
  por_estado_or.filas = contar_por_estado(ordenes_del_rango(desde, hasta, estado_or), domain::EstadoOR::choices());
  // The value is const, and operator[] on a const json does not create a missing key, so
  // grafica_facturacion must supply both "etiquetas" and "total".
  const json facturacion = grafica_facturacion(facturacion_por_mes(desde, hasta));
  return {{"presupuestos", atenuar(grafica_presupuestos(por_estado_pre), por_estado_pre.filas, estado_pre)},
          {"ordenes_estado", atenuar(grafica_ordenes_estado(por_estado_or), por_estado_or.filas, estado_or)},
          {"facturacion", {{"etiquetas", facturacion["etiquetas"]}, {"total", facturacion["total"]}}}};
}

// Must run inside the workshop's scope. `rango` governs the explorer and the charts; the counters,
// reminders, open orders and appointments ignore it.
json contexto_inicio(const http::Request& request, const RangoInforme& rango) {
  const Date hoy = core::today_local();
  const std::string estado_pre = eleccion(domain::EstadoPresupuesto::choices(), request.query.get("estado_pre", ""));
  const std::string estado_or = eleccion(domain::EstadoOR::choices(), request.query.get("estado_or", ""));
  // Anything other than "ordenes", including a missing parameter, selects the estimates tab.
  const std::string explorador = request.query.get("explorador", "") == "ordenes" ? "ordenes" : "presupuestos";

  // Only the reminders shown are read in full; the rest are counted.
  std::vector<AvisoPendiente> pendientes = _avisos_pendientes(hoy);
  // Counted before the cut below: with 40 pending reminders the counter says 40 while six are
  // read.
  const std::size_t n_avisos = pendientes.size();
  // The min keeps the start of the erased range within the vector; with four reminders it equals
  // the end and nothing is removed.
  pendientes.erase(pendientes.begin() + static_cast<std::ptrdiff_t>(std::min(pendientes.size(), kProximosAvisos)), pendientes.end());
  const std::vector<Aviso> avisos = _leer_avisos(pendientes);

  // This list selects ESTADOS_OR_ABIERTAS, while the n_or_abiertas counter excludes
  // ESTADOS_OR_CERRADAS. The two agree only as long as each order state belongs to exactly one of
  // those tables.
  const auto abiertas = OrdenReparacion::objects()
                            .filter({{"estado__in", lista(ESTADOS_OR_ABIERTAS)}})
                            .order_by({"-fecha_apertura", "-numero"})
                            .limit(kOrdenesAbiertas)
                            .all();

  auto presupuestos = Presupuesto::objects().filter({{"fecha__gte", rango.desde}, {"fecha__lte", rango.hasta}});
  if (!estado_pre.empty()) presupuestos = presupuestos.filter({{"estado", estado_pre}});
  const auto ordenes = ordenes_del_rango(rango.desde, rango.hasta, estado_or);

  // The filter compares the day and not the time, so an appointment from earlier today still
  // appears while it is pending or confirmed. The id as last sort key keeps the order stable
  // between appointments at the same hour.
  const auto citas = domain::Cita::objects()
                         .filter({{"fecha__gte", hoy},
                                  {"estado__in", std::vector<std::string>{std::string(domain::EstadoCita::pendiente),
                                                                          std::string(domain::EstadoCita::confirmada)}}})
                         .order_by({"fecha", "hora", "id"})
                         .limit(kProximasCitas)
                         .all();

  json proximos = json::array();
  for (std::size_t i = 0; i < avisos.size() && i < kProximosAvisos; ++i)
    proximos.push_back(aviso_json(request, avisos[i], "inicio"));

  json ordenes_abiertas = ordenes_json(request, abiertas);
  json presupuestos_filas =
      presupuestos_json(request, presupuestos.order_by({"-fecha", "-numero"}).limit(kFilasExplorador).all());
  json ordenes_filas =
      ordenes_json(request, ordenes.order_by({"-fecha_apertura", "-numero"}).limit(kFilasExplorador).all());
  json proximas_citas = citas_json(request, citas);
  json graficas = _datos_dashboard(rango.desde, rango.hasta, estado_pre, estado_or);
  // The script text has to be made before `graficas` is moved into the context.
  std::string graficas_script = core::templates::json_script(graficas, "datos-graficas");
  const std::string avisos_url = url_o(request, "vel_ui:avisos", "/avisos/");
  // Elements of a braced list are evaluated from left to right, and this one depends on it: each
  // "hay_" flag must stay ahead of the entry that moves its list away, and "avisos" copies
  // `proximos` before "proximos_avisos" moves it.
  return {
      {"titulo", "Inicio"},
      {"sin_taller", false},
      {"con_taller", true},
      {"n_clientes", Cliente::objects().count()},
      {"n_vehiculos", Vehiculo::objects().count()},
      {"n_or_abiertas", OrdenReparacion::objects().exclude({{"estado__in", lista(ESTADOS_OR_CERRADAS)}}).count()},
      {"n_citas_pendientes", domain::Cita::objects().filter({{"estado", domain::EstadoCita::pendiente}}).count()},
      {"n_presupuestos_pendientes",
       Presupuesto::objects().filter({{"estado", domain::EstadoPresupuesto::enviado}}).count()},
      {"n_pedidos_por_recibir",
       domain::PedidoProveedor::objects().filter({{"estado", domain::EstadoPedido::enviado}}).count()},
      {"n_bandeja", _n_globulo_portal()},
      // The page shell then asks the portal bubble to refresh the counter too.
      {"con_indicador_bandeja", true},
      {"n_avisos", n_avisos},
      {"hay_ordenes_abiertas", !ordenes_abiertas.empty()},
      {"ordenes_abiertas", std::move(ordenes_abiertas)},
      {"hay_presupuestos_filas", !presupuestos_filas.empty()},
      {"presupuestos_filas", std::move(presupuestos_filas)},
      {"hay_ordenes_filas", !ordenes_filas.empty()},
      {"ordenes_filas", std::move(ordenes_filas)},
      {"hay_proximas_citas", !proximas_citas.empty()},
      {"proximas_citas", std::move(proximas_citas)},
      // The reminders block is the reminders fragment of origin "inicio".
      {"hay_avisos", !proximos.empty()},
      {"avisos", proximos},
      {"proximos_avisos", std::move(proximos)},
      {"ventana", VENTANA_AVISOS_DIAS},
      {"filtros", {{"plazo", "todos"}, {"tipo", ""}, {"q", ""}}},
      {"urls_aviso",
       {{"cita", url_o(request, "vel_ui:aviso_crear_cita", "/avisos/cita/")},
        {"posponer", url_o(request, "vel_ui:aviso_posponer", "/avisos/posponer/")},
        {"descartar", url_o(request, "vel_ui:aviso_descartar", "/avisos/descartar/")}}},
      {"avisos_url", avisos_url},
      {"datos_graficas", std::move(graficas)},
      {"datos_graficas_script", std::move(graficas_script)},
      {"preset", rango.preset},
      {"desde", rango.desde.iso()},
      {"hasta", rango.hasta.iso()},
      {"estados_or", opciones(domain::EstadoOR::choices(), estado_or)},
      {"estados_pre", opciones(domain::EstadoPresupuesto::choices(), estado_pre)},
      {"estado_or", estado_or},
      {"estado_pre", estado_pre},
      {"explorador", explorador},
      {"explorador_ordenes", explorador == "ordenes"},
      {"hoy", hoy.dmy_slash()},
      {"urls",
       {{"inicio", url_inicio(request)},
        {"clientes", url_o(request, "vel_ui:clientes_list", "/clientes/")},
        {"vehiculos", url_o(request, "vel_ui:vehiculos_list", "/vehiculos/")},
        {"ordenes", url_o(request, "vel_ui:ordenes_list", "/ordenes/")},
        {"presupuestos", url_o(request, "vel_ui:presupuestos_list", "/presupuestos/")},
        {"agenda", url_o(request, "vel_ui:agenda", "/agenda/")},
        {"pedidos", url_o(request, "vel_ui:pedidos_list", "/pedidos/")},
        {"bandeja", url_o(request, "vel_ui:bandeja_portal", "/bandeja/")},
        {"avisos", avisos_url}}},
  };
}

// The order of the checks matters: the welcome redirect comes before any workshop is looked up,
// and the page without a workshop is rendered with a minimal context because none of the dashboard
// queries may run without a scope.
http::Response inicio(const Engine& engine, http::Request& request) {
  if (onboarding_pendiente()) return http::Response::redirect(url_o(request, "vel_ui:onboarding", "/bienvenida/"));
  const std::optional<domain::Taller> taller = _taller(request);
  if (!taller) return render_page(engine, request, "vel_ui/inicio.html", {{"titulo", "Inicio"}, {"sin_taller", true}});
  // `scope` lives until the function returns, so it covers both the building of the context and
  // the rendering.
  domain::UsarTaller scope(taller->id.get());
  return render_page(engine, request, "vel_ui/inicio.html", contexto_inicio(request, _rango_informe(request)));
}

// The dashboard's filters travel in the query string, so GET is enough for both routes registered
// here. The reminder screens add their own through rutas_avisos.
void rutas_inicio(Pantallas& p) {
  p.add("", "inicio", TODO_STAFF, {"GET"}, inicio);
  p.add("buscar/", "buscar_global", TODO_STAFF, {"GET"}, buscar_global);
  rutas_avisos(p);
}

}  // namespace vel::ui
