/*
 * Serves the screens for a workshop's estimates: the filtered list, the form for a new one, the
 * estimate page with its line and photo sections, the state, billing and conversion actions, and
 * the PDF. rutas_presupuestos binds the handlers to paths and roles. An action handler gets its
 * estimate from presupuesto_de, which locks the row on a POST, tests convertible() and only then
 * writes; testing before locking would let another request change the state in between. Line and
 * photo actions answer with a section built from a fresh read, so it shows what was just written,
 * while state, billing and conversion redirect. The estimate page merges the contexts of both
 * sections, so their keys have to fit together.
 */
#include "vel_ui/views/presupuestos.h"

#include <openssl/rand.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/services/numeracion.h"
#include "vel_ui/forms/documentos.h"
#include "vel_ui/forms/nucleo.h"
#include "vel_ui/menu.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/views/contacto.h"

namespace vel::ui {

namespace http = core::http;
using core::Decimal;
using core::Uuid;
using domain::Cliente;
using domain::EstadoPresupuesto;
using domain::FotoPresupuesto;
using domain::LineaDocumento;
using domain::OrdenReparacion;
using domain::Presupuesto;
using domain::Vehiculo;
using nlohmann::json;

namespace {

constexpr std::string_view kLista = "vel_ui/taller/presupuestos_list.html";
constexpr std::string_view kNuevo = "vel_ui/taller/presupuesto_form.html";
constexpr std::string_view kDetalle = "vel_ui/taller/presupuesto_detail.html";
// These two are rendered alone through render_fragmento after a line or photo action. The estimate
// page's context contains the keys of both, so a key added for one of them can also reach
// kDetalle.
constexpr std::string_view kLineas = "vel_ui/taller/_presupuesto_lineas.html";
constexpr std::string_view kFotos = "vel_ui/taller/_presupuesto_fotos.html";

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.presupuestos"); }

// Turns "no error" and "no link" into JSON null, so a template sees an absent value instead of an
// empty text.
json o_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

bool es_post(const http::Request& request) { return request.method == "POST"; }

// Passes url_o the route name together with the literal path. resto brings its own trailing slash:
// "lineas/" gives "/presupuestos/<id>/lineas/", and "" gives the estimate page itself. The literal
// has to agree with the pattern registered in rutas_presupuestos.
std::string ruta_presupuesto(const http::Request& request, std::string_view nombre, const Uuid& id,
                             std::string_view resto) {
  return url_o(request, nombre, {{"pk", id.str()}}, "/presupuestos/" + id.str() + "/" + std::string(resto));
}

// Address of an action on a line or photo of the estimate. clave is the name of the child's path
// parameter in the route ("lid" or "fid"). Unlike ruta_presupuesto it adds the final slash itself:
// tramo "linea" and accion "editar" give "/presupuestos/<id>/linea/<hijo>/editar/".
std::string ruta_hijo(const http::Request& request, std::string_view nombre, std::string_view clave, const Uuid& id,
                      const Uuid& hijo, std::string_view tramo, std::string_view accion) {
  return url_o(request, nombre, {{"pk", id.str()}, {std::string(clave), hijo.str()}},
               "/presupuestos/" + id.str() + "/" + std::string(tramo) + "/" + hijo.str() + "/" +
                   std::string(accion) + "/");
}

std::string url_detalle(const http::Request& request, const Uuid& id) {
  return ruta_presupuesto(request, "vel_ui:presupuesto_detail", id, "");
}

std::string url_orden(const http::Request& request, const Uuid& id) {
  return url_o(request, "vel_ui:orden_detail", {{"pk", id.str()}}, "/ordenes/" + id.str() + "/");
}

// Gives an empty token when the middleware throws a logic_error; exceptions of other types pass
// through to the caller.
std::string csrf(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// Tests the same GESTION roles that rutas_presupuestos puts on the changing routes, so the
// controls a page offers and the requests the routes accept stay in step.
bool puede_gestionar(const http::Request& request) { return menu_visible(request, {GESTION.begin(), GESTION.end()}); }

// ------------------------------------------------------------ records

// An estimate with its customer, vehicle and generated order (read through
// todos(), as forward references are, so a tombstoned customer still shows).
struct Datos {
  Presupuesto presupuesto;
  Cliente cliente;
  Vehiculo vehiculo;
  std::optional<OrdenReparacion> orden;
};

// Loads the relations from d.presupuesto, because p has already been moved from. A customer or
// vehicle that cannot be fetched leaves a default-constructed record, so callers read the fields
// without testing for absence; only the order is optional.
Datos con_datos(Presupuesto p) {
  Datos d{std::move(p), {}, {}, std::nullopt};
  if (auto c = d.presupuesto.cliente.fetch()) d.cliente = std::move(*c);
  if (auto v = d.presupuesto.vehiculo.fetch()) d.vehiculo = std::move(*v);
  if (d.presupuesto.orden_generada.has_value()) d.orden = d.presupuesto.orden_generada.fetch();
  return d;
}

// The estimate row, re-read under a row lock held until the request's
// transaction ends: the state checked next is the one the change applies to.
Presupuesto bloquear(const Uuid& pk) { return obtener_o_404(Presupuesto::objects().select_for_update(), pk); }

// The routed estimate: locked for a POST, read for anything else.
Presupuesto presupuesto_de(const http::Request& request) {
  const Uuid pk = param_uuid(request);
  // The lock is taken for a POST alone, so viewing a section does not queue behind a change in
  // progress. Handlers that write must therefore check es_post as well as convertible(): on a GET
  // the state just read may already be changing.
  return es_post(request) ? bloquear(pk) : obtener_o_404<Presupuesto>(pk);
}

// creado_en breaks ties between lines that share a position, which keeps the order stable from one
// rendering to the next.
std::vector<LineaDocumento> lineas_vivas(const Presupuesto& p) {
  return LineaDocumento::objects().filter({{"presupuesto", p.id.get()}}).order_by({"orden", "creado_en"}).all();
}

// Both ids are in the filter, so the id of a line on another estimate gives nullopt, which the
// callers turn into NotFound.
std::optional<LineaDocumento> linea_de(const Presupuesto& p, const Uuid& lid) {
  return LineaDocumento::objects().filter({{"pk", lid}, {"presupuesto", p.id.get()}}).first();
}

// The next position among the estimate's live rows of T (1 for the first).
template <class T>
std::int64_t siguiente_posicion(const Presupuesto& p) {
  // With live rows at 1, 2 and 3 the next position is 4; if 3 is deleted it is 3 again, and if 2
  // is deleted it is still 4, as gaps are not filled. max is null when there are no rows, hence
  // the 1. Both callers hold the estimate's row lock, so two simultaneous additions to one
  // estimate do not read the same maximum.
  const core::orm::Value maximo = T::objects().filter({{"presupuesto", p.id.get()}}).max("orden");
  return maximo.is_null() ? 1 : maximo.as<std::int64_t>() + 1;
}

// Saves inside a savepoint of the request's transaction, so a refused write
// undoes only itself; the refusal is the section's error.
std::string guardar_linea(LineaDocumento& linea) {
  try {
    // The savepoint opens on the alias that writes of this model use. The guard is destroyed
    // before the catch body runs, so the failed write is already undone when the handler goes on
    // to read the lines for its answer.
    core::db::Atomic punto(core::db::alias_for(LineaDocumento::model_meta().label, core::db::Operation::write));
    linea.save();
    // An empty result means the line was saved; callers show any other text as the section's
    // error. Only ValidationError becomes text: other exceptions leave this function and end the
    // request's normal flow.
    return {};
  } catch (const core::ValidationError& e) {
    logger()->info("Línea de presupuesto rechazada: {}", core::log::one_line(e.what()));
    return "No se pudo guardar la línea: " + std::string(e.what());
  }
}

// ------------------------------------------------------------ context

std::string fecha_txt(const std::optional<core::Date>& d) { return d ? d->dmy_slash() : std::string(); }

// Starts from the model's own JSON and adds labels, formatted dates and addresses. The keys
// cliente, vehiculo and orden_generada are assigned afterwards, so nested objects replace whatever
// to_json put there. The list, the lines section and the estimate page share this shape, so a
// change here reaches all three.
json presupuesto_json(const http::Request& request, const Datos& d) {
  const Presupuesto& p = d.presupuesto;
  const std::string cid = d.cliente.id.get().str();
  const std::string vid = d.vehiculo.id.get().str();
  json j = p.to_json();
  j["str"] = p.str();
  j["estado_label"] = EstadoPresupuesto::choices().label(p.estado.get());
  j["estado_color"] = std::string(color_de(COLORES_PRESUPUESTO, p.estado.get()));
  // Depends on the estimate alone. Whether the current user may change it is a separate question,
  // answered by editable().
  j["convertible"] = p.convertible();
  j["facturar_empresa"] = p.facturar_como_empresa.get();
  j["fecha_txt"] = p.fecha.get().dmy_slash();
  j["fecha_validez_txt"] = fecha_txt(p.fecha_validez.get());
  j["url"] = url_detalle(request, p.id.get());
  json cliente = d.cliente.to_json();
  // The key nombre_completo carries the result of nombre_fiscal(), here and in presupuesto_nuevo.
  cliente["nombre_completo"] = d.cliente.nombre_fiscal();
  cliente["url"] = url_o(request, "vel_ui:cliente_detail", {{"pk", cid}}, "/clientes/" + cid + "/");
  cliente["datos_empresa"] = d.cliente.tiene_datos_facturacion_empresa();
  j["cliente"] = std::move(cliente);
  json vehiculo = d.vehiculo.to_json();
  // The strip removes the joining space when one part is empty: an empty marca with modelo "Corto"
  // gives "Corto", and two empty fields give "".
  vehiculo["descripcion"] = core::text::strip(d.vehiculo.marca.get() + " " + d.vehiculo.modelo.get());
  vehiculo["url"] = url_o(request, "vel_ui:vehiculo_detail", {{"pk", vid}}, "/vehiculos/" + vid + "/");
  j["vehiculo"] = std::move(vehiculo);
  // Depends on the caller having loaded the order. presupuestos_list does not, so its rows carry
  // null here even for an estimate that has one.
  if (d.orden) {
    j["orden_generada"] = {{"id", d.orden->id.get().str()},
                           {"str", d.orden->str()},
                           {"url", url_orden(request, d.orden->id.get())}};
  } else {
    j["orden_generada"] = nullptr;
  }
  return j;
}

json linea_json(const http::Request& request, const Presupuesto& p, const LineaDocumento& l,
                const std::vector<domain::TipoProducto>& tipos, bool editando) {
  const Uuid& pid = p.id.get();
  const Uuid& lid = l.id.get();
  // Takes the common line fields from linea_documento_json and adds the two addresses that belong
  // to estimates. editando is passed on so that the row is built for edit mode.
  json j = linea_documento_json(l, tipos, editando);
  j.update({{"editar_url", ruta_hijo(request, "vel_ui:presupuesto_linea_editar", "lid", pid, lid, "linea", "editar")},
            {"borrar_url", ruta_hijo(request, "vel_ui:presupuesto_linea_borrar", "lid", pid, lid, "linea", "borrar")}});
  return j;
}

// Whether the page offers changes: the estimate is convertible and the
// staff member may change estimates.
bool editable(const http::Request& request, const Presupuesto& p) { return p.convertible() && puede_gestionar(request); }

// The lines section: the estimate, its live lines with their amounts and
// totals, the line in edit mode (none), the line types, the WhatsApp link
// (its text carries the total) and an error of the last action (none).
json contexto_lineas(const http::Request& request, const Datos& d, const domain::Taller& taller,
                     const std::optional<Uuid>& editando, const std::string& error = {}) {
  const Presupuesto& p = d.presupuesto;
  // Read once for the whole section and handed to each row, instead of being queried again per
  // line.
  const std::vector<domain::TipoProducto> tipos = _tipos_linea(taller);
  const std::vector<LineaDocumento> lineas = lineas_vivas(p);
  const bool se_edita = editable(request, p);
  json filas = json::array();
  json en_edicion = nullptr;
  // Starting from zero amounts lets an estimate without lines go through the same formatting as
  // any other.
  Decimal base = Decimal::from_string("0.00"), iva = Decimal::from_string("0.00");
  for (const LineaDocumento& l : lineas) {
    // Base and tax are summed separately and the total is their sum, so the three figures shown
    // always add up. Lines of 100.00 + 21.00 and 50.00 + 10.50 give base 150.00, iva 31.50 and
    // total 181.50.
    base += l.base_linea();
    iva += l.cuota_iva_linea();
    // A request for edit mode is ignored when the estimate is not convertible or the user lacks
    // the role, and it matches nothing when the id is not among the live lines. In those cases
    // editando stays null and no row opens.
    const bool esta = se_edita && editando && *editando == l.id.get();
    filas.push_back(linea_json(request, p, l, tipos, esta));
    // A copy of the row just added, so the template can reach the open line directly as well as
    // within the list.
    if (esta) en_edicion = filas.back();
  }
  json tipos_linea = json::array();
  for (const auto& t : tipos) tipos_linea.push_back({{"codigo", t.codigo.get()}, {"nombre", t.nombre.get()}});
  const Uuid& pid = p.id.get();
  // hay_lineas is taken from lineas because filas has already been moved into the entry before it;
  // the entries of a braced list are evaluated in order.
  return {{"presupuesto", presupuesto_json(request, d)},
          {"lineas", std::move(filas)},
          {"hay_lineas", !lineas.empty()},
          {"editable", se_edita},
          {"tipos_linea", std::move(tipos_linea)},
          {"opciones_tipo_nueva", opciones_tipo(tipos, domain::TipoLinea::recambio)},
          {"editando", en_edicion},
          {"error_lineas", o_null(error)},
          {"wa_presupuesto_url", o_null(wa_presupuesto_url(p, d.cliente, d.vehiculo, taller, request).value_or(""))},
          {"totales",
           {{"base", base.to_string()},
            {"iva", iva.to_string()},
            {"total", (base + iva).to_string()},
            {"base_txt", pdf::eur(base)},
            {"iva_txt", pdf::eur(iva)},
            {"total_txt", pdf::eur(base + iva)}}},
          {"lineas_url", ruta_presupuesto(request, "vel_ui:presupuesto_lineas", pid, "lineas/")},
          {"linea_nueva_url", ruta_presupuesto(request, "vel_ui:presupuesto_linea_nueva", pid, "linea/nueva/")},
          {"articulos_url", o_null(url_o(request, "vel_ui:articulos_buscar", ""))}};
}

http::Response seccion_lineas(const Engine& engine, http::Request& request, const Presupuesto& p,
                              const domain::Taller& taller, const std::optional<Uuid>& editando = std::nullopt,
                              const std::string& error = {}) {
  // Customer, vehicle and lines are read here, at the time of the call, so a handler must finish
  // its write before calling this. p itself is the caller's copy and is not read again.
  return render_fragmento(engine, request, kLineas, contexto_lineas(request, con_datos(p), taller, editando, error));
}

// The storage's address of a stored photo; '' when it cannot give one (the
// gallery then shows the caption without the picture).
std::string url_fichero(const std::string& nombre) {
  if (nombre.empty()) return {};
  try {
    return core::storage::default_storage()->url(nombre);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "Foto de presupuesto '" + nombre + "' sin dirección", e);
    return {};
  }
}

// The photos section: the estimate, its live photos by position and then
// creation, whether it takes changes and the error of the last upload.
json contexto_fotos(http::Request& request, const Presupuesto& p, const std::string& error = {}) {
  json fotos = json::array();
  const Uuid& pid = p.id.get();
  for (const FotoPresupuesto& f :
       FotoPresupuesto::objects().filter({{"presupuesto", pid}}).order_by({"orden", "creado_en"}).all()) {
    // url_fichero catches its own failures, so one photo without an address does not cost the
    // whole section.
    fotos.push_back(
        {{"id", f.id.get().str()},
         {"descripcion", f.descripcion.get()},
         {"url", url_fichero(f.imagen.get())},
         {"url_borrar", ruta_hijo(request, "vel_ui:presupuesto_foto_borrar", "fid", pid, f.id.get(), "foto", "borrar")}});
  }
  // The presupuesto entry is a reduced one, with id and str only. Merged over the lines context it
  // replaces the full object, which presupuesto_detail therefore puts back. editable_fotos and
  // error have names different from editable and error_lineas so that the merge keeps both pairs.
  // contexto_lineas supplies no csrf_token, so the merged context gets it from here.
  return {{"presupuesto", {{"id", pid.str()}, {"str", p.str()}}},
          {"fotos", std::move(fotos)},
          {"error", o_null(error)},
          {"editable_fotos", editable(request, p)},
          {"foto_subir_url", ruta_presupuesto(request, "vel_ui:presupuesto_foto_subir", pid, "foto/subir/")},
          {"csrf_token", csrf(request)}};
}

http::Response seccion_fotos(const Engine& engine, http::Request& request, const Presupuesto& p,
                             const std::string& error = {}) {
  return render_fragmento(engine, request, kFotos, contexto_fotos(request, p, error));
}

// 32 random hexadecimal digits.
std::string nombre_aleatorio() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success. Any other result leaves the buffer without usable random
  // data, so the upload stops here instead of getting a predictable file name.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("No se pudo obtener aleatoriedad segura");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first, then the low half: the byte 0xa7 gives index 10, 'a', and index 7, '7'.
    // Sixteen bytes make the 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The photo folder of this month ("presupuestos/fotos/2026/03/").
std::string carpeta_fotos() {
  // Uses the local date, so uploads move to the next month's folder at local midnight and not at
  // midnight UTC.
  const core::Date hoy = core::today_local();
  std::string carpeta(CARPETA_FOTOS_PRESUPUESTO);
  // Replaces the first occurrence of a marker and leaves the text alone when it is absent, so the
  // configured folder may omit the year or the month.
  const auto reemplazar = [&carpeta](std::string_view marca, const std::string& valor) {
    if (const auto p = carpeta.find(marca); p != std::string::npos) carpeta.replace(p, marca.size(), valor);
  };
  const std::string mes = std::to_string(hoy.month());
  reemplazar("%Y", std::to_string(hoy.year()));
  // Pads the month to two digits, 3 to "03" while 11 stays "11", so that the folders sort by date.
  reemplazar("%m", mes.size() == 1 ? "0" + mes : mes);
  return carpeta;
}

// The state actions the page offers: those the table allows from the
// current state, less the one that would leave it where it is.
json acciones_de(const Presupuesto& p) {
  json out = json::array();
  // An estimate that is no longer convertible offers no actions, in line with presupuesto_estado,
  // which ignores them for such an estimate.
  if (!p.convertible()) return out;
  for (const AccionPresupuesto& a : ACCIONES_PRESUPUESTO) {
    // An empty origen means the action is allowed from any state. presupuesto_estado applies the
    // same test to the posted action, so the two must change together.
    const bool permitida = a.origen.empty() || a.origen == p.estado.get();
    if (!permitida || a.destino == p.estado.get()) continue;
    // peligro marks the rejecting action so that the template can set it apart.
    out.push_back({{"accion", a.accion}, {"etiqueta", a.etiqueta}, {"peligro", a.accion == "rechazar"}});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- list

http::Response presupuestos_list(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const std::string estado = request.query.get("estado", "");
    const std::string importado = _filtro_importado(request);
    // Stays like this when there is no workshop. The rest of the handler then runs over zero rows
    // and still renders the page with its filters.
    Pagina<Presupuesto> pagina = _pagina_vacia<Presupuesto>();
    if (taller) {
      auto consulta = Presupuesto::objects();
      // A value outside the known states adds no filter, so a mistyped address lists estimates in
      // all states.
      if (EstadoPresupuesto::choices().contains(estado)) consulta = consulta.filter({{"estado", estado}});
      consulta = _aplicar_filtro_importado(consulta, importado);
      // Latest date first; within one date the higher number comes first, which gives the pages a
      // definite order.
      pagina = _pagina(consulta.order_by({"-fecha", "-numero"}), request);
    }
    // The customers and vehicles of the page in two reads.
    std::vector<Uuid> ids_cliente, ids_vehiculo;
    for (const auto& p : pagina.filas) {
      // References that are not set are left out here, and the rows concerned fall back to an
      // empty record below.
      if (p.cliente.has_value()) ids_cliente.push_back(p.cliente.id());
      if (p.vehiculo.has_value()) ids_vehiculo.push_back(p.vehiculo.id());
    }
    std::map<Uuid, Cliente> clientes;
    std::map<Uuid, Vehiculo> vehiculos;
    if (!ids_cliente.empty())
      for (Cliente& c : Cliente::todos().filter({{"pk__in", ids_cliente}}).all()) clientes.emplace(c.id.get(), c);
    if (!ids_vehiculo.empty())
      for (Vehiculo& v : Vehiculo::todos().filter({{"pk__in", ids_vehiculo}}).all()) vehiculos.emplace(v.id.get(), v);

    json filas = json::array();
    for (const auto& p : pagina.filas) {
      // con_datos would read the relations once per row, so the record is filled from the maps
      // instead. The order is left out, which makes orden_generada null in the list.
      Datos d{p, {}, {}, std::nullopt};
      // An unset reference looks up a default Uuid; when the map has no match, the
      // default-constructed customer stays in place.
      if (auto it = clientes.find(p.cliente.get().value_or(Uuid())); it != clientes.end()) d.cliente = it->second;
      if (auto it = vehiculos.find(p.vehiculo.get().value_or(Uuid())); it != vehiculos.end()) d.vehiculo = it->second;
      json j = presupuesto_json(request, d);
      j["total_txt"] = pdf::eur(p.total());
      filas.push_back(std::move(j));
    }
    const json importados = json::array({
        {{"value", ""}, {"label", "Todos"}, {"selected", importado.empty()}},
        {{"value", "importados"}, {"label", "Importados"}, {"selected", importado == "importados"}},
        {{"value", "nativos"}, {"label", "Creados aquí"}, {"selected", importado == "nativos"}},
    });
    json contexto = {
        {"titulo", "Presupuestos"},
        {"presupuestos", std::move(filas)},
        {"pagina", contexto_pagina(pagina)},
        {"estados", opciones(EstadoPresupuesto::choices(), estado)},
        {"importados", importados},
        {"filtro_estado", estado},
        {"filtro_importado", importado},
        {"qs_extra", _qs_pagina({{"estado", estado}, {"importado", importado}})},
        {"hay_filtros", !estado.empty() || !importado.empty()},
        {"puede_crear", puede_gestionar(request)},
        {"lista_url", url_o(request, "vel_ui:presupuestos_list", "/presupuestos/")},
        {"nuevo_url", url_o(request, "vel_ui:doc_seleccionar_vehiculo", "/doc/seleccionar-vehiculo/") +
                          "?destino=presupuesto"}};
    return render_page(engine, request, kLista, std::move(contexto));
  });
}

// ---------------------------------------------------------------- new estimate

http::Response presupuesto_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    // Without a vehicle no estimate can be saved: the POST branch checks this again, and the page
    // shows aviso.
    const bool tiene_vehiculos = Vehiculo::objects().filter({{"cliente", cliente.id.get()}}).exists();
    // The form receives the address of cliente, which is declared before it and so outlives it.
    PresupuestoForm form(&cliente);
    if (es_post(request)) {
      form.bind(request.form, request.files);
      // A POST that fails here falls through to the rendering below with the same bound form, so
      // the page comes back with what was entered and its errors.
      if (tiene_vehiculos && form.is_valid()) {
        Presupuesto p;
        form.save_to(p);
        // Workshop and customer come from the request's context and the route, and are set after
        // save_to so that nothing from the form can replace them.
        p.taller = taller.id.get();
        p.cliente = cliente.id.get();
        // Number and row are written in one call, after every other field is set; the redirect
        // below uses the saved estimate's id.
        domain::services::asignar_numero_y_guardar(p);
        // Redirecting after the save means that reloading the resulting page does not post the
        // form a second time.
        return http::Response::redirect(url_detalle(request, p.id.get()));
      }
    } else if (const std::optional<Uuid> vid = _uuid_o_none(request.query.get("vehiculo"))) {
      // The vehicle picker names the vehicle it was started from.
      form.set_initial("vehiculo", core::orm::Value(*vid));
    }
    const std::string cid = cliente.id.get().str();
    json datos_cliente = cliente.to_json();
    datos_cliente["nombre_completo"] = cliente.nombre_fiscal();
    datos_cliente["url"] = url_o(request, "vel_ui:cliente_detail", {{"pk", cid}}, "/clientes/" + cid + "/");
    json contexto = {
        {"titulo", "Nuevo presupuesto"},
        {"form", form.as_context()},
        {"cliente", std::move(datos_cliente)},
        {"tiene_vehiculos", tiene_vehiculos},
        {"aviso", tiene_vehiculos ? json(nullptr) : json(std::string(MSG_PRESUPUESTO_SIN_VEHICULOS))},
        {"vehiculo_nuevo_url",
         url_o(request, "vel_ui:vehiculo_nuevo", {{"pk", cid}}, "/clientes/" + cid + "/vehiculo/nuevo/")},
        {"accion_url", url_o(request, "vel_ui:presupuesto_nuevo", {{"pk", cid}}, "/clientes/" + cid + "/presupuesto/nuevo/")},
        {"csrf_token", csrf(request)}};
    return render_page(engine, request, kNuevo, std::move(contexto));
  });
}

