/*
 * Serves the repair-order screens: the filtered list, the vehicle picker, creation, the order
 * page, header edit, annulment, PDF and the lines section. Views turn records into JSON with the
 * *_json helpers and render a page or a fragment. A POST that changes an existing order keeps one
 * sequence: bloquear locks the row, _or_editable judges its state, and only then is anything
 * written. Checking before locking would let a concurrent annulment slip in between. Line actions
 * answer with seccion_lineas, which reads the lines again, so rows and totals match what is
 * stored.
 */
#include "vel_ui/views/ordenes.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/cache/cache.h"
#include "vel_core/datetime.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/text.h"
#include "vel_domain/services/numeracion.h"
#include "vel_ui/forms/documentos.h"
#include "vel_ui/menu.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/views/contacto.h"
#include "vel_ui/views/ordenes_recepcion.h"
#include "vel_ui/views/ordenes_trabajo.h"

namespace vel::ui {

namespace http = core::http;
using core::Decimal;
using core::Uuid;
using domain::Cliente;
using domain::LineaDocumento;
using domain::OrdenReparacion;
using domain::Vehiculo;
using nlohmann::json;

namespace {

// kResultados and kLineas are fragments sent through render_fragmento; the others are whole pages.
constexpr std::string_view kLista = "vel_ui/taller/ordenes_list.html";
constexpr std::string_view kSelector = "vel_ui/taller/doc_seleccionar_vehiculo.html";
constexpr std::string_view kResultados = "vel_ui/taller/_doc_buscar_vehiculo.html";
constexpr std::string_view kNueva = "vel_ui/taller/orden_form.html";
constexpr std::string_view kDetalle = "vel_ui/taller/orden_detail.html";
constexpr std::string_view kEditar = "vel_ui/taller/orden_form_editar.html";
constexpr std::string_view kAnular = "vel_ui/taller/orden_anular.html";
constexpr std::string_view kLineas = "vel_ui/taller/_lineas_section.html";

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.ordenes"); }

// Used for errors, notices and optional addresses, where empty means there is none: the template
// then receives null.
json o_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

// The path of a URL name with its parameters in the configuration that
// dispatches the request, else `fallback` (a screen of another area that
// this configuration does not mount yet).
std::string ruta(const http::Request& request, std::string_view nombre,
                 const std::vector<std::pair<std::string, std::string>>& params, std::string fallback) {
  return url_o(request, nombre, params, fallback);
}

// resto brings its own closing slash, as in "lineas/", and is empty for the order page itself.
std::string ruta_orden(const http::Request& request, std::string_view nombre, const Uuid& id, std::string_view resto) {
  return ruta(request, nombre, {{"pk", id.str()}}, "/ordenes/" + id.str() + "/" + std::string(resto));
}

// Unlike ruta_orden, takes the bare action word and adds the slashes: "editar" ends the path as
// "/editar/".
std::string ruta_linea(const http::Request& request, std::string_view nombre, const Uuid& orden, const Uuid& linea,
                       std::string_view accion) {
  return ruta(request, nombre, {{"pk", orden.str()}, {"lid", linea.str()}},
              "/ordenes/" + orden.str() + "/linea/" + linea.str() + "/" + std::string(accion) + "/");
}

std::string url_detalle(const http::Request& request, const Uuid& id) {
  return ruta_orden(request, "vel_ui:orden_detail", id, "");
}

// Free text posted by a page, trimmed; NUL characters, which no text column
// can hold, are dropped.
std::string texto_posteado(const http::MultiDict& datos, std::string_view clave) {
  std::string texto = core::text::strip(datos.get(clave, ""));
  std::erase(texto, '\0');
  return texto;
}

// Drops NUL characters but does not trim, for text that has already been read or put together.
std::string texto_limpio(std::string texto) {
  std::erase(texto, '\0');
  return texto;
}

// A view called without the middleware gets an empty token and can still render its page.
std::string csrf(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// "dd/mm/yyyy HH:MM" in Madrid time.
std::string fecha_hora(const core::Instant& instante) { return core::format_madrid(instante, "%d/%m/%Y %H:%M"); }

std::string color_estado(std::string_view estado) { return std::string(color_de(COLORES_OR_ESTADO, estado)); }

// The derived keys are added after the model's own JSON, so they win over fields of the same name.
json cliente_json(const http::Request& request, const Cliente& c) {
  json j = c.to_json();
  j["nombre_completo"] = c.nombre_fiscal();
  j["url"] = ruta(request, "vel_ui:cliente_detail", {{"pk", c.id.get().str()}}, "/clientes/" + c.id.get().str() + "/");
  return j;
}

// The strip covers a missing make or model: with an empty make and the model "A" the joined text
// is " A", shown as "A".
json vehiculo_json(const http::Request& request, const Vehiculo& v) {
  json j = v.to_json();
  j["descripcion"] = core::text::strip(v.marca.get() + " " + v.modelo.get());
  j["url"] =
      ruta(request, "vel_ui:vehiculo_detail", {{"pk", v.id.get().str()}}, "/vehiculos/" + v.id.get().str() + "/");
  return j;
}

// An order with its customer and vehicle (read through todos(), as
// forward references are, so a tombstoned customer still shows).
struct OrdenConDatos {
  OrdenReparacion orden;
  Cliente cliente;
  Vehiculo vehiculo;
};

// Reads customer and vehicle one by one, which suits a single order; ordenes_list fills the same
// struct from batched reads. A reference that finds no row leaves a blank record, so orden_json
// can always build both objects.
OrdenConDatos con_datos(OrdenReparacion orden) {
  // The order is moved first, so the reads below must go through d.orden and not through the
  // parameter.
  OrdenConDatos d{std::move(orden), {}, {}};
  if (auto c = d.orden.cliente.fetch()) d.cliente = std::move(*c);
  if (auto v = d.orden.vehiculo.fetch()) d.vehiculo = std::move(*v);
  return d;
}

// Keeps the model's raw fields and adds what a page prints: labels, colour, formatted dates and
// addresses. The order lists, the order page and the edit pages share it, so a key removed here
// affects them together.
json orden_json(const http::Request& request, const OrdenConDatos& d) {
  const OrdenReparacion& o = d.orden;
  json j = o.to_json();
  j["str"] = o.str();
  j["tipo_label"] = domain::TipoOrden::choices().label(o.tipo.get());
  j["estado_label"] = domain::EstadoOR::choices().label(o.estado.get());
  j["estado_color"] = color_estado(o.estado.get());
  j["prioridad_label"] = domain::PrioridadOrden::choices().label(o.prioridad.get());
  j["fecha_apertura_txt"] = fecha_hora(o.fecha_apertura.get());
  // An unset date or reading gives empty text. The test is for presence, not value, so a reading
  // of 0 km is still shown.
  j["fecha_estimada_pieza_txt"] = o.fecha_estimada_pieza.get() ? o.fecha_estimada_pieza.get()->dmy_slash() : "";
  j["km_entrada_txt"] = o.km_entrada.get() ? pdf::num(*o.km_entrada.get(), 0) + " km" : "";
  j["cliente"] = cliente_json(request, d.cliente);
  j["vehiculo"] = vehiculo_json(request, d.vehiculo);
  j["url"] = url_detalle(request, o.id.get());
  return j;
}

// The live lines of an order in line order.
std::vector<LineaDocumento> lineas_vivas(const OrdenReparacion& orden) {
  // creado_en settles the order of lines that share the same position number.
  return LineaDocumento::objects().filter({{"orden_reparacion", orden.id.get()}}).order_by({"orden", "creado_en"}).all();
}

// The live line `lid` of the order, or none.
std::optional<LineaDocumento> linea_de(const OrdenReparacion& orden, const Uuid& lid) {
  // Both conditions matter: a real line id placed under another order's address finds nothing.
  return LineaDocumento::objects().filter({{"pk", lid}, {"orden_reparacion", orden.id.get()}}).first();
}

// The order row, re-read under a row lock held until the request's
// transaction ends: the state checked next is the one the change applies to.
OrdenReparacion bloquear(const Uuid& pk) {
  return obtener_o_404(OrdenReparacion::objects().select_for_update(), pk);
}

json linea_json(const http::Request& request, const OrdenReparacion& orden, const LineaDocumento& l,
                const std::vector<domain::TipoProducto>& tipos, bool editando) {
  // The approval has three states: approved, rejected and, when unset, pending. An empty optional
  // equals neither true nor false, so exactly one of the three es_ flags below is set.
  const std::optional<bool> aprobada = l.aprobada.get();
  const Uuid& oid = orden.id.get();
  const Uuid& lid = l.id.get();
  json j = linea_documento_json(l, tipos, editando);
  j.update({{"aprobada", aprobada ? json(*aprobada) : json(nullptr)},
            {"es_aprobada", aprobada == true},
            {"es_rechazada", aprobada == false},
            {"es_pendiente", !aprobada.has_value()},
            {"editar_url", ruta_linea(request, "vel_ui:orden_linea_editar", oid, lid, "editar")},
            {"borrar_url", ruta_linea(request, "vel_ui:orden_linea_borrar", oid, lid, "borrar")},
            {"aprobar_url", ruta_linea(request, "vel_ui:orden_linea_aprobar", oid, lid, "aprobar")}});
  return j;
}

// The lines section: the order, its live lines with their amounts and the
// order's totals, whether it may change, the line types, the line shown in
// edit mode (none) and an error of the last action (none).
json contexto_lineas(const http::Request& request, const OrdenConDatos& d, const domain::Taller& taller,
                     const std::optional<Uuid>& editando, const std::string& error = {}) {
  // The order's state is taken from the record the caller passes, while the lines are queried
  // here. A caller that has just saved a line therefore gets it back in the rows and in the
  // totals.
  const OrdenReparacion& orden = d.orden;
  const std::vector<domain::TipoProducto> tipos = _tipos_linea(taller);
  const std::vector<LineaDocumento> lineas = lineas_vivas(orden);
  const bool editable = _or_editable(orden);
  json filas = json::array();
  json en_edicion = nullptr;
  // Starting at zero gives an order without lines totals to show.
  Decimal base = Decimal::from_string("0.00"), iva = Decimal::from_string("0.00");
  for (const LineaDocumento& l : lineas) {
    // The totals are sums of each line's own base and VAT amounts, not a rate applied to the
    // overall base. Lines with different VAT rates can thus be mixed, and each live line counts
    // whatever its approval mark.
    base += l.base_linea();
    iva += l.cuota_iva_linea();
    // A line opens for editing only while the order may change; otherwise the request for edit
    // mode is ignored and the section is read-only.
    const bool esta = editable && editando && *editando == l.id.get();
    filas.push_back(linea_json(request, orden, l, tipos, esta));
    // The open row appears twice in the context: in its place among the rows and as editando.
    if (esta) en_edicion = filas.back();
  }
  json tipos_linea = json::array();
  for (const auto& t : tipos) tipos_linea.push_back({{"codigo", t.codigo.get()}, {"nombre", t.nombre.get()}});
  const Uuid& oid = orden.id.get();
  // Totals go out in two forms: plain decimal strings, and texts with the currency format shared
  // with the PDFs.
  return {{"orden", orden_json(request, d)},
          {"lineas", std::move(filas)},
          {"hay_lineas", !lineas.empty()},
          {"editable", editable},
          {"tipos_linea", std::move(tipos_linea)},
          {"opciones_tipo_nueva", opciones_tipo(tipos, domain::TipoLinea::recambio)},
          {"editando", en_edicion},
          {"error_lineas", o_null(error)},
          {"totales",
           {{"base", base.to_string()},
            {"iva", iva.to_string()},
            {"total", (base + iva).to_string()},
            {"base_txt", pdf::eur(base)},
            {"iva_txt", pdf::eur(iva)},
            {"total_txt", pdf::eur(base + iva)}}},
          {"lineas_url", ruta_orden(request, "vel_ui:orden_lineas", oid, "lineas/")},
          {"linea_nueva_url", ruta_orden(request, "vel_ui:orden_linea_nueva", oid, "linea/nueva/")},
          // The add row's article suggestions, only where the search is mounted.
          {"articulos_url", o_null(url_o(request, "vel_ui:articulos_buscar", ""))}};
}

// The common answer of the line views. editando keeps one row open, and error is shown in the
// section itself, so a refused action still returns a complete fragment.
http::Response seccion_lineas(const Engine& engine, http::Request& request, const OrdenReparacion& orden,
                              const domain::Taller& taller, const std::optional<Uuid>& editando = std::nullopt,
                              const std::string& error = {}) {
  return render_fragmento(engine, request, kLineas, contexto_lineas(request, con_datos(orden), taller, editando, error));
}

// Saves a line the screen has filled; a refusal of the record (which the
// lenient readers should have made impossible) is the section's error.
std::string guardar_linea(LineaDocumento& linea) {
  // Empty text means saved. Only a validation refusal becomes a message; any other exception
  // passes through to the caller.
  try {
    linea.save();
    return {};
  } catch (const core::ValidationError& e) {
    // The message may quote posted text, so it is folded to one line before it reaches the log.
    logger()->info("Línea de orden rechazada: {}", core::log::one_line(e.what()));
    return "No se pudo guardar la línea: " + std::string(e.what());
  }
}

// 32 random hexadecimal digits.
std::string clave_aleatoria() {
  unsigned char bytes[16];
  // RAND_bytes reports success with 1. Anything else throws, since going on would build the key
  // from uninitialised bytes.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No se pudo obtener aleatoriedad segura");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, two digits to a byte: 0x3c gives "3" and then "c", so 16 bytes make 32
    // digits.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// Accepts exactly the shape clave_aleatoria produces, lower case only. Posted text of any other
// length or alphabet never becomes part of a cache key.
bool es_clave_envio(std::string_view s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The alias that order writes go to. The blocks around the cache calls open on it, so that they
// nest in the transaction that stores the order.
std::string alias_escritura() {
  return core::db::alias_for(OrdenReparacion::model_meta().label, core::db::Operation::write);
}

// The new-order form's submission key in the cache, none for a form without
// a usable key (it is then not protected against a second submit).
std::optional<std::string> clave_cache_envio(const domain::Taller& taller, const std::string& clave) {
  // The workshop's id is part of the key, so equal form keys in two workshops do not meet.
  if (!es_clave_envio(clave)) return std::nullopt;
  return "orden_nueva:" + taller.id.get().str() + ":" + clave;
}

// Builds the form for a first visit and for the reply to a customer without vehicles. Each
// rendering carries a new clave_envio: pages opened separately can each create an order, while
// resending one page cannot.
json contexto_nueva(http::Request& request, const Cliente& cliente, const std::vector<Vehiculo>& vehiculos,
                    const std::optional<Uuid>& presel, const std::string& error) {
  json lista = json::array();
  for (const Vehiculo& v : vehiculos) {
    json j = vehiculo_json(request, v);
    // A preselected id that is not among the customer's vehicles marks none of them.
    j["selected"] = presel && *presel == v.id.get();
    lista.push_back(std::move(j));
  }
  return {{"titulo", "Nueva orden de reparación"},
          {"cliente", cliente_json(request, cliente)},
          {"hay_vehiculos", !vehiculos.empty()},
          {"vehiculos", std::move(lista)},
          {"tipos", opciones(domain::TipoOrden::choices(), domain::TipoOrden::averia)},
          {"vehiculo_presel", presel ? json(presel->str()) : json(nullptr)},
          {"clave_envio", clave_aleatoria()},
          {"error", o_null(error)},
          {"vehiculo_nuevo_url", ruta(request, "vel_ui:vehiculo_nuevo", {{"pk", cliente.id.get().str()}},
                                      "/clientes/" + cliente.id.get().str() + "/vehiculo/nuevo/")},
          {"accion_url", ruta(request, "vel_ui:orden_nueva", {{"pk", cliente.id.get().str()}},
                              "/clientes/" + cliente.id.get().str() + "/orden/nueva/")},
          {"csrf_token", csrf(request)}};
}

// The order this form's key already created, when it still exists.
std::optional<OrdenReparacion> orden_de_la_clave(const std::optional<std::string>& valor) {
  // Several cases count as no order: no cached value, the empty text stored while the key is only
  // claimed, which does not parse as an id, and the id of an order that is no longer live.
  if (!valor) return std::nullopt;
  const std::optional<Uuid> id = Uuid::parse(*valor);
  if (!id) return std::nullopt;
  return OrdenReparacion::objects().filter({{"pk", *id}}).first();
}

}  // namespace

// ---------------------------------------------------------------- list

http::Response ordenes_list(const Engine& engine, http::Request& request) {
  // Without a workshop the page still renders, filters included, over the empty page prepared
  // below.
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const std::string tipo = request.query.get("tipo", "");
    const std::string estado = request.query.get("estado", "");
    const std::string importado = _filtro_importado(request);
    Pagina<OrdenReparacion> pagina = _pagina_vacia<OrdenReparacion>();
    if (taller) {
      auto consulta = OrdenReparacion::objects();
      // The value comes from the address bar, so it is checked against the known choices first; an
      // unknown one adds no condition.
      if (domain::TipoOrden::choices().contains(tipo)) consulta = consulta.filter({{"tipo", tipo}});
      if (domain::EstadoOR::choices().contains(estado)) consulta = consulta.filter({{"estado", estado}});
      consulta = _aplicar_filtro_importado(consulta, importado);
      // Newest first. The number settles equal opening times, so that rows keep their place from
      // one page to the next.
      pagina = _pagina(consulta.order_by({"-fecha_apertura", "-numero"}), request);
    }
    // The customers and vehicles of the page in two reads.
    std::vector<Uuid> ids_cliente, ids_vehiculo;
    // Several orders may repeat an id; the maps below hold one record for each, and every order
    // copies its own from there.
    for (const auto& o : pagina.filas) {
      if (o.cliente.has_value()) ids_cliente.push_back(o.cliente.id());
      if (o.vehiculo.has_value()) ids_vehiculo.push_back(o.vehiculo.id());
    }
    std::map<Uuid, Cliente> clientes;
    std::map<Uuid, Vehiculo> vehiculos;
    if (!ids_cliente.empty())
      for (Cliente& c : Cliente::todos().filter({{"pk__in", ids_cliente}}).all()) clientes.emplace(c.id.get(), c);
    if (!ids_vehiculo.empty())
      for (Vehiculo& v : Vehiculo::todos().filter({{"pk__in", ids_vehiculo}}).all()) vehiculos.emplace(v.id.get(), v);

    json filas = json::array();
    for (const auto& o : pagina.filas) {
      OrdenConDatos d{o, {}, {}};
      // An order whose customer or vehicle was not read keeps the blank record, the same outcome
      // as in con_datos.
      if (auto it = clientes.find(o.cliente.get().value_or(Uuid())); it != clientes.end()) d.cliente = it->second;
      if (auto it = vehiculos.find(o.vehiculo.get().value_or(Uuid())); it != vehiculos.end()) d.vehiculo = it->second;
      json j = orden_json(request, d);
      // The list shows the day alone, taken in local time, because the stored instant can fall on
      // a different date.
      j["fecha_apertura_fecha"] = core::local_date(o.fecha_apertura.get()).dmy_slash();
      filas.push_back(std::move(j));
    }
    // This filter has no choices type of its own, so its options are written out; the empty value
    // means no filter.
    const json importados = json::array({
        {{"value", ""}, {"label", "Todas"}, {"selected", importado.empty()}},
        {{"value", "importados"}, {"label", "Importadas"}, {"selected", importado == "importados"}},
        {{"value", "nativos"}, {"label", "Creadas aquí"}, {"selected", importado == "nativos"}},
    });
    // qs_extra carries the three filters into the paging links, without which moving to page 2
    // would drop them. puede_crear only decides whether the button shows; access to the picker is
    // set by its route.
    json contexto = {{"titulo", "Órdenes de reparación"},
                     {"ordenes", std::move(filas)},
                     {"pagina", contexto_pagina(pagina)},
                     {"tipos", opciones(domain::TipoOrden::choices(), tipo)},
                     {"estados", opciones(domain::EstadoOR::choices(), estado)},
                     {"importados", importados},
                     {"filtro_tipo", tipo},
                     {"filtro_estado", estado},
                     {"filtro_importado", importado},
                     {"qs_extra", _qs_pagina({{"tipo", tipo}, {"estado", estado}, {"importado", importado}})},
                     {"hay_filtros", !tipo.empty() || !estado.empty() || !importado.empty()},
                     // The picker that starts an order is for management.
                     {"puede_crear", menu_visible(request, {GESTION.begin(), GESTION.end()})},
                     {"lista_url", url_o(request, "vel_ui:ordenes_list", "/ordenes/")},
                     {"nueva_url", url_o(request, "vel_ui:doc_seleccionar_vehiculo", "/doc/seleccionar-vehiculo/") +
                                       "?destino=orden"}};
    return render_page(engine, request, kLista, std::move(contexto));
  });
}

// ---------------------------------------------------------------- vehicle picker

namespace {

// Limits the parameter to two known words. A missing or unknown value means "presupuesto", so
// callers need to test for "orden" only.
std::string destino_de(const http::Request& request) {
  const std::string destino = request.query.get("destino", "");
  return destino == "orden" || destino == "presupuesto" ? destino : std::string("presupuesto");
}

}  // namespace

http::Response doc_seleccionar_vehiculo(const Engine& engine, http::Request& request) {
  // The picker opens with no results and reads no workshop data; the rows come later from
  // doc_buscar_vehiculo, which receives the same destino.
  const std::string destino = destino_de(request);
  json contexto = {{"titulo", destino == "orden" ? "Nueva orden de reparación" : "Nuevo presupuesto"},
                   {"destino", destino},
                   {"es_orden", destino == "orden"},
                   {"buscar_url", url_o(request, "vel_ui:doc_buscar_vehiculo", "/doc/buscar-vehiculo/")},
                   {"resultados", json::array()},
                   {"q", ""}};
  return render_page(engine, request, kSelector, std::move(contexto));
}

http::Response doc_buscar_vehiculo(const Engine& engine, http::Request& request) {
  const std::string q = texto_posteado(request.query, "q");
  const std::string destino = destino_de(request);
  json resultados = json::array();
  // The workshop is fetched here and not through con_taller, because this view answers its
  // fragment even without one, with no results.
  const std::optional<domain::Taller> taller = _taller(request);
  if (taller && core::text::length(q) >= 2) {
    // Stays open to the end of the block: both the query and the customer reads in the loop depend
    // on the workshop it sets.
    domain::UsarTaller scope(taller->id.get());
    using core::orm::Q;
    // One match in any of these fields is enough, without regard to case. The term is matched as a
    // single piece, so a name and a surname typed together do not match two separate fields.
    const Q coincide = Q({{"matricula__icontains", q}}) | Q({{"marca__icontains", q}}) |
                       Q({{"modelo__icontains", q}}) | Q({{"cliente__nombre__icontains", q}}) |
                       Q({{"cliente__apellidos__icontains", q}}) | Q({{"cliente__razon_social__icontains", q}}) |
                       Q({{"cliente__telefono__icontains", q}});
    // The vehicle query hides deleted vehicles but says nothing about their owners, so inactive
    // and tombstoned customers are excluded explicitly. The two filters combine with AND; the
    // alternatives stay inside coincide.
    const std::vector<Vehiculo> vehiculos = Vehiculo::objects()
                                                .filter({{"cliente__activo", true}, {"cliente__borrado_en__isnull", true}})
                                                .filter(coincide)
                                                .order_by({"cliente__nombre", "matricula"})
                                                .limit(MAX_RESULTADOS_SELECTOR)
                                                .all();
    for (const Vehiculo& v : vehiculos) {
      std::optional<Cliente> c = v.cliente.fetch();
      // The address of the new document needs the customer's id, so a vehicle without a readable
      // one cannot be offered.
      if (!c) continue;
      const std::string cid = c->id.get().str();
      // The path carries the customer and the query string the vehicle: orden_nueva reads
      // "vehiculo" as its preselection.
      const std::string base =
          destino == "orden"
              ? ruta(request, "vel_ui:orden_nueva", {{"pk", cid}}, "/clientes/" + cid + "/orden/nueva/")
              : ruta(request, "vel_ui:presupuesto_nuevo", {{"pk", cid}}, "/clientes/" + cid + "/presupuesto/nuevo/");
      json j = vehiculo_json(request, v);
      j["cliente"] = cliente_json(request, *c);
      j["elegir_url"] = base + "?vehiculo=" + v.id.get().str();
      resultados.push_back(std::move(j));
    }
  }
  std::string aviso;
  // An empty search gives no notice, one character asks for more, and two or more without a result
  // say that nothing matched.
  if (!q.empty() && core::text::length(q) < 2) aviso = "Escribe al menos dos caracteres.";
  if (core::text::length(q) >= 2 && resultados.empty()) aviso = "Ningún vehículo coincide con «" + q + "».";
  return render_fragmento(engine, request, kResultados,
                          {{"resultados", std::move(resultados)}, {"q", q}, {"destino", destino}, {"aviso", o_null(aviso)}});
}

// ---------------------------------------------------------------- new order

http::Response orden_nueva(const Engine& engine, http::Request& request) {
  // Here the routed id is the customer's. A POST passes through four steps: choose one of the
  // customer's vehicles, claim the form's key, store the order under its number, and write the
  // order's id into the key.
  return con_taller(request, [&](const domain::Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    const std::vector<Vehiculo> vehiculos =
        Vehiculo::objects().filter({{"cliente", cliente.id.get()}}).order_by({"matricula"}).all();
    // The preselected vehicle comes from the picker's address; text that is not an id counts as
    // none.
    if (request.method != "POST") {
      return render_page(engine, request, kNueva,
                         contexto_nueva(request, cliente, vehiculos, _uuid_o_none(request.query.get("vehiculo")),
                                        vehiculos.empty() ? std::string(MSG_CLIENTE_SIN_VEHICULOS) : ""));
    }
    // Checked before the vehicle id, because with an empty list the search below would end in a
    // 404 and hide the explanation.
    if (vehiculos.empty()) {
      return render_page(engine, request, kNueva,
                         contexto_nueva(request, cliente, vehiculos, std::nullopt, std::string(MSG_CLIENTE_SIN_VEHICULOS)));
    }
    // The posted id is looked for in the customer's own list, so a vehicle of another customer is
    // a 404 even when it exists. The pointer refers to an element of vehiculos, which must stay
    // unchanged until the order has taken the id.
    const std::optional<Uuid> vid = _uuid_o_none(request.form.get("vehiculo"));
    const Vehiculo* vehiculo = nullptr;
    for (const Vehiculo& v : vehiculos)
      if (vid && v.id.get() == *vid) vehiculo = &v;
    if (vehiculo == nullptr) throw core::NotFound();

    // A second submit of the same form (a double click, a resent request)
    // finds its key taken and goes to the order the first one created. The
    // key is written inside the request's transaction: a concurrent second
    // submit waits for the first to commit, and one that rolls back leaves
    // no key behind (in the database cache; the desktop's memory cache
    // serialises writers anyway).
    const std::optional<std::string> clave =
        clave_cache_envio(taller, core::text::strip(request.form.get("clave_envio", "")));
    // A form without a usable key skips this block and goes straight to creating the order.
    bool clave_tomada = false;
    if (clave) {
      std::optional<std::string> previa;
      try {
        // The nested block confines a failing cache statement: it is undone alone, and the
        // surrounding transaction can still store the order.
        core::db::Atomic punto(alias_escritura());
        auto& cache = core::cache::default_cache();
        // add writes only when the key is absent, so one submit wins it. The value is empty for
        // now because the order has no id yet.
        clave_tomada = cache.add(*clave, "", std::chrono::seconds(VIDA_CLAVE_ORDEN_NUEVA));
        if (!clave_tomada) previa = cache.get(*clave);
      } catch (const std::exception& e) {
        // A cache failure does not stop the work. With the key not taken and previa empty, the
        // next step finds no earlier order and this submit creates one, merely without protection
        // against a repeat.
        core::log::warning_exc(logger(), "Caché no disponible para la clave de la orden nueva", e);
      }
      if (!clave_tomada) {
        // The second submit ends here: previa holds the first order's id, and the browser is sent
        // to that order.
        if (std::optional<OrdenReparacion> hecha = orden_de_la_clave(previa))
          return http::Response::redirect(url_detalle(request, hecha->id.get()));
        // A stale key (its order was never stored): this submit creates it.
        clave_tomada = true;
      }
    }

    // Workshop, customer, state and opening time are set by the view. Of the form, only the
    // vehicle, type, reading and description are used.
    OrdenReparacion orden;
    orden.taller = taller.id.get();
    orden.cliente = cliente.id.get();
    orden.vehiculo = vehiculo->id.get();
    orden.estado = std::string(domain::EstadoOR::abierta);
    orden.fecha_apertura = core::Instant::now();
    const std::string tipo = core::text::strip(request.form.get("tipo", ""));
    // An unknown or missing type becomes averia, the same one the form offers as its default.
    orden.tipo = domain::TipoOrden::choices().contains(tipo) ? tipo : std::string(domain::TipoOrden::averia);
    // A reading of 0 is kept; -5 and 4294967296, one above the limit, are both stored as absent.
    const std::optional<std::int64_t> km = _entero(request.form.get("km_entrada"));
    // A negative reading, or one beyond the column, counts as absent.
    orden.km_entrada = km && *km >= 0 && *km <= 4'294'967'295LL ? km : std::nullopt;
    orden.descripcion_averia_cliente = texto_posteado(request.form, "averia");
    // The number is assigned and the order saved in one call, so the fields must be complete
    // before it. The code below relies on the id of the stored order.
    domain::services::asignar_numero_y_guardar(orden);

    // Replaces the empty placeholder with the order's id, which a repeated submit needs for its
    // redirect, and starts the key's lifetime again.
    if (clave && clave_tomada) {
      try {
        core::db::Atomic punto(alias_escritura());
        core::cache::default_cache().set(*clave, orden.id.get().str(), std::chrono::seconds(VIDA_CLAVE_ORDEN_NUEVA));
      } catch (const std::exception& e) {
        // Logged only: the order is already saved and must not be lost over a cache entry.
        core::log::warning_exc(logger(), "No se pudo recordar la clave de la orden nueva", e);
      }
    }
    // Redirecting after the POST means that reloading the order page does not send the form again.
    return http::Response::redirect(url_detalle(request, orden.id.get()));
  });
}

// ---------------------------------------------------------------- order page

http::Response orden_detail(const Engine& engine, http::Request& request) {
  // The page includes the lines section, so it starts from that section's context and adds the
  // header, the actions and the parts owned by the contact, reception and work screens.
  return con_taller(request, [&](const domain::Taller& taller) {
    const OrdenConDatos d = con_datos(obtener_o_404<OrdenReparacion>(param_uuid(request)));
    const OrdenReparacion& orden = d.orden;
    const Uuid& id = orden.id.get();
    json contexto = contexto_lineas(request, d, taller, std::nullopt);
    // Taken from the section's context, so that the invoice button and the lines agree on whether
    // the order is open.
    const bool editable = contexto["editable"];
    const bool hay_lineas = contexto["hay_lineas"];
    json prioridades = opciones(domain::PrioridadOrden::choices(), orden.prioridad.get());
    json factura = nullptr;
    // The invoice is looked up only in the invoiced state. If there are several, the latest by
    // issue date is shown, then by creation; if none is found the link stays null.
    if (orden.estado.get() == domain::EstadoOR::facturada) {
      if (auto f = domain::Factura::objects()
                       .filter({{"orden_reparacion", id}})
                       .order_by({"-fecha_expedicion", "-creado_en"})
                       .first()) {
        const std::string fid = f->id.get().str();
        factura = {{"id", fid},
                   {"numero_completo", f->numero_completo.get()},
                   {"url", ruta(request, "vel_ui:factura_detail", {{"pk", fid}}, "/facturas/" + fid + "/")}};
      }
    }
    contexto["titulo"] = orden.str();
    contexto["prioridades"] = std::move(prioridades);
    // An invoice can be started only from an order that is still open and has at least one live
    // line.
    contexto["puede_facturar"] = editable && hay_lineas;
    contexto["factura_or"] = std::move(factura);
    contexto["facturar_url"] = ruta_orden(request, "vel_ui:or_facturar", id, "facturar/");
    contexto["pdf_url"] = ruta_orden(request, "vel_ui:orden_pdf", id, "pdf/");
    contexto["inspeccion_pdf_url"] = ruta_orden(request, "vel_ui:orden_inspeccion_pdf", id, "inspeccion/pdf/");
    contexto["editar_url"] = ruta_orden(request, "vel_ui:orden_editar", id, "editar/");
    contexto["anular_url"] = ruta_orden(request, "vel_ui:orden_anular", id, "anular/");
    contexto["lista_url"] = url_o(request, "vel_ui:ordenes_list", "/ordenes/");
    contexto["csrf_token"] = csrf(request);
    // update overwrites equal keys, so these additions must not reuse the names set above unless
    // they are meant to replace them.
    contexto.update(_wa_ctx_orden(orden, d.cliente, d.vehiculo, taller, request));
    anadir_contexto_recepcion(contexto, orden, taller, request);
    anadir_contexto_trabajo(contexto, orden, taller, request);
    return render_page(engine, request, kDetalle, std::move(contexto));
  });
}

// ---------------------------------------------------------------- header edit

http::Response orden_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Uuid pk = param_uuid(request);
    // A GET only shows the form and takes no lock; a POST locks first, so the state tested next
    // cannot change before the save.
    OrdenReparacion orden = request.method == "POST" ? bloquear(pk) : obtener_o_404<OrdenReparacion>(pk);
    // A closed order goes back to its page on either method, before the form is built or bound.
    if (!_or_editable(orden)) return http::Response::redirect(url_detalle(request, pk));
    OrdenForm form(orden);
    std::string error;
    if (request.method == "POST") {
      form.bind(request.form, request.files);
      if (form.is_valid()) {
        try {
          // The posted values reach the record only after the form has accepted them. Invalid
          // input skips this and is shown again with the form's own messages, while error is kept
          // for a refusal by the record.
          form.save_to(orden);
          orden.save();
          return http::Response::redirect(url_detalle(request, pk));
        } catch (const core::ValidationError& e) {
          // The form checks what the record checks; should they ever
          // differ, the refusal is shown and nothing is saved.
          error = e.what();
        }
      }
    }
    json contexto = {{"titulo", "Editar " + orden.str()},
                     {"error", o_null(error)},
                     {"form", form.as_context()},
                     {"orden", orden_json(request, con_datos(orden))},
                     {"accion_url", ruta_orden(request, "vel_ui:orden_editar", pk, "editar/")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kEditar, std::move(contexto));
  });
}

