/*
 * Serves the workshop's diary: the month grid with its day panel and list of coming appointments,
 * the day modal, and the forms that block days and create, move or propose appointments. Each view
 * runs inside con_taller. Reading views load appointments and blocks for a range of dates, look up
 * the names once and turn the rows into JSON for the templates. Writing views check the input,
 * save and send the browser on. The text called volver carries month, filters and day through the
 * forms, and _volver_agenda checks it before it becomes a redirect. State changes and proposals
 * lock the row before they look at its state.
 */
#include "vel_ui/views/agenda.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/text.h"
#include "vel_domain/models.h"
#include "vel_domain/services/agenda.h"
#include "vel_ui/forms/documentos.h"

namespace vel::ui {

namespace http = core::http;
using core::Date;
using core::TimeOfDay;
using core::Uuid;
using domain::BloqueoAgenda;
using domain::Cita;
using domain::Cliente;
using domain::EstadoCita;
using domain::MotivoCita;
using domain::Taller;
using domain::Vehiculo;
using nlohmann::json;

namespace {

// kDia and kProponer are drawn with render_fragmento, as pieces of a page already open; the others
// are full pages drawn with render_page.
constexpr std::string_view kAgenda = "vel_ui/taller/agenda.html";
constexpr std::string_view kDia = "vel_ui/taller/_agenda_dia.html";
constexpr std::string_view kBloqueo = "vel_ui/taller/bloqueo_form.html";
constexpr std::string_view kCitaAgenda = "vel_ui/taller/agenda_cita_form.html";
constexpr std::string_view kCitaCliente = "vel_ui/taller/cita_form.html";
constexpr std::string_view kProponer = "vel_ui/taller/_cita_proponer_form.html";
constexpr std::string_view kEditar = "vel_ui/taller/cita_editar.html";

// Fallback addresses given to url_o beside the route name. _volver_agenda builds on kAgendaRaiz
// directly, so it must stay equal to the path registered in rutas_agenda.
constexpr std::string_view kAgendaRaiz = "/agenda/";
constexpr std::string_view kBandeja = "/bandeja/";

// Monday comes first because the table is indexed with weekday() - 1, where Monday is 1 and Sunday
// 7.
constexpr std::array<std::string_view, 7> kDiasLargos = {"lunes",   "martes", "miércoles", "jueves",
                                                         "viernes", "sábado", "domingo"};

// Appointments of a day cell shown before "+N más".
constexpr std::size_t kCitasPorCelda = 3;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.agenda"); }

bool es_post(const http::Request& request) { return request.method == "POST"; }

// Gives an empty token when the middleware has not prepared the request, so the views can still
// build their context there. Other kinds of exception pass through.
std::string csrf(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// Lets a template tell "no error" from a message by null instead of by an empty text.
json o_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::string url_agenda(const http::Request& request) { return url_o(request, "vel_ui:agenda", kAgendaRaiz); }

// The fallback path is put together from the id and resto, as in "/citas/<id>/estado/", and has to
// match the routes at the end.
std::string url_cita(const http::Request& request, std::string_view nombre, const Uuid& id, std::string_view resto) {
  return url_o(request, nombre, {{"pk", id.str()}}, "/citas/" + id.str() + "/" + std::string(resto));
}

// An answer that sends the browser on: a redirect, or to htmx (which would
// follow a redirect inside its request and swap the next page into the
// form) an empty answer naming the address in HX-Redirect.
http::Response redirigir(const http::Request& request, const std::string& url) {
  if (!core::middleware::is_htmx(request)) return http::Response::redirect(url);
  http::Response r(200, "", "text/html; charset=utf-8");
  r.headers.set("HX-Redirect", url);
  return r;
}

// ------------------------------------------------------------ reading the query

// A valid ISO date (blanks around it ignored), else none.
std::optional<Date> dia_de(const std::optional<std::string>& valor) {
  if (!valor) return std::nullopt;
  return Date::parse_iso(core::text::strip(*valor));
}

struct Mes {
  int anio;
  int mes;
};

// The month shown: `anio` and `mes` as whole numbers, each defaulting to
// today's; a value that is not whole, a month outside 1–12 or a year
// outside 1900–2100 shows the current month.
Mes _mes_pedido(const http::Request& request) {
  const Date hoy = core::today_local();
  // A missing key gives the default, while a key that is present but unreadable gives nothing.
  // "mes=3" alone is therefore March of this year, but "anio=2025&mes=abc" falls back to today's
  // month and year together, not to 2025.
  const auto leer = [&](std::string_view clave, int defecto) -> std::optional<std::int64_t> {
    const std::optional<std::string> valor = request.query.get(clave);
    if (!valor) return defecto;
    return _entero(valor);
  };
  const std::optional<std::int64_t> anio = leer("anio", hoy.year());
  const std::optional<std::int64_t> mes = leer("mes", hoy.month());
  // These bounds also protect what follows: the casts to int cannot lose digits, and agenda can
  // dereference the dates it builds from the result. The neighbouring months reach at most
  // December 1899 and January 2101.
  if (!anio || !mes || *mes < 1 || *mes > 12 || *anio < 1900 || *anio > 2100) return {hoy.year(), hoy.month()};
  return {static_cast<int>(*anio), static_cast<int>(*mes)};
}

// An empty field means that the filter is off.
struct Filtros {
  std::string motivo;
  std::string estado;

  // "motivo=itv&estado=confirmada", only the active ones. The values are
  // choice values, which need no encoding.
  std::string qs() const {
    std::string out;
    const auto anadir = [&out](std::string_view clave, const std::string& valor) {
      if (valor.empty()) return;
      if (!out.empty()) out += '&';
      out += std::string(clave) + "=" + valor;
    };
    anadir("motivo", motivo);
    anadir("estado", estado);
    return out;
  }
};

Filtros _filtros_agenda(const http::Request& request) {
  // Values outside the choices are dropped without an error. This is what allows qs() to write
  // them into an address unencoded, and it keeps unknown text out of the database filters.
  Filtros f{request.query.get("motivo", ""), request.query.get("estado", "")};
  if (!MotivoCita::choices().contains(f.motivo)) f.motivo.clear();
  if (!EstadoCita::choices().contains(f.estado)) f.estado.clear();
  return f;
}

// "a&b" of the non-empty pieces.
std::string unir(std::initializer_list<std::string> piezas) {
  // Skipping empty pieces avoids a stray "&": "anio=2025&mes=3", "" and "dia=2025-03-04" join as
  // "anio=2025&mes=3&dia=2025-03-04".
  std::string out;
  for (const std::string& p : piezas) {
    if (p.empty()) continue;
    if (!out.empty()) out += '&';
    out += p;
  }
  return out;
}

std::string qs_mes(int anio, int mes) { return "anio=" + std::to_string(anio) + "&mes=" + std::to_string(mes); }

// The agenda's query text of a day: its month and the day itself.
std::string qs_dia(const Date& dia, const Filtros& f = {}) {
  return unir({qs_mes(dia.year(), dia.month()), f.qs(), "dia=" + dia.iso()});
}

std::string dia_titulo(const Date& d) {
  // Weekdays and months count from 1 and the tables from 0, hence the subtractions. For
  // 2025-03-04, a Tuesday, weekday() is 2 and picks kDiasLargos[1], "martes".
  return std::string(kDiasLargos[static_cast<std::size_t>(d.weekday() - 1)]) + " " + std::to_string(d.day()) + " de " +
         std::string(MESES_ES[static_cast<std::size_t>(d.month() - 1)]) + " de " + std::to_string(d.year());
}

// ------------------------------------------------------------ times of day

// "H:M" with exactly one colon, each side one or two digits (blanks
// around each ignored), of a real time of day: "9:5" is 09:05.
std::optional<TimeOfDay> hora_de_tramo(std::string_view texto) {
  const std::string t = core::text::strip(texto);
  // A time with seconds such as "10:30:00" has two colons and is refused here, although
  // hora_de_propuesta accepts it.
  if (std::count(t.begin(), t.end(), ':') != 1) return std::nullopt;
  const std::size_t dos_puntos = t.find(':');
  const auto numero = [](std::string_view s) -> std::optional<int> {
    const std::string n = core::text::strip(s);
    // With one or two plain digits guaranteed, std::stoi below can neither throw nor overflow.
    // Signs are refused too, so "-1" is no number here.
    if (n.empty() || n.size() > 2 || !std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return std::stoi(n);
  };
  const std::optional<int> h = numero(std::string_view(t).substr(0, dos_puntos));
  const std::optional<int> m = numero(std::string_view(t).substr(dos_puntos + 1));
  if (!h || !m) return std::nullopt;
  // The digit test lets "25:00" through; the range of hours and minutes is left to from_hms.
  return TimeOfDay::from_hms(*h, *m);
}

// The hour and minute of the first two ":"-separated parts ("10:30",
// "10:30:00"); none when they do not give a time of day.
std::optional<TimeOfDay> hora_de_propuesta(std::string_view texto) {
  const std::size_t uno = texto.find(':');
  if (uno == std::string_view::npos) return std::nullopt;
  const std::string_view resto = texto.substr(uno + 1);
  // When there is no second colon, find returns npos and substr takes the rest. "10:30:00" gives
  // hour "10" and minute "30"; whatever follows the second colon is not read.
  const std::string_view minuto = resto.substr(0, resto.find(':'));
  const std::optional<std::int64_t> h = _entero(std::string(texto.substr(0, uno)));
  const std::optional<std::int64_t> m = _entero(std::string(minuto));
  // _entero yields 64-bit values, so the range is checked before they are narrowed to int.
  if (!h || !m || *h < 0 || *h > 23 || *m < 0 || *m > 59) return std::nullopt;
  return TimeOfDay::from_hms(static_cast<int>(*h), static_cast<int>(*m));
}

// The workshop's slots as texts, in the order franjas_horario gives them, for the hour pickers of
// the block and proposal forms.
json franjas_hm(const Taller& taller) {
  json out = json::array();
  for (const TimeOfDay& f : domain::services::franjas_horario(&taller)) out.push_back(f.hm());
  return out;
}

// Posted free text as stored: valid UTF-8 without NUL characters, trimmed
// and cut to `maximo` characters.
std::string texto_posteado(const http::Request& request, std::string_view campo, std::size_t maximo) {
  // The order matters. Bytes are made valid first so that the cut counts characters, and blanks
  // are trimmed before it so that leading ones do not use up the limit.
  std::string texto = core::text::decode_lossy(request.form.get(campo, ""));
  std::erase(texto, '\0');
  return core::text::cut(core::text::strip(texto), maximo);
}

// ------------------------------------------------------------ records

// Appointments by date, then hour; an appointment without an hour first in
// its day (the engines order nulls differently, so the order is made here).
void ordenar(std::vector<Cita>& citas) {
  // The sort is stable, so appointments with the same date and hour keep the order of the query
  // that loaded them. Hours 10:00, none and 09:00 on one day come out as none, 09:00, 10:00.
  std::stable_sort(citas.begin(), citas.end(), [](const Cita& a, const Cita& b) {
    if (a.fecha.get() != b.fecha.get()) return a.fecha.get() < b.fecha.get();
    const auto& ha = a.hora.get();
    const auto& hb = b.hora.get();
    // When just one of the two lacks an hour, that one goes first. When both lack it, the next
    // line returns false both ways, which makes them equal as the sort requires.
    if (ha.has_value() != hb.has_value()) return !ha.has_value();
    return ha.has_value() && *ha < *hb;
  });
}

std::vector<Cita> citas_entre(const Date& desde, const Date& hasta, const Filtros& f) {
  // Both ends are included, so a single day is asked for by passing the same date twice. An empty
  // filter adds no condition.
  auto q = Cita::objects().filter({{"fecha__gte", desde}, {"fecha__lte", hasta}});
  if (!f.motivo.empty()) q = q.filter({{"motivo", f.motivo}});
  if (!f.estado.empty()) q = q.filter({{"estado", f.estado}});
  // creado_en and id settle ties between appointments at the same hour, which keeps their order
  // the same from one page load to the next.
  std::vector<Cita> citas = q.order_by({"fecha", "creado_en", "id"}).all();
  ordenar(citas);
  return citas;
}

// Blocks by date, then start; whole-day blocks first in their day.
std::vector<BloqueoAgenda> bloqueos_entre(const Date& desde, const Date& hasta) {
  // Takes no Filtros: the motive and state filters apply to appointments, so blocks stay visible
  // whatever is selected.
  std::vector<BloqueoAgenda> out = BloqueoAgenda::objects()
                                       .filter({{"fecha__gte", desde}, {"fecha__lte", hasta}})
                                       .order_by({"fecha", "creado_en", "id"})
                                       .all();
  // Same comparison as in ordenar, on the start of the block. Being stable, it leaves blocks that
  // start together in creation order.
  std::stable_sort(out.begin(), out.end(), [](const BloqueoAgenda& a, const BloqueoAgenda& b) {
    if (a.fecha.get() != b.fecha.get()) return a.fecha.get() < b.fecha.get();
    const auto& ha = a.hora_inicio.get();
    const auto& hb = b.hora_inicio.get();
    if (ha.has_value() != hb.has_value()) return !ha.has_value();
    return ha.has_value() && *ha < *hb;
  });
  return out;
}

// The customers and vehicles of a set of appointments, read once each
// (through todos(), so a removed vehicle still shows its plate).
struct Nombres {
  std::map<Uuid, Cliente> clientes;
  std::map<Uuid, Vehiculo> vehiculos;
};

// Gathers the ids of all the lists first and then runs at most one query for customers and one for
// vehicles, instead of one per appointment. The lists are passed by pointer to avoid copying them
// and are read only during the call.
Nombres nombres_de(const std::vector<const std::vector<Cita>*>& listas) {
  std::vector<Uuid> ids_cliente, ids_vehiculo;
  for (const auto* lista : listas) {
    for (const Cita& c : *lista) {
      if (c.cliente.has_value()) ids_cliente.push_back(c.cliente.id());
      if (c.vehiculo.has_value()) ids_vehiculo.push_back(c.vehiculo.id());
    }
  }
  Nombres n;
  // std::unique removes just neighbouring repeats, so the ids have to be sorted first.
  const auto unicos = [](std::vector<Uuid>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  };
  unicos(ids_cliente);
  unicos(ids_vehiculo);
  // With no ids there is nothing to look up, and the query is skipped.
  if (!ids_cliente.empty())
    for (Cliente& c : Cliente::todos().filter({{"pk__in", ids_cliente}}).all()) n.clientes.emplace(c.id.get(), c);
  if (!ids_vehiculo.empty())
    for (Vehiculo& v : Vehiculo::todos().filter({{"pk__in", ids_vehiculo}}).all()) n.vehiculos.emplace(v.id.get(), v);
  return n;
}

// Wraps a copy of the single appointment in a list so that the lookup above serves the forms as
// well.
Nombres nombres_de(const Cita& cita) {
  const std::vector<Cita> una = {cita};
  return nombres_de({&una});
}

// The state actions the table allows from the appointment's state.
json acciones_de(const Cita& c) {
  json out = json::array();
  for (const AccionCita& a : ACCIONES_CITA) {
    // cita_estado repeats this test when an action is posted, because the state may have changed
    // since the page was drawn.
    if (std::find(a.origenes.begin(), a.origenes.end(), c.estado.get()) == a.origenes.end()) continue;
    out.push_back({{"accion", a.accion}, {"etiqueta", a.etiqueta}, {"peligro", a.accion == "cancelar"}});
  }
  return out;
}

// One appointment as the agenda shows it; `volver` is the agenda's query
// text its actions return to.
json cita_json(const http::Request& request, const Cita& c, const Nombres& n, const std::string& volver) {
  const Uuid& id = c.id.get();
  json cliente = nullptr;
  if (c.cliente.has_value()) {
    const std::string cid = c.cliente.id().str();
    // A customer that cannot be found still yields an object with its id and link, with empty name
    // and phone. A vehicle that cannot be found becomes null as a whole, so templates meet two
    // different shapes.
    const auto it = n.clientes.find(c.cliente.id());
    cliente = {{"id", cid},
               {"nombre", it != n.clientes.end() ? it->second.str() : std::string()},
               {"telefono", it != n.clientes.end() ? it->second.telefono.get() : std::string()},
               {"url", url_o(request, "vel_ui:cliente_detail", {{"pk", cid}}, "/clientes/" + cid + "/")}};
  }
  json vehiculo = nullptr;
  if (c.vehiculo.has_value()) {
    const std::string vid = c.vehiculo.id().str();
    const auto it = n.vehiculos.find(c.vehiculo.id());
    if (it != n.vehiculos.end()) {
      vehiculo = {{"id", vid},
                  {"matricula", it->second.matricula.get()},
                  {"descripcion", core::text::strip(it->second.marca.get() + " " + it->second.modelo.get())},
                  {"url", url_o(request, "vel_ui:vehiculo_detail", {{"pk", vid}}, "/vehiculos/" + vid + "/")}};
    }
  }
  const json acciones = acciones_de(c);
  const auto& hora = c.hora.get();
  // volver is encoded as one component for url_editar because it holds "&" and "=" itself:
  // "anio=2025&mes=3" becomes "anio%3D2025%26mes%3D3". Unencoded, mes would arrive as a separate
  // parameter and the way back would lose the month.
  return {{"id", id.str()},
          {"fecha", c.fecha.get().iso()},
          {"fecha_texto", c.fecha.get().dmy_slash()},
          {"hora", hora ? json(hora->hm()) : json(nullptr)},
          {"motivo", c.motivo.get()},
          {"motivo_etiqueta", MotivoCita::choices().label(c.motivo.get())},
          {"estado", c.estado.get()},
          {"estado_etiqueta", EstadoCita::choices().label(c.estado.get())},
          {"abierta", c.abierta()},
          {"de_portal", c.origen.get() == domain::OrigenCita::portal},
          {"descripcion", c.descripcion.get()},
          {"notas", c.notas.get()},
          {"cliente", std::move(cliente)},
          {"vehiculo", std::move(vehiculo)},
          {"acciones", acciones},
          {"hay_acciones", !acciones.empty()},
          {"puede_proponer", c.estado.get() == EstadoCita::solicitada},
          {"url_estado", url_cita(request, "vel_ui:cita_estado", id, "estado/")},
          {"url_proponer", url_cita(request, "vel_ui:cita_proponer", id, "proponer/")},
          {"url_editar", url_cita(request, "vel_ui:cita_editar", id, "editar/") +
                             "?volver=" + core::text::percent_encode_component(volver)}};
}

json bloqueo_json(const http::Request& request, const BloqueoAgenda& b) {
  const std::string id = b.id.get().str();
  return {{"id", id},
          {"fecha", b.fecha.get().iso()},
          {"etiqueta", b.etiqueta_rango()},
          {"dia_completo", b.dia_completo()},
          {"nota", b.nota.get()},
          {"url_borrar", url_o(request, "vel_ui:bloqueo_borrar", {{"pk", id}}, "/bloqueos/" + id + "/borrar/")}};
}

// The keys of the day detail (page panel and modal alike).
json contexto_dia(http::Request& request, const Date& dia, const std::vector<Cita>& citas,
                  const std::vector<BloqueoAgenda>& bloqueos, const Nombres& n, const std::string& volver,
                  const Filtros& f, bool en_modal) {
  // Appointments and blocks are expected already narrowed to this day; nothing is filtered here.
  // The filters in f are only passed on to the template.
  json j_citas = json::array();
  for (const Cita& c : citas) j_citas.push_back(cita_json(request, c, n, volver));
  json j_bloqueos = json::array();
  for (const BloqueoAgenda& b : bloqueos) j_bloqueos.push_back(bloqueo_json(request, b));
  const std::string iso = dia.iso();
  // Taken before the arrays are moved into the result below, after which their contents can no
  // longer be relied on.
  const bool hay_citas = !j_citas.empty(), hay_bloqueos = !j_bloqueos.empty();
  return {{"dia_sel", iso},
          {"dia_titulo", dia_titulo(dia)},
          {"citas_del_dia", std::move(j_citas)},
          {"bloqueos_dia", std::move(j_bloqueos)},
          {"hay_citas_dia", hay_citas},
          {"hay_bloqueos_dia", hay_bloqueos},
          {"volver", volver},
          {"motivo_sel", f.motivo},
          {"estado_sel", f.estado},
          {"en_modal", en_modal},
          {"url_cita_nueva_dia", url_o(request, "vel_ui:agenda_cita_nueva", "/agenda/cita/nueva/") + "?dia=" + iso},
          {"url_reservar_dia", url_o(request, "vel_ui:bloqueo_nuevo", "/agenda/reservar/") + "?dia=" + iso},
          {"csrf_token", csrf(request)}};
}

template <class T>
std::vector<T> del_dia(const std::vector<T>& filas, const Date& dia) {
  // Picks one day out of rows already loaded and keeps their order, which saves a second query
  // when the day lies inside the grid.
  std::vector<T> out;
  for (const T& f : filas)
    if (f.fecha.get() == dia) out.push_back(f);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- return address

std::string _volver_agenda(std::string_view volver) {
  // Turns the posted or linked return text into an address of this site. A path is kept, a query
  // text is appended to the agenda's address, and anything refused gives the plain agenda.
  const std::string raiz(kAgendaRaiz);
  if (volver.empty()) return raiz;
  // Control characters (tab, CR, LF, NUL...) never come from our own pages;
  // browsers drop some of them while reading an address, which can turn a
  // path into another host.
  if (std::any_of(volver.begin(), volver.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return raiz;
  if (volver.front() == '/') {
    // "//host" and "/\host" are read by browsers as another host.
    if (volver.size() > 1 && (volver[1] == '/' || volver[1] == '\\')) return raiz;
    // A path starting with a single slash is returned untouched, so a result of this function can
    // be passed through it again without changing.
    return std::string(volver);
  }
  // An absolute address ("https://…", "javascript:…"): a scheme is letters,
  // digits, "+", "-" and "." after a first letter, then ":". The agenda's
  // own query text ("anio=2025&mes=3") has "=" before any colon.
  const auto letra = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (letra(volver.front())) {
    std::size_t i = 1;
    while (i < volver.size() && (letra(volver[i]) || (volver[i] >= '0' && volver[i] <= '9') || volver[i] == '+' ||
                                 volver[i] == '-' || volver[i] == '.'))
      ++i;
    if (i < volver.size() && volver[i] == ':') return raiz;
  }
  return raiz + "?" + std::string(volver);
}

std::string _volver_agenda(const http::Request& request) {
  // The form field wins over the query. The edit page is opened with volver in its address, as
  // written by cita_json, and its submission can bring it back as a field.
  const std::string posteado = request.form.get("volver", "");
  if (!posteado.empty()) return _volver_agenda(posteado);
  return _volver_agenda(request.query.get("volver", ""));
}

// ---------------------------------------------------------------- agenda page

http::Response agenda(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    const Date hoy = core::today_local();
    const Mes m = _mes_pedido(request);
    const Filtros f = _filtros_agenda(request);
    const std::optional<Date> dia = dia_de(request.query.get("dia"));
    const bool lista = request.query.get("vista", "") == "lista";

    // Dereferencing is justified because _mes_pedido limits month and year, and day 1 exists in
    // any month.
    const Date primero = *Date::from_ymd(m.anio, m.mes, 1);
    const Date siguiente = m.mes == 12 ? *Date::from_ymd(m.anio + 1, 1, 1) : *Date::from_ymd(m.anio, m.mes + 1, 1);
    const Date anterior = m.mes == 1 ? *Date::from_ymd(m.anio - 1, 12, 1) : *Date::from_ymd(m.anio, m.mes - 1, 1);
    // The day before the first of the next month is the last of this one, so neither month lengths
    // nor leap years are needed here.
    const Date ultimo = siguiente.add_days(-1);
    // Widens the month to whole weeks. March 2025 starts on a Saturday, weekday 6, so desde goes
    // back 5 days to Monday 24 February. It ends on a Monday, weekday 1, so hasta goes 6 days on
    // to Sunday 6 April. That makes 42 days, or six rows.
    const Date desde = primero.add_days(1 - primero.weekday());
    const Date hasta = ultimo.add_days(7 - ultimo.weekday());

    const std::string filtro_qs = f.qs();
    const std::string volver = unir({qs_mes(m.anio, m.mes), filtro_qs, dia ? "dia=" + dia->iso() : std::string()});

    const std::vector<Cita> citas = citas_entre(desde, hasta, f);
    const std::vector<BloqueoAgenda> bloqueos = bloqueos_entre(desde, hasta);
    // The address can name a day outside the month on show. Such a day needs its own queries; a
    // day inside the grid is taken from the rows already read.
    const bool dia_en_rejilla = dia && *dia >= desde && *dia <= hasta;
    std::vector<Cita> citas_dia;
    std::vector<BloqueoAgenda> bloqueos_dia;
    if (dia) {
      citas_dia = dia_en_rejilla ? del_dia(citas, *dia) : citas_entre(*dia, *dia, f);
      bloqueos_dia = dia_en_rejilla ? del_dia(bloqueos, *dia) : bloqueos_entre(*dia, *dia);
    }
    std::vector<Cita> proximas;
    // The list runs from today whichever month is on show, with both ends included, and is queried
    // only when that view was asked for.
    if (lista) proximas = citas_entre(hoy, hoy.add_days(DIAS_LISTA_AGENDA), f);
    // The open day and the list can hold customers that do not appear in the grid, so the three
    // lists share one lookup.
    const Nombres n = nombres_de({&citas, &citas_dia, &proximas});

    // The weeks of the month, Monday first, with each day's appointments
    // and blocks.
    std::map<Date, json> citas_por_dia, bloqueos_por_dia;
    // operator[] creates a null value for a new date, and push_back turns that null into an array.
    for (const Cita& c : citas) citas_por_dia[c.fecha.get()].push_back(cita_json(request, c, n, volver));
    for (const BloqueoAgenda& b : bloqueos) bloqueos_por_dia[b.fecha.get()].push_back(bloqueo_json(request, b));
    const std::string base = url_agenda(request);
    const std::string base_dia = url_o(request, "vel_ui:agenda_dia", "/agenda/dia/");
    json semanas = json::array();
    // The outer loop has no step of its own because the inner one advances d. Since desde is a
    // Monday and hasta a Sunday, the inner loop never runs past the end in the middle of a week.
    for (Date d = desde; d <= hasta;) {
      json semana = json::array();
      for (int i = 0; i < 7; ++i, d = d.add_days(1)) {
        // Testing with contains first gives quiet days an empty array; operator[] alone would
        // insert a null.
        json dc = citas_por_dia.contains(d) ? citas_por_dia[d] : json::array();
        json db = bloqueos_por_dia.contains(d) ? bloqueos_por_dia[d] : json::array();
        json resumen = json::array();
        for (std::size_t k = 0; k < dc.size() && k < kCitasPorCelda; ++k) resumen.push_back(dc[k]);
        // Five appointments show three and leave mas at 2. The comparison comes first because the
        // sizes are unsigned, and 2 - 3 would wrap to a huge number.
        const std::size_t mas = dc.size() > kCitasPorCelda ? dc.size() - kCitasPorCelda : 0;
        // Uses the month on show, not the month of d. Opening 28 February from the March grid
        // therefore keeps March on screen.
        const std::string volver_del_dia = unir({qs_mes(m.anio, m.mes), filtro_qs, "dia=" + d.iso()});
        // del_mes can compare the month number alone, as the grid reaches at most six days beyond
        // either end of the month.
        semana.push_back({{"fecha", d.iso()},
                          {"dia", d.day()},
                          {"titulo", dia_titulo(d)},
                          {"citas", dc},
                          {"bloqueos", db},
                          {"citas_resumen", std::move(resumen)},
                          {"num_citas", dc.size()},
                          {"mas", mas == 0 ? json(nullptr) : json(mas)},
                          {"hay_bloqueos", !db.empty()},
                          {"del_mes", d.month() == m.mes},
                          {"es_hoy", d == hoy},
                          {"seleccionado", dia && *dia == d},
                          {"url", base + "?" + volver_del_dia},
                          {"url_modal", base_dia + "?" + unir({"dia=" + d.iso(), filtro_qs}) +
                                            "&volver=" + core::text::percent_encode_component(volver_del_dia)}});
      }
      semanas.push_back({{"dias", std::move(semana)}});
    }

    json citas_lista = json::array();
    for (const Cita& c : proximas) {
      json cj = cita_json(request, c, n, volver);
      std::optional<std::string> wa;
      // The link needs a customer that was found and a phone that is not blank. A phone that
      // wa_link cannot normalise also ends up as null.
      if (c.cliente.has_value()) {
        const auto it = n.clientes.find(c.cliente.id());
        if (it != n.clientes.end() && !core::text::strip(it->second.telefono.get()).empty())
          wa = wa_link(it->second.telefono.get(), "");
      }
      citas_lista.push_back({{"cita", std::move(cj)}, {"wa_url", wa ? json(*wa) : json(nullptr)}});
    }

    const auto enlace_mes = [&](const Date& d, bool con_vista) {
      return base + "?" + unir({qs_mes(d.year(), d.month()), filtro_qs, con_vista && lista ? "vista=lista" : ""});
    };
    json dias_semana = json::array();
    for (std::string_view d : DIAS_SEMANA_ES) dias_semana.push_back(d);

    json contexto = {
        {"titulo", "Agenda"},
        {"semanas", std::move(semanas)},
        {"dias_semana", std::move(dias_semana)},
        {"mes_nombre", MESES_ES[static_cast<std::size_t>(m.mes - 1)]},
        {"anio", m.anio},
        {"mes", m.mes},
        {"mes_prev", anterior.iso()},
        {"mes_sig", siguiente.iso()},
        {"hoy", hoy.iso()},
        {"citas_lista", std::move(citas_lista)},
        {"hay_citas_lista", !proximas.empty()},
        {"motivos", opciones(MotivoCita::choices(), f.motivo)},
        {"estados", opciones(EstadoCita::choices(), f.estado)},
        {"filtro_qs", filtro_qs},
        {"hay_filtros", !filtro_qs.empty()},
        {"vista", lista ? "lista" : "calendario"},
        {"es_lista", lista},
        {"urls",
         {{"mes_prev", enlace_mes(anterior, false)},
          {"mes_sig", enlace_mes(siguiente, false)},
          {"hoy", enlace_mes(hoy, false)},
          {"calendario", base + "?" + unir({qs_mes(m.anio, m.mes), filtro_qs})},
          {"lista", base + "?" + unir({qs_mes(m.anio, m.mes), filtro_qs, "vista=lista"})},
          {"sin_filtros", base + "?" + unir({qs_mes(m.anio, m.mes), lista ? "vista=lista" : ""})},
          {"accion_filtros", base},
          {"cita_nueva", url_o(request, "vel_ui:agenda_cita_nueva", "/agenda/cita/nueva/") +
                             (dia ? "?dia=" + dia->iso() : std::string())},
          {"reservar", url_o(request, "vel_ui:bloqueo_nuevo", "/agenda/reservar/") +
                           (dia ? "?dia=" + dia->iso() : std::string())}}},
    };
    // The open day adds its keys to the page context. dia_titulo and the links for a new
    // appointment or block on that day are set only in this case; otherwise the shared keys get
    // empty values and dia_sel is null.
    if (dia) {
      contexto.update(contexto_dia(request, *dia, citas_dia, bloqueos_dia, n, volver, f, false));
      // The same month and filters without dia, which closes the panel.
      contexto["url_cerrar_dia"] = base + "?" + unir({qs_mes(m.anio, m.mes), filtro_qs});
    } else {
      contexto.update({{"dia_sel", nullptr},
                       {"citas_del_dia", json::array()},
                       {"bloqueos_dia", json::array()},
                       {"hay_citas_dia", false},
                       {"hay_bloqueos_dia", false},
                       {"volver", volver},
                       {"motivo_sel", f.motivo},
                       {"estado_sel", f.estado},
                       {"en_modal", false},
                       {"csrf_token", csrf(request)}});
    }
    return render_page(engine, request, kAgenda, std::move(contexto));
  });
}

// ---------------------------------------------------------------- day modal

http::Response agenda_dia(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    const std::optional<Date> dia = dia_de(request.query.get("dia"));
    // Without a readable day there is nothing sensible to show, so the answer is an empty 400
    // instead of a default day.
    if (!dia) return http::Response(400, "", "text/html; charset=utf-8");
    const Filtros f = _filtros_agenda(request);
    std::string volver = request.query.get("volver", "");
    // The links of the grid send their own volver with the month on show. Without one, the way
    // back is the month of the day itself, with no filters.
    if (volver.empty()) volver = qs_dia(*dia);
    const std::vector<Cita> citas = citas_entre(*dia, *dia, f);
    const std::vector<BloqueoAgenda> bloqueos = bloqueos_entre(*dia, *dia);
    const Nombres n = nombres_de({&citas});
    return render_fragmento(engine, request, kDia, contexto_dia(request, *dia, citas, bloqueos, n, volver, f, true));
  });
}

// ---------------------------------------------------------------- blocks

http::Response bloqueo_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const Date hoy = core::today_local();
    // Fills the empty form and the link back. An unreadable day in the address counts as today.
    const Date def = dia_de(request.query.get("dia")).value_or(hoy);
    std::string error;
    // Stays an empty object on GET; valor and campos below use that to tell a first visit from a
    // rejected submission.
    json datos = json::object();
    if (es_post(request)) {
      const std::string fi = request.form.get("fecha_inicio", "");
      const std::string ff = request.form.get("fecha_fin", "");
      const bool dia_completo = request.form.get("dia_completo", "") == "1";
      const std::string hi = request.form.get("hora_inicio", "");
      const std::string hf = request.form.get("hora_fin", "");
      const std::string nota = texto_posteado(request, "nota", 200);
      datos = {{"fecha_inicio", fi}, {"fecha_fin", ff}, {"dia_completo", dia_completo},
               {"hora_inicio", hi},  {"hora_fin", hf},  {"nota", nota}};

      const std::optional<Date> inicio = dia_de(fi);
      // A blank or unreadable end date means a block of one day. When the start is missing, hoy
      // merely fills the variable, since the first test below already stops there.
      const Date fin = inicio ? dia_de(ff).value_or(*inicio) : hoy;
      std::optional<TimeOfDay> t_inicio, t_fin;
      // For a whole-day block the posted hours are not read, and the rows are saved with both
      // hours empty.
      if (!dia_completo) {
        t_inicio = hora_de_tramo(hi);
        t_fin = hora_de_tramo(hf);
      }
      // The order of the tests matters: the later ones dereference inicio, and the slot is
      // compared only once both hours are known. A slot must start before it ends, so 10:00 to
      // 10:00 is refused.
      if (!inicio) {
        error = MSG_BLOQUEO_FECHA_INICIO;
      } else if (fin < *inicio) {
        error = MSG_BLOQUEO_FIN_ANTERIOR;
      } else if (inicio->days_until(fin) > MAX_DIAS_BLOQUEO) {
        error = MSG_BLOQUEO_RANGO_LARGO;
      } else if (!dia_completo && (!t_inicio || !t_fin || !(*t_inicio < *t_fin))) {
        error = MSG_BLOQUEO_TRAMO;
      } else {
        // The range includes both ends and is stored as one row per day, each with the same hours.
        // From 3 to 5 March the difference is 2 and three rows are saved, so the limit checked
        // above allows one row more than MAX_DIAS_BLOQUEO.
        const int dias = inicio->days_until(fin);
        for (int i = 0; i <= dias; ++i) {
          BloqueoAgenda b;
          b.taller = taller.id.get();
          b.fecha = inicio->add_days(i);
          b.hora_inicio = t_inicio;
          b.hora_fin = t_fin;
          b.nota = nota;
          b.save();
        }
        logger()->info("Agenda reservada del {} al {} ({} días)", inicio->iso(), fin.iso(), dias + 1);
        // Redirecting after the save keeps a page refresh from posting the form again and doubling
        // the blocks. It opens the first blocked day.
        return http::Response::redirect(url_agenda(request) + "?" + qs_dia(*inicio));
      }
    }
    // What the form shows: the posted values, else the start day as a whole day.
    const auto valor = [&](const char* clave, const std::string& defecto) {
      // Reads text values only, since get<std::string> throws on other types. That is why
      // dia_completo is handled apart below.
      return datos.contains(clave) ? datos[clave].get<std::string>() : defecto;
    };
    // Built before datos is moved into the context, because valor reads from it. After a rejected
    // submission the dates and hours appear exactly as they were typed.
    json campos = {{"fecha_inicio", valor("fecha_inicio", def.iso())},
                   {"fecha_fin", valor("fecha_fin", def.iso())},
                   {"dia_completo", datos.contains("dia_completo") ? datos["dia_completo"].get<bool>() : true},
                   {"hora_inicio", valor("hora_inicio", "")},
                   {"hora_fin", valor("hora_fin", "")},
                   {"nota", valor("nota", "")}};
    json contexto = {{"titulo", "Reservar tiempo en la agenda"},
                     {"error", o_null(error)},
                     {"franjas", franjas_hm(taller)},
                     {"fecha_inicio_def", def.iso()},
                     {"datos", std::move(datos)},
                     {"campos", std::move(campos)},
                     {"accion_url", url_o(request, "vel_ui:bloqueo_nuevo", "/agenda/reservar/")},
                     {"volver_url", url_agenda(request) + "?" + qs_dia(def)},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kBloqueo, std::move(contexto));
  });
}

