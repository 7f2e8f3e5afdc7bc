/*
 * Serves the purchase orders to suppliers: list, search, creation, order page, state changes and
 * line actions. A view enters the request's workshop, and the actions on an existing order then go
 * through con_pedido_bloqueado, which locks the order on a POST so that checks and writes see one
 * state. Line actions answer with the lines section read again from the database, while a state
 * change redirects to the order page. Reaching the received state books the stock in that same
 * transaction. From then on lines cannot be added, edited or deleted, but their receipt and return
 * marks can still change.
 */
#include "vel_ui/views/pedidos.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/text.h"
#include "vel_domain/services/inventario.h"
#include "vel_domain/services/numeracion.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/forms/almacen.h"
#include "vel_ui/menu.h"
#include "vel_ui/pdf/documentos.h"

namespace vel::ui {

namespace http = core::http;
using core::Decimal;
using core::Uuid;
using domain::Articulo;
using domain::EstadoPedido;
using domain::LineaPedidoProveedor;
using domain::PedidoProveedor;
using domain::Proveedor;
using nlohmann::json;

namespace {

constexpr std::string_view kLista = "vel_ui/taller/pedidos_list.html";
constexpr std::string_view kTabla = "vel_ui/taller/_pedidos_tabla.html";
constexpr std::string_view kNuevo = "vel_ui/taller/pedido_form.html";
constexpr std::string_view kDetalle = "vel_ui/taller/pedido_detail.html";
constexpr std::string_view kLineas = "vel_ui/taller/_pedido_lineas.html";

// Widest description of a purchase-order line.
constexpr std::size_t kDescripcionMax = 200;

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.pedidos"); }

// Lets a template test for the absence of a message with null instead of comparing against an
// empty text.
json o_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

std::string csrf(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// The outer transaction of con_pedido_bloqueado and the inner one of guardar_linea both take this
// alias, so they nest on one database. Lines are saved under the order's alias, which requires
// both models to be written to the same place.
std::string alias_escritura() {
  return core::db::alias_for(PedidoProveedor::model_meta().label, core::db::Operation::write);
}

// `resto` brings its own closing slash ("estado/"), and an empty one yields the order page itself,
// "/pedidos/<id>/". The literal path has to stay in step with the one registered in rutas_pedidos.
std::string ruta_pedido(const http::Request& request, std::string_view nombre, const Uuid& id, std::string_view resto) {
  return url_o(request, nombre, {{"pk", id.str()}}, "/pedidos/" + id.str() + "/" + std::string(resto));
}

// Unlike ruta_pedido, this adds the closing slash itself: "devolucion/resolver" ends as
// ".../linea/<lid>/devolucion/resolver/".
std::string ruta_linea(const http::Request& request, std::string_view nombre, const Uuid& pedido, const Uuid& linea,
                       std::string_view accion) {
  return url_o(request, nombre, {{"pk", pedido.str()}, {"lid", linea.str()}},
               "/pedidos/" + pedido.str() + "/linea/" + linea.str() + "/" + std::string(accion) + "/");
}

std::string url_detalle(const http::Request& request, const Uuid& id) {
  return ruta_pedido(request, "vel_ui:pedido_detail", id, "");
}

// Free text posted by a page, trimmed, without the NUL characters no text
// column holds.
std::string texto_posteado(const http::MultiDict& datos, std::string_view clave) {
  std::string texto = core::text::strip(datos.get(clave, ""));
  std::erase(texto, '\0');
  return texto;
}

// A posted description: trimmed and cut to the column.
std::string descripcion_posteada(const http::MultiDict& datos) {
  // The second strip is needed because the cut can fall right after a space and leave it at the
  // end.
  return core::text::strip(core::text::cut(texto_posteado(datos, "descripcion"), kDescripcionMax));
}

// What a posted number reads as for a decimal(precision, scale) column.
struct Numero {
  // When `valido` is false, `valor` holds just the default, so callers test the flag before
  // storing the value.
  Decimal valor;
  bool valido = true;
};

// The text looks like a number, or names one that is not finite: the user
// meant a number that no line can hold.
bool parece_numero(std::string t) {
  // Expects text already stripped and with commas turned into dots, as leer_numero passes it. It
  // decides between refusing and ignoring what did not parse: "1.2.3" has only digits and dots, so
  // it counts as a number and is refused, while "12 uds" stops at the space and falls back to the
  // default.
  t = core::text::lower(t);
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.erase(0, 1);
  if (t == "nan" || t == "inf" || t == "infinity" || t == "infinito") return true;
  bool digitos = false;
  for (const char c : t) {
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digitos = true;
    } else if (c != '.' && c != 'e' && c != '+' && c != '-') {
      return false;
    }
  }
  // At least one digit is required, so a lone "-" or "." is treated as no number and not as a
  // wrong one.
  return digitos;
}

// A posted number: empty or missing gives `defecto`; text that is not a
// number at all gives `defecto` too (the lenient reading of the screens);
// a number the column cannot hold (not finite, too many digits) is not
// valid, so the screen refuses it instead of storing another value.
Numero leer_numero(const std::optional<std::string>& valor, const Decimal& defecto, int precision, int scale) {
  // A decimal comma is accepted: "12,5" is read as 12.5. A thousands separator is not: "1.234,56"
  // becomes "1.234.56", which does not parse but looks like a number, so it is refused instead of
  // being misread.
  std::string t = core::text::strip(valor.value_or(""));
  std::replace(t.begin(), t.end(), ',', '.');
  if (t.empty()) return {defecto, true};
  const std::optional<Decimal> d = Decimal::parse(t);
  if (!d) return parece_numero(t) ? Numero{defecto, false} : Numero{defecto, true};
  try {
    // Rounding comes before the size check because it can add a digit. For a (10, 3) column,
    // 9999999.9995 rounds up to 10000000.000, which needs 11 digits and is refused, although its
    // integer part had fitted before.
    const Decimal q = d->quantize(scale, core::Rounding::half_up);
    if (q.fits(precision, scale)) return {q, true};
  } catch (const std::exception&) {
    // too large to round
  }
  return {defecto, false};
}

std::string fecha_txt(const core::Date& d) { return d.dmy_slash(); }

// Any state other than sent or received, draft included, gets the neutral grey.
std::string color_estado(std::string_view estado) {
  if (estado == EstadoPedido::enviado) return "#0b5cab";
  if (estado == EstadoPedido::recibido) return "#137333";
  return "#9aa4b2";
}

json proveedor_json(const http::Request& request, const std::optional<Proveedor>& p) {
  // An order without a supplier yields just an empty name and a null address; the id, phone and
  // email keys are absent, so a template has to test before using them.
  if (!p) return {{"nombre", ""}, {"url", nullptr}};
  const std::string id = p->id.get().str();
  return {{"id", id},
          {"nombre", p->nombre.get()},
          {"telefono", p->telefono.get()},
          {"email", p->email.get()},
          {"contacto", !p->telefono.get().empty() || !p->email.get().empty()},
          {"url", url_o(request, "vel_ui:proveedor_detail", {{"pk", id}}, "/proveedores/" + id + "/")}};
}

json pedido_json(const http::Request& request, const PedidoProveedor& p, const std::optional<Proveedor>& proveedor,
                 const Decimal& total) {
  // Starts from the record's own JSON and then overwrites or adds what the templates use, so the
  // assignments below win over the raw fields. The total comes from the caller, which has already
  // read the lines; computing it here would cost one query per order in the list.
  json j = p.to_json();
  j["id"] = p.id.get().str();
  j["str"] = p.str();
  j["numero"] = p.numero.get();
  j["estado"] = p.estado.get();
  j["estado_label"] = EstadoPedido::choices().label(p.estado.get());
  j["estado_color"] = color_estado(p.estado.get());
  j["fecha_txt"] = fecha_txt(p.fecha.get());
  j["notas"] = p.notas.get();
  j["proveedor"] = proveedor_json(request, proveedor);
  j["total"] = total.to_string();
  j["total_txt"] = pdf::eur(total);
  j["url"] = url_detalle(request, p.id.get());
  return j;
}

// A posted id of a record of another workshop is not found, as a routed one
// is. `T` is read through todos(): the current workshop's own rows, live or
// not, are left to the caller.
template <class T>
void ajeno_es_404(const std::optional<Uuid>& id, const std::optional<Uuid>& taller) {
  // Without an id or a workshop there is nothing to compare. An id that exists nowhere passes as
  // well, so the caller still needs its own lookup.
  if (!id || !taller) return;
  if (T::todos().filter({{"pk", *id}}).exclude({{"taller", *taller}}).exists()) throw core::NotFound();
}

// The live lines of an order by position.
std::vector<LineaPedidoProveedor> lineas_vivas(const PedidoProveedor& pedido) {
  // Creation time breaks ties between lines with the same position, which keeps their order stable
  // from one rendering to the next.
  return LineaPedidoProveedor::objects().filter({{"pedido", pedido.id.get()}}).order_by({"orden", "creado_en"}).all();
}

// The live line `lid` of the order, or none; a line of another workshop is
// not found.
std::optional<LineaPedidoProveedor> linea_o_nada(const PedidoProveedor& pedido, const Uuid& lid) {
  // The foreign check comes first because the filtered read below cannot tell the cases apart. A
  // line of another order in the same workshop, or a deleted one, gives none instead of a 404.
  ajeno_es_404<LineaPedidoProveedor>(lid, pedido.taller.get());
  return LineaPedidoProveedor::objects().filter({{"pk", lid}, {"pedido", pedido.id.get()}}).first();
}

// The live line `lid` of the order, else 404.
LineaPedidoProveedor linea_de(const PedidoProveedor& pedido, const Uuid& lid) {
  // The edit screen needs an existing line and uses this; the delete, receipt and return actions
  // use linea_o_nada and redraw the section when the line has gone.
  std::optional<LineaPedidoProveedor> l = linea_o_nada(pedido, lid);
  if (!l) throw core::NotFound();
  return std::move(*l);
}

// The order row under a lock held until the request's transaction ends: the
// state looked at next is the one the change applies to.
PedidoProveedor bloquear(const Uuid& pk) { return obtener_o_404(PedidoProveedor::objects().select_for_update(), pk); }


// The rows of the list and the search: the orders, newest date first, then
// the highest number, with their supplier, their total and the marker of a
// pending return, in three reads.
json filas_pedidos(const http::Request& request, const std::vector<PedidoProveedor>& pedidos) {
  // Ids are gathered first so that suppliers and lines are each read in one query, however many
  // orders are listed. With no orders, neither query runs.
  std::vector<Uuid> ids, ids_proveedor;
  for (const auto& p : pedidos) {
    ids.push_back(p.id.get());
    if (p.proveedor.has_value()) ids_proveedor.push_back(p.proveedor.id());
  }
  std::map<Uuid, Proveedor> proveedores;
  std::map<Uuid, Decimal> totales;
  std::set<Uuid> con_devolucion;
  if (!ids.empty()) {
    if (!ids_proveedor.empty())
      for (Proveedor& pr : Proveedor::todos().filter({{"pk__in", ids_proveedor}}).all())
        proveedores.emplace(pr.id.get(), pr);
    for (const LineaPedidoProveedor& l : LineaPedidoProveedor::objects().filter({{"pedido__in", ids}}).all()) {
      const Uuid pid = l.pedido.id();
      // Puts an explicit 0.00 in place the first time an order appears and leaves an existing sum
      // alone, so the addition below always starts from a known value. An order without lines gets
      // no entry and is given 0.00 when its row is built.
      totales.try_emplace(pid, Decimal::from_string("0.00"));
      totales[pid] += l.total_linea();
      if (l.pendiente_devolucion()) con_devolucion.insert(pid);
    }
  }
  json filas = json::array();
  for (const auto& p : pedidos) {
    std::optional<Proveedor> pr;
    if (auto it = proveedores.find(p.proveedor.get().value_or(Uuid())); it != proveedores.end()) pr = it->second;
    const auto t = totales.find(p.id.get());
    json j = pedido_json(request, p, pr, t == totales.end() ? Decimal::from_string("0.00") : t->second);
    j["tiene_devoluciones_pendientes"] = con_devolucion.contains(p.id.get());
    filas.push_back(std::move(j));
  }
  return filas;
}

// The orders of the list or of a search for `q`: a supplier whose name
// contains it, ignoring case, or, when it is all digits, that order number.
std::vector<PedidoProveedor> buscar_pedidos(const std::string& q) {
  auto consulta = PedidoProveedor::objects();
  if (!q.empty()) {
    using core::orm::Q;
    // The supplier's name is matched even for an all-digit search, so "24" finds order 24 as well
    // as a supplier with 24 in its name.
    Q coincide({{"proveedor__nombre__icontains", q}});
    // This relies on `q` not being empty, as checked above: all_of is true for an empty range, and
    // stoll would then throw.
    const bool digitos = std::all_of(q.begin(), q.end(), [](char c) { return c >= '0' && c <= '9'; });
    // A number beyond the column names no order.
    if (digitos && q.size() <= 10) {
      // Ten digits at most fit easily in 64 bits, so stoll cannot overflow. The second limit is
      // the largest unsigned 32-bit value: "4294967296" passes the length test but is searched as
      // a name alone. Leading zeros do not matter: "007" looks for order 7.
      const std::int64_t n = std::stoll(q);
      if (n <= 4'294'967'295LL) coincide = coincide | Q({{"numero", n}});
    }
    consulta = consulta.filter(coincide);
  }
  // The cap applies after the filter, so a search can reach older orders that the plain list
  // leaves out.
  return consulta.order_by({"-fecha", "-numero"}).limit(MAX_PEDIDOS_LISTA).all();
}

json contexto_tabla(const http::Request& request, const std::optional<domain::Taller>& taller, const std::string& q) {
  // Without a workshop no query is made and the table is simply empty.
  json filas = taller ? filas_pedidos(request, buscar_pedidos(q)) : json::array();
  // Has to be read before `filas` is moved into the result, since a moved-from array no longer
  // tells whether there were rows.
  const bool vacio = filas.empty();
  return {{"pedidos", std::move(filas)},
          {"vacio", vacio},
          {"vacio_texto", q.empty() ? "Aún no hay pedidos a proveedor." : "Ningún pedido coincide con «" + q + "»."},
          {"q", q}};
}

json linea_json(const http::Request& request, const PedidoProveedor& pedido, const LineaPedidoProveedor& l,
                const std::map<Uuid, Articulo>& articulos, bool editable, bool editando) {
  const Uuid& pid = pedido.id.get();
  const Uuid& lid = l.id.get();
  // Stays null for a free-text line and for an article the caller did not find alive. The map is
  // filled beforehand, so drawing a line costs no query for its article.
  json articulo = nullptr;
  if (l.articulo.has_value()) {
    if (auto it = articulos.find(l.articulo.id()); it != articulos.end()) {
      const std::string aid = it->first.str();
      articulo = {{"id", aid},
                  {"referencia", it->second.referencia.get()},
                  {"url", url_o(request, "vel_ui:producto_detail", {{"pk", aid}}, "/productos/" + aid + "/")}};
    }
  }
  const std::string motivo = l.motivo_devolucion.get();
  // Amounts go out in several forms: the plain value, the text to display and, for quantity and
  // price, the text for the input box. The "1"/"0" keys record the mark as this page shows it;
  // posted back, they let ya_cambiado recognise a repeated click. Return lines have puede_recibir
  // false, matching pedido_linea_recibir, which ignores them.
  return {{"id", lid.str()},
          {"posicion", l.orden.get()},
          {"descripcion", l.descripcion.get()},
          {"articulo", articulo},
          {"cantidad", l.cantidad->to_string()},
          {"cantidad_txt", cantidad_txt(l.cantidad.get())},
          {"cantidad_input", dec_input(l.cantidad.get(), 0)},
          {"precio_unitario", l.precio_unitario->to_string()},
          {"precio_txt", pdf::eur(l.precio_unitario.get())},
          {"precio_input", dec_input(l.precio_unitario.get(), 2)},
          {"total_linea", l.total_linea().to_string()},
          {"importe_txt", pdf::eur(l.total_linea())},
          {"recibida", l.recibida.get()},
          {"recibida_actual", l.recibida.get() ? "1" : "0"},
          {"es_devolucion", l.es_devolucion.get()},
          {"motivo_devolucion", motivo},
          {"motivo_label", motivo.empty() ? "" : domain::MotivoDevolucion::choices().label(motivo)},
          {"devolucion_resuelta", l.devolucion_resuelta.get()},
          {"resuelta_actual", l.devolucion_resuelta.get() ? "1" : "0"},
          {"pendiente_devolucion", l.pendiente_devolucion()},
          {"puede_recibir", !l.es_devolucion.get()},
          {"editable", editable},
          {"editando", editando},
          {"editar_url", ruta_linea(request, "vel_ui:pedido_linea_editar", pid, lid, "editar")},
          {"borrar_url", ruta_linea(request, "vel_ui:pedido_linea_borrar", pid, lid, "borrar")},
          {"recibir_url", ruta_linea(request, "vel_ui:pedido_linea_recibir", pid, lid, "recibir")},
          {"devolucion_url", ruta_linea(request, "vel_ui:pedido_linea_devolucion", pid, lid, "devolucion")},
          {"resolver_url", ruta_linea(request, "vel_ui:pedido_linea_devolucion_resolver", pid, lid,
                                      "devolucion/resolver")}};
}

// What the page and its lines section show: the order with its supplier,
// its live lines, the articles of the add row, whether the lines may
// change, the return reasons and the counters; the line in edit mode (none)
// and the error of the last line action (none).
json contexto_pedido(http::Request& request, const PedidoProveedor& pedido, const std::optional<Uuid>& editando,
                     const std::string& error = {}) {
  // The lines are read here and not passed in, so a caller that saves a line first gets the
  // section with the change in it.
  const std::vector<LineaPedidoProveedor> lineas = lineas_vivas(pedido);
  const bool editable = _pedido_editable(pedido);
  // The selector is capped and may leave out articles already used by the lines, which is why
  // those are looked up separately below. Inactive articles are included, with their flag for the
  // template.
  const std::vector<Articulo> ofrecidos =
      Articulo::objects().order_by({"descripcion", "referencia"}).limit(MAX_ARTICULOS_PEDIDO).all();
  // The articles the lines name, live ones only (a deleted article shows as
  // none).
  std::vector<Uuid> ids_articulo;
  for (const auto& l : lineas)
    if (l.articulo.has_value()) ids_articulo.push_back(l.articulo.id());
  std::map<Uuid, Articulo> articulos;
  if (!ids_articulo.empty())
    for (Articulo& a : Articulo::objects().filter({{"pk__in", ids_articulo}}).all()) articulos.emplace(a.id.get(), a);

  json filas = json::array();
  json en_edicion = nullptr;
  Decimal total = Decimal::from_string("0.00");
  for (const auto& l : lineas) {
    total += l.total_linea();
    // Requires `editable` too, so a request to edit a line of a received order opens no row.
    const bool esta = editable && editando && *editando == l.id.get();
    filas.push_back(linea_json(request, pedido, l, articulos, editable, esta));
    if (esta) en_edicion = filas.back();
  }
  // The sum is rounded once at the end, half up, and not after each addition.
  total = total.quantize(2, core::Rounding::half_up);
  json lista_articulos = json::array();
  for (const Articulo& a : ofrecidos) {
    lista_articulos.push_back({{"id", a.id.get().str()},
                               {"texto", a.referencia.get() + " · " + a.descripcion.get()},
                               {"activo", a.activo.get()}});
  }
  std::optional<Proveedor> proveedor = pedido.proveedor.fetch();
  // Counted from the same vector the rows were built from, so the counters agree with the lines on
  // screen.
  const PendientesPedido pendientes = _pedido_pendientes(lineas);
  const Uuid& id = pedido.id.get();
  json acciones = json::array();
  for (const auto& t : TRANSICIONES_PEDIDO) {
    // The buttons offered come from the table that transicion_pedido consults when one is pressed,
    // so a new transition added there gets both its button and its permission to run.
    if (t.desde != pedido.estado.get()) continue;
    acciones.push_back({{"accion", std::string(t.accion)},
                        {"etiqueta", std::string(t.etiqueta)},
                        {"principal", t.accion != "reabrir"},
                        {"confirmar", t.accion == "recibir"
                                          ? json("¿Recibir el pedido? Se dará entrada en el almacén a sus artículos.")
                                          : json(nullptr)}});
  }
  // The entries are evaluated from left to right, so hay_acciones has to stay ahead of the entry
  // that moves `acciones` away. The context assumes a user who may manage orders; pedido_detail
  // withdraws that for the others.
  return {{"titulo", pedido.str()},
          {"pedido", pedido_json(request, pedido, proveedor, total)},
          {"lineas", std::move(filas)},
          {"hay_lineas", !lineas.empty()},
          {"articulos", std::move(lista_articulos)},
          {"editable", editable},
          {"motivos", opciones(domain::MotivoDevolucion::choices(), "")},
          {"por_recibir", pendientes.por_recibir},
          {"devoluciones_pendientes", pendientes.devoluciones_pendientes},
          {"editando", en_edicion},
          {"error_lineas", o_null(error)},
          {"hay_acciones", !acciones.empty()},
          {"acciones", std::move(acciones)},
          {"puede_gestionar", true},
          {"recibido", pedido.estado.get() == EstadoPedido::recibido},
          {"estado_url", ruta_pedido(request, "vel_ui:pedido_estado", id, "estado/")},
          {"lineas_url", ruta_pedido(request, "vel_ui:pedido_lineas", id, "lineas/")},
          {"linea_nueva_url", ruta_pedido(request, "vel_ui:pedido_linea_nueva", id, "linea/nueva/")},
          {"lista_url", url_o(request, "vel_ui:pedidos_list", "/pedidos/")},
          {"csrf_token", csrf(request)}};
}

// The common ending of the line actions. It reads the lines anew, so it must be called after the
// change has been saved.
http::Response _pedido_lineas_section(const Engine& engine, http::Request& request, const PedidoProveedor& pedido,
                              const std::optional<Uuid>& editando = std::nullopt, const std::string& error = {}) {
  return render_fragmento(engine, request, kLineas, contexto_pedido(request, pedido, editando, error));
}

// Saves a line the screen has filled; a refusal of the record (which the
// readers above should have made impossible) is the section's error.
std::string guardar_linea(LineaPedidoProveedor& linea) {
  // Returns an empty text on success. The Atomic sits inside the try, so a refused save leaves
  // this inner block before the message is built, while the caller's transaction goes on and can
  // still read the lines for the answer. Exceptions other than ValidationError pass through to the
  // caller.
  try {
    core::db::Atomic punto(alias_escritura());
    linea.save();
    return {};
  } catch (const core::ValidationError& e) {
    logger()->info("Línea de pedido rechazada: {}", core::log::one_line(e.what()));
    return "No se pudo guardar la línea: " + std::string(e.what());
  }
}

// The posted mark state the page showed ("1"/"0") differs from the stored
// one: a second submit of the same click, already applied.
bool ya_cambiado(const http::Request& request, std::string_view campo, bool ahora) {
  // Example: the page shows an unreceived line and posts "0". On the first click the stored mark
  // is false, so nothing has changed and the toggle goes ahead. The second click posts "0" again,
  // but the mark is now true, so it is skipped instead of undoing the first. A missing or
  // different value gives false and lets the toggle proceed.
  const std::string visto = core::text::strip(request.form.get(campo, ""));
  if (visto != "1" && visto != "0") return false;
  return (visto == "1") != ahora;
}

// Runs `accion(pedido)` on a POST with the order row locked in one
// transaction; another method only checks the order exists. Answers what
// `accion` answers, or the unchanged section.
template <class F>
http::Response con_pedido_bloqueado(http::Request& request, F&& accion) {
  // The flag given to `accion` says whether it may write: without a POST there is neither lock nor
  // transaction, so it must not change anything.
  const Uuid pk = param_uuid(request);
  if (request.method != "POST") return accion(obtener_o_404<PedidoProveedor>(pk), false);
  // Opened before the row is read, since the lock lasts as long as the transaction. It stays open
  // until `accion` has built its response, so the checks, the writes and the rendering share it.
  core::db::Atomic tx(alias_escritura());
  return accion(bloquear(pk), true);
}

}  // namespace

// ---------------------------------------------------------------- rules

const TransicionPedido* transicion_pedido(std::string_view accion, std::string_view estado) {
  // The result points into the transitions table, so the caller does not own it. Null means that
  // the action is unknown or does not start from this state.
  for (const auto& t : TRANSICIONES_PEDIDO)
    if (t.accion == accion && t.desde == estado) return &t;
  return nullptr;
}

// Adding, editing and deleting lines depend on this; the receipt and return marks do not consult
// it, so goods can still be checked off or sent back after the order is received.
bool _pedido_editable(const PedidoProveedor& pedido) { return pedido.estado.get() != EstadoPedido::recibido; }

PendientesPedido _pedido_pendientes(const std::vector<LineaPedidoProveedor>& lineas) {
  PendientesPedido out;
  for (const auto& l : lineas) {
    if (l.esta_borrado()) continue;
    // A return is never counted as awaiting receipt, even if its received mark is off.
    if (!l.es_devolucion.get() && !l.recibida.get()) ++out.por_recibir;
    if (l.pendiente_devolucion()) ++out.devoluciones_pendientes;
  }
  return out;
}

// Neither checks nor changes the order's state, so calling it twice would book the stock twice.
// pedido_estado prevents that by calling it once the transition has been accepted under the lock.
std::vector<domain::MovimientoStock> _recibir_pedido_a_almacen(const PedidoProveedor& pedido) {
  std::vector<domain::MovimientoStock> movimientos;
  // The movements of one receipt share this reference, built from the order number, which ties
  // them back to the order.
  const std::string referencia = std::string(PREFIJO_REFERENCIA_PEDIDO) + std::to_string(pedido.numero.get());
  for (const LineaPedidoProveedor& l : lineas_vivas(pedido)) {
    // Returns and free-text lines have nothing to enter and are passed over without a log entry.
    // The line's received mark is not looked at: an unmarked line enters stock too.
    if (l.es_devolucion.get() || !l.articulo.has_value()) continue;
    // A deleted article takes no stock, and a quantity that is not above
    // zero moves none (the stock service would refuse it).
    const std::optional<Articulo> articulo = Articulo::objects().filter({{"pk", l.articulo.id()}}).first();
    if (!articulo || l.cantidad.get().sign() <= 0) {
      logger()->info("{}: la línea «{}» no da entrada en el almacén", referencia, core::log::one_line(l.descripcion.get()));
      continue;
    }
    // The price on the order line, not the article's stored purchase price, becomes the unit cost
    // of the entry.
    movimientos.push_back(domain::services::aplicar_movimiento(
        *articulo, {.tipo = std::string(domain::TipoMovimiento::entrada),
                    .cantidad = l.cantidad.get(),
                    .motivo = std::string(MOTIVO_RECEPCION_PEDIDO),
                    .referencia = referencia,
                    .coste_unitario = l.precio_unitario.get()}));
  }
  return movimientos;
}

// ---------------------------------------------------------------- list and search

http::Response pedidos_list(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const std::string q = texto_posteado(request.query, "q");
    json contexto = contexto_tabla(request, taller, q);
    contexto["titulo"] = "Pedidos a proveedor";
    // Uses the same role set that guards the creation route, so the button appears to those who
    // can follow it.
    contexto["puede_crear"] = menu_visible(request, {GESTION.begin(), GESTION.end()});
    contexto["buscar_url"] = url_o(request, "vel_ui:pedidos_buscar", "/pedidos/buscar/");
    contexto["lista_url"] = url_o(request, "vel_ui:pedidos_list", "/pedidos/");
    contexto["nuevo_url"] = url_o(request, "vel_ui:pedido_nuevo", "/pedidos/nuevo/");
    return render_page(engine, request, kLista, std::move(contexto));
  });
}