// ---------------------------------------------------------------- estimate page

http::Response presupuesto_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    // Read without a lock, since the route accepts GET only and nothing is changed.
    const Datos d = con_datos(obtener_o_404<Presupuesto>(param_uuid(request)));
    const Presupuesto& p = d.presupuesto;
    const Uuid& id = p.id.get();
    json contexto = contexto_lineas(request, d, taller, std::nullopt);
    contexto.update(contexto_fotos(request, p));
    // Must come after the merge: contexto_fotos has just replaced the full estimate with its id
    // and text, and the page needs the rest.
    contexto["presupuesto"] = presupuesto_json(request, d);
    const bool se_edita = contexto["editable"];
    contexto["titulo"] = p.str();
    // se_edita already includes the role, so staff who may only read get an empty list and no
    // action buttons.
    contexto["acciones_estado"] = se_edita ? acciones_de(p) : json::array();
    contexto["hay_acciones_estado"] = !contexto["acciones_estado"].empty();
    contexto["puede_convertir"] = se_edita;
    // The company-billing choice is offered only when there is a company to bill.
    contexto["puede_elegir_facturacion"] = se_edita && d.cliente.tiene_datos_facturacion_empresa();
    contexto["estado_url"] = ruta_presupuesto(request, "vel_ui:presupuesto_estado", id, "estado/");
    contexto["facturacion_url"] = ruta_presupuesto(request, "vel_ui:presupuesto_facturacion_toggle", id, "facturacion/");
    contexto["convertir_url"] = ruta_presupuesto(request, "vel_ui:presupuesto_convertir", id, "convertir/");
    contexto["pdf_url"] = ruta_presupuesto(request, "vel_ui:presupuesto_pdf", id, "pdf/");
    contexto["lista_url"] = url_o(request, "vel_ui:presupuestos_list", "/presupuestos/");
    return render_page(engine, request, kDetalle, std::move(contexto));
  });
}