// ---------------------------------------------------------------- annulment

http::Response orden_anular(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Uuid pk = param_uuid(request);
    // A POST locks the row before it looks at the state: of two submits of
    // the annulment, the second waits for the first and then finds the
    // order annulled.
    OrdenReparacion orden = request.method == "POST" ? bloquear(pk) : obtener_o_404<OrdenReparacion>(pk);
    // For a repeated annulment this is where the second submit ends: it finds the order no longer
    // editable and is sent to its page, so no second note is written.
    if (!_or_editable(orden)) return http::Response::redirect(url_detalle(request, pk));
    std::string error;
    if (request.method == "POST") {
      const std::string motivo = texto_posteado(request.form, "motivo");
      // The reason is mandatory. Blank text, or only spaces, changes nothing and shows the form
      // again with the message.
      if (!motivo.empty()) {
        orden.estado = std::string(domain::EstadoOR::anulada);
        orden.save();
        // The reason is kept as a note on the order. It is saved after the new state and within
        // the same request's transaction.
        domain::NotaOrden nota;
        nota.taller = taller.id.get();
        nota.orden_reparacion = pk;
        nota.texto = texto_limpio(std::string(PREFIJO_NOTA_ANULACION) + motivo);
        nota.save();
        return http::Response::redirect(url_detalle(request, pk));
      }
      error = std::string(MSG_MOTIVO_ANULACION);
    }
    // The form comes back only on a first visit or after a blank reason, so there is no typed text
    // to restore.
    json contexto = {{"titulo", "Anular " + orden.str()},
                     {"orden", orden_json(request, con_datos(orden))},
                     {"motivo", ""},
                     {"error", error},
                     {"accion_url", ruta_orden(request, "vel_ui:orden_anular", pk, "anular/")},
                     {"csrf_token", csrf(request)}};
    return render_page(engine, request, kAnular, std::move(contexto));
  });
}