http::Response pedidos_buscar(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    // Builds the table from the same function as the full list, so both apply the same search, cap
    // and empty text.
    return render_fragmento(engine, request, kTabla, contexto_tabla(request, taller, texto_posteado(request.query, "q")));
  });
}

// ---------------------------------------------------------------- new order

http::Response pedido_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Uuid tid = taller.id.get();
    PedidoProveedor pedido;
    pedido.taller = tid;
    PedidoProveedorForm form(pedido, tid);
    if (request.method == "POST") {
      // Runs before the form so that another workshop's supplier is answered with 404 and not with
      // a field error. A missing supplier gives no id and is left for the form to judge.
      ajeno_es_404<Proveedor>(_uuid_o_none(request.form.get("proveedor")), tid);
      // A copy takes the cleaned notes, leaving the posted form of the request as it arrived.
      http::MultiDict datos = request.form;
      datos.set("notas", texto_posteado(request.form, "notas"));
      form.bind(datos, request.files);
      if (form.is_valid()) {
        try {
          form.save_to(pedido);
          // Workshop and initial state are set after the form has written its fields, so nothing
          // posted can decide them.
          pedido.taller = tid;
          pedido.estado = std::string(EstadoPedido::borrador);
          domain::services::asignar_numero_y_guardar(pedido);
          // Redirecting after the save means that reloading the page does not create a second
          // order.
          return http::Response::redirect(url_detalle(request, pedido.id.get()));
        } catch (const core::ValidationError& e) {
          // The form checks what the record checks; should they differ,
          // the refusal is shown and nothing is saved.
          logger()->info("Pedido rechazado: {}", core::log::one_line(e.what()));
          form.add_error("__all__", e.what());
        }
      }
    }
    // Reached by a GET and by a refused POST; in the second case the form is already bound, so it
    // carries what the user typed and the errors.
    json contexto = {{"titulo", "Nuevo pedido a proveedor"},
                     {"form", form.as_context()},
                     {"nuevo", true},
                     {"hay_proveedores", Proveedor::objects().filter({{"activo", true}}).exists()},
                     {"proveedor_nuevo_url", url_o(request, "vel_ui:proveedor_nuevo", "/proveedores/nuevo/")},
                     {"accion_url", url_o(request, "vel_ui:pedido_nuevo", "/pedidos/nuevo/")},
                     {"lista_url", url_o(request, "vel_ui:pedidos_list", "/pedidos/")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kNuevo, std::move(contexto));
  });
}