// ---------------------------------------------------------------- lines

http::Response presupuesto_lineas(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    return seccion_lineas(engine, request, obtener_o_404<Presupuesto>(param_uuid(request)), taller);
  });
}

http::Response presupuesto_linea_nueva(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Presupuesto p = presupuesto_de(request);
    const std::string descripcion = _linea_descripcion(request.form);
    // A GET, an estimate that is no longer convertible and an empty description are all answered
    // with the unchanged section and no error text.
    if (!es_post(request) || !p.convertible() || descripcion.empty()) return seccion_lineas(engine, request, p, taller);
    LineaDocumento linea;
    linea.taller = taller.id.get();
    linea.presupuesto = p.id.get();
    linea.orden = siguiente_posicion<LineaDocumento>(p);
    linea.tipo = _linea_tipo(request.form, _tipos_linea(taller));
    linea.descripcion = descripcion;
    // An empty or unreadable number takes the second argument: quantity 1, price 0, no discount
    // and 21 for tipo_iva. The last two arguments are the same per field as in
    // presupuesto_linea_editar and have to change in both places.
    linea.cantidad = dec_columna(request.form.get("cantidad"), "1", 10, 3);
    linea.precio_unitario = dec_columna(request.form.get("precio_unitario"), "0", 12, 2);
    linea.descuento_pct = dec_columna(request.form.get("descuento_pct"), "0", 5, 2);
    linea.tipo_iva = dec_columna(request.form.get("tipo_iva"), "21", 5, 2);
    // A refused line is not saved, and the section comes back with the reason and without any row
    // in edit mode.
    const std::string error = guardar_linea(linea);
    return seccion_lineas(engine, request, p, taller, std::nullopt, error);
  });
}