// ---------------------------------------------------------------- PDF

http::Response orden_pdf(const Engine&, http::Request& request) {
  // The state is not checked: annulled and invoiced orders can be printed too.
  return con_taller(request, [&](const domain::Taller&) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    // Shown in the browser under a name made from the order number: order 12 gives "OR-12.pdf".
    return http::Response::file(pdf::pdf_orden(orden), "application/pdf",
                                "OR-" + std::to_string(orden.numero.get()) + ".pdf", http::Disposition::inline_);
  });
}

// ---------------------------------------------------------------- lines

http::Response orden_lineas(const Engine& engine, http::Request& request) {
  // Gives the section with no row open, which also serves to leave edit mode without saving.
  return con_taller(request, [&](const domain::Taller& taller) {
    const OrdenReparacion orden = obtener_o_404<OrdenReparacion>(param_uuid(request));
    return seccion_lineas(engine, request, orden, taller);
  });
}

http::Response orden_linea_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Uuid pk = param_uuid(request);
    if (request.method != "POST") return seccion_lineas(engine, request, obtener_o_404<OrdenReparacion>(pk), taller);
    // The lock also serves the position number: two additions at once would otherwise read the
    // same maximum and both take the next place.
    const OrdenReparacion orden = bloquear(pk);
    const std::string descripcion = texto_limpio(_linea_descripcion(request.form));
    // A closed order or an empty description adds nothing and returns the section as it stands,
    // with no message.
    if (!_or_editable(orden) || descripcion.empty()) return seccion_lineas(engine, request, orden, taller);
    const core::orm::Value maximo =
        LineaDocumento::objects().filter({{"orden_reparacion", orden.id.get()}}).max("orden");
    LineaDocumento linea;
    linea.taller = taller.id.get();
    linea.orden_reparacion = orden.id.get();
    // One past the highest live position: after 4 comes 5, and the first line of an order, where
    // the maximum is null, gets 1.
    linea.orden = (maximo.is_null() ? 0 : maximo.as<std::int64_t>()) + 1;
    linea.tipo = _linea_tipo(request.form, _tipos_linea(taller));
    linea.descripcion = descripcion;
    // The second argument is the value for an empty or unreadable field: one unit, price 0, no
    // discount and 21 % VAT.
    linea.cantidad = dec_columna(request.form.get("cantidad"), "1", 10, 3);
    linea.precio_unitario = dec_columna(request.form.get("precio_unitario"), "0", 12, 2);
    linea.descuento_pct = dec_columna(request.form.get("descuento_pct"), "0", 5, 2);
    linea.tipo_iva = dec_columna(request.form.get("tipo_iva"), "21", 5, 2);
    const std::string error = guardar_linea(linea);
    return seccion_lineas(engine, request, orden, taller, std::nullopt, error);
  });
}

