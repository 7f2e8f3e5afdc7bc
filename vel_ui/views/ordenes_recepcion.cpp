/*
 * Handles the reception part of a repair order: fuel level, odometer, condition and inventory in
 * one page section, damage pins over a drawing of the vehicle in another, and a PDF of the
 * inspection. Each section handler runs inside con_taller, loads the order from the path's id,
 * writes only on a POST to an order that _or_editable accepts, and then renders its section.
 * Refused or unreadable input therefore shows up as an unchanged section, not as an error. Pins
 * are queried again for every rendering, so the write has to come before the context is built.
 * anadir_contexto_recepcion merges the same context builders into a full page, which keeps the key
 * names equal in both places.
 */
#include "vel_ui/views/ordenes_recepcion.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vel_core/errors.h"
#include "vel_core/http/router.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/orm/record.h"
#include "vel_core/text.h"
#include "vel_domain/models/inspeccion.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/pdf/informes.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

namespace http = core::http;
using domain::OrdenReparacion;
using domain::PuntoInspeccion;
using nlohmann::json;

namespace {

constexpr std::string_view kSeccionVehiculo = "vel_ui/taller/_vehiculo_or_section.html";
constexpr std::string_view kSeccionInspeccion = "vel_ui/taller/_inspeccion_section.html";

// The largest value of the unsigned integer columns (km_entrada).
constexpr std::int64_t kEnteroMaximo = 2147483647;

// Linear lookup by style code. An unknown style gets the first entry, so the first row of each
// table doubles as the default and must stay a usable one.
std::string_view de_tabla(const std::array<EstiloDibujo, 3>& tabla, std::string_view estilo) {
  for (const auto& [clave, valor] : tabla)
    if (clave == estilo) return valor;
  return tabla.front().valor;
}

// A posted free text as stored: valid UTF-8, trimmed, without NUL characters
// (no database column holds them).
std::string texto_posteado(std::string_view valor) {
  // NULs go before the trim because they can hide blanks at the edges: NUL, space, "ok" becomes "
  // ok" after the erase and "ok" after the strip.
  std::string limpio = core::text::decode_lossy(valor);
  limpio.erase(std::remove(limpio.begin(), limpio.end(), '\0'), limpio.end());
  return core::text::strip(limpio);
}

// A value of the request: the form's on POST, the query's otherwise.
std::string parametro(const http::Request& request, std::string_view nombre) {
  // On a POST the query string is not consulted at all, so a form has to carry values such as
  // vista and estilo itself; a missing one reads as an empty text.
  const http::MultiDict& datos = request.method == "POST" ? request.form : request.query;
  return datos.get(nombre, "");
}

// The fallback paths spelled out by the callers repeat the patterns registered in
// rutas_ordenes_recepcion. A path changed in one place must be changed in the other.
std::string ruta(const http::Request& request, std::string_view nombre,
                 const std::vector<std::pair<std::string, std::string>>& params, std::string fallback) {
  return url_o(request, nombre, params, fallback);
}

// Only a logic_error is turned into an empty token, so that the section can still be rendered;
// other exceptions pass through.
std::string token_csrf(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // rendered outside the pipeline
  }
}

// The body type that picks the drawing. An order without a vehicle and a reference whose row does
// not exist both end in turismo. The stored value is returned unchecked: _svg_inspeccion and the
// label lookup test it against the known choices.
std::string carroceria_de(const OrdenReparacion& orden) {
  try {
    if (const auto vehiculo = orden.vehiculo.fetch()) return vehiculo->carroceria.get();
  } catch (const core::orm::DoesNotExist&) {
    // no vehicle row: the default drawings
  }
  return std::string(domain::Carroceria::turismo);
}

// The order's live pins by number.
std::vector<PuntoInspeccion> puntos_de(const OrdenReparacion& orden) {
  // The creation time settles the order of pins with equal numbers, so the screen and the PDF,
  // which both read through here, list them alike.
  return PuntoInspeccion::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"numero", "creado_en"}).all();
}

// The severity options for one pin's own selector. A value outside the choices leaves every option
// unselected.
json severidades(std::string_view marcada) {
  json out = json::array();
  for (const auto& s : domain::SeveridadDano::choices().items())
    out.push_back({{"codigo", s.value}, {"etiqueta", s.label}, {"seleccionada", s.value == marcada}});
  return out;
}

