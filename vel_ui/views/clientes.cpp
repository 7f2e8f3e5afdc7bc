/*
 * Serves the customer screens of a workshop: the filtered list and its live search, the card, the
 * create and edit form, the active switch and the customer's portal access. A view runs its body
 * inside con_taller or con_taller_o_vacio, turns the records it reads into a JSON context and
 * hands that to a template. The list and the search share contexto_tabla, and the card and the
 * portal actions share contexto_ficha and _ctx_acceso_portal. The switches and the portal actions
 * open a transaction first, lock a row next and test the state last, an order that repeated posts
 * depend on. A new password reaches the page through the CredencialPortal of the answer that
 * created it.
 */
#include "vel_ui/views/clientes.h"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "vel_core/db/errors.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/http/router.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/identidad.h"
#include "vel_ui/forms/nucleo.h"
#include "vel_ui/rgpd.h"
#include "vel_ui/templatetags/anchos.h"
#include "vel_ui/templatetags/telefono_tags.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

namespace http = core::http;
namespace orm = core::orm;
namespace services = domain::services;
using domain::Cliente;
using domain::PerfilUsuario;
using domain::Taller;
using nlohmann::json;

namespace {

constexpr std::string_view kLista = "vel_ui/taller/clientes_list.html";
// Also the whole answer of the live search, so what it needs has to come from contexto_tabla.
constexpr std::string_view kTabla = "vel_ui/taller/_clientes_tabla.html";
constexpr std::string_view kFormulario = "vel_ui/taller/cliente_form.html";
constexpr std::string_view kFicha = "vel_ui/taller/cliente_detail.html";
// Rendered alone for an htmx request; otherwise the same keys are merged into the context of the
// card.
constexpr std::string_view kAcceso = "vel_ui/taller/_acceso_portal.html";
// Followed directly by the number without its plus sign, hence the closing slash.
constexpr std::string_view kWhatsApp = "https://wa.me/";

// The fields of the customer form in the groups the page shows them in.
struct GrupoCampos {
  // Views into the string literals of the static table below, so nothing here has to own the text.
  std::string_view titulo;
  // Empty for a group that needs no hint.
  std::string_view nota;
  // Names as the form's "field" object spells them. A name missing there would give a null entry
  // in the group instead of an error, because formulario looks it up with the inserting
  // operator[].
  std::vector<std::string_view> campos;
};
// Built once on the first call and handed out by reference. The order of the groups, and of the
// names inside each, is the order in which the page receives them.
const std::vector<GrupoCampos>& grupos_formulario() {
  static const std::vector<GrupoCampos> grupos = {
      {"Datos del cliente", "", {"tipo", "nombre", "apellidos", "razon_social", "nif"}},
      {"Contacto", "", {"telefono", "email"}},
      {"Dirección", "", {"direccion", "codigo_postal", "municipio", "provincia"}},
      {"Consentimientos (RGPD)",
       "Marca lo que el cliente ha aceptado: la versión de la política y la fecha se rellenan solas.",
       {"consentimiento_rgpd", "consiente_comercial", "consiente_recordatorios", "politica_version",
        "consentimiento_en"}},
      {"Facturación como empresa",
       "Solo si a veces hay que facturar a una empresa en lugar de al cliente.",
       {"razon_social_facturacion", "nif_facturacion", "direccion_facturacion"}},
      {"Notas", "", {"notas"}},
  };
  return grupos;
}

// The alias that writes of this model are routed to. Transactions open on it, so that the locks
// and saves inside them are covered.
std::string alias_escritura(const orm::Meta& meta) {
  return core::db::alias_for(meta.label, core::db::Operation::write);
}

// The address of a URL name taking the record id `pk`, or `antes` + id +
// `despues` when this configuration does not mount it (yet).
std::string url_pk(const http::Request& request, std::string_view nombre, const core::Uuid& pk,
                   std::string_view antes, std::string_view despues = "/") {
  // With "/clientes/" and "/editar/" the fallback is "/clientes/", the id, "/editar/"; without a
  // suffix just a closing slash follows the id. The fallback has to stay equal to the path
  // registered for the name.
  const std::string id = pk.str();
  return url_o(request, nombre, {{"pk", id}}, std::string(antes) + id + std::string(despues));
}

// Shared by the rows of the list, the cancel link of the form and the redirects after a save or a
// switch.
std::string url_ficha(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:cliente_detail", pk, "/clientes/");
}

// Whether the signed-in staff member's role is in `roles` (always, with
// login off: the single-user desktop).
bool puede(const http::Request& request, std::span<const std::string_view> roles) {
  if (!core::settings().flag("VEL_REQUIERE_LOGIN")) return true;
  // A request without a profile counts as lacking the role. The result feeds puede_gestionar, by
  // which a template decides what to offer; the roles a view itself demands are given in
  // rutas_clientes.
  const PerfilUsuario* perfil = domain::request_perfil(request);
  return perfil != nullptr && std::find(roles.begin(), roles.end(), perfil->rol.get()) != roles.end();
}

std::string fecha_texto(const std::optional<core::Date>& fecha) { return fecha ? fecha->dmy_slash() : std::string(); }

// "156.000": digits grouped by thousands with points, as Spanish writes them.
std::string miles(std::int64_t n) {
  std::string digitos = std::to_string(n < 0 ? -n : n);
  // Walks from the right in steps of three. For 1234567 the size is 7, so points go in at 4 and
  // then at 1: "1234.567", "1.234.567". The index is signed because a number of one or two digits
  // starts below zero and must skip the loop; three digits start at 0 and get no point in front.
  for (auto i = static_cast<std::ptrdiff_t>(digitos.size()) - 3; i > 0; i -= 3) digitos.insert(static_cast<std::size_t>(i), ".");
  // The sign is put back after the grouping, since it would otherwise count as a digit and turn
  // -156 into "-.156".
  return n < 0 ? "-" + digitos : digitos;
}

// Stripping drops the joining space when one part is empty: "Ana" and "" give "Ana", and two empty
// parts give "".
std::string unir(std::string_view a, std::string_view b) { return core::text::strip(std::string(a) + " " + std::string(b)); }

// The snapshot and the later comparison both build their array here, so position by position they
// speak of the same consent. A new consent has to be added here to be noticed as a change.
std::array<bool, 3> flags_de(const Cliente& c) {
  return {c.consentimiento_rgpd.get(), c.consiente_comercial.get(), c.consiente_recordatorios.get()};
}

// The one JSON form of a customer, used by the table rows, the card, the edit form and the portal
// block; renaming a key affects the templates of all four. A missing consent date goes out as an
// empty string, not as null.
json cliente_json(const Cliente& c) {
  return {
      {"id", c.id.get().str()},
      {"texto", c.str()},
      {"nombre", c.nombre.get()},
      {"apellidos", c.apellidos.get()},
      {"nombre_completo", unir(c.nombre.get(), c.apellidos.get())},
      {"razon_social", c.razon_social.get()},
      {"tipo", c.tipo.get()},
      {"tipo_etiqueta", domain::TipoCliente::choices().label(c.tipo.get())},
      {"es_empresa", c.tipo.get() == domain::TipoCliente::empresa},
      {"nif", c.nif.get()},
      {"email", c.email.get()},
      {"telefono", c.telefono.get()},
      {"direccion", c.direccion.get()},
      {"codigo_postal", c.codigo_postal.get()},
      {"municipio", c.municipio.get()},
      {"provincia", c.provincia.get()},
      {"direccion_fiscal", c.direccion_fiscal()},
      {"consentimiento_rgpd", c.consentimiento_rgpd.get()},
      {"consiente_comercial", c.consiente_comercial.get()},
      {"consiente_recordatorios", c.consiente_recordatorios.get()},
      {"politica_version", c.politica_version.get()},
      {"consentimiento_en", fecha_texto(c.consentimiento_en.get())},
      {"notas", c.notas.get()},
      {"activo", c.activo.get()},
      {"importado_de", c.importado_de.get()},
      {"importado_ref", c.importado_ref.get()},
      {"razon_social_facturacion", c.razon_social_facturacion.get()},
      {"nif_facturacion", c.nif_facturacion.get()},
      {"direccion_facturacion", c.direccion_facturacion.get()},
      {"tiene_datos_facturacion_empresa", c.tiene_datos_facturacion_empresa()},
  };
}

// ------------------------------------------------------------- the list

json opciones(std::span<const std::pair<std::string_view, std::string_view>> valores, std::string_view elegido) {
  // Starts as an explicit array, so that no options would still serialise as an empty list and not
  // as null. The chosen entry is found by equal value; if none matches, none is marked.
  json out = json::array();
  for (const auto& [valor, etiqueta] : valores)
    out.push_back({{"valor", std::string(valor)}, {"etiqueta", std::string(etiqueta)}, {"elegido", valor == elegido}});
  return out;
}

// What the list and its live search share: the table of customers with its
// paging, the filters as read, and the query text of the paging links.
json contexto_tabla(const http::Request& request, const std::optional<Taller>& taller, const EstadoListaClientes& estado,
                    const std::string& q, const std::string& importado) {
  // Without a workshop no customer query is built at all and the page is empty, which lets the
  // list screen still render.
  const Pagina<Cliente> pagina = taller ? _pagina(_filtrar_clientes(q, estado.estado, importado), request)
                                        : _pagina_vacia<Cliente>();
  json filas = json::array();
  for (const Cliente& c : pagina.filas) {
    json fila = cliente_json(c);
    // The picker leads to the new-vehicle form of the customer chosen.
    fila["url"] = estado.modo_vehiculo ? url_pk(request, "vel_ui:vehiculo_nuevo", c.id.get(), "/clientes/",
                                                "/vehiculo/nuevo/")
                                       : url_ficha(request, c.id.get());
    filas.push_back(std::move(fila));
  }
  // Picks the text for an empty table. Active customers without text or origin filter are the
  // default view, so that one reports that there are no customers yet; any other combination
  // reports that nothing matched.
  const bool filtrado = !q.empty() || !importado.empty() || estado.estado != EstadoCliente::activos;
  // Whether the table is empty is read from pagina.filas, because the JSON rows have already been
  // moved away by then.
  json contexto = {
      {"clientes", {{"filas", std::move(filas)}, {"total", pagina.total}, {"vacio", pagina.filas.empty()}}},
      {"pagina", contexto_pagina(pagina)},
      {"q", q},
      {"estado", estado.estado},
      {"filtro_importado", importado},
      // The picker keeps its mode across pages.
      {"qs_extra", _qs_pagina({{"q", q},
                               {"estado", estado.estado},
                               {"importado", importado},
                               {"crear_vehiculo", estado.modo_vehiculo ? "1" : ""}})},
      {"vacio_texto", filtrado ? "Ningún cliente coincide con la búsqueda." : "Aún no hay clientes."},
  };
  return contexto;
}

// ------------------------------------------------------------- the card

json perfil_json(const PerfilUsuario& p) {
  // Carries the login phone and its short display form but no password; that travels separately,
  // in the credential.
  return {{"id", p.id.get().str()},
          {"nombre", p.nombre.get()},
          {"telefono_login", p.telefono_login.get()},
          {"digitos", _wa_digitos_display(p)},
          {"activo", p.activo.get()}};
}

// The vehicles that documents of the customer point at, tombstoned ones
// included, so an old order still shows its plate.
std::map<core::Uuid, std::string> textos_vehiculo(const Taller& taller, std::vector<core::Uuid> ids) {
  std::map<core::Uuid, std::string> textos;
  // No document names a vehicle, so the query is spared.
  if (ids.empty()) return textos;
  // Sorted first because unique removes only neighbouring duplicates: ids A, B, A would otherwise
  // keep both A's.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The workshop is part of the filter, so an id belonging to another one yields no text; the
  // caller then shows an empty string.
  for (const domain::Vehiculo& v :
       domain::Vehiculo::todos().filter({{"taller", taller.id.get()}, {"pk__in", ids}}).all())
    textos.emplace(v.id.get(), v.str());
  return textos;
}

// Builds the card from four queries by customer, plus a single lookup for all the vehicle texts
// its documents mention, so that the number of queries does not grow with the number of rows. The
// portal block is not included; callers merge it in afterwards.
json contexto_ficha(http::Request& request, const Cliente& cliente, const Taller& taller) {
  const core::Uuid& pk = cliente.id.get();
  // Generic so that the same condition applies to the queries of four different models.
  const auto de_cliente = [&](auto consulta) { return consulta.filter({{"cliente", pk}}); };
  const std::vector<domain::Vehiculo> vehiculos =
      de_cliente(domain::Vehiculo::objects()).order_by({"matricula", "id"}).all();
  // Newest first, with the higher number leading among orders opened at the same moment. Estimates
  // follow the same pattern, while appointments run from the oldest on.
  const std::vector<domain::OrdenReparacion> ordenes =
      de_cliente(domain::OrdenReparacion::objects()).order_by({"-fecha_apertura", "-numero"}).all();
  const std::vector<domain::Cita> citas = de_cliente(domain::Cita::objects()).order_by({"fecha", "hora", "id"}).all();
  const std::vector<domain::Presupuesto> presupuestos =
      de_cliente(domain::Presupuesto::objects()).order_by({"-fecha", "-numero"}).all();

  // Orders and estimates hand over their vehicle id untested, which relies on that reference being
  // set. An appointment may have no vehicle, hence the test in its loop. Duplicates are fine here,
  // as textos_vehiculo removes them.
  std::vector<core::Uuid> ids;
  for (const auto& o : ordenes) ids.push_back(o.vehiculo.id());
  for (const auto& p : presupuestos) ids.push_back(p.vehiculo.id());
  for (const auto& c : citas)
    if (c.vehiculo.has_value()) ids.push_back(c.vehiculo.id());
  const std::map<core::Uuid, std::string> vehiculo_de = textos_vehiculo(taller, std::move(ids));
  // Gives an empty text both for a document without a vehicle and for an id the lookup did not
  // return, so a row is still built in either case.
  const auto texto_vehiculo = [&](const orm::Ref<domain::Vehiculo>& ref) {
    if (!ref.has_value()) return std::string();
    const auto it = vehiculo_de.find(ref.id());
    return it == vehiculo_de.end() ? std::string() : it->second;
  };

  json j_vehiculos = json::array();
  // Year, fuel, kilometres and inspection date may be unset and then become empty strings. Fuel is
  // tested before its label is asked for, and 156000 kilometres are shown as "156.000".
  for (const auto& v : vehiculos) {
    j_vehiculos.push_back(
        {{"id", v.id.get().str()},
         {"matricula", v.matricula.get()},
         {"marca_modelo", unir(v.marca.get(), v.modelo.get())},
         {"anio", v.anio_matriculacion.get() ? std::to_string(*v.anio_matriculacion.get()) : std::string()},
         {"combustible", v.combustible.get().empty() ? std::string()
                                                     : domain::Combustible::choices().label(v.combustible.get())},
         {"km_actual", v.km_actual.get() ? miles(*v.km_actual.get()) : std::string()},
         {"fecha_proxima_itv", fecha_texto(v.fecha_proxima_itv.get())},
         {"url", url_pk(request, "vel_ui:vehiculo_detail", v.id.get(), "/vehiculos/")}});
  }
  json j_ordenes = json::array();
  for (const auto& o : ordenes) {
    // The opening is a moment, not a day, so it is converted to the local calendar date before it
    // is formatted.
    j_ordenes.push_back({{"id", o.id.get().str()},
                         {"texto", o.str()},
                         {"fecha", core::local_date(o.fecha_apertura.get()).dmy_slash()},
                         {"tipo", domain::TipoOrden::choices().label(o.tipo.get())},
                         {"estado", o.estado.get()},
                         {"estado_etiqueta", domain::EstadoOR::choices().label(o.estado.get())},
                         {"vehiculo", texto_vehiculo(o.vehiculo)},
                         {"url", url_pk(request, "vel_ui:orden_detail", o.id.get(), "/ordenes/")}});
  }
  json j_citas = json::array();
  // The hour is optional. These rows carry no address, unlike those of vehicles, orders and
  // estimates.
  for (const auto& c : citas) {
    j_citas.push_back({{"id", c.id.get().str()},
                       {"fecha", c.fecha.get().dmy_slash()},
                       {"hora", c.hora.get() ? c.hora.get()->hm() : std::string()},
                       {"motivo", domain::MotivoCita::choices().label(c.motivo.get())},
                       {"estado", c.estado.get()},
                       {"estado_etiqueta", domain::EstadoCita::choices().label(c.estado.get())},
                       {"descripcion", c.descripcion.get()},
                       {"vehiculo", texto_vehiculo(c.vehiculo)}});
  }
  json j_presupuestos = json::array();
  for (const auto& p : presupuestos) {
    j_presupuestos.push_back({{"id", p.id.get().str()},
                              {"texto", p.str()},
                              {"fecha", p.fecha.get().dmy_slash()},
                              {"estado", p.estado.get()},
                              {"estado_etiqueta", domain::EstadoPresupuesto::choices().label(p.estado.get())},
                              {"vehiculo", texto_vehiculo(p.vehiculo)},
                              {"url", url_pk(request, "vel_ui:presupuesto_detail", p.id.get(), "/presupuestos/")}});
  }

  const bool gestion = puede(request, GESTION);
  // An empty link becomes null in the context below, which lets the template tell "no link" apart
  // from an address.
  const std::string wa = tags::wa_link(cliente.telefono.get());
  // The counts and the hay_ values come from the query results, because the JSON arrays are moved
  // into the context before them. Several keys, among them cliente, csrf_token and
  // puede_gestionar, are also set by the portal block that is merged over this one.
  return {
      {"titulo", cliente.str()},
      {"cliente", cliente_json(cliente)},
      {"vehiculos", std::move(j_vehiculos)},
      {"ordenes", std::move(j_ordenes)},
      {"citas", std::move(j_citas)},
      {"presupuestos", std::move(j_presupuestos)},
      {"hay_vehiculos", !vehiculos.empty()},
      {"hay_ordenes", !ordenes.empty()},
      {"hay_citas", !citas.empty()},
      {"hay_presupuestos", !presupuestos.empty()},
      {"num_vehiculos", vehiculos.size()},
      {"num_ordenes", ordenes.size()},
      {"num_citas", citas.size()},
      {"num_presupuestos", presupuestos.size()},
      {"telefono_wa", wa.empty() ? json(nullptr) : json(wa)},
      {"puede_gestionar", gestion},
      {"csrf_token", core::middleware::csrf_token(request)},
      {"urls",
       {{"lista", url_o(request, "vel_ui:clientes_list", "/clientes/")},
        {"editar", url_pk(request, "vel_ui:cliente_editar", pk, "/clientes/", "/editar/")},
        {"activo", url_pk(request, "vel_ui:cliente_activo_toggle", pk, "/clientes/", "/activo/")},
        {"mensajes", url_pk(request, "vel_ui:cliente_mensajes", pk, "/clientes/", "/mensajes/")},
        {"vehiculo_nuevo", url_pk(request, "vel_ui:vehiculo_nuevo", pk, "/clientes/", "/vehiculo/nuevo/")},
        {"cita_nueva", url_pk(request, "vel_ui:cita_nueva", pk, "/clientes/", "/cita/nueva/")},
        {"presupuesto_nuevo", url_pk(request, "vel_ui:presupuesto_nuevo", pk, "/clientes/", "/presupuesto/nuevo/")},
        {"orden_nueva", url_pk(request, "vel_ui:orden_nueva", pk, "/clientes/", "/orden/nueva/")}}},
  };
}

// ------------------------------------------------------------- the form

http::Response formulario(const Engine& engine, http::Request& request, const Taller& taller,
                          const std::optional<Cliente>& existente) {
  // A working copy: the posted values go into it, while existente keeps the record as loaded for
  // the parts of the page drawn after a refused save.
  Cliente cliente = existente ? *existente : Cliente();
  ClienteForm form = existente ? ClienteForm(*existente) : ClienteForm();
  if (request.method == "POST") {
    // The form is applied to the record only once valid, so the record
    // still holds the trace as it was.
    const SnapshotConsentimiento antes = _snapshot_consentimiento(cliente);
    form.bind(request.form, request.files);
    if (form.is_valid()) {
      // The order matters. The posted values go in first, then the consent trace is completed by
      // comparing the new flags with the snapshot, and only then is the record saved with both.
      form.save_to(cliente);
      _autorrellenar_consentimiento(cliente, antes, request.form, core::today_local());
      // Only a new customer is given a workshop; an edit leaves the one already set.
      if (!existente) cliente.taller = taller.id.get();
      try {
        cliente.save();
        // A redirect and not a page, so that reloading the card does not post the form again.
        return http::Response::redirect(url_ficha(request, cliente.id.get()));
      } catch (const core::ValidationError& e) {
        // Errors raised while saving are put back into the form. A field the form does not have
        // cannot show its message, so that message is added under the empty name, as one for the
        // form as a whole.
        for (const std::string& campo : e.fields())
          for (const std::string& mensaje : e.messages(campo))
            form.add_error(form.has_field(campo) ? std::string_view(campo) : std::string_view(), mensaje);
      }
    }
  }

  // Reached by a GET, by a form with errors and by a refused save. It runs after add_error, so the
  // context already contains the messages of the save.
  json form_ctx = form.as_context();
  // Has to come before the groups are built, since they copy the fields out of this context and
  // would miss whatever is done to it later.
  tags::con_clase_ancho(form_ctx);
  json grupos = json::array();
  for (const GrupoCampos& g : grupos_formulario()) {
    json campos = json::array();
    for (std::string_view campo : g.campos) campos.push_back(form_ctx["field"][std::string(campo)]);
    grupos.push_back({{"titulo", std::string(g.titulo)}, {"nota", std::string(g.nota)}, {"campos", std::move(campos)}});
  }
  // form_ctx is moved here, so the groups must have taken their copies by now.
  json contexto = {
      {"form", std::move(form_ctx)},
      {"grupos", std::move(grupos)},
      {"nuevo", !existente},
      {"titulo", existente ? "Editar cliente" : "Nuevo cliente"},
      {"csrf_token", core::middleware::csrf_token(request)},
  };
  // Uses the record as loaded, not the working copy, so that after an error the page still
  // identifies the customer by the stored data and not by the rejected input.
  if (existente) {
    contexto["cliente"] = cliente_json(*existente);
    contexto["accion_url"] = url_pk(request, "vel_ui:cliente_editar", existente->id.get(), "/clientes/", "/editar/");
    contexto["cancelar_url"] = url_ficha(request, existente->id.get());
  } else {
    contexto["accion_url"] = url_o(request, "vel_ui:cliente_nuevo", "/clientes/nuevo/");
    contexto["cancelar_url"] = url_o(request, "vel_ui:clientes_list", "/clientes/");
  }
  return render_page(engine, request, kFormulario, std::move(contexto));
}

// ------------------------------------------------------------- portal access

orm::Query<PerfilUsuario> perfiles_portal(const Cliente& cliente) {
  // Ordered by creation, with the id to settle ties, so that first() picks the same profile on
  // each call: the one shown is also the one whose password or switch gets changed.
  return PerfilUsuario::objects()
      .filter({{"cliente", cliente.id.get()}, {"rol", std::string(domain::Rol::cliente)}})
      .order_by({"creado_en", "id"});
}

// Whether a post carries the state its page showed ("1" on, "0" off) and
// the record is no longer in it: then the post repeats one already applied
// (a double click) and changes nothing. A post without it always flips.
bool repite_cambio(const http::Request& request, bool activo_ahora) {
  const std::string visto = core::text::strip(request.form.get("activo_actual", ""));
  // Any other value, including a missing one, is taken as no information and never as a
  // repetition.
  if (visto != "1" && visto != "0") return false;
  // Two clicks on a page that showed "1": the first finds the record on, 1 equals 1, and it flips.
  // The second finds it off, the values differ, and it is recognised as a repeat, so the customer
  // is not switched back on.
  return (visto == "1") != activo_ahora;
}

// The refusal of the password and toggle actions for a customer without
// portal access, '' with one.
std::string_view sin_perfil(const Cliente& cliente) {
  // Used for the GET of both actions, where nothing will be changed, so asking whether a profile
  // exists is enough and no row is locked.
  return perfiles_portal(cliente).exists() ? std::string_view() : MSG_ACCESO_SIN_PERFIL;
}

// A generation refused by the database after the service's own check (two
// customers with the same phone at the same moment) reads like the
// service's refusal.
std::string mensaje_repetido(std::string_view telefono) {
  // The message quotes the identifier in normalised form, not as typed. If the normalisation
  // itself refuses the phone, its own message is returned, so a DomainError does not leave this
  // function.
  try {
    return "Ya existe un perfil activo con el identificador '" + services::normalizar_identificador(telefono) +
           "' en este taller.";
  } catch (const core::DomainError& e) {
    return e.what();
  }
}

}  // namespace