http::Response orden_linea_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Uuid pk = param_uuid(request);
    const OrdenReparacion orden = request.method == "POST" ? bloquear(pk) : obtener_o_404<OrdenReparacion>(pk);
    // The line is sought within this order, so an id belonging to another order is a 404 for GET
    // as well.
    std::optional<LineaDocumento> linea = linea_de(orden, param_uuid(request, "lid"));
    if (!linea) throw core::NotFound();
    // Comes before the method check, so a closed order never shows an open row.
    if (!_or_editable(orden)) return seccion_lineas(engine, request, orden, taller);
    // A GET changes nothing: it returns the section with this row in edit mode.
    if (request.method != "POST") return seccion_lineas(engine, request, orden, taller, linea->id.get());
    const std::string descripcion = texto_limpio(_linea_descripcion(request.form));
    // Without a description nothing is saved and the row stays open.
    if (descripcion.empty()) return seccion_lineas(engine, request, orden, taller, linea->id.get());
    linea->descripcion = descripcion;
    // The current type goes along as the fallback, so a posted type that is not usable does not
    // have to reset the line.
    linea->tipo = _linea_tipo(request.form, _tipos_linea(taller), linea->tipo.get());
    // An empty or unreadable number keeps the line's value.
    linea->cantidad = dec_columna(request.form.get("cantidad"), linea->cantidad->to_string(), 10, 3);
    linea->precio_unitario = dec_columna(request.form.get("precio_unitario"), linea->precio_unitario->to_string(), 12, 2);
    linea->descuento_pct = dec_columna(request.form.get("descuento_pct"), linea->descuento_pct->to_string(), 5, 2);
    linea->tipo_iva = dec_columna(request.form.get("tipo_iva"), linea->tipo_iva->to_string(), 5, 2);
    const std::string error = guardar_linea(*linea);
    // The row stays open beside the message. The section reads its lines again, so it shows the
    // stored values and not the refused ones.
    if (!error.empty()) return seccion_lineas(engine, request, orden, taller, linea->id.get(), error);
    return seccion_lineas(engine, request, orden, taller);
  });
}