// One pin as the page needs it, with its own edit and delete addresses. The coordinates leave as
// decimal text, rounded half to even like the stored ones, so they never pass through a binary
// float. At most one pin carries autofocus: the one whose id the caller passes, which is the pin
// just created.
json punto_json(const http::Request& request, const PuntoInspeccion& p, const std::optional<core::Uuid>& autofocus) {
  const std::string pk = p.orden_reparacion.id().str(), pid = p.id.get().str();
  const std::string base = "/ordenes/" + pk + "/inspeccion/punto/" + pid;
  return {{"id", pid},
          {"numero", p.numero.get()},
          {"vista", p.vista.get()},
          {"vista_etiqueta", domain::VistaInspeccion::choices().label(p.vista.get())},
          {"x", p.x.get().quantize(3, core::Rounding::half_even).to_string()},
          {"y", p.y.get().quantize(3, core::Rounding::half_even).to_string()},
          {"descripcion", p.descripcion.get()},
          {"severidad", p.severidad.get()},
          {"severidad_etiqueta", domain::SeveridadDano::choices().label(p.severidad.get())},
          {"severidades", severidades(p.severidad.get())},
          {"autofocus", autofocus && *autofocus == p.id.get()},
          {"url_editar", ruta(request, "vel_ui:orden_punto_editar", {{"pk", pk}, {"pid", pid}}, base + "/editar/")},
          {"url_borrar", ruta(request, "vel_ui:orden_punto_borrar", {{"pk", pk}, {"pid", pid}}, base + "/borrar/")}};
}

// The order as its sections show it.
json orden_json(const OrdenReparacion& orden) {
  // The two optional numbers become null when absent, which keeps "not recorded" apart from a
  // recorded 0, such as an empty tank.
  return {{"id", orden.id.get().str()},
          {"numero", orden.numero.get()},
          {"estado", orden.estado.get()},
          {"estado_etiqueta", domain::EstadoOR::choices().label(orden.estado.get())},
          {"nivel_combustible", orden.nivel_combustible.get() ? json(*orden.nivel_combustible.get()) : json(nullptr)},
          {"km_entrada", orden.km_entrada.get() ? json(*orden.km_entrada.get()) : json(nullptr)},
          {"estado_general_vehiculo", orden.estado_general_vehiculo.get()},
          {"inventario_vehiculo", orden.inventario_vehiculo.get()}};
}

// What both fragments need besides the Part's keys: the order's reception
// data and the addresses of the section actions.
json datos_recepcion(const http::Request& request, const OrdenReparacion& orden) {
  const std::string pk = orden.id.get().str();
  const std::string base = "/ordenes/" + pk + "/";
  // Starts from the order's own keys, so the recepcion object serves both as data and as the list
  // of addresses, and a page that sets no fragment context still finds the values there.
  json datos = orden_json(orden);
  datos["url_vehiculo"] = ruta(request, "vel_ui:orden_vehiculo", {{"pk", pk}}, base + "vehiculo/");
  datos["url_inspeccion"] = ruta(request, "vel_ui:orden_inspeccion", {{"pk", pk}}, base + "inspeccion/");
  datos["url_punto_nuevo"] =
      ruta(request, "vel_ui:orden_punto_nuevo", {{"pk", pk}}, base + "inspeccion/punto/nuevo/");
  datos["url_pdf"] = ruta(request, "vel_ui:orden_inspeccion_pdf", {{"pk", pk}}, base + "inspeccion/pdf/");
  return datos;
}