http::Response bloqueo_borrar(const Engine&, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    const Uuid pk = param_uuid(request);
    if (es_post(request)) {
      // The row is read under a lock before it is removed, so two removals of the same block
      // cannot run over each other.
      BloqueoAgenda b = obtener_o_404(BloqueoAgenda::objects().select_for_update(), pk);
      b.soft_delete();
    } else {
      obtener_o_404<BloqueoAgenda>(pk);
    }
    // POST and GET both end here, with volver taken from the form or else from the address.
    return http::Response::redirect(_volver_agenda(request));
  });
}

// ---------------------------------------------------------------- new appointments

http::Response agenda_cita_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    CitaAgendaForm form(taller);
    std::optional<Date> dia = dia_de(request.query.get("dia"));
    if (es_post(request)) {
      form.bind(request.form, request.files);
      if (form.is_valid()) {
        Cita c;
        // The form fills its own fields first; workshop and origin are set afterwards by the view
        // and so do not depend on what was posted.
        form.save_to(c);
        c.taller = taller.id.get();
        c.origen = std::string(domain::OrigenCita::taller);
        c.save();
        // Goes to the day that was saved, which may differ from the one the form was opened with.
        return http::Response::redirect(url_agenda(request) + "?" + qs_dia(c.fecha.get()));
      }
    } else {
      // Initial values apply only to the first display. An hour that cannot be read is left out
      // without a message.
      if (dia) form.set_initial("fecha", core::orm::Value(*dia));
      if (const auto hora = TimeOfDay::parse_hm(core::text::strip(request.query.get("hora", ""))))
        form.set_initial("hora", core::orm::Value(*hora));
    }
    const Date para = dia.value_or(core::today_local());
    json contexto = {{"titulo", "Nueva cita"},
                     {"form", form.as_context()},
                     {"accion_url", url_o(request, "vel_ui:agenda_cita_nueva", "/agenda/cita/nueva/")},
                     {"volver_url", url_agenda(request) + "?" + qs_dia(para)},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kCitaAgenda, std::move(contexto));
  });
}