// ---------------------------------------------------------------- order page and states

http::Response pedido_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const PedidoProveedor pedido = obtener_o_404<PedidoProveedor>(param_uuid(request));
    json contexto = contexto_pedido(request, pedido, std::nullopt);
    // Management changes the order; the others only read it.
    const bool gestion = menu_visible(request, {GESTION.begin(), GESTION.end()});
    // The page is open to all staff, so the manager's view built by contexto_pedido is narrowed
    // here.
    contexto["puede_gestionar"] = gestion;
    if (!gestion) {
      contexto["acciones"] = json::array();
      contexto["hay_acciones"] = false;
      contexto["editable"] = false;
      // Each line carries its own copy of the flag, so clearing the one of the page is not enough.
      for (json& l : contexto["lineas"]) l["editable"] = false;
    }
    return render_page(engine, request, kDetalle, std::move(contexto));
  });
}

http::Response pedido_estado(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return con_pedido_bloqueado(request, [&](PedidoProveedor pedido, bool post) {
      // The state is read under the lock: a second receipt of the same
      // order finds it received and books nothing.
      const TransicionPedido* t = post ? transicion_pedido(texto_posteado(request.form, "accion"), pedido.estado.get())
                                       : nullptr;
      // A GET, an unknown action or one that does not fit the current state changes nothing and
      // just returns to the order page.
      if (t != nullptr) {
        // The new state and the stock entries belong to one transaction: if booking an article
        // throws, the exception leaves through it and the order does not remain received with part
        // of its stock missing.
        pedido.estado = std::string(t->a);
        pedido.save();
        if (t->a == EstadoPedido::recibido) _recibir_pedido_a_almacen(pedido);
      }
      return http::Response::redirect(url_detalle(request, pedido.id.get()));
    });
  });
}