http::Response presupuesto_linea_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Presupuesto p = presupuesto_de(request);
    std::optional<LineaDocumento> linea = linea_de(p, param_uuid(request, "lid"));
    // Checked before the state, so an unknown line is not found even on an estimate that can no
    // longer be changed.
    if (!linea) throw core::NotFound();
    if (!p.convertible()) return seccion_lineas(engine, request, p, taller);
    // A GET is what opens the row for editing; it writes nothing.
    if (!es_post(request)) return seccion_lineas(engine, request, p, taller, linea->id.get());
    const std::string descripcion = _linea_descripcion(request.form);
    // Without a description nothing is saved and the row stays open.
    if (descripcion.empty()) return seccion_lineas(engine, request, p, taller, linea->id.get());
    linea->descripcion = descripcion;
    // The line's current type is passed along as the third argument, which a new line does not
    // have.
    linea->tipo = _linea_tipo(request.form, _tipos_linea(taller), linea->tipo.get());
    // An empty or unreadable number keeps the line's value.
    linea->cantidad = dec_columna(request.form.get("cantidad"), linea->cantidad->to_string(), 10, 3);
    linea->precio_unitario = dec_columna(request.form.get("precio_unitario"), linea->precio_unitario->to_string(), 12, 2);
    linea->descuento_pct = dec_columna(request.form.get("descuento_pct"), linea->descuento_pct->to_string(), 5, 2);
    linea->tipo_iva = dec_columna(request.form.get("tipo_iva"), linea->tipo_iva->to_string(), 5, 2);
    const std::string error = guardar_linea(*linea);
    // The row stays open next to the error. The section reads the lines again, so the open row
    // shows the stored values and not the refused ones.
    if (!error.empty()) return seccion_lineas(engine, request, p, taller, linea->id.get(), error);
    return seccion_lineas(engine, request, p, taller);
  });
}