// ---------------------------------------------------------------- list, consents, portal access

EstadoListaClientes _estado_cliente(const http::Request& request) {
  // The picker for a new vehicle offers active customers only, so this mode wins over any ?estado=
  // in the same address.
  if (request.query.get("crear_vehiculo", "") == "1") return {std::string(EstadoCliente::activos), true};
  const std::string estado = request.query.get("estado", "");
  // The value is accepted only if it is one of the known ones; a missing or unknown one falls
  // through to the active customers.
  for (std::string_view valido : ESTADOS_CLIENTE)
    if (valido == estado) return {estado, false};
  return {std::string(EstadoCliente::activos), false};
}

orm::Query<Cliente> _filtrar_clientes(std::string_view q, std::string_view estado, std::string_view importado) {
  orm::Query<Cliente> consulta = Cliente::objects();
  if (estado == EstadoCliente::inactivos) {
    consulta = consulta.filter({{"activo", false}});
  } else if (estado != EstadoCliente::todos) {
    consulta = consulta.filter({{"activo", true}});
  }
  consulta = _aplicar_filtro_importado(consulta, importado);
  if (!q.empty()) {
    const std::string texto(q);
    // Built up as one alternative per field: "garc" matches when the name, the surname, the
    // company name, the tax id or the phone contains it. The text is sought unsplit within each
    // single field. The first condition starts the chain, so the still empty Q is not combined
    // with anything.
    orm::Q alguno;
    for (const char* campo : {"nombre", "apellidos", "razon_social", "nif", "telefono"}) {
      const orm::Q este(orm::Lookup(std::string(campo) + "__icontains", texto));
      alguno = alguno.empty() ? este : (alguno | este);
    }
    consulta = consulta.filter(alguno);
  }
  // The id only makes the paging stable among namesakes.
  return consulta.order_by({"nombre", "apellidos", "id"});
}