// Builds all keys of the inspection section from one read of the pins, so the counts per view, the
// severity summary and the pin lists agree with each other. A requested view outside the choices
// becomes superior; the style goes through _estilo_inspeccion, which has its own order of
// defaults.
json contexto_inspeccion(const http::Request& request, const OrdenReparacion& orden, const domain::Taller& taller,
                         std::string_view vista_pedida, std::string_view estilo_pedido,
                         const std::optional<core::Uuid>& autofocus) {
  const auto& vistas = domain::VistaInspeccion::choices();
  const std::string vista =
      vistas.contains(vista_pedida) ? std::string(vista_pedida) : std::string(domain::VistaInspeccion::superior);
  const std::string estilo = _estilo_inspeccion(estilo_pedido, taller);
  const std::vector<PuntoInspeccion> puntos = puntos_de(orden);

  json ctx = json::object();
  ctx["vista_activa"] = vista;
  ctx["vista_activa_etiqueta"] = vistas.label(vista);
  json lista_vistas = json::array();
  for (const auto& v : vistas.items()) {
    // Counts over the pins of the whole order, not just the active view, so each view tab can show
    // that it has pins while another one is open.
    const auto n = std::count_if(puntos.begin(), puntos.end(), [&](const auto& p) { return p.vista.get() == v.value; });
    lista_vistas.push_back(
        {{"codigo", v.value}, {"etiqueta", v.label}, {"activa", v.value == vista}, {"n", n}, {"con_puntos", n > 0}});
  }
  ctx["vistas_inspeccion"] = std::move(lista_vistas);

  ctx["estilo"] = estilo;
  ctx["estilo_clase"] = std::string(de_tabla(ESTILO_CLASE, estilo));
  json estilos = json::array();
  for (const auto& e : domain::EstiloInspeccion::choices().items())
    estilos.push_back({{"codigo", e.value},
                       {"etiqueta", e.label},
                       {"sw", std::string(de_tabla(ESTILO_SWATCH, e.value))},
                       {"activo", e.value == estilo}});
  ctx["estilos_inspeccion"] = std::move(estilos);

  // The paints matter only for the coloured styles. The list below is filled in every style all
  // the same, and this flag tells the page whether to offer it.
  const bool coloreado = estilo != domain::EstiloInspeccion::esquema;
  ctx["muestra_pintura"] = coloreado;
  // `filtro` is what the page applies. Both coloured drawings are painted in
  // the same blue, which the `tv` filters turn into the paint named (Rojo
  // gives red); the `tr` filters start with sepia and would turn it teal or
  // violet, so the page uses `tv` in both styles.
  json pinturas = json::array();
  for (std::size_t i = 0; i < PINTURAS_INSPECCION.size(); ++i) {
    const auto& p = PINTURAS_INSPECCION[i];
    pinturas.push_back({{"lbl", p.lbl},
                        {"sw", p.sw},
                        {"tv", p.tv},
                        {"tr", p.tr},
                        {"idx", i},
                        {"filtro", p.tv},
                        {"activa", i == 0}});
  }
  ctx["pinturas_inspeccion"] = std::move(pinturas);
  // The color style has its own starting background; the other styles share FONDO_INICIAL. Both
  // constants are positions in FONDOS_INSPECCION.
  const int fondo = estilo == domain::EstiloInspeccion::color ? FONDO_INICIAL_COLOR : FONDO_INICIAL;
  json fondos = json::array();
  for (std::size_t i = 0; i < FONDOS_INSPECCION.size(); ++i) {
    const auto& f = FONDOS_INSPECCION[i];
    fondos.push_back({{"lbl", f.lbl},
                      {"sw", f.sw},
                      {"claro", f.claro},
                      {"bg", f.bg},
                      {"idx", i},
                      {"activo", static_cast<int>(i) == fondo}});
  }
  ctx["fondos_inspeccion"] = std::move(fondos);
  ctx["fondo_activo_idx"] = fondo;
  // A copy of the chosen entry, so the index must be within the list: on a non-const JSON array,
  // operator[] with an index past the end grows the array with nulls instead of throwing.
  ctx["fondo_activo"] = ctx["fondos_inspeccion"][static_cast<std::size_t>(fondo)];

  // The severity marked as default here is the one orden_punto_nuevo stores when the form names
  // none it knows; the two must change together.
  json sevs = json::array();
  for (const auto& s : domain::SeveridadDano::choices().items())
    sevs.push_back({{"codigo", s.value}, {"etiqueta", s.label}, {"defecto", s.value == domain::SeveridadDano::moderado}});
  ctx["severidades_inspeccion"] = std::move(sevs);
  ctx["severidad_defecto"] = std::string(domain::SeveridadDano::moderado);

  // The total comes from the number of pins, not from adding up the three counters. Two leve pins
  // and one grave give leve 2, moderado 0, grave 1, total 3; a severity without a counter would
  // raise only the total.
  json resumen = {{"leve", 0}, {"moderado", 0}, {"grave", 0}, {"total", puntos.size()}};
  json todos = json::array(), de_vista = json::array();
  for (const auto& p : puntos) {
    if (resumen.contains(p.severidad.get())) resumen[p.severidad.get()] = resumen[p.severidad.get()].get<int>() + 1;
    json j = punto_json(request, p, autofocus);
    // The copy for the active view is taken before the move below empties j.
    if (p.vista.get() == vista) de_vista.push_back(j);
    todos.push_back(std::move(j));
  }
  ctx["resumen_severidad"] = std::move(resumen);
  ctx["puntos_inspeccion"] = std::move(todos);
  ctx["puntos_vista"] = std::move(de_vista);

  const std::string carroceria = carroceria_de(orden);
  ctx["svg_inspeccion"] = _svg_inspeccion(estilo, carroceria, vista);
  // Repeats the fallback of _svg_inspeccion, so that an unknown body type is labelled as the
  // turismo drawing it is shown with.
  ctx["carroceria_etiqueta"] = domain::Carroceria::choices().contains(carroceria)
                                   ? domain::Carroceria::choices().label(carroceria)
                                   : domain::Carroceria::choices().label(domain::Carroceria::turismo);
  ctx["punto_autofocus"] = autofocus ? json(autofocus->str()) : json(nullptr);
  return ctx;
}

