/*
 * Turns the due dates of vehicles and maintenance records into reminders, and serves the page, the
 * htmx fragment and the actions on them. A reminder is derived on each request: _avisos_pendientes
 * collects light rows of vehicle, type and date, _leer_avisos loads the vehicles, customers and
 * appointments behind them in batches, _filtrar_avisos narrows the result and aviso_json shapes it
 * for the templates. What the actions store is an appointment or a silence row, so a change shows
 * up when the list is derived again. The queries here name no workshop, so they have to run inside
 * con_taller, which the views and accion_aviso open.
 */
#include "vel_ui/views/avisos.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "vel_core/db/transaction.h"
#include "vel_core/db/registry.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/text.h"
#include "vel_domain/models/aviso_silenciado.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/mantenimiento.h"
#include "vel_domain/services/avisos.h"

namespace vel::ui {

namespace http = core::http;
using core::Date;
using core::Uuid;
using domain::Cliente;
using domain::Vehiculo;
using nlohmann::json;

namespace {

constexpr std::string_view kPagina = "vel_ui/taller/avisos.html";
constexpr std::string_view kTabla = "vel_ui/taller/_avisos_tabla.html";
// Reminders the dashboard and its fragment show.
constexpr std::size_t kAvisosInicio = 6;

// Shared by the already-booked flag in _leer_avisos and the duplicate check in aviso_crear_cita,
// so both count the same appointments as live. Adding a state here changes both.
const std::vector<std::string>& estados_cita_viva() {
  static const std::vector<std::string> e = {std::string(domain::EstadoCita::pendiente),
                                             std::string(domain::EstadoCita::confirmada)};
  return e;
}

// An empty result means the type is unknown. filtros_de uses that to reject a type, and
// _filtrar_avisos to skip the type filter.
std::string_view etiqueta_de(std::string_view tipo) {
  for (const auto& [clave, etiqueta] : _AVISO_ETIQUETAS)
    if (clave == tipo) return etiqueta;
  return {};
}

// Only a value from the fixed list, or the default, gets through, so later comparisons never meet
// arbitrary request text.
template <std::size_t N>
std::string uno_de(const std::array<std::string_view, N>& validos, std::string_view valor, std::string_view defecto) {
  for (std::string_view v : validos)
    if (v == valor) return std::string(v);
  return std::string(defecto);
}

// The filters of the query or, on a POST, of the form.
struct Filtros {
  // After filtros_de, plazo is an entry of _PLAZOS_AVISO, tipo is a key of _AVISO_ETIQUETAS or
  // empty for no type filter, and q is trimmed but keeps its case, because the templates receive
  // it back as typed.
  std::string plazo, tipo, q;
};

Filtros filtros_de(const http::Request& request) {
  // An action posts the filters along with its own fields, so the fragment rendered after it keeps
  // the view the user was in.
  const http::MultiDict& datos = request.method == "POST" ? request.form : request.query;
  Filtros f;
  f.plazo = uno_de(_PLAZOS_AVISO, datos.get("plazo", ""), _PLAZOS_AVISO[0]);
  const std::string tipo = datos.get("tipo", "");
  f.tipo = etiqueta_de(tipo).empty() ? std::string() : tipo;
  f.q = core::text::strip(datos.get("q", ""));
  return f;
}

// Expects q already in lower case, since only the plate and the customer text are lowered here. An
// empty q matches everything, and a vehicle without a customer can match by its plate alone.
bool _coincide_cliente(const std::optional<Cliente>& cliente, const Vehiculo& vehiculo, const std::string& q) {
  if (q.empty()) return true;
  if (core::text::lower(vehiculo.matricula.get()).find(q) != std::string::npos) return true;
  return cliente && core::text::lower(cliente->str()).find(q) != std::string::npos;
}

std::string url_vehiculo(const http::Request& request, const Uuid& id) {
  return url_o(request, "vel_ui:vehiculo_detail", {{"pk", id.str()}}, "/vehiculos/" + id.str() + "/");
}
std::string url_cliente(const http::Request& request, const Uuid& id) {
  return url_o(request, "vel_ui:cliente_detail", {{"pk", id.str()}}, "/clientes/" + id.str() + "/");
}

std::string url_avisos(const http::Request& request) { return url_o(request, "vel_ui:avisos", "/avisos/"); }

std::string texto_dias(int dias) {
  // Today and tomorrow are tested before the general positive case, and -1 before the plural. So 5
  // gives "En 5 días", -1 gives "Vencido hace 1 día" and -3 gives "Vencido hace 3 días".
  if (dias == 0) return "Vence hoy";
  if (dias == 1) return "Mañana";
  if (dias > 0) return "En " + std::to_string(dias) + " días";
  if (dias == -1) return "Vencido hace 1 día";
  return "Vencido hace " + std::to_string(-dias) + " días";
}

json vehiculo_json(const http::Request& request, const Vehiculo& v) {
  return {{"id", v.id.get().str()},
          {"matricula", v.matricula.get()},
          {"marca", v.marca.get()},
          {"modelo", v.modelo.get()},
          {"url", url_vehiculo(request, v.id.get())}};
}

json cliente_json(const http::Request& request, const std::optional<Cliente>& c) {
  // A missing customer becomes a JSON null, so the key is still present in the context.
  if (!c) return nullptr;
  return {{"id", c->id.get().str()},
          {"nombre", c->str()},
          {"telefono", c->telefono.get()},
          {"url", url_cliente(request, c->id.get())}};
}

// Customers of the vehicles in one read.
std::map<Uuid, Cliente> clientes_de(const std::vector<Vehiculo>& vehiculos) {
  std::vector<Uuid> ids;
  for (const Vehiculo& v : vehiculos)
    if (v.cliente.has_value()) ids.push_back(v.cliente.id());
  std::map<Uuid, Cliente> out;
  // With no ids there is nothing to look up, so the query is skipped.
  if (ids.empty()) return out;
  // Several vehicles can belong to one customer. Sorting first brings equal ids together, which
  // std::unique needs to drop the repeats.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // A customer the query does not return is absent from the map, so callers look it up with find
  // and carry on without one.
  for (Cliente& c : Cliente::objects().filter({{"pk__in", ids}}).all()) out.emplace(c.id.get(), std::move(c));
  return out;
}

// The dismissed reminders of the dismissed view, as the template shows them.
json _avisos_descartados(const http::Request& request, const Filtros& f) {
  auto filas = domain::AvisoSilenciado::objects().filter({{"tipo", domain::TipoSilencio::descartado}});
  if (f.tipo == "itv") filas = filas.filter({{"motivo", domain::MOTIVO_ITV}});
  // Both types share one silencing reason, as in _avisos_pendientes, so choosing either lists the
  // same rows.
  if (f.tipo == "revision" || f.tipo == "mantenimiento") filas = filas.filter({{"motivo", domain::MOTIVO_REVISION}});
  const std::vector<domain::AvisoSilenciado> silenciados = filas.order_by({"actualizado_en"}).all();
  std::vector<Uuid> ids;
  for (const auto& s : silenciados)
    if (s.vehiculo.has_value()) ids.push_back(s.vehiculo.id());
  std::map<Uuid, Vehiculo> vehiculos;
  // Loads all the vehicles in one query instead of one per row.
  if (!ids.empty())
    for (Vehiculo& v : Vehiculo::objects().filter({{"pk__in", ids}}).all()) vehiculos.emplace(v.id.get(), std::move(v));
  std::vector<Vehiculo> lista;
  // The vehicles are copied, not moved, because the map is searched again in the loop below.
  for (const auto& [id, v] : vehiculos) lista.push_back(v);
  const std::map<Uuid, Cliente> clientes = clientes_de(lista);
  // Lowered here because _coincide_cliente compares against lower-case text.
  const std::string q = core::text::lower(f.q);
  json out = json::array();
  for (const auto& s : silenciados) {
    if (!s.vehiculo.has_value()) continue;
    const auto v = vehiculos.find(s.vehiculo.id());
    // A silence row whose vehicle was not returned by the query is left out, as there would be
    // nothing to show for it.
    if (v == vehiculos.end()) continue;
    std::optional<Cliente> cliente;
    if (v->second.cliente.has_value())
      if (auto c = clientes.find(v->second.cliente.id()); c != clientes.end()) cliente = c->second;
    if (!_coincide_cliente(cliente, v->second, q)) continue;
    out.push_back({{"silenciado_pk", s.id.get().str()},
                   {"vehiculo", vehiculo_json(request, v->second)},
                   {"cliente", cliente_json(request, cliente)},
                   {"etiqueta", s.motivo.get() == domain::MOTIVO_ITV ? "ITV" : "Revisión"}});
  }
  return out;
}

json urls_acciones(const http::Request& request) {
  return {{"cita", url_o(request, "vel_ui:aviso_crear_cita", "/avisos/cita/")},
          {"posponer", url_o(request, "vel_ui:aviso_posponer", "/avisos/posponer/")},
          {"descartar", url_o(request, "vel_ui:aviso_descartar", "/avisos/descartar/")},
          {"reactivar", url_o(request, "vel_ui:aviso_reactivar", "/avisos/reactivar/")}};
}

json tipos_aviso(std::string_view elegido) {
  json out = json::array();
  for (const auto& [clave, etiqueta] : _AVISO_ETIQUETAS)
    out.push_back({{"value", clave}, {"label", etiqueta}, {"selected", clave == elegido}});
  return out;
}

// Builds the period tabs. Each link changes only plazo and carries the current type and search
// along, so switching tabs keeps the other filters.
json plazos_aviso(const http::Request& request, const Filtros& f) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> etiquetas = {
      {{"todos", "Todos"},
       {"vencidos", "Vencidos"},
       {"d10", "10 días"},
       {"d30", "30 días"},
       {"descartados", "Descartados"}}};
  json out = json::array();
  for (const auto& [clave, etiqueta] : etiquetas)
    out.push_back({{"value", clave},
                   {"label", etiqueta},
                   {"selected", clave == f.plazo},
                   {"url", url_avisos(request) + "?" + _qs_pagina({{"plazo", clave}, {"tipo", f.tipo}, {"q", f.q}})}});
  return out;
}

// Shows at most maximo reminders in the order given. origen goes into every item, and the actions
// read a posted field of that name to choose the fragment to answer with.
json lista_json(const http::Request& request, const std::vector<Aviso>& avisos, std::size_t maximo,
                std::string_view origen) {
  json out = json::array();
  for (std::size_t i = 0; i < avisos.size() && i < maximo; ++i) out.push_back(aviso_json(request, avisos[i], origen));
  return out;
}

// The vehicle posted as "vehiculo": a live vehicle of the workshop, else 404.
Vehiculo vehiculo_posteado(const http::Request& request) {
  const std::optional<Uuid> id = _uuid_o_none(request.form.get("vehiculo"));
  if (!id) throw core::NotFound();
  return obtener_o_404<Vehiculo>(*id);
}

// The silencing reason of a post: "itv" or "revision" (anything else).
std::string motivo_silencio(const http::Request& request) {
  return request.form.get("motivo", "") == domain::MOTIVO_ITV ? std::string(domain::MOTIVO_ITV)
                                                              : std::string(domain::MOTIVO_REVISION);
}

// What a reminder action answers once done.
http::Response tras_accion(const Engine& engine, http::Request& request) {
  // The fragment is derived after the action has run, so the reminder just handled appears in its
  // new state. Without htmx the redirect leads to a plain page load, which drops the filters.
  if (core::middleware::is_htmx(request)) return _render_avisos_fragmento(engine, request);
  return http::Response::redirect(url_avisos(request));
}

// Runs a reminder action on POST inside the workshop; any other method, or
// a request without workshop, goes to the reminders page unchanged.
template <class F>
http::Response accion_aviso(const Engine& engine, http::Request& request, F&& accion) {
  if (request.method != "POST") return http::Response::redirect(url_avisos(request));
  return con_taller(request, [&](const domain::Taller& taller) {
    // The action runs before the answer is built. One that returns early still gets the normal
    // answer, while a NotFound thrown inside it skips the rendering.
    accion(taller);
    return tras_accion(engine, request);
  });
}

}  // namespace