http::Response presupuesto_linea_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Presupuesto p = presupuesto_de(request);
    // An id that names no live line of this estimate (another workshop's,
    // another document's, a deleted one) is not found.
    std::optional<LineaDocumento> linea = linea_de(p, param_uuid(request, "lid"));
    if (!linea) throw core::NotFound();
    // The section below reads live lines only, so the deleted one is already gone from the answer
    // and from the totals.
    if (es_post(request) && p.convertible()) linea->soft_delete();
    return seccion_lineas(engine, request, p, taller);
  });
}

// ---------------------------------------------------------------- state, billing, conversion

http::Response presupuesto_estado(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    Presupuesto p = presupuesto_de(request);
    if (es_post(request) && p.convertible()) {
      const std::string accion = core::text::strip(request.form.get("accion", ""));
      for (const AccionPresupuesto& a : ACCIONES_PRESUPUESTO) {
        // An unknown action matches no entry, so the loop ends without a change and the user is
        // simply sent back to the estimate.
        if (a.accion != accion) continue;
        // Tested again under the lock, because the state may have moved on since the page offered
        // the action. From a state that does not fit, nothing is saved.
        if (a.origen.empty() || a.origen == p.estado.get()) {
          p.estado = std::string(a.destino);
          p.save();
        }
        // The first entry with the posted code decides, whether or not its origin fits; later
        // entries with the same code are not tried.
        break;
      }
    }
    return http::Response::redirect(url_detalle(request, p.id.get()));
  });
}