// Has to be taken before the form is applied to the record; afterwards the old flags are gone and
// no change could be detected.
SnapshotConsentimiento _snapshot_consentimiento(const Cliente& cliente) {
  return {flags_de(cliente), cliente.politica_version.get(), cliente.consentimiento_en.get()};
}

// Completes the version and date that prove a consent. What the user typed in this post is kept;
// what was left alone is renewed when any flag changed, because the old values belong to the
// earlier set of consents. Changes are made to the record in memory, and the caller saves it.
void _autorrellenar_consentimiento(Cliente& cliente, const SnapshotConsentimiento& antes,
                                   const http::MultiDict& post, const core::Date& hoy) {
  const std::array<bool, 3> ahora = flags_de(cliente);
  // Without a single consent there is nothing to prove, so version and date stay as the form left
  // them, even when the last flag has just been taken away.
  if (std::none_of(ahora.begin(), ahora.end(), [](bool b) { return b; })) return;

  // What this post typed; a field it did not carry counts as untouched.
  const std::string version_antes = core::text::strip(antes.politica_version);
  // Compared as text with what the post carries, so it uses the ISO form, and a missing date is
  // the empty string. The stored value also serves as the default for an absent field, which then
  // compares equal.
  const std::string fecha_antes = antes.consentimiento_en ? antes.consentimiento_en->iso() : std::string();
  const bool version_editada =
      core::text::strip(post.get("politica_version", version_antes)) != version_antes;
  const bool fecha_editada = core::text::strip(post.get("consentimiento_en", fecha_antes)) != fecha_antes;
  // Giving and withdrawing both count. Going from {yes, yes, no} to {yes, no, no} is a change with
  // one consent left, so the trace is renewed.
  const bool flags_cambiados = ahora != antes.flags;

  // A version survives only if it is not blank and either no flag changed or this post typed it.
  // With a flag changed and the version untouched the result is true && (false || false), so the
  // current POLITICA_VERSION replaces it.
  const bool conservar_version =
      !core::text::strip(cliente.politica_version.get()).empty() && (!flags_cambiados || version_editada);
  if (!conservar_version) cliente.politica_version = std::string(POLITICA_VERSION);
  // Today is set when there is no date, which includes one the user cleared, or when the flags
  // changed and the date was left alone. A date typed together with a changed flag stays, and so
  // does a date corrected without any such change.
  if (!cliente.consentimiento_en.get() || (flags_cambiados && !fecha_editada)) cliente.consentimiento_en = hoy;
}