// ---------------------------------------------------------------- lines

http::Response pedido_lineas(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return _pedido_lineas_section(engine, request, obtener_o_404<PedidoProveedor>(param_uuid(request)));
  });
}

http::Response pedido_linea_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    return con_pedido_bloqueado(request, [&](const PedidoProveedor& pedido, bool post) {
      // Read on POST alone; another method gives no id, so the check below lets it pass.
      const std::optional<Uuid> aid = post ? _uuid_o_none(request.form.get("articulo")) : std::nullopt;
      ajeno_es_404<Articulo>(aid, taller.id.get());
      if (!post || !_pedido_editable(pedido)) return _pedido_lineas_section(engine, request, pedido);
      std::optional<Articulo> articulo;
      // An article deleted since the page was drawn is not found, and the line then goes on as
      // free text if a description was posted.
      if (aid) articulo = Articulo::objects().filter({{"pk", *aid}}).first();
      std::string descripcion = descripcion_posteada(request.form);
      if (descripcion.empty() && articulo)
        descripcion = core::text::strip(core::text::cut(articulo->descripcion.get(), kDescripcionMax));
      // With neither a typed description nor an article to take it from, nothing is added and the
      // section is redrawn without a message.
      if (descripcion.empty()) return _pedido_lineas_section(engine, request, pedido);

      const Decimal uno = Decimal::from_string("1.000");
      Numero cantidad = leer_numero(request.form.get("cantidad"), uno, 10, 3);
      // A quantity that is not above zero becomes one unit. The test sees the rounded value:
      // "0,0004" rounds to 0.000 and so also becomes 1.000, while "2,5" is kept as 2.500.
      if (cantidad.valido && cantidad.valor.sign() <= 0) cantidad.valor = uno;
      // The article's purchase price is used when the field is blank. Text that is no number, such
      // as "abc", is not blank, so it gives 0.00 and not the article's price.
      const bool sin_precio = texto_posteado(request.form, "precio_unitario").empty();
      const Decimal precio_defecto = sin_precio && articulo ? articulo->precio_compra.get() : Decimal::from_string("0.00");
      const Numero precio = leer_numero(request.form.get("precio_unitario"), precio_defecto, 12, 2);
      if (!cantidad.valido || !precio.valido) {
        return _pedido_lineas_section(engine, request, pedido, std::nullopt,
                              std::string(!cantidad.valido ? MSG_CANTIDAD_NO_VALIDA : MSG_PRECIO_NO_VALIDO));
      }
      const core::orm::Value maximo = LineaPedidoProveedor::objects().filter({{"pedido", pedido.id.get()}}).max("orden");
      LineaPedidoProveedor linea;
      linea.taller = taller.id.get();
      linea.pedido = pedido.id.get();
      if (articulo) linea.articulo = articulo->id.get();
      linea.orden = (maximo.is_null() ? 0 : maximo.as<std::int64_t>()) + 1;
      linea.descripcion = descripcion;
      linea.cantidad = cantidad.valor;
      linea.precio_unitario = precio.valor;
      // The save is an argument of the call, so it finishes before the section reads the lines and
      // the new one appears in the answer.
      return _pedido_lineas_section(engine, request, pedido, std::nullopt, guardar_linea(linea));
    });
  });
}