http::Response presupuesto_facturacion_toggle(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    Presupuesto p = presupuesto_de(request);
    if (es_post(request) && p.convertible()) {
      const std::optional<Cliente> cliente = p.cliente.fetch();
      // The same condition decides whether the page offers the choice, so a request sent without
      // it being offered changes nothing.
      if (cliente && cliente->tiene_datos_facturacion_empresa()) {
        // Sets the value named by accion instead of flipping the stored one, so sending the same
        // form twice gives the same result. Any text other than "empresa" turns company billing
        // off.
        p.facturar_como_empresa = core::text::strip(request.form.get("accion", "")) == "empresa";
        // A partial save writes just the named columns, so the update time and the row's version
        // have to be listed beside the changed field or they would not be stored.
        p.save({.update_fields = {"facturar_como_empresa", "actualizado_en", "version_fila"}});
      }
    }
    return http::Response::redirect(url_detalle(request, p.id.get()));
  });
}

http::Response presupuesto_convertir(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    // The row lock makes a second conversion (a double click, another staff
    // member at the same moment) wait for the first; it then finds the
    // estimate converted and goes to the order the first one made.
    Presupuesto p = presupuesto_de(request);
    if (!es_post(request)) return http::Response::redirect(url_detalle(request, p.id.get()));
    // Must precede the convertible() test: the other way round, an estimate already converted and
    // no longer convertible would lead back to its own page and not to its order.
    if (p.estado.get() == EstadoPresupuesto::convertido && p.orden_generada.has_value())
      return http::Response::redirect(url_orden(request, *p.orden_generada.get()));
    if (!p.convertible()) return http::Response::redirect(url_detalle(request, p.id.get()));
    const OrdenReparacion orden = p.convertir_a_orden();
    logger()->info("{} convertido en {}", p.str(), orden.str());
    return http::Response::redirect(url_orden(request, orden.id.get()));
  });
}