std::optional<PerfilUsuario> perfil_portal_de(const Cliente& cliente) { return perfiles_portal(cliente).first(); }

// The messaging link takes the number with its country code but without the plus sign. A login
// that has no plus is returned unchanged.
std::string _wa_numero(const PerfilUsuario& perfil) {
  const std::string& login = perfil.telefono_login.get();
  return login.starts_with('+') ? login.substr(1) : login;
}

std::string _wa_digitos_display(const PerfilUsuario& perfil) {
  const std::string& login = perfil.telefono_login.get();
  // Twelve characters are the three of "+34" and nine digits, so "+34600000000" is shown as
  // "600000000". The length is tested first, which keeps begin() + 3 inside the string. A login of
  // any other shape is shown with its prefix, just without the plus.
  if (login.size() == 12 && login.starts_with("+34") &&
      std::all_of(login.begin() + 3, login.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return login.substr(3);
  return _wa_numero(perfil);
}

std::string _wa_url(const http::Request& request, const PerfilUsuario& perfil, const Cliente& cliente,
                    const std::optional<Taller>& taller) {
  // The name on the profile goes first and the customer's own name stands in when that is empty.
  const std::string nombre = !perfil.nombre.get().empty() ? perfil.nombre.get() : cliente.nombre.get();
  const std::string taller_texto = taller ? taller->nombre_comercial.get() : std::string("el taller");
  std::string texto = "Hola " + nombre + ", ya puedes acceder a tu área de cliente de " + taller_texto;
  // Without a public address the sentence simply ends in a full stop, and the message still tells
  // the customer the user name.
  if (const std::optional<std::string> portal = url_publica(request, "/portal/")) {
    texto += ": " + *portal;
  } else {
    texto += ".";
  }
  // The message names the user but deliberately says that the password is given separately. Keep
  // the password out of this text, as it becomes part of a link.
  texto += "  Tu usuario es tu teléfono (" + _wa_digitos_display(perfil) +
           "). La contraseña te la damos en el taller por separado; puedes cambiarla cuando quieras desde "
           "'Mi cuenta'.";
  // The message is encoded as a whole, since its spaces, accents and punctuation would otherwise
  // break the query of the link.
  return std::string(kWhatsApp) + _wa_numero(perfil) + "?text=" + core::text::percent_encode(texto, "/");
}

json _ctx_acceso_portal(http::Request& request, const Cliente& cliente, const std::optional<Taller>& taller,
                        std::string_view error, const std::optional<CredencialPortal>& credencial) {
  // Right after a generation or a reset the profile comes from the credential; only without one is
  // it read from the database.
  const std::optional<PerfilUsuario> perfil = credencial ? std::optional(credencial->perfil) : perfil_portal_de(cliente);

  // Stays null unless the customer has a phone, the site has a public address for the policy and a
  // link can be made from that phone.
  json wa_politica = nullptr;
  const std::string telefono = core::text::strip(cliente.telefono.get());
  if (!telefono.empty()) {
    if (const std::optional<std::string> politica = url_publica(request, "/politica/")) {
      // A customer without a first name, such as a company, is addressed by the text of the
      // record.
      const std::string nombre = !cliente.nombre.get().empty() ? cliente.nombre.get() : cliente.str();
      const std::string taller_texto = taller ? taller->nombre_comercial.get() : std::string("el taller");
      const std::string texto = "Hola " + nombre + ", antes de acceder a tu área de cliente de " + taller_texto +
                                " te pedimos que leas nuestra política de privacidad: " + *politica;
      if (const std::optional<std::string> link = wa_link(telefono, texto)) wa_politica = *link;
    }
  }

  // Null on every answer except the one that follows a new password, so the template can show the
  // credential box exactly then.
  json cred = nullptr;
  if (credencial) {
    cred = {{"perfil", perfil_json(credencial->perfil)},
            {"password", credencial->password},
            {"wa_url", credencial->wa_url},
            {"digitos", credencial->digitos}};
  }
  const core::Uuid& pk = cliente.id.get();
  return {
      {"cliente", cliente_json(cliente)},
      {"perfil_portal", perfil ? perfil_json(*perfil) : json(nullptr)},
      {"digitos_portal", perfil ? _wa_digitos_display(*perfil) : std::string()},
      {"error", std::string(error)},
      {"credencial", std::move(cred)},
      {"wa_politica_url", std::move(wa_politica)},
      {"tiene_telefono", !telefono.empty()},
      {"puede_gestionar", puede(request, GESTION)},
      {"csrf_token", core::middleware::csrf_token(request)},
      {"acceso_urls",
       {{"generar", url_pk(request, "vel_ui:cliente_acceso_generar", pk, "/clientes/", "/acceso/generar/")},
        {"password", url_pk(request, "vel_ui:cliente_acceso_password", pk, "/clientes/", "/acceso/password/")},
        {"toggle", url_pk(request, "vel_ui:cliente_acceso_toggle", pk, "/clientes/", "/acceso/toggle/")}}},
  };
}

http::Response _render_acceso_portal(const Engine& engine, http::Request& request, const Cliente& cliente,
                                     const Taller& taller, std::string_view error,
                                     const std::optional<CredencialPortal>& credencial) {
  // Built before the kind of answer is chosen, because both need it: the fragment as its whole
  // context, the full page as an addition to the card's.
  json bloque = _ctx_acceso_portal(request, cliente, taller, error, credencial);
  http::Response respuesta = [&] {
    if (core::middleware::is_htmx(request)) return render_fragmento(engine, request, kAcceso, std::move(bloque));
    json contexto = contexto_ficha(request, cliente, taller);
    // update() replaces whole top-level keys and does not merge nested objects. That is why the
    // portal addresses have their own key, acceso_urls; under "urls" they would wipe out the links
    // of the card.
    contexto.update(bloque);
    return render_page(engine, request, kFicha, std::move(contexto));
  }();
  // The one answer that carries the password stays out of every cache.
  if (credencial) respuesta.headers.set("Cache-Control", "no-store");
  return respuesta;
}

// ---------------------------------------------------------------- views

http::Response clientes_list(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<Taller>& taller) {
    const EstadoListaClientes estado = _estado_cliente(request);
    const std::string q = core::text::strip(request.query.get("q", ""));
    const std::string importado = _filtro_importado(request);
    json contexto = contexto_tabla(request, taller, estado, q, importado);
    // The labels of the filter menus, in display order. The values are the ones _estado_cliente
    // and _filtrar_clientes compare with.
    static constexpr std::pair<std::string_view, std::string_view> kEstados[] = {
        {EstadoCliente::activos, "Activos"}, {EstadoCliente::inactivos, "Inactivos"}, {EstadoCliente::todos, "Todos"}};
    static constexpr std::pair<std::string_view, std::string_view> kOrigenes[] = {
        {FiltroImportado::todos, "Todos los orígenes"},
        {FiltroImportado::importados, "Importados"},
        {FiltroImportado::nativos, "Creados aquí"}};
    // From here on the keys serve the full page; clientes_buscar does not pass them, so the table
    // template cannot count on them.
    contexto["modo_vehiculo"] = estado.modo_vehiculo;
    contexto["titulo"] = estado.modo_vehiculo ? "Nuevo vehículo: elige el cliente" : "Clientes";
    contexto["opciones_estado"] = opciones(kEstados, estado.estado);
    contexto["opciones_importado"] = opciones(kOrigenes, importado);
    contexto["puede_gestionar"] = puede(request, GESTION);
    contexto["buscar_url"] = url_o(request, "vel_ui:clientes_buscar", "/clientes/buscar/");
    contexto["lista_url"] = url_o(request, "vel_ui:clientes_list", "/clientes/");
    contexto["nuevo_url"] = url_o(request, "vel_ui:cliente_nuevo", "/clientes/nuevo/");
    return render_page(engine, request, kLista, std::move(contexto));
  });
}