http::Response pedido_linea_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return con_pedido_bloqueado(request, [&](const PedidoProveedor& pedido, bool post) {
      LineaPedidoProveedor linea = linea_de(pedido, param_uuid(request, "lid"));
      if (!_pedido_editable(pedido)) return _pedido_lineas_section(engine, request, pedido);
      // A GET is how the edit row is opened: it returns the section with this line in edit mode.
      if (!post) return _pedido_lineas_section(engine, request, pedido, linea.id.get());
      const std::string descripcion = descripcion_posteada(request.form);
      // An empty description discards the whole edit, quantity and price included, and closes the
      // row.
      if (descripcion.empty()) return _pedido_lineas_section(engine, request, pedido);
      // The stored values are the defaults here, so a blank field, plain text or a quantity not
      // above zero keeps what the line had, unlike a new line, which falls back to one unit.
      Numero cantidad = leer_numero(request.form.get("cantidad"), linea.cantidad.get(), 10, 3);
      if (cantidad.valido && cantidad.valor.sign() <= 0) cantidad.valor = linea.cantidad.get();
      const Numero precio = leer_numero(request.form.get("precio_unitario"), linea.precio_unitario.get(), 12, 2);
      if (!cantidad.valido || !precio.valido) {
        // Nothing is saved and the row stays open with the message.
        return _pedido_lineas_section(engine, request, pedido, linea.id.get(),
                              std::string(!cantidad.valido ? MSG_CANTIDAD_NO_VALIDA : MSG_PRECIO_NO_VALIDO));
      }
      linea.descripcion = descripcion;
      linea.cantidad = cantidad.valor;
      linea.precio_unitario = precio.valor;
      const std::string error = guardar_linea(linea);
      // The row is kept open on a refusal so the user can correct it; the section shows the stored
      // values, since it reads the lines again.
      if (!error.empty()) return _pedido_lineas_section(engine, request, pedido, linea.id.get(), error);
      return _pedido_lineas_section(engine, request, pedido);
    });
  });
}