// ---------------------------------------------------------------- photos

http::Response presupuesto_foto_subir(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Presupuesto p = presupuesto_de(request);
    // A POST without a file gets the section back unchanged, with no error text.
    if (!es_post(request) || !p.convertible() || request.files.get("imagen") == nullptr)
      return seccion_fotos(engine, request, p);

    FotoPresupuestoForm form;
    form.bind(request.form, request.files);
    // Null when the upload gives no usable image. The form stays in scope until the bytes have
    // been stored.
    const imagenes::ImagenEnMemoria* jpeg = form.imagen_optimizada();
    if (jpeg == nullptr) {
      // Shows the form's first message about the image, or the general text when the form gives
      // none.
      const auto& mensajes = form.errors().messages("imagen");
      return seccion_fotos(engine, request, p, mensajes.empty() ? std::string(MSG_IMAGEN_NO_PROCESABLE) : mensajes.front());
    }

    // The file first, under a name of its own; the row only once the file is
    // stored, and the file goes again when the row cannot be written.
    const auto storage = core::storage::default_storage();
    // The row records the name returned by save, not the one requested, so it points to the file
    // as it was actually stored.
    const std::string guardado =
        storage->save(carpeta_fotos() + nombre_aleatorio() + ".jpg", jpeg->bytes, jpeg->content_type, 100);
    try {
      // Unlike guardar_linea, a refused row is not turned into a message here: the savepoint is
      // undone, the file is removed and the exception goes on.
      core::db::Atomic punto(core::db::alias_for(FotoPresupuesto::model_meta().label, core::db::Operation::write));
      FotoPresupuesto foto;
      foto.taller = p.taller.id();
      foto.presupuesto = p.id.get();
      foto.imagen = guardado;
      foto.descripcion =
          form.cleaned("descripcion").is_null() ? std::string() : form.cleaned("descripcion").as<std::string>();
      // Photos are numbered apart from the lines, since the maximum is taken over FotoPresupuesto
      // rows.
      foto.orden = siguiente_posicion<FotoPresupuesto>(p);
      foto.save();
    } catch (...) {
      // Has its own try so that a failed removal is only logged and does not take the place of the
      // error that caused it.
      try {
        storage->remove(guardado);
      } catch (const std::exception& e) {
        core::log::warning_exc(logger(), "No se pudo retirar la foto '" + guardado + "'", e);
      }
      // The inner handler has ended by now, so this rethrows the original failure of the row and
      // not that of the removal.
      throw;
    }
    return seccion_fotos(engine, request, p);
  });
}