// ---------------------------------------------------------------- derivation

std::vector<AvisoPendiente> _avisos_pendientes(std::optional<Date> hoy_dado) {
  // The date can be passed in, which fixes the reference day for the window, the silences and the
  // day counts alike.
  const Date hoy = hoy_dado ? *hoy_dado : core::today_local();
  const Date limite = hoy.add_days(VENTANA_AVISOS_DIAS);
  // Read once up front, so checking each candidate needs no further query.
  const std::set<domain::services::ParAviso> silenciados = domain::services::pares_aviso_silenciados(hoy);
  std::vector<AvisoPendiente> out;
  const auto anadir = [&](const Uuid& vehiculo, std::string_view tipo, std::string_view etiqueta, const Date& fecha) {
    // Silences match on vehicle and type. Revisión and Mantenimiento are both added under
    // MOTIVO_REVISION, so one silence for that reason hides both kinds for the vehicle, but not
    // its ITV.
    if (silenciados.contains({vehiculo, std::string(tipo)})) return;
    // The day count is negative for a date already past: due three days ago gives -3.
    out.push_back({vehiculo, tipo, etiqueta, fecha, hoy.days_until(fecha)});
  };
  // Both vehicle dates in one pass over the vehicles.
  const auto fechas = Vehiculo::objects()
                          .filter(core::orm::Q({{"fecha_proxima_itv__lte", limite}}) |
                                  core::orm::Q({{"fecha_proxima_revision__lte", limite}}))
                          .order_by({"matricula", "id"})
                          .values_list({"pk", "fecha_proxima_itv", "fecha_proxima_revision"});
  // The query joins the two dates with OR, so a vehicle can come back because of one date while
  // the other is null or beyond the limit. Each date is therefore checked again: an ITV inside the
  // window with a later revision yields only the ITV reminder.
  const auto fecha_de = [&](const core::orm::Value& v) -> std::optional<Date> {
    if (v.is_null()) return std::nullopt;
    const Date d = v.as<Date>();
    return d <= limite ? std::optional<Date>(d) : std::nullopt;
  };
  // Two passes over the same rows put all ITV entries before all Revisión entries. The order of
  // insertion matters for the sort at the end.
  for (const auto& f : fechas)
    if (auto d = fecha_de(f[1])) anadir(f[0].as<Uuid>(), domain::MOTIVO_ITV, "ITV", *d);
  for (const auto& f : fechas)
    if (auto d = fecha_de(f[2])) anadir(f[0].as<Uuid>(), domain::MOTIVO_REVISION, "Revisión", *d);
  // Maintenance records of live vehicles.
  for (const auto& f : domain::RegistroMantenimiento::objects()
                           .filter({{"proxima_fecha__lte", limite}, {"vehiculo__borrado_en__isnull", true}})
                           .order_by({"proxima_fecha", "id"})
                           .values_list({"vehiculo", "proxima_fecha"}))
    anadir(f[0].as<Uuid>(), domain::MOTIVO_REVISION, "Mantenimiento", f[1].as<Date>());
  // The sort must be stable: reminders due on the same day keep their insertion order, which is
  // ITV, then Revisión, then Mantenimiento, with the first two by plate. The dashboard also relies
  // on the date order when it keeps only the first few.
  std::stable_sort(out.begin(), out.end(),
                   [](const AvisoPendiente& a, const AvisoPendiente& b) { return a.fecha < b.fecha; });
  return out;
}