http::Response clientes_buscar(const Engine& engine, http::Request& request) {
  return con_taller_o_vacio(request, [&](const std::optional<Taller>& taller) {
    const std::string q = core::text::strip(request.query.get("q", ""));
    // Reads the same parameters through the same functions as the full list, so a live search
    // shows the same rows as reloading the page with that address.
    return render_fragmento(engine, request, kTabla,
                            contexto_tabla(request, taller, _estado_cliente(request), q, _filtro_importado(request)));
  });
}

http::Response cliente_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) { return formulario(engine, request, taller, std::nullopt); });
}

http::Response cliente_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    // Fetched before the method is looked at, so an unknown id gives 404 for a GET and a POST
    // alike.
    return formulario(engine, request, taller, obtener_o_404<Cliente>(param_uuid(request)));
  });
}

http::Response cliente_activo_toggle(const Engine&, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    const core::Uuid pk = param_uuid(request);
    if (request.method != "POST") {
      // Called only for its 404: the record is not needed, but a GET for an unknown customer must
      // not be redirected to a card that does not exist.
      obtener_o_404<Cliente>(pk);
      return http::Response::redirect(url_ficha(request, pk));
    }
    // The row lock makes a second post wait for the first and then see its
    // result.
    core::db::Atomic tx(alias_escritura(Cliente::model_meta()));
    // Locked inside tx and read through the lock, so the value tested next is the current one and
    // stays so until the transaction ends.
    Cliente cliente = obtener_o_404(Cliente::objects().select_for_update(), pk);
    if (!repite_cambio(request, cliente.activo.get())) {
      cliente.activo = !cliente.activo.get();
      // Writes the switch and the bookkeeping columns and nothing else, so the other columns of
      // the row are not overwritten with the values read here.
      cliente.save({.update_fields = {"activo", "actualizado_en", "version_fila"}});
    }
    return http::Response::redirect(url_ficha(request, pk));
  });
}