// The fragment context: the section's keys plus the order, its lock, its
// reception data and addresses, and the CSRF token of the section's forms.
json contexto_fragmento(http::Request& request, const OrdenReparacion& orden, json ctx) {
  ctx["orden"] = orden_json(orden);
  ctx["editable"] = _or_editable(orden);
  ctx["recepcion"] = datos_recepcion(request, orden);
  ctx["csrf_token"] = token_csrf(request);
  return ctx;
}

// The message is null unless something was really saved, so a plain GET, a locked order and a POST
// that changed nothing look the same.
http::Response seccion_vehiculo(const Engine& engine, http::Request& request, const OrdenReparacion& orden,
                                bool guardado) {
  json ctx = contexto_fragmento(request, orden, _ctx_vehiculo_or(orden));
  ctx["mensaje_recepcion"] = guardado ? json("Guardado") : json(nullptr);
  return render_fragmento(engine, request, kSeccionVehiculo, std::move(ctx));
}

// Takes the view and style from the request that is being answered, so an action keeps the user on
// the view and style its form sent. The pin to focus comes only from the handler that created it.
http::Response seccion_inspeccion(const Engine& engine, http::Request& request, const OrdenReparacion& orden,
                                  const domain::Taller& taller,
                                  const std::optional<core::Uuid>& autofocus = std::nullopt) {
  json ctx = contexto_inspeccion(request, orden, taller, parametro(request, "vista"), parametro(request, "estilo"),
                                 autofocus);
  return render_fragmento(engine, request, kSeccionInspeccion, contexto_fragmento(request, orden, std::move(ctx)));
}

// A posted whole number from 0 to `maximo`; none for anything else.
std::optional<std::int64_t> entero_en_rango(const std::string& texto, std::int64_t maximo) {
  const std::optional<std::int64_t> n = _entero(texto);
  // Both ends count as valid: with a maximum of 100, 0 and 100 pass, while -1 and 101 give none.
  if (!n || *n < 0 || *n > maximo) return std::nullopt;
  return n;
}