// Completes the rows with one query each for vehicles, customers and appointments, however many
// reminders there are, and keeps the order of its input.
std::vector<Aviso> _leer_avisos(const std::vector<AvisoPendiente>& pendientes) {
  std::vector<Aviso> out;
  if (pendientes.empty()) return out;
  std::vector<Uuid> ids;
  ids.reserve(pendientes.size());
  for (const auto& p : pendientes) ids.push_back(p.vehiculo);
  // A vehicle can have several reminders, for example an ITV and two maintenance records, so its
  // id is reduced to one before the queries.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::map<Uuid, Vehiculo> vehiculos;
  std::vector<Vehiculo> lista = Vehiculo::objects().filter({{"pk__in", ids}}).all();
  // Has to run before the next loop, which moves the vehicles out of lista and would leave their
  // customer references unusable here.
  const std::map<Uuid, Cliente> clientes = clientes_de(lista);
  for (Vehiculo& v : lista) vehiculos.emplace(v.id.get(), std::move(v));
  // Keyed by vehicle and appointment reason. The reason is compared with the reminder's type, so
  // both must use the same strings for a booking to be recognised.
  std::set<std::pair<Uuid, std::string>> citados;
  for (const auto& fila : domain::Cita::objects()
                              .filter({{"estado__in", estados_cita_viva()}, {"vehiculo__in", ids}})
                              .values_list({"vehiculo", "motivo"}))
    citados.emplace(fila[0].as<Uuid>(), fila[1].as<std::string>());
  out.reserve(pendientes.size());
  for (const auto& p : pendientes) {
    const auto v = vehiculos.find(p.vehiculo);
    // A reminder whose vehicle could not be loaded is dropped, so the result can be shorter than
    // the input.
    if (v == vehiculos.end()) continue;
    Aviso a;
    a.tipo = std::string(p.tipo);
    a.etiqueta = std::string(p.etiqueta);
    a.vehiculo = v->second;
    if (v->second.cliente.has_value())
      if (auto c = clientes.find(v->second.cliente.id()); c != clientes.end()) a.cliente = c->second;
    a.fecha = p.fecha;
    a.dias = p.dias;
    // Revisión and Mantenimiento share a type, so one live revision appointment marks both as
    // booked.
    a.ya_citado = citados.contains({p.vehiculo, a.tipo});
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<Aviso> _calcular_avisos(std::optional<Date> hoy) { return _leer_avisos(_avisos_pendientes(hoy)); }

std::vector<Aviso> _filtrar_avisos(std::vector<Aviso> avisos, std::string_view plazo, std::string_view tipo,
                                   std::string_view q) {
  // The filter compares labels because the type stored in a reminder cannot tell Revisión from
  // Mantenimiento.
  const std::string_view etiqueta = etiqueta_de(tipo);
  const std::string texto = core::text::lower(core::text::strip(q));
  std::erase_if(avisos, [&](const Aviso& a) {
    if (!etiqueta.empty() && a.etiqueta != etiqueta) return true;
    // Due today counts as 0 days and is not overdue.
    if (plazo == "vencidos" && a.dias >= 0) return true;
    // Only the upper end is bounded, so overdue reminders stay in the 10 and 30 day views. With
    // d10, -3 and 10 are kept and 11 is removed.
    if (plazo == "d10" && a.dias > 10) return true;
    if (plazo == "d30" && a.dias > 30) return true;
    return !_coincide_cliente(a.cliente, a.vehiculo, texto);
  });
  return avisos;
}

json aviso_json(const http::Request& request, const Aviso& a, std::string_view origen) {
  json posponer = json::array();
  for (int dias : _POSPONER_DIAS) posponer.push_back({{"dias", dias}, {"etiqueta", "+" + std::to_string(dias) + " días"}});
  return {{"tipo", a.tipo},
          {"etiqueta", a.etiqueta},
          {"clase", a.etiqueta == "ITV" ? "itv" : (a.etiqueta == "Revisión" ? "revision" : "mantenimiento")},
          {"vehiculo", vehiculo_json(request, a.vehiculo)},
          {"cliente", cliente_json(request, a.cliente)},
          {"fecha", a.fecha.dmy_slash()},
          {"fecha_iso", a.fecha.iso()},
          {"dias", a.dias},
          {"dias_texto", texto_dias(a.dias)},
          {"vencido", a.dias < 0},
          {"proximo", a.dias >= 0 && a.dias <= 10},
          {"ya_citado", a.ya_citado},
          {"origen", origen},
          {"posponer", std::move(posponer)}};
}

// ---------------------------------------------------------------- views

http::Response _render_avisos_fragmento(const Engine& engine, http::Request& request) {
  // Opens no workshop of its own, so the caller must already be inside one, as accion_aviso is.
  const std::string origen_posteado = request.form.get("origen", "");
  // The first entry of _AVISO_FRAGMENTOS is the default. A posted origin only selects among the
  // known entries and never names a template itself.
  std::string origen = std::string(_AVISO_FRAGMENTOS[0].first);
  std::string plantilla = std::string(_AVISO_FRAGMENTOS[0].second);
  for (const auto& [clave, nombre] : _AVISO_FRAGMENTOS)
    if (clave == origen_posteado) {
      origen = std::string(clave);
      plantilla = std::string(nombre);
    }
  const Filtros f = filtros_de(request);
  std::vector<AvisoPendiente> pendientes = _avisos_pendientes();
  // Taken before the list is cut or filtered, so n_avisos counts every pending reminder even when
  // fewer are shown.
  const std::size_t total = pendientes.size();
  json lista;
  if (origen == "inicio") {
    // Cutting before _leer_avisos means that vehicles and customers are loaded for at most six
    // reminders, the earliest ones. With 20 pending, 14 are erased; with 3, the range is empty and
    // nothing is. The filters are not applied to this origin.
    pendientes.erase(pendientes.begin() + static_cast<std::ptrdiff_t>(std::min(pendientes.size(), kAvisosInicio)), pendientes.end());
    lista = lista_json(request, _leer_avisos(pendientes), kAvisosInicio, origen);
  } else {
    lista = lista_json(request, _filtrar_avisos(_leer_avisos(pendientes), f.plazo, f.tipo, f.q),
                       std::numeric_limits<std::size_t>::max(), origen);
  }
  // Must be read before the list is moved into the context.
  const bool hay = !lista.empty();
  json contexto = {{"avisos", std::move(lista)},
                   {"hay_avisos", hay},
                   {"filtros", {{"plazo", f.plazo}, {"tipo", f.tipo}, {"q", f.q}}},
                   {"ventana", VENTANA_AVISOS_DIAS},
                   {"hoy", core::today_local().dmy_slash()},
                   {"fragmento", true},
                   {"n_avisos", total},
                   {"plazo", f.plazo},
                   {"tipo", f.tipo},
                   {"q", f.q},
                   {"urls_aviso", urls_acciones(request)},
                   {"avisos_url", url_avisos(request)}};
  return render_fragmento(engine, request, plantilla, std::move(contexto));
}

http::Response avisos(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Filtros f = filtros_de(request);
    const bool vista_descartados = f.plazo == "descartados";
    json lista = json::array();
    json descartados = json::array();
    std::size_t total = 0;
    // Only one of the two lists is filled. In the dismissed view no reminders are derived, so
    // n_avisos stays 0.
    if (vista_descartados) {
      descartados = _avisos_descartados(request, f);
    } else {
      const std::vector<Aviso> todos = _calcular_avisos();
      // Counted before filtering, so the page can show the full number next to a narrowed list.
      total = todos.size();
      lista = lista_json(request, _filtrar_avisos(todos, f.plazo, f.tipo, f.q),
                         std::numeric_limits<std::size_t>::max(), "avisos");
    }
    // Both flags are taken here because the lists are moved into the context just below.
    const bool hay = !lista.empty(), hay_descartados = !descartados.empty();
    json contexto = {{"titulo", "Avisos"},
                     {"avisos", std::move(lista)},
                     {"hay_avisos", hay},
                     {"descartados", std::move(descartados)},
                     {"hay_descartados", hay_descartados},
                     {"filtros", {{"plazo", f.plazo}, {"tipo", f.tipo}, {"q", f.q}}},
                     {"vista_descartados", vista_descartados},
                     {"n_avisos", total},
                     {"ventana", VENTANA_AVISOS_DIAS},
                     {"hoy", core::today_local().dmy_slash()},
                     {"plazo", f.plazo},
                     {"tipo", f.tipo},
                     {"q", f.q},
                     {"tipos_aviso", tipos_aviso(f.tipo)},
                     {"plazos_aviso", plazos_aviso(request, f)},
                     {"urls_aviso", urls_acciones(request)},
                     {"avisos_url", url_avisos(request)}};
    return responder(engine, request, kPagina, kTabla, std::move(contexto));
  });
}