http::Response cita_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    // An unknown customer ends in a 404 before any form is built. The form receives a pointer to
    // this variable, which therefore has to be declared before it and outlive it.
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    CitaForm form(&cliente);
    if (es_post(request)) {
      form.bind(request.form, request.files);
      if (form.is_valid()) {
        Cita c;
        form.save_to(c);
        c.taller = taller.id.get();
        // The customer comes from the address, so the form cannot attach the appointment to
        // someone else.
        c.cliente = cliente.id.get();
        c.origen = std::string(domain::OrigenCita::taller);
        c.save();
        return http::Response::redirect(url_agenda(request));
      }
    }
    const std::string cid = cliente.id.get().str();
    json datos_cliente = {{"id", cid},
                          {"nombre", cliente.str()},
                          {"telefono", cliente.telefono.get()},
                          {"url", url_o(request, "vel_ui:cliente_detail", {{"pk", cid}}, "/clientes/" + cid + "/")}};
    json contexto = {
        {"titulo", "Nueva cita"},
        {"form", form.as_context()},
        {"cliente", std::move(datos_cliente)},
        {"accion_url", url_o(request, "vel_ui:cita_nueva", {{"pk", cid}}, "/clientes/" + cid + "/cita/nueva/")},
        {"csrf_token", csrf(request)}};
    return render_page(engine, request, kCitaCliente, std::move(contexto));
  });
}