http::Response orden_linea_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Uuid pk = param_uuid(request);
    const OrdenReparacion orden = request.method == "POST" ? bloquear(pk) : obtener_o_404<OrdenReparacion>(pk);
    // An id that names no live line of this order (another workshop's, a
    // deleted one) is not found.
    std::optional<LineaDocumento> linea = linea_de(orden, param_uuid(request, "lid"));
    if (!linea) throw core::NotFound();
    // Deletes on POST and only while the order is open; in other cases the section returns
    // unchanged. The line becomes a tombstone and leaves the totals, and the remaining lines keep
    // their position numbers.
    if (request.method == "POST" && _or_editable(orden)) linea->soft_delete();
    return seccion_lineas(engine, request, orden, taller);
  });
}

// Approval works as a switch with three positions, stored in the line's optional mark.
http::Response orden_linea_aprobar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Uuid pk = param_uuid(request);
    const OrdenReparacion orden = request.method == "POST" ? bloquear(pk) : obtener_o_404<OrdenReparacion>(pk);
    std::optional<LineaDocumento> linea = linea_de(orden, param_uuid(request, "lid"));
    if (!linea) throw core::NotFound();
    if (!_or_editable(orden) || request.method != "POST") return seccion_lineas(engine, request, orden, taller);
    const std::string accion = core::text::strip(request.form.get("accion", ""));
    // Stays empty for any word other than the two known ones, and then nothing is saved.
    std::optional<bool> objetivo;
    if (accion == "aprobar") objetivo = true;
    if (accion == "rechazar") objetivo = false;
    std::string error;
    // On an approved line, "aprobar" clears the mark and "rechazar" turns it to rejected; on a
    // pending line each word simply sets its own mark.
    if (objetivo) {
      // Marking the mark the line already has takes it back to pending.
      linea->aprobada = linea->aprobada.get() == objetivo ? std::nullopt : objetivo;
      error = guardar_linea(*linea);
    }
    return seccion_lineas(engine, request, orden, taller, std::nullopt, error);
  });
}