http::Response aviso_crear_cita(const Engine& engine, http::Request& request) {
  return accion_aviso(engine, request, [&](const domain::Taller& taller) {
    const Vehiculo vehiculo = vehiculo_posteado(request);
    const std::string posteado = request.form.get("motivo", "");
    // An unknown reason does not fail the request; the appointment is filed under otro.
    const std::string motivo =
        domain::MotivoCita::choices().contains(posteado) ? posteado : std::string(domain::MotivoCita::otro);
    // Without a customer no appointment is created, and the request is still answered as usual.
    if (!vehiculo.cliente.has_value()) return;
    // The transaction is opened on the database that appointments are written to, and it covers
    // both the check and the save.
    core::db::Atomic punto(core::db::alias_for(domain::Cita::model_meta().label, core::db::Operation::write));
    // A live appointment for the same vehicle and reason makes a repeated post a no-op. One for
    // another reason, or one no longer live, does not prevent a new appointment.
    const bool citado = domain::Cita::objects()
                            .filter({{"vehiculo", vehiculo.id.get()}, {"motivo", motivo}, {"estado__in", estados_cita_viva()}})
                            .exists();
    if (citado) return;
    domain::Cita cita;
    cita.taller = taller.id.get();
    cita.cliente = vehiculo.cliente.id();
    cita.vehiculo = vehiculo.id.get();
    cita.fecha = core::today_local();
    // The appointment is entered for today with no time set.
    cita.hora = std::nullopt;
    cita.motivo = motivo;
    cita.estado = std::string(domain::EstadoCita::pendiente);
    cita.descripcion = _linea_descripcion(request.form);
    cita.generada_auto = true;
    cita.save();
  });
}