// The reception fields present in the POST, each only when readable; the
// order is saved when one of them changed it. True when it was saved.
bool guardar_recepcion(OrdenReparacion& orden, const http::MultiDict& post) {
  std::vector<std::string> cambiados;
  // Distinguishes three cases. A field missing from the POST is left alone, an empty one clears
  // the column, and an unreadable or out-of-range one is ignored without stopping the other
  // fields. With a stored fuel level of 50, posting "75" stores 75, an empty text stores null, and
  // "120" leaves 50.
  const auto entero = [&](std::string_view campo, core::orm::Field<std::optional<std::int64_t>>& f,
                          std::int64_t maximo) {
    const std::optional<std::string> valor = post.get(campo);
    if (!valor) return;
    const std::string texto = core::text::strip(*valor);
    std::optional<std::int64_t> nuevo;
    if (!texto.empty()) {
      nuevo = entero_en_rango(texto, maximo);
      if (!nuevo) return;  // unreadable or out of range: ignored
    }
    // Compares optionals, so going from null to 0 counts as a change.
    if (f.get() != nuevo) {
      f = nuevo;
      cambiados.emplace_back(campo);
    }
  };
  entero("nivel_combustible", orden.nivel_combustible, 100);
  entero("km_entrada", orden.km_entrada, kEnteroMaximo);

  if (const std::optional<std::string> estado = post.get("estado_general_vehiculo")) {
    std::string texto = texto_posteado(*estado);
    // The comparison uses the normalised text, so blanks added around an unchanged text cause no
    // save.
    if (texto != orden.estado_general_vehiculo.get()) {
      orden.estado_general_vehiculo = std::move(texto);
      cambiados.emplace_back("estado_general_vehiculo");
    }
  }

  // The marker tells a POST that unticks every box from one that does not
  // concern the checklist.
  if (post.contains("inventario_presente")) {
    // Codes outside the checklist are dropped and repeats are kept once, in the order posted. The
    // stored text follows that order, so the same boxes sent in another order count as a change.
    std::vector<std::string> codigos;
    for (const std::string& v : post.get_all("inventario")) {
      std::string codigo = core::text::strip(v);
      if (!domain::ItemInventario::choices().contains(codigo)) continue;
      if (std::find(codigos.begin(), codigos.end(), codigo) == codigos.end()) codigos.push_back(std::move(codigo));
    }
    std::string texto;
    // The comma goes in only once something precedes it: three codes give two commas, and no codes
    // give an empty text, which clears the checklist.
    for (const std::string& c : codigos) texto += (texto.empty() ? "" : ",") + c;
    // Each of the 18 codes at most once never reaches the column's limit.
    if (texto.size() <= INVENTARIO_MAX && texto != orden.inventario_vehiculo.get()) {
      orden.inventario_vehiculo = std::move(texto);
      cambiados.emplace_back("inventario_vehiculo");
    }
  }

  // Stopping here keeps a POST without changes from touching the row version or the modification
  // time.
  if (cambiados.empty()) return false;
  // The save is given an explicit list of columns, so the modification time and the row version
  // have to be named along with the changed fields.
  cambiados.emplace_back("actualizado_en");
  cambiados.emplace_back("version_fila");
  orden.save({.update_fields = std::move(cambiados)});
  return true;
}

// The next pin number of the order: its highest live number plus one.
std::int64_t siguiente_numero(const OrdenReparacion& orden) {
  // Uses the highest number and not the count, because deletions leave gaps: with live pins 1, 2
  // and 4 the next is 5, where a count would give 4 again. Deleting the highest pin makes its
  // number available once more, and an order without pins starts at 1.
  const std::optional<PuntoInspeccion> ultimo =
      PuntoInspeccion::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"-numero"}).first();
  return ultimo ? ultimo->numero.get() + 1 : 1;
}

// The order's live pin with that id, else 404.
PuntoInspeccion punto_de(const OrdenReparacion& orden, const core::Uuid& pid) {
  // Filtering on both ids means that a valid pin of another order is also a 404, even within the
  // same workshop.
  std::optional<PuntoInspeccion> p =
      PuntoInspeccion::objects().filter({{"pk", pid}, {"orden_reparacion", orden.id.get()}}).first();
  if (!p) throw core::NotFound();
  return std::move(*p);
}

}  // namespace

// Reads a posted position as a percentage of the drawing, from 0 to 100 with both ends included. A
// decimal comma is accepted: "12,3456" becomes 12.3456 and is returned as 12.346. None means
// missing, unreadable or out of range, and orden_punto_nuevo then creates no pin.
std::optional<core::Decimal> _coordenada_pct(const std::optional<std::string>& valor) {
  if (!valor) return std::nullopt;
  std::string texto = core::text::strip(*valor);
  std::replace(texto.begin(), texto.end(), ',', '.');
  // The decimal grammar has neither not-a-number nor infinities.
  const std::optional<core::Decimal> d = core::Decimal::parse(texto);
  // The range is tested before rounding, so 100.0004 is refused although it would round to 100.
  if (!d || *d < core::Decimal(0) || *d > core::Decimal(100)) return std::nullopt;
  return d->quantize(3, core::Rounding::half_even);
}

// Picks the drawing style in order of preference: the one requested, the workshop's own setting,
// then esquema. The stored setting is checked against the choices just like the request, so the
// result is always a known style.
std::string _estilo_inspeccion(std::string_view pedido, const domain::Taller& taller) {
  const auto& estilos = domain::EstiloInspeccion::choices();
  if (estilos.contains(pedido)) return std::string(pedido);
  if (estilos.contains(taller.estilo_inspeccion.get())) return taller.estilo_inspeccion.get();
  return std::string(domain::EstiloInspeccion::esquema);
}

