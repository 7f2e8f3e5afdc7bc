// The customer's view of the workshop's records: home with its counters,
// vehicles and their visits, estimates with the decision, repairs and the
// two PDFs. Every query is filtered by the signed-in customer; the repair
// orders never show line amounts.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/factura.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/templatetags/iconos.h"
#include "vel_ui/views/portal.h"

namespace vel::ui {

namespace http = core::http;
using nlohmann::json;
using namespace domain;

namespace {

// A copy as a vector of strings, the form the "estado__in" filters take. abierta() tests the same
// constant, so queries and single orders agree on what is open.
std::vector<std::string> lista_abiertas() { return {ESTADOS_OR_ABIERTAS.begin(), ESTADOS_OR_ABIERTAS.end()}; }

// The fallback carries no id: callers pass the path of the matching list, so it leads to the list
// and not to one record.
std::string url_portal(const http::Request& request, std::string_view nombre, const core::Uuid& id,
                       std::string_view fallback) {
  return url_o(request, nombre, {{"pk", id.str()}}, fallback);
}

// A photo whose address cannot be obtained gives an empty text and a warning in the log, so one
// bad file does not bring down the whole page. Callers must therefore accept an empty "url".
std::string url_fichero(const std::string& nombre) {
  if (nombre.empty()) return {};
  try {
    return core::storage::default_storage()->url(nombre);
  } catch (const std::exception& e) {
    core::log::warning_exc(core::log::get("vel_ui.portal"), "Foto '" + nombre + "' sin dirección", e);
    return {};
  }
}

// Only a missing reading gives an empty text; zero is a reading and is shown.
std::string km_txt(std::optional<std::int64_t> km) {
  if (!km) return {};
  return pdf::num(*km, 0) + " km";
}

// "", "vencida", "cerca" (0 to 30 days) or "ok".
std::string estado_itv(const std::optional<core::Date>& itv, const core::Date& hoy) {
  if (!itv) return {};
  // Days from today to the inspection date, negative once it has passed. With today on 1 March, 28
  // February gives -1 and "vencida", 1 March gives 0 and 31 March gives 30, both "cerca", and 1
  // April gives 31 and "ok".
  const int dias = hoy.days_until(*itv);
  if (dias < 0) return "vencida";
  if (dias <= 30) return "cerca";
  return "ok";
}

// Null, not an empty object, when there is no date, so that a template can test it directly.
json itv_json(const std::optional<core::Date>& itv, const core::Date& hoy) {
  if (!itv) return nullptr;
  const std::string estado = estado_itv(itv, hoy);
  // The empty state cannot occur here, because a missing date has already returned; what is left
  // for the last label is "ok".
  const std::string etiqueta = estado == "vencida" ? "Caducada" : estado == "cerca" ? "Próxima" : "En vigor";
  return {{"fecha", itv->dmy_slash()}, {"estado", estado}, {"etiqueta", etiqueta}};
}

// "nombre" is stripped because make or model may be empty, which would leave the joining space at
// one end. A missing year is null, while a missing fuel or mileage is an empty text.
json vehiculo_json(const Vehiculo& v) {
  return {{"id", v.id.get().str()},
          {"matricula", v.matricula.get()},
          {"marca", v.marca.get()},
          {"modelo", v.modelo.get()},
          {"nombre", core::text::strip(v.marca.get() + " " + v.modelo.get())},
          {"anio", v.anio_matriculacion.get() ? json(*v.anio_matriculacion.get()) : json(nullptr)},
          {"combustible", v.combustible.get().empty() ? std::string()
                                                      : std::string(Combustible::choices().label(v.combustible.get()))},
          {"km", km_txt(v.km_actual.get())}};
}

// The search runs only among the customer's own vehicles, so another customer's id gets the same
// 404 as one that does not exist.
Vehiculo vehiculo_de(const SesionPortal& s, const core::Uuid& pk) {
  return obtener_o_404(Vehiculo::objects().filter({{"cliente", s.cliente.id.get()}}), pk);
}

// Returns the query and not the rows: callers go on to narrow it, sort it, count it or look up one
// order by id, and the customer filter stays in all of them.
core::orm::Query<OrdenReparacion> ordenes_de(const Cliente& c) {
  return OrdenReparacion::objects().filter({{"cliente", c.id.get()}});
}

// Newest first, and by number among orders opened at the same time, so first() is the latest
// visit. Orders of this vehicle under another customer are left out, since the base is ordenes_de.
core::orm::Query<OrdenReparacion> ordenes_vehiculo(const Cliente& c, const Vehiculo& v) {
  return ordenes_de(c).filter({{"vehiculo", v.id.get()}}).order_by({"-fecha_apertura", "-numero"});
}

// "orden" is the position of the line in the document; the creation time settles equal positions.
std::vector<LineaDocumento> lineas_orden(const OrdenReparacion& o) {
  return LineaDocumento::objects().filter({{"orden_reparacion", o.id.get()}}).order_by({"orden", "creado_en"}).all();
}

bool abierta(const OrdenReparacion& o) {
  return std::find(ESTADOS_OR_ABIERTAS.begin(), ESTADOS_OR_ABIERTAS.end(), o.estado.get()) !=
         ESTADOS_OR_ABIERTAS.end();
}

// The work items of an order: its line descriptions, else the technical
// report, else the customer's fault description; with `maximo` (> 0) only
// that many, and `restantes` the count of the others.
json resumen_trabajos(const OrdenReparacion& o, std::size_t maximo) {
  std::vector<std::string> items;
  for (const LineaDocumento& l : lineas_orden(o)) {
    // Blank descriptions are skipped, so an order whose lines are all blank still falls back to
    // the report or to the customer's own words.
    std::string d = core::text::strip(l.descripcion.get());
    if (!d.empty()) items.push_back(std::move(d));
  }
  if (items.empty()) {
    std::string informe = core::text::strip(o.informe_tecnico.get());
    std::string averia = core::text::strip(o.descripcion_averia_cliente.get());
    if (!informe.empty())
      items.push_back(std::move(informe));
    else if (!averia.empty())
      items.push_back(std::move(averia));
  }
  std::size_t restantes = 0;
  // With 5 items and maximo 3, the first 3 stay and restantes is 2. With exactly 3 nothing is cut,
  // and maximo 0 means no limit. The remainder has to be computed before resize, which changes the
  // size.
  if (maximo > 0 && items.size() > maximo) {
    restantes = items.size() - maximo;
    items.resize(maximo);
  }
  return {{"items", items}, {"restantes", restantes}, {"hay_restantes", restantes > 0}, {"hay_items", !items.empty()}};
}

// A photo without an address stays in the list with an empty "url", so "hay_fotos" in the callers
// counts it too.
json fotos_orden(const OrdenReparacion& o) {
  json fotos = json::array();
  for (const FotoOrden& f :
       FotoOrden::objects().filter({{"orden_reparacion", o.id.get()}}).order_by({"orden", "creado_en"}).all())
    fotos.push_back({{"url", url_fichero(f.imagen.get())}, {"descripcion", f.descripcion.get()}});
  return fotos;
}

// Common base of the list, the detail and the vehicle history. It carries no amounts:
// portal_reparaciones adds the total itself and the detail page takes it from the invoice.
json orden_json(const http::Request& request, const OrdenReparacion& o) {
  const bool facturada = o.estado.get() == EstadoOR::facturada;
  return {{"id", o.id.get().str()},
          {"numero", o.numero.get()},
          {"estado", o.estado.get()},
          {"estado_cliente", estado_orden_cliente(o.estado.get())},
          {"en_taller", abierta(o)},
          {"terminada", o.estado.get() == EstadoOR::terminada},
          {"facturada", facturada},
          {"fecha", core::format_madrid(o.fecha_apertura.get(), "%d/%m/%Y")},
          {"km", km_txt(o.km_entrada.get())},
          {"url", url_portal(request, "portal:reparacion_detalle", o.id.get(), "/portal/reparaciones/")},
          {"pdf_url", url_portal(request, "portal:orden_pdf", o.id.get(), "/portal/reparaciones/")}};
}

// The decision message's amount: plain decimal, comma, no thousands.
std::string importe_llano(const core::Decimal& d) {
  // pdf::num writes a point between thousands and a comma before the decimals, so removing the
  // points turns "1.234,50" into "1234,50".
  std::string out = pdf::num(d);
  out.erase(std::remove(out.begin(), out.end(), '.'), out.end());
  return out;
}

// At most one of "pendiente", "aceptado" and "rechazado" is true; a draft or an estimate already
// converted has all three false. "pendiente" is the same condition portal_presupuesto_decidir
// demands before it takes an answer.
json presupuesto_json(const http::Request& request, const Presupuesto& p) {
  return {{"id", p.id.get().str()},
          {"numero", p.numero.get()},
          {"estado", p.estado.get()},
          {"estado_cliente", estado_presupuesto_cliente(p.estado.get())},
          {"pendiente", p.estado.get() == EstadoPresupuesto::enviado},
          {"aceptado", p.estado.get() == EstadoPresupuesto::aceptado},
          {"rechazado", p.estado.get() == EstadoPresupuesto::rechazado},
          {"fecha", p.fecha.get().dmy_slash()},
          {"descripcion", p.descripcion.get()},
          {"comentario_cliente", p.comentario_cliente.get()},
          {"total_txt", pdf::eur(p.total())},
          {"url", url_portal(request, "portal:presupuesto_detalle", p.id.get(), "/portal/presupuestos/")},
          {"pdf_url", url_portal(request, "portal:presupuesto_pdf", p.id.get(), "/portal/presupuestos/")},
          {"decidir_url", url_portal(request, "portal:presupuesto_decidir", p.id.get(), "/portal/presupuestos/")}};
}

// The line icons of the home cards (emoji fonts are not on every device).
json iconos_portal() {
  json out = json::object();
  // The name serves both as the icon to look for and as the key under which the template finds it.
  for (const char* n : {"coche", "ordenes", "presupuestos", "facturas", "agenda", "mensajes"})
    out[n] = tags::icono(n, "portal-ico");
  return out;
}

// The two live cards of the home page, in the workshop's layout.
json tarjetas_vivas(const http::Request& request, const SesionPortal& s, std::int64_t mensajes, std::int64_t citas) {
  // Used by the full home page and by portal_contador, so the refreshed cards keep the same shape.
  // Exactly one style is true: "a" is the default and takes an empty or unknown setting as well.
  return {{"n_mensajes_sin_leer", mensajes},
          {"n_citas_futuras", citas},
          {"hay_mensajes", mensajes > 0},
          {"iconos", iconos_portal()},
          {"hay_citas", citas > 0},
          {"mensajes_url", url_o(request, "portal:mensajes", "/portal/mensajes/")},
          {"citas_url", url_o(request, "portal:citas", "/portal/citas/")},
          {"estilo_clasico", s.taller.kpis_portal.get() == "clasico"},
          {"estilo_b", s.taller.kpis_portal.get() == "b"},
          {"estilo_a", s.taller.kpis_portal.get() != "clasico" && s.taller.kpis_portal.get() != "b"}};
}

}  // namespace

// Gives the state in words meant for the customer. A state not listed here falls back to the label
// of the choices, so a new one still shows something.
std::string estado_presupuesto_cliente(std::string_view estado) {
  if (estado == EstadoPresupuesto::borrador) return "En preparación";
  if (estado == EstadoPresupuesto::enviado) return "Pendiente de su respuesta";
  if (estado == EstadoPresupuesto::aceptado) return "Aceptado";
  if (estado == EstadoPresupuesto::rechazado) return "Rechazado";
  if (estado == EstadoPresupuesto::convertido) return "Convertido en reparación";
  return std::string(EstadoPresupuesto::choices().label(estado));
}

// Works like estado_presupuesto_cliente, with the choices' own label as the last resort.
// "terminada" also tells the customer that the vehicle can be collected.
std::string estado_orden_cliente(std::string_view estado) {
  if (estado == EstadoOR::abierta) return "Recibida";
  if (estado == EstadoOR::en_curso) return "En el taller";
  if (estado == EstadoOR::terminada) return "Terminada — puede recogerlo";
  if (estado == EstadoOR::entregada) return "Entregada";
  if (estado == EstadoOR::facturada) return "Facturada";
  if (estado == EstadoOR::anulada) return "Anulada";
  return std::string(EstadoOR::choices().label(estado));
}

std::int64_t _n_mensajes_sin_leer(const Cliente& cliente) {
  return MensajeCliente::objects().filter({{"cliente", cliente.id.get()}, {"leido_cliente", false}}).count();
}

// Today's appointments count, even if their hour has passed, because only the date is compared.
// States outside these four are left out although the date is still to come. The caller passes hoy
// so that all of a page uses the same day.
std::int64_t _n_citas_futuras(const Cliente& cliente, const core::Date& hoy) {
  const std::vector<std::string> estados = {std::string(EstadoCita::solicitada), std::string(EstadoCita::propuesta),
                                            std::string(EstadoCita::pendiente), std::string(EstadoCita::confirmada)};
  return Cita::objects()
      .filter({{"cliente", cliente.id.get()}, {"fecha__gte", hoy}, {"estado__in", estados}})
      .count();
}

// Only messages from the workshop not yet read are touched, so once all are marked a further call
// writes nothing and returns 0. The fixed order makes two requests at once take the row locks in
// the same sequence.
int _marcar_mensajes_leidos_cliente(const Cliente& cliente) {
  int marcados = 0;
  for (MensajeCliente& m : MensajeCliente::objects()
                               .filter({{"cliente", cliente.id.get()},
                                        {"autor", std::string(AutorMensaje::taller)},
                                        {"leido_cliente", false}})
                               .order_by({"creado_en", "id"})
                               .select_for_update()
                               .all()) {
    m.leido_cliente = true;
    // Only these columns are written, so the rest of the message is left as it stands in the
    // table. A further field changed here has to be added to the list to be saved.
    m.save({.update_fields = {"leido_cliente", "actualizado_en", "version_fila"}});
    ++marcados;
  }
  return marcados;
}

// The order by plate also decides which vehicle the home page features, since portal_inicio takes
// the first one.
std::vector<Vehiculo> _vehiculos(const Cliente& cliente) {
  return Vehiculo::objects().filter({{"cliente", cliente.id.get()}}).order_by({"matricula", "id"}).all();
}

// ---------------------------------------------------------------- home

http::Response portal_inicio(const Engine& engine, http::Request& request, SesionPortal& s) {
  const Cliente& c = s.cliente;
  const core::Date hoy = core::today_local();
  const std::vector<Vehiculo> vehiculos = _vehiculos(c);
  // Kept as queries and reused: each count below starts from the same customer filter and narrows
  // it through filter(), without changing the base.
  const auto presupuestos = Presupuesto::objects().filter({{"cliente", c.id.get()}});
  const auto ordenes = ordenes_de(c);
  json ctx = contexto_portal(request, s);
  // Counted once and used twice, at the top level and inside the cards, so both show the same
  // figure.
  const std::int64_t mensajes = _n_mensajes_sin_leer(c);
  const std::int64_t citas = _n_citas_futuras(c, hoy);
  ctx["n_vehiculos"] = vehiculos.size();
  ctx["n_presupuestos"] = presupuestos.count();
  ctx["n_presupuestos_pendientes"] = presupuestos.filter({{"estado", std::string(EstadoPresupuesto::enviado)}}).count();
  ctx["n_ordenes"] = ordenes.count();
  ctx["n_ordenes_abiertas"] = ordenes.filter({{"estado__in", lista_abiertas()}}).count();
  ctx["hay_ordenes_abiertas"] = ctx["n_ordenes_abiertas"].get<std::int64_t>() > 0;
  ctx["hay_presupuestos_pendientes"] = ctx["n_presupuestos_pendientes"].get<std::int64_t>() > 0;
  ctx["n_facturas"] = Factura::objects().filter({{"cliente", c.id.get()}}).count();
  ctx["n_citas_futuras"] = citas;
  ctx["n_mensajes_sin_leer"] = mensajes;
  ctx["tarjetas"] = tarjetas_vivas(request, s, mensajes, citas);
  ctx["iconos"] = iconos_portal();
  // Copied from the cards and not worked out again, so the page and the cards cannot disagree on
  // the layout.
  ctx["estilo_clasico"] = ctx["tarjetas"]["estilo_clasico"];
  ctx["estilo_a"] = ctx["tarjetas"]["estilo_a"];
  ctx["estilo_b"] = ctx["tarjetas"]["estilo_b"];
  // Stays null for a customer without vehicles; the key is there in either case.
  ctx["vehiculo_destacado"] = nullptr;
  if (!vehiculos.empty()) {
    // The first by plate, not the one seen most recently.
    const Vehiculo& v = vehiculos.front();
    // The list is known not to be empty here, which matters for "otros": size() is unsigned, and 0
    // - 1 would give a huge number. With 3 vehicles it is 2.
    ctx["vehiculo_destacado"] = {
        {"vehiculo", vehiculo_json(v)},
        {"url", url_portal(request, "portal:vehiculo_detalle", v.id.get(), "/portal/vehiculos/")},
        {"itv", itv_json(v.fecha_proxima_itv.get(), hoy)},
        {"estado_itv", estado_itv(v.fecha_proxima_itv.get(), hoy)},
        {"en_reparacion", ordenes.filter({{"vehiculo", v.id.get()}, {"estado__in", lista_abiertas()}}).exists()},
        {"otros", vehiculos.size() - 1},
        {"hay_otros", vehiculos.size() > 1}};
  }
  ctx["urls"] = {{"vehiculos", url_o(request, "portal:vehiculos", "/portal/vehiculos/")},
                 {"presupuestos", url_o(request, "portal:presupuestos", "/portal/presupuestos/")},
                 {"reparaciones", url_o(request, "portal:reparaciones", "/portal/reparaciones/")},
                 {"citas", url_o(request, "portal:citas", "/portal/citas/")},
                 {"mensajes", url_o(request, "portal:mensajes", "/portal/mensajes/")},
                 {"cuenta", url_o(request, "portal:cuenta", "/portal/cuenta/")},
                 {"contador", url_o(request, "portal:contador", "/portal/contador/")}};
  ctx["nav_inicio"] = true;
  return render_page(engine, request, "vel_ui/portal/inicio.html", std::move(ctx));
}

// Counts again on each call and returns just the fragment with the cards, the live part of the
// home page.
http::Response portal_contador(const Engine& engine, http::Request& request, SesionPortal& s) {
  const std::int64_t mensajes = _n_mensajes_sin_leer(s.cliente);
  const std::int64_t citas = _n_citas_futuras(s.cliente, core::today_local());
  // contexto_portal is not used for this fragment, so it receives these keys only; whatever else
  // its template comes to need must be added here.
  json ctx = {{"taller", {{"kpis_portal", s.taller.kpis_portal.get()}}},
              {"n_mensajes_sin_leer", mensajes},
              {"n_citas_futuras", citas},
              {"tarjetas", tarjetas_vivas(request, s, mensajes, citas)}};
  return render_fragmento(engine, request, "vel_ui/portal/_contador_inicio.html", std::move(ctx));
}

// ---------------------------------------------------------------- vehicles

http::Response portal_vehiculos(const Engine& engine, http::Request& request, SesionPortal& s) {
  const core::Date hoy = core::today_local();
  json tarjetas = json::array();
  for (const Vehiculo& v : _vehiculos(s.cliente)) {
    const auto ordenes = ordenes_vehiculo(s.cliente, v);
    // Stays null for a vehicle with no orders, so the card can tell "never visited" from a visit
    // without mileage, whose "km" is an empty text.
    json visita = nullptr;
    // The query is sorted newest first, so the first row is the last visit.
    if (std::optional<OrdenReparacion> ultima = ordenes.first())
      visita = {{"fecha", core::format_madrid(ultima->fecha_apertura.get(), "%d/%m/%Y")},
                {"km", km_txt(ultima->km_entrada.get())}};
    // "en_taller" asks about any order of the vehicle, not just the last one: an older order still
    // open counts as well.
    tarjetas.push_back({{"vehiculo", vehiculo_json(v)},
                        {"url", url_portal(request, "portal:vehiculo_detalle", v.id.get(), "/portal/vehiculos/")},
                        {"itv", itv_json(v.fecha_proxima_itv.get(), hoy)},
                        {"estado_itv", estado_itv(v.fecha_proxima_itv.get(), hoy)},
                        {"visita", visita},
                        {"en_taller", ordenes.filter({{"estado__in", lista_abiertas()}}).exists()}});
  }
  json ctx = contexto_portal(request, s);
  ctx["tarjetas"] = std::move(tarjetas);
  ctx["titulo"] = "Mis vehículos";
  ctx["nav_vehiculos"] = true;
  return render_page(engine, request, "vel_ui/portal/vehiculos.html", std::move(ctx));
}

http::Response portal_vehiculo_detalle(const Engine& engine, http::Request& request, SesionPortal& s) {
  // Gives a 404 before anything else is read if the vehicle is not the customer's.
  const Vehiculo v = vehiculo_de(s, param_uuid(request));
  const core::Date hoy = core::today_local();
  json historial = json::array();
  // Starts from the vehicle's own mileage; only if that is missing do the orders fill it in.
  std::optional<std::int64_t> km_ultimo = v.km_actual.get();
  bool en_taller = false;
  for (const OrdenReparacion& o : ordenes_vehiculo(s.cliente, v).all()) {
    json fila = orden_json(request, o);
    // The history shows at most three jobs for each visit, and "restantes" tells how many more
    // there are. The repair page lists them all.
    fila["trabajos"] = resumen_trabajos(o, 3);
    fila["fotos"] = fotos_orden(o);
    fila["hay_fotos"] = !fila["fotos"].empty();
    historial.push_back(std::move(fila));
    // The orders come newest first and the value is taken only while it is empty, so the most
    // recent reading wins. If the vehicle has none and its orders hold none, 84000 and 80000, the
    // result is 84000.
    if (!km_ultimo && o.km_entrada.get()) km_ultimo = o.km_entrada.get();
    // One open order is enough; later closed ones do not clear the flag.
    en_taller = en_taller || abierta(o);
  }
  json ctx = contexto_portal(request, s);
  ctx["vehiculo"] = vehiculo_json(v);
  ctx["itv"] = itv_json(v.fecha_proxima_itv.get(), hoy);
  ctx["estado_itv"] = estado_itv(v.fecha_proxima_itv.get(), hoy);
  ctx["km_ultimo"] = km_ultimo ? json(km_txt(km_ultimo)) : json(nullptr);
  ctx["en_taller"] = en_taller;
  ctx["historial"] = std::move(historial);
  // The query parameter is the one portal_citas reads on a GET to preselect this vehicle.
  ctx["cita_url"] = url_o(request, "portal:citas", "/portal/citas/") + "?vehiculo=" + v.id.get().str();
  ctx["titulo"] = v.matricula.get();
  ctx["nav_vehiculos"] = true;
  return render_page(engine, request, "vel_ui/portal/vehiculo_detalle.html", std::move(ctx));
}

// ---------------------------------------------------------------- estimates

http::Response portal_presupuestos(const Engine& engine, http::Request& request, SesionPortal& s) {
  json filas = json::array();
  // There is no filter by state, so drafts are listed as well, under the text "En preparación".
  for (const Presupuesto& p : Presupuesto::objects()
                                  .filter({{"cliente", s.cliente.id.get()}})
                                  .order_by({"-fecha", "-numero"})
                                  .all())
    filas.push_back(presupuesto_json(request, p));
  json ctx = contexto_portal(request, s);
  // portal_presupuesto_decidir always redirects to this list, so this is where its notices are
  // shown.
  ctx["aviso"] = tomar_aviso(request);
  ctx["filas"] = std::move(filas);
  ctx["titulo"] = "Mis presupuestos";
  ctx["nav_presupuestos"] = true;
  return render_page(engine, request, "vel_ui/portal/presupuestos.html", std::move(ctx));
}

http::Response portal_presupuesto_detalle(const Engine& engine, http::Request& request, SesionPortal& s) {
  // Searched among the customer's own estimates only; another customer's id ends in a 404.
  const Presupuesto p =
      obtener_o_404(Presupuesto::objects().filter({{"cliente", s.cliente.id.get()}}), param_uuid(request));
  json lineas = json::array();
  for (const LineaDocumento& l :
       LineaDocumento::objects().filter({{"presupuesto", p.id.get()}}).order_by({"orden", "creado_en"}).all())
    lineas.push_back({{"descripcion", l.descripcion.get()},
                      {"cantidad_txt", cantidad_txt(l.cantidad.get())},
                      {"precio_txt", pdf::eur(l.precio_unitario.get())},
                      {"descuento_txt", l.descuento_pct.get().is_zero() ? std::string()
                                                                        : porcentaje_txt(l.descuento_pct.get())},
                      {"importe_txt", pdf::eur(l.base_linea())}});
  json fotos = json::array();
  for (const FotoPresupuesto& f :
       FotoPresupuesto::objects().filter({{"presupuesto", p.id.get()}}).order_by({"orden", "creado_en"}).all())
    fotos.push_back({{"url", url_fichero(f.imagen.get())}, {"descripcion", f.descripcion.get()}});
  json ctx = contexto_portal(request, s);
  ctx["presupuesto"] = presupuesto_json(request, p);
  ctx["estado_cliente"] = estado_presupuesto_cliente(p.estado.get());
  ctx["base_txt"] = pdf::eur(p.base_imponible());
  ctx["iva_txt"] = pdf::eur(p.total_iva());
  ctx["lineas"] = std::move(lineas);
  // Must come before the next statement, which moves fotos away and leaves nothing reliable to
  // ask.
  ctx["hay_fotos"] = !fotos.empty();
  ctx["fotos"] = std::move(fotos);
  ctx["titulo"] = "Presupuesto P-" + std::to_string(p.numero.get());
  ctx["nav_presupuestos"] = true;
  return render_page(engine, request, "vel_ui/portal/presupuesto_detalle.html", std::move(ctx));
}

http::Response portal_presupuesto_decidir(const Engine&, http::Request& request, SesionPortal& s) {
  // Every normal exit goes back to this list, whether the decision was stored, refused or not
  // understood.
  const std::string lista = url_o(request, "portal:presupuestos", "/portal/presupuestos/");
  // Locked: two decisions at once cannot both find it still sent.
  Presupuesto p = obtener_o_404(
      Presupuesto::objects().filter({{"cliente", s.cliente.id.get()}}).select_for_update(), param_uuid(request));
  // Only an estimate in the sent state can be decided. A second click, or a decision after the
  // state has moved on, gets a notice and changes nothing.
  if (p.estado.get() != EstadoPresupuesto::enviado) {
    poner_aviso(request, "info", MSG_PRESUPUESTO_CERRADO);
    return http::Response::redirect(lista);
  }
  // An action other than the two known ones leaves through the redirect below before anything is
  // saved and before a message is written.
  const std::string accion = core::text::strip(request.form.get("accion", ""));
  std::string comentario = _texto_posteado(request.form.get("comentario", ""));
  // The cut comes before both uses, so the estimate and the message to the workshop carry the same
  // text.
  comentario = core::text::cut(comentario, 300);
  const std::string numero = std::to_string(p.numero.get());
  std::string texto;
  if (accion == "aceptar") {
    p.estado = std::string(EstadoPresupuesto::aceptado);
    // A total of 1234.5 reads "(1234,50 €)" in the message, without the thousands point the pages
    // show.
    texto = "✅ He aceptado el presupuesto P-" + numero + " (" + importe_llano(p.total()) + " €).";
  } else if (accion == "rechazar") {
    p.estado = std::string(EstadoPresupuesto::rechazado);
    // A comment is kept only with a rejection; one sent along with an acceptance is dropped.
    p.comentario_cliente = comentario;
    // Without a comment the sentence ends in a full stop; with one, the reason follows and ends as
    // the customer wrote it.
    texto = "❌ He rechazado el presupuesto P-" + numero + (comentario.empty() ? "." : ". Motivo: " + comentario);
  } else {
    return http::Response::redirect(lista);
  }
  p.decidido_en_portal_en = core::Instant::now();
  // Only the columns listed are written. "comentario_cliente" is among them in both cases; on
  // acceptance it writes back the value just read under lock.
  p.save({.update_fields = {"estado", "decidido_en_portal_en", "comentario_cliente", "actualizado_en",
                            "version_fila"}});
  // The decision is also left in the message thread as if the customer had written it, so the
  // workshop finds it there. It does not go through the hourly limit of portal_mensajes, so a
  // decision is not turned away by it.
  MensajeCliente m;
  m.taller = s.taller.id.get();
  m.cliente = s.cliente.id.get();
  m.texto = texto;
  m.autor = std::string(AutorMensaje::cliente);
  m.save();
  // The notice is stored for the list page, since this reply is only a redirect.
  if (accion == "aceptar")
    poner_aviso(request, "exito", MSG_PRESUPUESTO_ACEPTADO);
  else
    poner_aviso(request, "info", MSG_PRESUPUESTO_RECHAZADO);
  return http::Response::redirect(lista);
}

// ---------------------------------------------------------------- repairs

http::Response portal_reparaciones(const Engine& engine, http::Request& request, SesionPortal& s) {
  json filas = json::array();
  for (const OrdenReparacion& o : ordenes_de(s.cliente).order_by({"-fecha_apertura", "-numero"}).all()) {
    json fila = orden_json(request, o);
    // An order with no lines yet shows no amount instead of a total that means nothing. An
    // invoiced order always shows it, and the test on the state comes first, which spares the
    // query on the lines.
    const bool mostrar = o.estado.get() == EstadoOR::facturada ||
                         LineaDocumento::objects().filter({{"orden_reparacion", o.id.get()}}).exists();
    fila["mostrar_importe"] = mostrar;
    fila["total_txt"] = mostrar ? pdf::eur(o.total()) : std::string();
    // If the vehicle is not found the row stays in the list, only without "matricula".
    if (const std::optional<Vehiculo> v = Vehiculo::todos().filter({{"pk", o.vehiculo.id()}}).first())
      fila["matricula"] = v->matricula.get();
    filas.push_back(std::move(fila));
  }
  json ctx = contexto_portal(request, s);
  ctx["filas"] = std::move(filas);
  ctx["titulo"] = "Mis reparaciones";
  ctx["nav_reparaciones"] = true;
  return render_page(engine, request, "vel_ui/portal/reparaciones.html", std::move(ctx));
}

http::Response portal_reparacion_detalle(const Engine& engine, http::Request& request, SesionPortal& s) {
  // Starting from ordenes_de limits the search to this customer, so another customer's order is a
  // 404.
  const OrdenReparacion o = obtener_o_404(ordenes_de(s.cliente), param_uuid(request));
  json ctx = contexto_portal(request, s);
  ctx["orden"] = orden_json(request, o);
  ctx["estado_cliente"] = estado_orden_cliente(o.estado.get());
  // Zero means no limit, so this page lists all the jobs and "restantes" is 0.
  ctx["trabajos"] = resumen_trabajos(o, 0);
  ctx["fotos"] = fotos_orden(o);
  ctx["hay_fotos"] = !ctx["fotos"].empty();
  // Stays null while the order is not invoiced, and also if it is marked as invoiced but no
  // invoice is found.
  ctx["factura"] = nullptr;
  if (o.estado.get() == EstadoOR::facturada) {
    // If several invoices point to the order, the most recent one is shown. Its total is the
    // amount stored on the invoice, not one worked out from the order's lines.
    if (const std::optional<Factura> f = Factura::objects()
                                             .filter({{"orden_reparacion", o.id.get()}})
                                             .order_by({"-fecha_expedicion", "-numero"})
                                             .first())
      ctx["factura"] = {{"numero", f->numero_completo.get()},
                        {"fecha", f->fecha_expedicion.get().dmy_slash()},
                        {"total_txt", pdf::eur(f->total.get())}};
  }
  // When the vehicle is not found the key "vehiculo" is not set at all, unlike "factura", which is
  // then null.
  if (const std::optional<Vehiculo> v = Vehiculo::todos().filter({{"pk", o.vehiculo.id()}}).first())
    ctx["vehiculo"] = vehiculo_json(*v);
  ctx["titulo"] = "Reparación OR-" + std::to_string(o.numero.get());
  ctx["nav_reparaciones"] = true;
  return render_page(engine, request, "vel_ui/portal/reparacion_detalle.html", std::move(ctx));
}

// ---------------------------------------------------------------- PDFs

http::Response portal_presupuesto_pdf(const Engine&, http::Request& request, SesionPortal& s) {
  // The same customer filter as on the detail page: knowing the id of another customer's estimate
  // is not enough to get its PDF.
  const Presupuesto p =
      obtener_o_404(Presupuesto::objects().filter({{"cliente", s.cliente.id.get()}}), param_uuid(request));
  // Sent inline, so the browser shows it instead of downloading it straight away; the name, for
  // instance P-12.pdf, is the one proposed when saving.
  return http::Response::file(pdf::pdf_presupuesto(p), "application/pdf",
                              "P-" + std::to_string(p.numero.get()) + ".pdf", http::Disposition::inline_);
}

http::Response portal_orden_pdf(const Engine&, http::Request& request, SesionPortal& s) {
  // Filtered through ordenes_de like the detail page, and there is no condition on the state, so
  // the PDF can be asked for while the order is still open.
  const OrdenReparacion o = obtener_o_404(ordenes_de(s.cliente), param_uuid(request));
  return http::Response::file(pdf::pdf_orden(o), "application/pdf", "OR-" + std::to_string(o.numero.get()) + ".pdf",
                              http::Disposition::inline_);
}

}  // namespace vel::ui