// The day a postponement lasts to: today plus a posted "dias" above 0,
// else a valid posted "reactivar_en", else a week; a number of days or a
// date past the calendar's end counts as not given.
Date fecha_posponer(const http::Request& request, const Date& hoy) {
  if (const std::optional<std::int64_t> dias = _entero(request.form.get("dias")); dias && *dias > 0) {
    // Checked before the cast to int: 3000000000 fits the 64-bit number but not an int, so it
    // falls through to the posted date. A day count that add_days rejects as out of range takes
    // the same path.
    if (*dias <= std::numeric_limits<int>::max()) {
      try {
        return hoy.add_days(static_cast<int>(*dias));
      } catch (const std::out_of_range&) {
      }
    }
  }
  if (auto fecha = Date::parse_iso(core::text::strip(request.form.get("reactivar_en", "")))) return *fecha;
  // Reached when neither field gives a usable value, so a postponement always has an end date.
  return hoy.add_days(_POSPONER_DIAS[0]);
}

http::Response aviso_posponer(const Engine& engine, http::Request& request) {
  return accion_aviso(engine, request, [&](const domain::Taller&) {
    const Vehiculo vehiculo = vehiculo_posteado(request);
    // The silence covers the vehicle and reason, not the single reminder that was clicked.
    domain::services::silenciar_aviso(vehiculo, motivo_silencio(request), domain::TipoSilencio::pospuesto,
                                      fecha_posponer(request, core::today_local()));
  });
}