http::Response presupuesto_foto_borrar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Presupuesto p = presupuesto_de(request);
    // An id of no live photo of this estimate is not found. Deleting leaves
    // a tombstone: the file stays for the other nodes and the history.
    FotoPresupuesto foto = obtener_o_404(FotoPresupuesto::objects().filter({{"presupuesto", p.id.get()}}),
                                         param_uuid(request, "fid"));
    if (es_post(request) && p.convertible()) foto.soft_delete();
    return seccion_fotos(engine, request, p);
  });
}

// ---------------------------------------------------------------- PDF

http::Response presupuesto_pdf(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    const Presupuesto p = obtener_o_404<Presupuesto>(param_uuid(request));
    // Sent inline so that the browser can show it, with a file name from the estimate's number:
    // number 12 gives "P-12.pdf".
    return http::Response::file(pdf::pdf_presupuesto(p), "application/pdf",
                                "P-" + std::to_string(p.numero.get()) + ".pdf", http::Disposition::inline_);
  });
}

// ---------------------------------------------------------------- routes

void rutas_presupuestos(Pantallas& p) {
  p.add("presupuestos/", "presupuestos_list", TODO_STAFF, {"GET"}, presupuestos_list);
  p.add("clientes/<uuid:pk>/presupuesto/nuevo/", "presupuesto_nuevo", GESTION, {"GET", "POST"}, presupuesto_nuevo);
  p.add("presupuestos/<uuid:pk>/", "presupuesto_detail", TODO_STAFF, {"GET"}, presupuesto_detail);
  p.add("presupuestos/<uuid:pk>/pdf/", "presupuesto_pdf", TODO_STAFF, {"GET"}, presupuesto_pdf);
  // Staff outside GESTION cannot fetch this section alone, but the estimate page builds the same
  // context for them, without edit controls.
  p.add("presupuestos/<uuid:pk>/lineas/", "presupuesto_lineas", GESTION, {"GET"}, presupuesto_lineas);
  // The actions change data on POST only; a GET answers the section or the
  // page as it stands.
  const std::vector<std::string> accion = {"GET", "POST"};
  p.add("presupuestos/<uuid:pk>/linea/nueva/", "presupuesto_linea_nueva", GESTION, accion, presupuesto_linea_nueva);
  p.add("presupuestos/<uuid:pk>/linea/<uuid:lid>/editar/", "presupuesto_linea_editar", GESTION, accion,
        presupuesto_linea_editar);
  p.add("presupuestos/<uuid:pk>/linea/<uuid:lid>/borrar/", "presupuesto_linea_borrar", GESTION, accion,
        presupuesto_linea_borrar);
  p.add("presupuestos/<uuid:pk>/estado/", "presupuesto_estado", GESTION, accion, presupuesto_estado);
  p.add("presupuestos/<uuid:pk>/facturacion/", "presupuesto_facturacion_toggle", GESTION, accion,
        presupuesto_facturacion_toggle);
  p.add("presupuestos/<uuid:pk>/convertir/", "presupuesto_convertir", GESTION, accion, presupuesto_convertir);
  p.add("presupuestos/<uuid:pk>/foto/subir/", "presupuesto_foto_subir", GESTION, accion, presupuesto_foto_subir);
  p.add("presupuestos/<uuid:pk>/foto/<uuid:fid>/borrar/", "presupuesto_foto_borrar", GESTION, accion,
        presupuesto_foto_borrar);
}

}  // namespace vel::ui