http::Response pedido_linea_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return con_pedido_bloqueado(request, [&](const PedidoProveedor& pedido, bool post) {
      // A line already gone is no error: a repeated delete just gets the current section.
      std::optional<LineaPedidoProveedor> linea = linea_o_nada(pedido, param_uuid(request, "lid"));
      if (post && linea && _pedido_editable(pedido)) linea->soft_delete();
      return _pedido_lineas_section(engine, request, pedido);
    });
  });
}

http::Response pedido_linea_recibir(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return con_pedido_bloqueado(request, [&](const PedidoProveedor& pedido, bool post) {
      std::optional<LineaPedidoProveedor> fila = linea_o_nada(pedido, param_uuid(request, "lid"));
      if (!fila) return _pedido_lineas_section(engine, request, pedido);
      LineaPedidoProveedor& linea = *fila;
      std::string error;
      // One address both sets and clears the mark, so the posted previous state is what tells a
      // new click from a repeated one. No stock moves here; that happens when the whole order is
      // received.
      if (post && !linea.es_devolucion.get() && !ya_cambiado(request, "recibida_actual", linea.recibida.get())) {
        linea.recibida = !linea.recibida.get();
        error = guardar_linea(linea);
      }
      return _pedido_lineas_section(engine, request, pedido, std::nullopt, error);
    });
  });
}