std::string _svg_inspeccion(std::string_view estilo, std::string_view carroceria, std::string_view vista) {
  // A stored value never names a file: only the known ones make up the path.
  const std::string_view c =
      domain::Carroceria::choices().contains(carroceria) ? carroceria : domain::Carroceria::turismo;
  const std::string_view v =
      domain::VistaInspeccion::choices().contains(vista) ? vista : domain::VistaInspeccion::superior;
  // The style selects the folder, through a table that maps an unknown style to its first entry;
  // body type and view form the file name. A new body type or view therefore needs a drawing in
  // each style's folder.
  return "vel_ui/" + std::string(de_tabla(ESTILO_FOLDER, estilo)) + "/" + std::string(c) + "_" + std::string(v) +
         ".svg";
}

// Builds the fuel gauge and the checklist from the order object in memory, so values that
// guardar_recepcion has just assigned show without reloading the row.
json _ctx_vehiculo_or(const OrdenReparacion& orden) {
  const std::optional<std::int64_t> nivel = orden.nivel_combustible.get();
  json segmentos = json::array();
  // A segment is filled once the level reaches its value: one valued 50 is filled at 50 and at 80
  // but not at 49. With no level recorded, none is filled.
  for (int valor : SEGMENTOS_COMBUSTIBLE) segmentos.push_back({{"valor", valor}, {"lleno", nivel && *nivel >= valor}});
  const std::vector<std::string> marcados = orden.lista_inventario();
  json items = json::array();
  // Goes through the full checklist instead of the stored codes, so unticked items are listed too
  // and a stored code that is no longer a choice simply does not appear.
  for (const auto& item : domain::ItemInventario::choices().items())
    items.push_back({{"codigo", item.value},
                     {"etiqueta", item.label},
                     {"marcado", std::find(marcados.begin(), marcados.end(), item.value) != marcados.end()}});
  return {{"segmentos_combustible", std::move(segmentos)}, {"inventario_items", std::move(items)}};
}

json _ctx_inspeccion(const http::Request& request, const OrdenReparacion& orden, const domain::Taller& taller,
                     std::string_view vista, std::string_view estilo, const std::optional<core::Uuid>& punto_autofocus) {
  return contexto_inspeccion(request, orden, taller, vista, estilo, punto_autofocus);
}

// Adds to a full page's context what the two sections need when they are drawn inside it. It
// enters the workshop's scope itself, because the vehicle and pin queries run in here.
void anadir_contexto_recepcion(json& contexto, const OrdenReparacion& orden, const domain::Taller& taller,
                               http::Request& request) {
  domain::UsarTaller scope(taller.id.get());
  // update replaces keys of the same name, so a page must not use the section's key names for data
  // of its own.
  contexto.update(_ctx_vehiculo_or(orden));
  contexto.update(contexto_inspeccion(request, orden, taller, "", "", std::nullopt));
  contexto["recepcion"] = datos_recepcion(request, orden);
  // These two are filled in only when absent: the page's own lock decision and token win, whereas
  // contexto_fragmento sets them outright.
  if (!contexto.contains("editable")) contexto["editable"] = _or_editable(orden);
  if (!contexto.contains("csrf_token")) contexto["csrf_token"] = token_csrf(request);
}

// Shows the vehicle section and, on a POST, saves it first. The order is not const here because
// guardar_recepcion assigns to it, and the same object is then rendered.
http::Response orden_vehiculo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    bool guardado = false;
    if (request.method == "POST" && _or_editable(orden)) guardado = guardar_recepcion(orden, request.form);
    return seccion_vehiculo(engine, request, orden, guardado);
  });
}

http::Response orden_inspeccion(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    return seccion_inspeccion(engine, request, orden, taller);
  });
}