// ---------------------------------------------------------------- state, proposal, move

http::Response cita_estado(const Engine&, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    // The row lock makes a second click wait for the first and then find the
    // state it left.
    Cita c = obtener_o_404(Cita::objects().select_for_update(), param_uuid(request));
    const std::string accion = core::text::strip(request.form.get("accion", ""));
    for (const AccionCita& a : ACCIONES_CITA) {
      if (a.accion != accion) continue;
      // The action is checked against the state read under the lock. If a first click has already
      // moved the appointment on and the new state is not among the origins, the second changes
      // nothing and just returns to the agenda.
      if (std::find(a.origenes.begin(), a.origenes.end(), c.estado.get()) != a.origenes.end()) {
        c.estado = std::string(a.destino);
        c.save();
      }
      // The first entry with this name decides, so an action name must appear only once in
      // ACCIONES_CITA. An unknown name falls through the loop and changes nothing.
      break;
    }
    // The route accepts POST alone, so the return text is read from the form and not from the
    // address.
    return http::Response::redirect(_volver_agenda(request.form.get("volver", "")));
  });
}

namespace {

// Whether another open appointment starts at that slot of the day, or a
// block covers it: proposing it would book the customer on top of it.
bool franja_ocupada(const Cita& cita, const Date& fecha, const TimeOfDay& hora) {
  // Blocks are tested in memory because cubre decides whether a block, whole day or slot, includes
  // the hour.
  for (const BloqueoAgenda& b : BloqueoAgenda::objects().filter({{"fecha", fecha}}).all())
    if (b.cubre(hora)) return true;
  // The constants are copied into owned strings to serve as the value list of the query.
  const std::vector<std::string> ocupan(domain::services::ESTADOS_OCUPA.begin(), domain::services::ESTADOS_OCUPA.end());
  // Only an equal start hour counts: an appointment at 10:00 does not stop a proposal for 10:15.
  // The appointment itself is excluded, or keeping its own day and hour would count as a clash.
  return Cita::objects()
      .filter({{"fecha", fecha}, {"hora", hora}, {"estado__in", ocupan}})
      .exclude({{"pk", cita.id.get()}})
      .exists();
}

json contexto_propuesta(http::Request& request, const Cita& c, const Taller& taller, const std::string& error,
                        const std::string& fecha, const std::string& hora) {
  const json franjas = franjas_hm(taller);
  json opciones_hora = json::array();
  // The comparison is between texts, so a slot is preselected only if hora is written exactly as
  // hm() writes it.
  for (const json& f : franjas) opciones_hora.push_back({{"valor", f}, {"seleccionada", f == hora}});
  // With fecha empty, as on first display, the appointment's own date is offered. After an error
  // the typed text is shown again, even if it is not a date.
  return {{"cita", cita_json(request, c, nombres_de(c), "")},
          {"franjas", franjas},
          {"opciones_hora", std::move(opciones_hora)},
          {"error", o_null(error)},
          {"fecha_propuesta", fecha.empty() ? c.fecha.get().iso() : fecha},
          {"hora_propuesta", hora},
          {"hoy", core::today_local().iso()},
          {"accion_url", url_cita(request, "vel_ui:cita_proponer", c.id.get(), "proponer/")},
          {"csrf_token", csrf(request)}};
}

}  // namespace