// ---------------------------------------------------------------- routes

void rutas_ordenes(Pantallas& p) {
  p.add("ordenes/", "ordenes_list", TODO_STAFF, {"GET"}, ordenes_list);
  p.add("doc/seleccionar-vehiculo/", "doc_seleccionar_vehiculo", GESTION, {"GET"}, doc_seleccionar_vehiculo);
  p.add("doc/buscar-vehiculo/", "doc_buscar_vehiculo", GESTION, {"GET"}, doc_buscar_vehiculo);
  p.add("clientes/<uuid:pk>/orden/nueva/", "orden_nueva", TODO_STAFF, {"GET", "POST"}, orden_nueva);
  p.add("ordenes/<uuid:pk>/", "orden_detail", TODO_STAFF, {"GET"}, orden_detail);
  p.add("ordenes/<uuid:pk>/editar/", "orden_editar", TODO_STAFF, {"GET", "POST"}, orden_editar);
  p.add("ordenes/<uuid:pk>/anular/", "orden_anular", TODO_STAFF, {"GET", "POST"}, orden_anular);
  p.add("ordenes/<uuid:pk>/pdf/", "orden_pdf", TODO_STAFF, {"GET"}, orden_pdf);
  p.add("ordenes/<uuid:pk>/lineas/", "orden_lineas", TODO_STAFF, {"GET"}, orden_lineas);
  // The line actions change data on POST only; another method answers the
  // section as it stands.
  p.add("ordenes/<uuid:pk>/linea/nueva/", "orden_linea_nueva", TODO_STAFF, {"GET", "POST"}, orden_linea_nueva);
  p.add("ordenes/<uuid:pk>/linea/<uuid:lid>/editar/", "orden_linea_editar", TODO_STAFF, {"GET", "POST"},
        orden_linea_editar);
  p.add("ordenes/<uuid:pk>/linea/<uuid:lid>/borrar/", "orden_linea_borrar", TODO_STAFF, {"GET", "POST"},
        orden_linea_borrar);
  p.add("ordenes/<uuid:pk>/linea/<uuid:lid>/aprobar/", "orden_linea_aprobar", TODO_STAFF, {"GET", "POST"},
        orden_linea_aprobar);
}

}  // namespace vel::ui