// Creates a pin where the drawing was clicked. The view and both coordinates must be valid, or no
// pin is made and the section comes back as it was; an unknown severity is no obstacle and becomes
// moderado.
http::Response orden_punto_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    std::optional<core::Uuid> nuevo;
    const std::string vista = parametro(request, "vista");
    const auto x = _coordenada_pct(request.form.get("x"));
    const auto y = _coordenada_pct(request.form.get("y"));
    // The view is tested here because the rendering would quietly replace an unknown one with
    // superior, and a pin must not be stored on a view that the form did not name.
    if (request.method == "POST" && _or_editable(orden) && domain::VistaInspeccion::choices().contains(vista) && x &&
        y) {
      const std::string severidad = parametro(request, "severidad");
      PuntoInspeccion p;
      p.taller = taller.id.get();
      p.orden_reparacion = orden.id.get();
      p.vista = vista;
      p.x = *x;
      p.y = *y;
      p.numero = siguiente_numero(orden);
      p.severidad = domain::SeveridadDano::choices().contains(severidad) ? severidad
                                                                         : std::string(domain::SeveridadDano::moderado);
      p.save();
      // Set only after the save, so the section focuses a pin that its own query will find.
      nuevo = p.id.get();
    }
    return seccion_inspeccion(engine, request, orden, taller, nuevo);
  });
}

http::Response orden_punto_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    // A pin that is not one of the order's live pins is not found.
    PuntoInspeccion p = punto_de(orden, param_uuid(request, "pid"));
    if (request.method == "POST" && _or_editable(orden)) {
      // The cut comes after cleaning, so the limit applies to the text that is kept. A POST
      // without descripcion empties the text, while a missing or unknown severidad keeps the
      // current one.
      p.descripcion = core::text::cut(texto_posteado(request.form.get("descripcion", "")), PUNTO_DESC_MAX);
      const std::string severidad = request.form.get("severidad", "");
      if (domain::SeveridadDano::choices().contains(severidad)) p.severidad = severidad;
      // Unlike the vehicle section, every accepted POST saves, even when both values are the same
      // as before.
      p.save({.update_fields = {"descripcion", "severidad", "actualizado_en", "version_fila"}});
    }
    return seccion_inspeccion(engine, request, orden, taller);
  });
}

http::Response orden_punto_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    // A pin that is not (or no longer) one of the order's live pins is not
    // found, whichever workshop it belongs to.
    PuntoInspeccion p = punto_de(orden, param_uuid(request, "pid"));
    // The other pins keep their numbers. The section reads the live pins again, so the deleted one
    // is already gone from the lists and counts.
    if (request.method == "POST" && _or_editable(orden)) p.soft_delete();
    return seccion_inspeccion(engine, request, orden, taller);
  });
}

// Read-only and without a lock check, so an order that can no longer be edited still prints. The
// pins come through puntos_de in the order of the screen, and order 42 is shown inline under the
// name OR-42-inspeccion.pdf.
http::Response orden_inspeccion_pdf(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    std::string bytes = pdf::pdf_inspeccion(orden, puntos_de(orden));
    return http::Response::file(std::move(bytes), "application/pdf",
                                "OR-" + std::to_string(orden.numero.get()) + "-inspeccion.pdf",
                                http::Disposition::inline_);
  });
}

// The route names are the ones that ruta asks for with the vel_ui: prefix, and the pid in the pin
// paths is the name that param_uuid reads, so renaming either one means changing the handlers and
// builders above. The PDF accepts GET alone.
void rutas_ordenes_recepcion(Pantallas& p) {
  // The section actions answer other methods with the section unchanged.
  const std::vector<std::string> seccion = {"GET", "POST"};
  p.add("ordenes/<uuid:pk>/vehiculo/", "orden_vehiculo", TODO_STAFF, seccion, orden_vehiculo);
  p.add("ordenes/<uuid:pk>/inspeccion/", "orden_inspeccion", TODO_STAFF, seccion, orden_inspeccion);
  p.add("ordenes/<uuid:pk>/inspeccion/pdf/", "orden_inspeccion_pdf", TODO_STAFF, {"GET"}, orden_inspeccion_pdf);
  p.add("ordenes/<uuid:pk>/inspeccion/punto/nuevo/", "orden_punto_nuevo", TODO_STAFF, seccion, orden_punto_nuevo);
  p.add("ordenes/<uuid:pk>/inspeccion/punto/<uuid:pid>/editar/", "orden_punto_editar", TODO_STAFF, seccion,
        orden_punto_editar);
  p.add("ordenes/<uuid:pk>/inspeccion/punto/<uuid:pid>/borrar/", "orden_punto_borrar", TODO_STAFF, seccion,
        orden_punto_borrar);
}

}  // namespace vel::ui