http::Response cita_proponer(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const std::string bandeja = url_o(request, "vel_ui:bandeja_portal", kBandeja);
    // Showing the form changes nothing, so it reads the appointment without a lock and offers its
    // present hour, or none.
    if (!es_post(request)) {
      const Cita c = obtener_o_404<Cita>(param_uuid(request));
      const std::string hora = c.hora.get() ? c.hora.get()->hm() : std::string();
      return render_fragmento(engine, request, kProponer, contexto_propuesta(request, c, taller, "", "", hora));
    }
    Cita c = obtener_o_404(Cita::objects().select_for_update(), param_uuid(request));
    // Tested after taking the lock. A second submission waits, then finds the state already
    // changed to propuesta and goes to the inbox without proposing again.
    if (c.estado.get() != EstadoCita::solicitada) return redirigir(request, bandeja);
    const std::string fecha_txt = core::text::strip(request.form.get("fecha_propuesta", ""));
    const std::string hora_txt = core::text::strip(request.form.get("hora_propuesta", ""));
    const std::optional<Date> fecha = Date::parse_iso(fecha_txt);
    // Stays empty when the hour is blank or "cualquier", which proposes the day without a fixed
    // hour. The checks on opening hours and clashes are then skipped.
    std::optional<TimeOfDay> hora;
    std::string error;
    if (!fecha) {
      error = MSG_PROPUESTA_FECHA;
    } else if (!hora_txt.empty() && hora_txt != "cualquier") {
      hora = hora_de_propuesta(hora_txt);
      // Each test needs the one before it, since the later ones dereference hora. The query for
      // clashes comes last, once the hour is known to be within opening hours.
      if (!hora)
        error = MSG_PROPUESTA_HORA;
      else if (!domain::services::hora_valida(*hora, &taller))
        error = MSG_PROPUESTA_FUERA_DE_HORARIO;
      else if (franja_ocupada(c, *fecha, *hora))
        error = MSG_PROPUESTA_OCUPADA;
    }
    // Nothing has been assigned to c yet, so the fragment shows the stored appointment beside the
    // rejected values.
    if (!error.empty())
      return render_fragmento(engine, request, kProponer,
                              contexto_propuesta(request, c, taller, error, fecha_txt, hora_txt));
    c.fecha = *fecha;
    // Also clears an earlier hour when the new proposal names none.
    c.hora = hora;
    c.estado = std::string(EstadoCita::propuesta);
    c.save();
    logger()->info("Propuesta nueva fecha {} para la cita {}", fecha->iso(), c.id.get().str());
    // The form may be sent by htmx from inside another page, so redirigir chooses between a
    // redirect and the HX-Redirect header.
    return redirigir(request, bandeja);
  });
}