http::Response cliente_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    json contexto = contexto_ficha(request, cliente, taller);
    // Merged over the card's context, so for the keys both set, the portal block's value is the
    // one that remains.
    contexto.update(_ctx_acceso_portal(request, cliente, taller));
    return render_page(engine, request, kFicha, std::move(contexto));
  });
}

http::Response cliente_acceso_generar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const core::Uuid pk = param_uuid(request);
    if (request.method != "POST")
      return _render_acceso_portal(engine, request, obtener_o_404<Cliente>(pk), taller);

    // Generations for one customer run one after the other: the second finds
    // the profile of the first and creates nothing.
    const std::string alias = alias_escritura(PerfilUsuario::model_meta());
    core::db::Atomic tx(alias);
    // The customer's row serves as the lock, as there is no profile row yet that two simultaneous
    // posts could meet on.
    const Cliente cliente = obtener_o_404(Cliente::objects().select_for_update(), pk);
    const std::string telefono = core::text::strip(cliente.telefono.get());
    if (telefono.empty()) return _render_acceso_portal(engine, request, cliente, taller, MSG_ACCESO_SIN_TELEFONO);
    // Tested after the lock, otherwise two posts could both find no profile and both go on to
    // create one.
    if (perfiles_portal(cliente).exists())
      return _render_acceso_portal(engine, request, cliente, taller, MSG_ACCESO_YA_EXISTE);

    const std::string password = services::generar_password_legible();
    std::optional<PerfilUsuario> perfil;
    std::string error;
    try {
      // A nested block of its own: an exception leaving it undoes what crear_perfil had written,
      // while the outer transaction remains usable for the queries of the page that reports the
      // error.
      core::db::Atomic punto(alias);
      perfil = services::crear_perfil(taller.id.get(), {.rol = std::string(domain::Rol::cliente),
                                                        .telefono = telefono,
                                                        .password = password,
                                                        .nombre = cliente.nombre.get(),
                                                        .cliente = cliente.id.get()});
    } catch (const core::DomainError& e) {
      // The refusals of the service and of the validation are shown in their own words; a clash
      // detected by the database gets the text of mensaje_repetido. Other exceptions are not
      // caught here and end the request.
      error = e.what();
    } catch (const core::ValidationError& e) {
      error = e.what();
    } catch (const core::db::IntegrityError&) {
      error = mensaje_repetido(telefono);
    }
    // An empty profile means that one of the handlers ran, so error holds its message.
    if (!perfil) return _render_acceso_portal(engine, request, cliente, taller, error);
    // The password is handed on in plain form for this one answer, which _render_acceso_portal
    // marks as not to be stored.
    CredencialPortal credencial{*perfil, password, _wa_url(request, *perfil, cliente, taller),
                                _wa_digitos_display(*perfil)};
    return _render_acceso_portal(engine, request, cliente, taller, {}, credencial);
  });
}