http::Response pedido_linea_devolucion(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return con_pedido_bloqueado(request, [&](const PedidoProveedor& pedido, bool post) {
      std::optional<LineaPedidoProveedor> fila = linea_o_nada(pedido, param_uuid(request, "lid"));
      if (!fila) return _pedido_lineas_section(engine, request, pedido);
      LineaPedidoProveedor& linea = *fila;
      std::string error;
      if (post) {
        // "quitar" is tested first and ignores the reason. Otherwise the reason has to be one of
        // the listed choices; anything else leaves the line as it is, without a message.
        const std::string accion = texto_posteado(request.form, "accion");
        const std::string motivo = texto_posteado(request.form, "motivo");
        if (accion == "quitar") {
          // The reason and the resolved mark are cleared with the return, so none of it lingers if
          // the line is marked again. The received mark is left alone.
          linea.es_devolucion = false;
          linea.motivo_devolucion = std::string();
          linea.devolucion_resuelta = false;
          error = guardar_linea(linea);
        } else if (domain::MotivoDevolucion::choices().contains(motivo)) {
          linea.es_devolucion = true;
          linea.motivo_devolucion = motivo;
          // Marking an existing return again, for instance to change its reason, makes it
          // unresolved once more.
          linea.devolucion_resuelta = false;
          // Goods being sent back count as having arrived, so the line still reads as received if
          // the return is later removed.
          linea.recibida = true;
          error = guardar_linea(linea);
        }
      }
      return _pedido_lineas_section(engine, request, pedido, std::nullopt, error);
    });
  });
}