http::Response cita_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    Cita c = obtener_o_404<Cita>(param_uuid(request));
    // Resolved once, then used for the redirect and placed in the page. When the form posts it
    // back it already starts with "/" and passes through the same function unchanged.
    const std::string volver = _volver_agenda(request);
    CitaEditarForm form(c, taller);
    if (es_post(request)) {
      form.bind(request.form, request.files);
      if (form.is_valid()) {
        // The appointment is changed only after the form is valid; otherwise the page is drawn
        // again with the form's errors and nothing is saved.
        form.save_to(c);
        c.save();
        return http::Response::redirect(volver);
      }
    }
    json contexto = {{"titulo", "Mover o editar la cita"},
                     {"form", form.as_context()},
                     {"cita", cita_json(request, c, nombres_de(c), "")},
                     {"volver", volver},
                     {"accion_url", url_cita(request, "vel_ui:cita_editar", c.id.get(), "editar/")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kEditar, std::move(contexto));
  });
}

// ---------------------------------------------------------------- routes

void rutas_agenda(Pantallas& p) {
  // The names given here are the ones passed to url_o as "vel_ui:...", and the fallback paths in
  // this file repeat these patterns, so a change to either has to be made in both places.
  p.add("agenda/", "agenda", TODO_STAFF, {"GET"}, agenda);
  p.add("agenda/dia/", "agenda_dia", TODO_STAFF, {"GET"}, agenda_dia);
  p.add("agenda/reservar/", "bloqueo_nuevo", TODO_STAFF, {"GET", "POST"}, bloqueo_nuevo);
  p.add("agenda/cita/nueva/", "agenda_cita_nueva", TODO_STAFF, {"GET", "POST"}, agenda_cita_nueva);
  // A GET of the removal finds the block (404 when it is not the
  // workshop's) and goes back without removing it.
  p.add("bloqueos/<uuid:pk>/borrar/", "bloqueo_borrar", TODO_STAFF, {"GET", "POST"}, bloqueo_borrar);
  p.add("clientes/<uuid:pk>/cita/nueva/", "cita_nueva", TODO_STAFF, {"GET", "POST"}, cita_nueva);
  // Takes POST alone because it has no page of its own: it applies the action and sends the
  // browser back.
  p.add("citas/<uuid:pk>/estado/", "cita_estado", TODO_STAFF, {"POST"}, cita_estado);
  p.add("citas/<uuid:pk>/proponer/", "cita_proponer", TODO_STAFF, {"GET", "POST"}, cita_proponer);
  p.add("citas/<uuid:pk>/editar/", "cita_editar", TODO_STAFF, {"GET", "POST"}, cita_editar);
}

}  // namespace vel::ui