http::Response cliente_acceso_password(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    // A GET resets nothing: it shows the portal block, with the refusal already in it when there
    // is no profile to act on.
    if (request.method != "POST") return _render_acceso_portal(engine, request, cliente, taller, sin_perfil(cliente));
    core::db::Atomic tx(alias_escritura(PerfilUsuario::model_meta()));
    // The lock makes simultaneous resets wait for each other, so each works on the row as the
    // previous one left it.
    std::optional<PerfilUsuario> perfil = perfiles_portal(cliente).select_for_update().first();
    if (!perfil) return _render_acceso_portal(engine, request, cliente, taller, MSG_ACCESO_SIN_PERFIL);
    const std::string password = services::generar_password_legible();
    services::establecer_password(*perfil, password);
    // Built after the service call, so the copy of the profile in the credential is the one the
    // service has already worked on.
    CredencialPortal credencial{*perfil, password, _wa_url(request, *perfil, cliente, taller),
                                _wa_digitos_display(*perfil)};
    return _render_acceso_portal(engine, request, cliente, taller, {}, credencial);
  });
}

http::Response cliente_acceso_toggle(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    if (request.method != "POST") return _render_acceso_portal(engine, request, cliente, taller, sin_perfil(cliente));
    // The row lock makes a second post wait for the first and then see its
    // result.
    core::db::Atomic tx(alias_escritura(PerfilUsuario::model_meta()));
    std::optional<PerfilUsuario> perfil = perfiles_portal(cliente).select_for_update().first();
    if (!perfil) return _render_acceso_portal(engine, request, cliente, taller, MSG_ACCESO_SIN_PERFIL);
    if (!repite_cambio(request, perfil->activo.get())) {
      // Flipped from the value read under the lock and not from the posted one, which only serves
      // to recognise a repetition.
      perfil->activo = !perfil->activo.get();
      perfil->save({.update_fields = {"activo", "actualizado_en", "version_fila"}});
      // The login user follows, so a switched-off customer cannot sign in.
      services::sincronizar_user_desde_perfil(*perfil);
    }
    // No credential is passed, so the block reads the profile again, still inside the transaction,
    // and shows its new state. A repeated post gets the same answer as the first.
    return _render_acceso_portal(engine, request, cliente, taller);
  });
}