http::Response aviso_descartar(const Engine& engine, http::Request& request) {
  return accion_aviso(engine, request, [&](const domain::Taller&) {
    const Vehiculo vehiculo = vehiculo_posteado(request);
    // Unlike a postponement, a dismissal is stored without an end date.
    domain::services::silenciar_aviso(vehiculo, motivo_silencio(request), domain::TipoSilencio::descartado);
  });
}

http::Response aviso_reactivar(const Engine&, http::Request& request) {
  // The action belongs to the dismissed view, so every successful request returns there. It does
  // not use accion_aviso, which would answer htmx with a fragment.
  const std::string destino = url_avisos(request) + "?plazo=descartados";
  if (request.method != "POST") return http::Response::redirect(destino);
  return con_taller(request, [&](const domain::Taller&) {
    const std::optional<Uuid> id = _uuid_o_none(request.form.get("silenciado"));
    if (!id) throw core::NotFound();
    domain::AvisoSilenciado fila = obtener_o_404<domain::AvisoSilenciado>(*id);
    // Only the silence row is touched. The reminder has no row of its own to restore and is
    // derived from its dates again.
    fila.soft_delete();
    return http::Response::redirect(destino);
  });
}

void rutas_avisos(Pantallas& p) {
  p.add("avisos/", "avisos", TODO_STAFF, {"GET"}, avisos);
  // The action routes accept GET as well because their views answer it with a redirect and change
  // nothing. The views check for POST themselves, so that check must stay there.
  p.add("avisos/cita/", "aviso_crear_cita", TODO_STAFF, {"GET", "POST"}, aviso_crear_cita);
  p.add("avisos/posponer/", "aviso_posponer", TODO_STAFF, {"GET", "POST"}, aviso_posponer);
  p.add("avisos/descartar/", "aviso_descartar", TODO_STAFF, {"GET", "POST"}, aviso_descartar);
  p.add("avisos/reactivar/", "aviso_reactivar", TODO_STAFF, {"GET", "POST"}, aviso_reactivar);
}

}  // namespace vel::ui