http::Response pedido_linea_devolucion_resolver(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    return con_pedido_bloqueado(request, [&](const PedidoProveedor& pedido, bool post) {
      std::optional<LineaPedidoProveedor> fila = linea_o_nada(pedido, param_uuid(request, "lid"));
      if (!fila) return _pedido_lineas_section(engine, request, pedido);
      LineaPedidoProveedor& linea = *fila;
      std::string error;
      // Applies to return lines only. It toggles, so a resolved return can be reopened, with the
      // same repeated-click check as the receipt mark.
      if (post && linea.es_devolucion.get() &&
          !ya_cambiado(request, "resuelta_actual", linea.devolucion_resuelta.get())) {
        linea.devolucion_resuelta = !linea.devolucion_resuelta.get();
        error = guardar_linea(linea);
      }
      return _pedido_lineas_section(engine, request, pedido, std::nullopt, error);
    });
  });
}

// ---------------------------------------------------------------- routes

void rutas_pedidos(Pantallas& p) {
  // Reading is open to all staff and changing needs GESTION. The paths and names here are repeated
  // in the url_o calls above, so both places have to change together.
  p.add("pedidos/", "pedidos_list", TODO_STAFF, {"GET"}, pedidos_list);
  p.add("pedidos/buscar/", "pedidos_buscar", TODO_STAFF, {"GET"}, pedidos_buscar);
  p.add("pedidos/nuevo/", "pedido_nuevo", GESTION, {"GET", "POST"}, pedido_nuevo);
  p.add("pedidos/<uuid:pk>/", "pedido_detail", TODO_STAFF, {"GET"}, pedido_detail);
  // The actions change data on POST only; another method checks that the
  // order exists and answers as it stands.
  p.add("pedidos/<uuid:pk>/estado/", "pedido_estado", GESTION, {"GET", "POST"}, pedido_estado);
  // Needs GESTION although it only reads, because the section is rendered with the manager's
  // controls; pedido_detail alone removes them.
  p.add("pedidos/<uuid:pk>/lineas/", "pedido_lineas", GESTION, {"GET"}, pedido_lineas);
  p.add("pedidos/<uuid:pk>/linea/nueva/", "pedido_linea_nueva", GESTION, {"GET", "POST"}, pedido_linea_nueva);
  // The parameter names "pk" and "lid" are the ones the views read through param_uuid and the ones
  // ruta_linea fills in.
  p.add("pedidos/<uuid:pk>/linea/<uuid:lid>/editar/", "pedido_linea_editar", GESTION, {"GET", "POST"},
        pedido_linea_editar);
  p.add("pedidos/<uuid:pk>/linea/<uuid:lid>/borrar/", "pedido_linea_borrar", GESTION, {"GET", "POST"},
        pedido_linea_borrar);
  p.add("pedidos/<uuid:pk>/linea/<uuid:lid>/recibir/", "pedido_linea_recibir", GESTION, {"GET", "POST"},
        pedido_linea_recibir);
  p.add("pedidos/<uuid:pk>/linea/<uuid:lid>/devolucion/", "pedido_linea_devolucion", GESTION, {"GET", "POST"},
        pedido_linea_devolucion);
  p.add("pedidos/<uuid:pk>/linea/<uuid:lid>/devolucion/resolver/", "pedido_linea_devolucion_resolver", GESTION,
        {"GET", "POST"}, pedido_linea_devolucion_resolver);
}

}  // namespace vel::ui