// Reading is open to all the staff; creating, editing and the portal actions are for GESTION. The
// names given here are the ones url_o and url_pk ask for with "vel_ui:" in front, so a renamed
// route leaves those calls with their fixed fallback paths. The word "nuevo" or "buscar" cannot be
// taken for a customer, because the pk part accepts only a UUID.
void rutas_clientes(Pantallas& p) {
  p.add("clientes/", "clientes_list", TODO_STAFF, {"GET"}, clientes_list);
  p.add("clientes/buscar/", "clientes_buscar", TODO_STAFF, {"GET"}, clientes_buscar);
  p.add("clientes/nuevo/", "cliente_nuevo", GESTION, {"GET", "POST"}, cliente_nuevo);
  p.add("clientes/<uuid:pk>/", "cliente_detail", TODO_STAFF, {"GET"}, cliente_detail);
  p.add("clientes/<uuid:pk>/editar/", "cliente_editar", GESTION, {"GET", "POST"}, cliente_editar);
  // The actions change data on POST only; a GET shows where they lead.
  p.add("clientes/<uuid:pk>/activo/", "cliente_activo_toggle", GESTION, {"GET", "POST"}, cliente_activo_toggle);
  p.add("clientes/<uuid:pk>/acceso/generar/", "cliente_acceso_generar", GESTION, {"GET", "POST"},
        cliente_acceso_generar);
  p.add("clientes/<uuid:pk>/acceso/password/", "cliente_acceso_password", GESTION, {"GET", "POST"},
        cliente_acceso_password);
  p.add("clientes/<uuid:pk>/acceso/toggle/", "cliente_acceso_toggle", GESTION, {"GET", "POST"},
        cliente_acceso_toggle);
}

}  // namespace vel::ui
