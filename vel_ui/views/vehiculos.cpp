/*
 * Builds the vehicle screens of the workshop: list and live search, creation under a customer,
 * plate look-ups, the tabbed card, maintenance records, editing and deactivation. A request enters
 * through a public handler registered at the end, which resolves the workshop and the record,
 * reads the database and hands a JSON context to a template. The context builders are layered: the
 * maintenance block is the base of the whole card, and a single builder feeds the new-vehicle form
 * for first display, look-ups and refusals. Look-ups store nothing; they prefill the form, and its
 * hidden source field carries their origin to the later POST. The one mutable state shared between
 * requests is the pair of look-up transports, kept behind a mutex.
 */
#include "vel_ui/views/vehiculos.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/db/errors.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/errors.h"
#include "vel_core/http/router.h"
#include "vel_core/log.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"
#include "vel_core/text.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models/catalogo.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/mantenimiento.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/services/fecha_matricula.h"
#include "vel_domain/services/numeracion.h"
#include "vel_ui/forms/documentos.h"
#include "vel_ui/forms/nucleo.h"
#include "vel_ui/forms/validadores.h"
#include "vel_ui/matricula.h"
#include "vel_ui/pdf/documentos.h"
#include "vel_ui/recambios.h"
#include "vel_ui/templatetags/anchos.h"
#include "vel_ui/templatetags/marca_logos.h"

namespace vel::ui {

namespace http = core::http;
namespace svc = domain::services;
using domain::Cliente;
using domain::OrdenReparacion;
using domain::RegistroMantenimiento;
using domain::Vehiculo;
using nlohmann::json;

namespace {

// Full pages and fragments come in pairs: kLista embeds the same context as kTabla, and kForm the
// same as kCampos. A key added for one of a pair has to be in the context of the other, since one
// builder feeds both.
constexpr std::string_view kLista = "vel_ui/taller/vehiculos_list.html";
constexpr std::string_view kTabla = "vel_ui/taller/_vehiculos_tabla.html";
constexpr std::string_view kForm = "vel_ui/taller/vehiculo_form.html";
constexpr std::string_view kCampos = "vel_ui/taller/_vehiculo_form_campos.html";
constexpr std::string_view kFechaEstimada = "vel_ui/taller/_fecha_estimada.html";
constexpr std::string_view kFicha = "vel_ui/taller/vehiculo_detail.html";
constexpr std::string_view kMantenimientos = "vel_ui/taller/_mantenimientos.html";
constexpr std::string_view kEditar = "vel_ui/taller/vehiculo_form_editar.html";

// The tabs of the vehicle card, in the order shown.
struct Pestana {
  std::string_view clave;
  std::string_view titulo;
};
// Each key does three jobs: it is matched against the "tab" query value, it names the flag in the
// panel object, and it finds the tab's count in contexto_ficha. Redirects elsewhere also spell
// keys out ("itv", "mantenimiento"), so renaming one means changing those strings too. The size 7
// must follow the number of entries.
constexpr std::array<Pestana, 7> kPestanas = {{{"datos", "Datos"},
                                               {"ordenes", "Órdenes"},
                                               {"presupuestos", "Presupuestos"},
                                               {"mantenimiento", "Mantenimiento"},
                                               {"fotos", "Fotos"},
                                               {"recambios", "Recambios"},
                                               {"itv", "ITV y revisión"}}};

// Appointment states in which an appointment of the same reason and date
// already books the shortcut's date.
const std::vector<std::string> kEstadosCitaViva = {std::string(domain::EstadoCita::pendiente),
                                                   std::string(domain::EstadoCita::confirmada),
                                                   std::string(domain::EstadoCita::solicitada)};

std::shared_ptr<spdlog::logger> logger() { return core::log::get("vel_ui.vehiculos"); }

// ------------------------------------------------------------ lookup calls

struct Transportes {
  // Guards both transports below; they are read and replaced under this lock alone.
  std::mutex mutex;
  // Used by the look-up that needs the workshop's API user (Consulta::pago).
  svc::TransporteMatricula pago;
  // Used by the Consulta::beta look-up, which runs without checking for an API user.
  svc::TransporteTrodo beta;
};

// The function-local static is built on first use, and the language makes that construction
// thread-safe, so neither initialisation order nor a first concurrent request matters.
Transportes& transportes() {
  static Transportes t;
  return t;
}

// Returns a copy, made before the lock guard is destroyed. The caller then runs its look-up
// without holding the mutex, so a slow answer blocks no other request.
svc::TransporteMatricula transporte_pago() {
  auto& t = transportes();
  std::lock_guard lock(t.mutex);
  return t.pago;
}

// Same copy-under-lock pattern as transporte_pago, for the other transport.
svc::TransporteTrodo transporte_beta() {
  auto& t = transportes();
  std::lock_guard lock(t.mutex);
  return t.beta;
}

// ------------------------------------------------------------ small helpers

// The address of a URL name with its `pk`, or prefijo + pk + "/" + sufijo
// when the configuration does not mount it (a screen still to be built).
std::string url_pk(const http::Request& request, std::string_view nombre, const core::Uuid& pk,
                   std::string_view prefijo, std::string_view sufijo = "") {
  // With prefix "/clientes/" and suffix "vehiculo/nuevo/" the fallback is
  // "/clientes/<pk>/vehiculo/nuevo/". It has to match the path registered for that name in
  // rutas_vehiculos; without a suffix it ends right after the slash that follows the pk.
  return url_o(request, nombre, {{"pk", pk.str()}}, std::string(prefijo) + pk.str() + "/" + std::string(sufijo));
}

std::string url_cliente(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:cliente_detail", pk, "/clientes/");
}
std::string url_vehiculo(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:vehiculo_detail", pk, "/vehiculos/");
}
std::string url_orden(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:orden_detail", pk, "/ordenes/");
}
std::string url_presupuesto(const http::Request& request, const core::Uuid& pk) {
  return url_pk(request, "vel_ui:presupuesto_detail", pk, "/presupuestos/");
}

// Display form of a date; a missing one becomes an empty string, so templates need no null check.
std::string fecha_txt(const std::optional<core::Date>& fecha) { return fecha ? fecha->dmy_slash() : ""; }
// ISO form, the one proximas_fechas parses back from the posted date fields.
std::string fecha_iso(const std::optional<core::Date>& fecha) { return fecha ? fecha->iso() : ""; }
// For display: null tells the template that there is no value, which keeps a stored 0 distinct
// from a missing number.
json entero_o_null(const std::optional<std::int64_t>& n) { return n ? json(*n) : json(nullptr); }
// For form fields: a missing number shows as an empty input. consulta_matricula also relies on the
// empty string to recognise a year that the look-up did not give.
json entero_o_vacio(const std::optional<std::int64_t>& n) { return n ? json(*n) : json(""); }

// "12.345" (Spanish thousands) for km and similar counts.
std::string miles(std::int64_t n) { return pdf::num(n, 0); }

// The storage address of a stored file; "" when the storage cannot give one.
std::string url_fichero(const std::string& nombre) {
  // A photo record without a file name gets no address, and the storage is not asked.
  if (nombre.empty()) return {};
  try {
    // Errors are caught per file, so one photo the storage cannot resolve leaves a log line and an
    // empty address instead of failing the whole card.
    return core::storage::default_storage()->url(nombre);
  } catch (const std::exception& e) {
    core::log::warning_exc(logger(), "Foto '" + nombre + "' sin dirección", e);
    return {};
  }
}

// Whether the request's staff member may use the management actions
// (every staff member when login is off: the single-user desktop).
bool puede_gestionar(const http::Request& request) {
  // Without login there may be no profile to look at, so this test has to come before the profile
  // is read.
  if (!core::settings().flag("VEL_REQUIERE_LOGIN")) return true;
  // With login on, a missing profile counts as not allowed. This result only feeds the templates'
  // puede_gestionar flag; access to the actions themselves is set by the roles given in
  // rutas_vehiculos.
  const domain::PerfilUsuario* perfil = domain::request_perfil(request);
  return perfil != nullptr && std::find(GESTION.begin(), GESTION.end(), perfil->rol.get()) != GESTION.end();
}

// The short form of a customer shared by the list rows, the card and the edit page.
json cliente_json(const http::Request& request, const Cliente& c) {
  return {{"id", c.id.get().str()},
          {"nombre", c.str()},
          {"telefono", c.telefono.get()},
          {"activo", c.activo.get()},
          {"url", url_cliente(request, c.id.get())}};
}

// The customer of a vehicle (the same workshop; read through todos as a
// forward reference).
std::optional<Cliente> cliente_de(const Vehiculo& v) {
  // A vehicle may have no customer, and the reference's id is read only after this check. Callers
  // must handle an empty result, which also covers an id that finds no row.
  if (!v.cliente.has_value()) return std::nullopt;
  return Cliente::todos().filter({{"pk", v.cliente.id()}}).first();
}

// ------------------------------------------------------------ the list

json filas_vehiculos(const http::Request& request, const std::vector<Vehiculo>& vehiculos) {
  // Customers are fetched with one query for the page rather than one per row. Several vehicles of
  // one customer repeat its id here, which does no harm in a pk__in filter.
  std::vector<core::Uuid> ids;
  for (const Vehiculo& v : vehiculos)
    if (v.cliente.has_value()) ids.push_back(v.cliente.id());
  // Keyed by the text of the uuid; a vehicle whose customer is not in the map keeps a null
  // customer in its row.
  std::map<std::string, Cliente> clientes;
  if (!ids.empty())
    for (Cliente& c : Cliente::todos().filter({{"pk__in", ids}}).all()) clientes.emplace(c.id.get().str(), std::move(c));
  std::map<std::string, json> logos;  // one logo look-up per make
  json filas = json::array();
  for (const Vehiculo& v : vehiculos) {
    json cliente = nullptr;
    if (v.cliente.has_value()) {
      if (auto it = clientes.find(v.cliente.id().str()); it != clientes.end())
        cliente = cliente_json(request, it->second);
    }
    // Stays null for a vehicle without a make, so the template can tell that there is nothing to
    // draw.
    json logo = nullptr;
    if (!v.marca.get().empty()) {
      // try_emplace reports whether the make is new. With three rows of one make, the first
      // computes the logo and the other two reuse it, even when the stored result is null.
      auto [it, nuevo] = logos.try_emplace(v.marca.get());
      if (nuevo) it->second = tags::logo_marca(v.marca.get(), "sm");
      logo = it->second;
    }
    // The km test asks whether the optional holds a value, not whether it is non-zero, so a
    // vehicle with 0 km still shows its figure.
    filas.push_back({{"id", v.id.get().str()},
                     {"matricula", v.matricula.get()},
                     {"marca", v.marca.get()},
                     {"modelo", v.modelo.get()},
                     {"anio", entero_o_null(v.anio_matriculacion.get())},
                     {"combustible", v.combustible.get().empty()
                                         ? std::string()
                                         : domain::Combustible::choices().label(v.combustible.get())},
                     {"km", v.km_actual.get() ? json(miles(*v.km_actual.get())) : json(nullptr)},
                     {"importado", !v.importado_de.get().empty()},
                     {"logo", logo},
                     {"cliente", cliente},
                     {"url", url_vehiculo(request, v.id.get())}});
  }
  return filas;
}

// Shared by the list page and the live search, which differ only in solo_tabla. Both use the same
// filters and paging, so a search result and a reloaded page show the same rows.
http::Response lista(const Engine& engine, http::Request& request, bool solo_tabla) {
  return con_taller_o_vacio(request, [&](const std::optional<domain::Taller>& taller) {
    const std::string q = core::text::strip(request.query.get("q", ""));
    const std::string filtro = _filtro_importado(request);
    // Without a workshop no vehicle query is made: an empty page takes its place and the rest of
    // the context is built as usual.
    const Pagina<Vehiculo> pagina =
        taller ? _pagina(_filtrar_vehiculos(q, filtro), request) : _pagina_vacia<Vehiculo>();
    // The search text and the import filter go back into the context and into qs_extra, so paging
    // links keep them. The address for a new vehicle leads to the customer list, because a vehicle
    // is created under a customer and its route needs that customer's pk.
    json contexto = {{"titulo", "Vehículos"},
                     {"vehiculos", filas_vehiculos(request, pagina.filas)},
                     {"hay_vehiculos", !pagina.filas.empty()},
                     {"pagina", contexto_pagina(pagina)},
                     {"q", q},
                     {"filtro_importado", filtro},
                     {"filtros_importado",
                      json::array({{{"valor", ""}, {"etiqueta", "Todos"}, {"activo", filtro.empty()}},
                                   {{"valor", "importados"},
                                    {"etiqueta", "Importados"},
                                    {"activo", filtro == FiltroImportado::importados}},
                                   {{"valor", "nativos"},
                                    {"etiqueta", "Creados aquí"},
                                    {"activo", filtro == FiltroImportado::nativos}}})},
                     {"qs_extra", _qs_pagina({{"q", q}, {"importado", filtro}})},
                     {"url_lista", url_o(request, "vel_ui:vehiculos_list", "/vehiculos/")},
                     {"url_buscar", url_o(request, "vel_ui:vehiculos_buscar", "/vehiculos/buscar/")},
                     {"url_nuevo", url_o(request, "vel_ui:clientes_list", "/clientes/") + "?crear_vehiculo=1"},
                     {"puede_gestionar", puede_gestionar(request)}};
    if (solo_tabla) return render_fragmento(engine, request, kTabla, std::move(contexto));
    return responder(engine, request, kLista, kTabla, std::move(contexto));
  });
}

// ------------------------------------------------------------ the new-vehicle form

// The posted fields of the new-vehicle form, in the order of the form.
constexpr std::array<std::string_view, 12> kCamposNuevo = {
    "matricula",          "vin_bastidor", "marca",       "modelo",    "modelo_catalogo", "marca_catalogo",
    "anio_matriculacion", "codigo_motor", "combustible", "km_actual", "ktype_id",        "fuente"};

// Inactive brands are left out of the choice list. A brand posted by id is looked up again in
// vehiculo_del_post, without the active filter.
json marcas_activas() {
  json out = json::array();
  for (const domain::MarcaVehiculo& m :
       domain::MarcaVehiculo::objects().filter({{"activo", true}}).order_by({"nombre"}).all())
    out.push_back({{"id", m.id.get().str()}, {"nombre", m.nombre.get()}});
  return out;
}

// The whole context of the new-vehicle page and its field block: the
// vehicle form context with the active brands, `datos` (what the fields
// show), the choice lists with their selection, the addresses of the
// lookups and the given keys.
json contexto_formulario(http::Request& request, const Cliente& cliente, json datos, json extra) {
  // The steps below index datos by key, which throws on a JSON value that is neither an object nor
  // null; a caller with nothing to show gets an empty object.
  if (!datos.is_object()) datos = json::object();
  // The source field is always filled, so a form submitted without any look-up posts the manual
  // value.
  if (!datos.contains("fuente")) datos["fuente"] = std::string(domain::FuenteAutocompletado::manual);
  const core::Uuid& pk = cliente.id.get();
  json ctx = _ctx_vehiculo(cliente, marcas_activas(), extra);
  // The JSON library's value() falls back only when the key is absent; a key present with another
  // type throws. The combustible, marca_catalogo and modelo_catalogo entries of datos must
  // therefore be strings.
  const std::string combustible = datos.value("combustible", "");
  for (json& c : ctx["combustibles"]) c["seleccionado"] = c["value"] == combustible;
  const std::string marca_elegida = datos.value("marca_catalogo", "");
  for (json& m : ctx["marcas"]) m["seleccionada"] = m["id"] == marca_elegida;
  // The model choice of the brand posted back, so an error keeps it.
  json modelos = json::array();
  // An empty or malformed brand id leaves the model list empty; models are offered only once a
  // brand is chosen.
  if (const auto marca = _uuid_o_none(marca_elegida)) {
    const std::string modelo_elegido = datos.value("modelo_catalogo", "");
    for (const domain::ModeloVehiculo& m : domain::ModeloVehiculo::objects()
                                               .filter({{"marca", *marca}, {"activo", true}})
                                               .order_by({"nombre"})
                                               .all())
      modelos.push_back(
          {{"id", m.id.get().str()}, {"nombre", m.nombre.get()}, {"seleccionado", m.id.get().str() == modelo_elegido}});
  }
  ctx["modelos_catalogo"] = std::move(modelos);
  ctx["hay_marcas"] = !ctx["marcas"].empty();
  // Moved in only now, because the selections above still read from datos.
  ctx["datos"] = std::move(datos);
  ctx["titulo"] = "Nuevo vehículo";
  ctx["cliente_nombre"] = cliente.str();
  ctx["url_cliente"] = url_cliente(request, pk);
  ctx["url_nuevo"] = url_pk(request, "vel_ui:vehiculo_nuevo", pk, "/clientes/", "vehiculo/nuevo/");
  ctx["url_autocompletar"] =
      url_pk(request, "vel_ui:vehiculo_autocompletar", pk, "/clientes/", "vehiculo/autocompletar/");
  ctx["url_fecha_estimada"] =
      url_pk(request, "vel_ui:vehiculo_fecha_estimada", pk, "/clientes/", "vehiculo/fecha-estimada/");
  ctx["url_buscar_beta"] = url_pk(request, "vel_ui:vehiculo_buscar_beta", pk, "/clientes/", "vehiculo/buscar-beta/");
  ctx["url_modelos_opciones"] = url_o(request, "vel_ui:modelos_opciones", "/catalogo/modelos-opciones/");
  ctx["csrf_token"] = core::middleware::csrf_token(request);
  // The keys from here on get a default only when absent, so values supplied by the caller survive
  // and the templates can read each key without testing for it.
  for (const char* clave : {"error", "aviso_matricula"})
    if (!ctx.contains(clave)) ctx[clave] = nullptr;
  if (!ctx.contains("servicio_no_activado")) ctx["servicio_no_activado"] = false;
  if (!ctx.contains("fecha_estimada")) ctx["fecha_estimada"] = "";
  return ctx;
}

// Takes both templates, the page and its field block, and lets responder pick; a refused POST goes
// to render_page directly instead.
http::Response responder_formulario(const Engine& engine, http::Request& request, const Cliente& cliente, json datos,
                                    json extra) {
  return responder(engine, request, kForm, kCampos, contexto_formulario(request, cliente, std::move(datos), extra));
}

// A refused value of the new-vehicle POST: the message shown.
struct Rechazo {
  // Thrown by value and caught in vehiculo_nuevo. It does not derive from std::exception, so a
  // handler for that type would not stop it; code that calls the checks below from elsewhere needs
  // its own catch.
  std::string mensaje;
};

// A posted text field, trimmed, at most `maximo` characters.
std::string texto_limitado(const http::MultiDict& post, std::string_view campo, std::size_t maximo,
                           std::string_view etiqueta) {
  // Trimmed before it is measured, so surrounding blanks neither count towards the limit nor get
  // stored. The length is in characters, not bytes, which matters for accented text.
  std::string valor = core::text::strip(post.get(campo, ""));
  if (core::text::length(valor) > maximo)
    throw Rechazo{std::string(etiqueta) + " no puede tener más de " + std::to_string(maximo) + " caracteres."};
  return valor;
}

// A posted whole number within [minimo, maximo]; none when it is empty or
// not a whole number (the lenient reading), a refusal when out of range.
std::optional<std::int64_t> entero_en_rango(const http::MultiDict& post, std::string_view campo, std::int64_t minimo,
                                            std::int64_t maximo, std::string_view mensaje) {
  const std::optional<std::string> texto = post.get(campo);
  // No value here can mean empty text, text that is not a number, or a number that does not fit;
  // the block below separates the last case from the others.
  std::optional<std::int64_t> n = _entero(texto);
  if (!n) {
    // A whole number too long for 64 bits is out of range too.
    const std::string original = texto.value_or("");
    std::string_view t = original;
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    // Digits alone, after one optional sign, mean that the text was a number _entero could not
    // hold. Twenty nines are refused with the range message, while "abc" falls through and counts
    // as not given.
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos) throw Rechazo{std::string(mensaje)};
    return std::nullopt;
  }
  // Both ends are allowed: with 1900 and 2100, the years 1900 and 2100 pass and 2101 is refused. A
  // km value of 2147483648 fits in 64 bits, so it is this line that refuses it.
  if (*n < minimo || *n > maximo) throw Rechazo{std::string(mensaje)};
  return n;
}

// Builds the new vehicle from the POST, in the order of the checks; throws
// Rechazo with the message of the first refusal.
Vehiculo vehiculo_del_post(const http::MultiDict& post, const domain::Taller& taller, const Cliente& cliente) {
  // The variable shares its name with the namespace, yet the call compiles because the name before
  // "::" is looked up among namespaces and types only. The plate is normalised first, so the
  // emptiness, length and duplicate checks below all work on the form that is stored.
  const std::string matricula = matricula::normaliza(core::text::strip(post.get("matricula", "")));
  if (matricula.empty()) throw Rechazo{std::string(MSG_MATRICULA_OBLIGATORIA)};
  if (core::text::length(matricula) > svc::kMatriculaMax)
    throw Rechazo{"La matrícula no puede tener más de " + std::to_string(svc::kMatriculaMax) + " caracteres."};
  // Gives the friendly message in the usual case. It cannot exclude a simultaneous request, so
  // vehiculo_nuevo also handles the unique violation raised when saving.
  if (Vehiculo::objects().filter({{"matricula", matricula}}).exists()) throw Rechazo{std::string(MSG_VEHICULO_REPETIDO)};
  auto [vin, error_vin] = validar_vin(post.get("vin_bastidor", ""));
  if (error_vin) throw Rechazo{std::move(*error_vin)};

  // The typed make and model are checked for length even if a catalogue choice replaces them
  // below.
  std::string marca = texto_limitado(post, "marca", 60, "La marca");
  std::string modelo = texto_limitado(post, "modelo", 80, "El modelo");
  // A catalogue model wins over the typed text and sets make and model together, so the pair is
  // consistent. Both records must be found before either value changes; otherwise the typed text
  // stays.
  if (const auto id_modelo = _uuid_o_none(post.get("modelo_catalogo"))) {
    if (auto m = domain::ModeloVehiculo::objects().filter({{"pk", *id_modelo}}).first()) {
      if (auto su_marca = domain::MarcaVehiculo::objects().filter({{"pk", m->marca.id()}}).first()) {
        marca = su_marca->nombre.get();
        modelo = m->nombre.get();
      }
    }
  } else if (const auto id_marca = _uuid_o_none(post.get("marca_catalogo"))) {
    if (auto m = domain::MarcaVehiculo::objects().filter({{"pk", *id_marca}}).first()) marca = m->nombre.get();
  }

  const auto anio = entero_en_rango(post, "anio_matriculacion", 1900, 2100,
                                    "El año de matriculación debe estar entre 1900 y 2100.");
  const std::string codigo_motor = texto_limitado(post, "codigo_motor", 40, "El código de motor");
  const std::string combustible = core::text::strip(post.get("combustible", ""));
  // An empty fuel is accepted as unknown; any other value has to be one of the listed choices.
  if (!combustible.empty() && !domain::Combustible::choices().contains(combustible))
    throw Rechazo{"El combustible elegido no es válido."};
  const auto km = entero_en_rango(post, "km_actual", 0, 2147483647, "Los km actuales deben ser un número entre 0 y 2147483647.");
  const auto ktype = entero_en_rango(post, "ktype_id", 0, 2147483647, "El K-Type debe ser un número entre 0 y 2147483647.");
  // The hidden source field: anything but the lookups' value is a manual entry.
  const std::string fuente = core::text::strip(post.get("fuente", ""));

  // The object is filled only after all checks have passed, and it is returned unsaved; the caller
  // saves it and deals with database errors. Workshop and customer come from the resolved records,
  // not from the posted fields.
  Vehiculo v;
  v.taller = taller.id.get();
  v.cliente = cliente.id.get();
  v.matricula = matricula;
  v.marca = marca;
  v.modelo = modelo;
  v.anio_matriculacion = anio;
  v.vin_bastidor = vin;
  v.codigo_motor = codigo_motor;
  v.combustible = combustible;
  v.km_actual = km;
  v.ktype_id = ktype;
  v.fuente_autocompletado = std::string(fuente == domain::FuenteAutocompletado::api_matricula
                                            ? domain::FuenteAutocompletado::api_matricula
                                            : domain::FuenteAutocompletado::manual);
  return v;
}

// Gives back what the user typed, trimmed but neither normalised nor checked, so a refused form
// keeps every field. The source is reduced to one of two values, as in vehiculo_del_post.
json datos_posteados(const http::MultiDict& post) {
  json datos = json::object();
  for (std::string_view campo : kCamposNuevo) datos[std::string(campo)] = core::text::strip(post.get(campo, ""));
  if (datos["fuente"] != domain::FuenteAutocompletado::api_matricula)
    datos["fuente"] = std::string(domain::FuenteAutocompletado::manual);
  return datos;
}

// ------------------------------------------------------------ the lookups

enum class Consulta { pago, beta };

// Answers both look-ups with the new-vehicle form prefilled and saves nothing. Whatever the
// outcome, the same form comes back, with either the found data, a notice, or the flag that the
// service is not activated.
http::Response consulta_matricula(const Engine& engine, http::Request& request, Consulta cual) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    const std::string matricula = core::text::strip(request.query.get("matricula", ""));
    const std::string normalizada = matricula::normaliza(matricula);
    // Text that normalises to nothing is shown as typed, so the user can see and correct it.
    json datos = {{"matricula", normalizada.empty() ? matricula : normalizada}};
    json extra = json::object();
    std::optional<domain::DatosVehiculo> encontrados;
    if (cual == Consulta::pago) {
      // A workshop without an API user never reaches the service; the flag lets the form say so
      // instead of reporting that the plate was not found.
      if (svc::usuario_api(taller).empty()) {
        extra["servicio_no_activado"] = true;
      } else {
        encontrados = svc::consultar_matricula(matricula, taller, transporte_pago());
        if (!encontrados) extra["aviso_matricula"] = std::string(MSG_MATRICULA_NO_ENCONTRADA);
      }
    } else {
      encontrados = svc::consultar_trodo(matricula, taller, transporte_beta());
      if (!encontrados) extra["aviso_matricula"] = std::string(MSG_BETA_SIN_DATOS);
    }
    // Only found data marks the source as api_matricula. The form posts that value back in its
    // hidden field, and it ends up in the stored vehicle's fuente_autocompletado.
    if (encontrados) {
      datos["marca"] = encontrados->marca;
      datos["modelo"] = encontrados->modelo;
      datos["anio_matriculacion"] = entero_o_vacio(encontrados->anio);
      datos["combustible"] = encontrados->combustible;
      datos["vin_bastidor"] = encontrados->vin;
      datos["codigo_motor"] = encontrados->codigo_motor;
      if (cual == Consulta::beta) datos["ktype_id"] = entero_o_vacio(encontrados->ktype);
      datos["fuente"] = std::string(domain::FuenteAutocompletado::api_matricula);
    }
    // The offline estimate applies in every case.
    const auto estimada = svc::estimar_fecha_matriculacion(matricula);
    // The estimate fills a gap and never overrides the service. If the look-up gave 2015, 2015
    // stays; if it found the vehicle without a year, the field holds an empty string and takes the
    // estimated year. With no look-up data the key is absent and the estimate is used as well.
    if (estimada && (!datos.contains("anio_matriculacion") || datos["anio_matriculacion"] == ""))
      datos["anio_matriculacion"] = estimada->first;
    extra["fecha_estimada"] = svc::fecha_estimada_str(matricula);
    extra["fuente"] = datos.value("fuente", std::string(domain::FuenteAutocompletado::manual));
    return responder_formulario(engine, request, cliente, std::move(datos), std::move(extra));
  });
}

// ------------------------------------------------------------ the card

json vehiculo_json(const http::Request& request, const Vehiculo& v) {
  // An empty choice gives an empty label without consulting the list of choices, for fields that
  // have not been filled in.
  const auto etiqueta = [](const core::orm::Choices& choices, const std::string& valor) {
    return valor.empty() ? std::string() : choices.label(valor);
  };
  const auto km = [](const std::optional<std::int64_t>& n) { return n ? json(miles(*n)) : json(nullptr); };
  // Used by the card, the maintenance block and the edit page. It has no customer key:
  // contexto_ficha and vehiculo_editar add that themselves, so the maintenance fragment avoids the
  // extra query.
  return {{"id", v.id.get().str()},
          {"texto", v.str()},
          {"matricula", v.matricula.get()},
          {"vin_bastidor", v.vin_bastidor.get()},
          {"marca", v.marca.get()},
          {"modelo", v.modelo.get()},
          {"version_comercial", v.version_comercial.get()},
          {"anio_matriculacion", entero_o_null(v.anio_matriculacion.get())},
          {"combustible", etiqueta(domain::Combustible::choices(), v.combustible.get())},
          {"cilindrada_cc", entero_o_null(v.cilindrada_cc.get())},
          {"potencia_cv", entero_o_null(v.potencia_cv.get())},
          {"potencia_kw", entero_o_null(v.potencia_kw.get())},
          {"codigo_motor", v.codigo_motor.get()},
          {"tipo_mine", v.tipo_mine.get()},
          {"ktype_id", entero_o_null(v.ktype_id.get())},
          {"distintivo_ambiental", etiqueta(domain::DistintivoAmbiental::choices(), v.distintivo_ambiental.get())},
          {"carroceria", etiqueta(domain::Carroceria::choices(), v.carroceria.get())},
          {"color", v.color.get()},
          {"km_actual", km(v.km_actual.get())},
          {"fecha_km_actual", fecha_txt(v.fecha_km_actual.get())},
          {"fecha_ultima_itv", fecha_txt(v.fecha_ultima_itv.get())},
          {"fecha_proxima_itv", fecha_txt(v.fecha_proxima_itv.get())},
          {"fecha_proxima_itv_iso", fecha_iso(v.fecha_proxima_itv.get())},
          {"fecha_proxima_revision", fecha_txt(v.fecha_proxima_revision.get())},
          {"fecha_proxima_revision_iso", fecha_iso(v.fecha_proxima_revision.get())},
          {"km_proxima_revision", km(v.km_proxima_revision.get())},
          {"notas", v.notas.get()},
          {"fuente", etiqueta(domain::FuenteAutocompletado::choices(), v.fuente_autocompletado.get())},
          {"importado_de", v.importado_de.get()},
          {"url", url_vehiculo(request, v.id.get())},
          {"url_editar", url_pk(request, "vel_ui:vehiculo_editar", v.id.get(), "/vehiculos/", "editar/")},
          {"url_desactivar", url_pk(request, "vel_ui:vehiculo_desactivar", v.id.get(), "/vehiculos/", "desactivar/")}};
}

// The vehicle's live maintenance records, newest date first, each with its
// live repair order (a link to a deleted order counts as none).
json mantenimientos_json(const http::Request& request, const Vehiculo& v) {
  const std::vector<RegistroMantenimiento> registros =
      RegistroMantenimiento::objects().filter({{"vehiculo", v.id.get()}}).order_by({"-fecha", "-creado_en"}).all();
  // Linked orders are read with one query. They come through objects(), so an order it does not
  // return leaves the record's order null, and mantenimiento_crear_or likewise treats such a
  // record as unlinked.
  std::vector<core::Uuid> ids;
  for (const auto& r : registros)
    if (r.orden_reparacion.has_value()) ids.push_back(r.orden_reparacion.id());
  std::map<std::string, OrdenReparacion> ordenes;
  if (!ids.empty())
    for (OrdenReparacion& o : OrdenReparacion::objects().filter({{"pk__in", ids}}).all())
      ordenes.emplace(o.id.get().str(), std::move(o));
  json out = json::array();
  for (const auto& r : registros) {
    json orden = nullptr;
    if (r.orden_reparacion.has_value()) {
      if (auto it = ordenes.find(r.orden_reparacion.id().str()); it != ordenes.end())
        orden = {{"id", it->second.id.get().str()},
                 {"codigo", it->second.str()},
                 {"url", url_orden(request, it->second.id.get())}};
    }
    // Every record carries its url_crear_or, linked or not; for a record with a live order that
    // address leads on to the existing order.
    out.push_back({{"id", r.id.get().str()},
                   {"tipo", domain::TipoMantenimiento::choices().label(r.tipo.get())},
                   {"fecha", r.fecha.get().dmy_slash()},
                   {"km", r.km.get() ? json(miles(*r.km.get())) : json(nullptr)},
                   {"descripcion", r.descripcion.get()},
                   {"coste", r.coste.get() ? json(pdf::eur(*r.coste.get())) : json(nullptr)},
                   {"proxima_fecha", fecha_txt(r.proxima_fecha.get())},
                   {"proximo_km", r.proximo_km.get() ? json(miles(*r.proximo_km.get())) : json(nullptr)},
                   {"orden", orden},
                   {"url_crear_or",
                    url_pk(request, "vel_ui:mantenimiento_crear_or", r.id.get(), "/mantenimientos/", "crear-or/")}});
  }
  return out;
}

// The width classes are added to the context in place after the form has produced it. A bound form
// passes through here with its entered values and errors, a fresh one with its defaults.
json form_json(core::forms::Form& form) {
  json ctx = form.as_context();
  tags::con_clase_ancho(ctx);
  return ctx;
}

// The keys of the maintenance history block.
json contexto_mantenimientos(http::Request& request, const Vehiculo& v, core::forms::Form& form) {
  // Runs its queries when called, so after a save it must be built afterwards to include the new
  // record. contexto_ficha starts from this object and adds the rest of the card to it.
  return {{"vehiculo", vehiculo_json(request, v)},
          {"mantenimientos", mantenimientos_json(request, v)},
          {"form_mant", form_json(form)},
          {"url_mant_nuevo",
           url_pk(request, "vel_ui:vehiculo_mantenimiento_nuevo", v.id.get(), "/vehiculos/", "mantenimiento/nuevo/")},
          {"puede_gestionar", puede_gestionar(request)},
          {"csrf_token", core::middleware::csrf_token(request)}};
}

// Newest first, with the order number deciding between equal opening times. The opening time is an
// instant and is turned into a local date before display, since near midnight the day can differ
// from that of the stored time; the date of a quote needs no such step.
json ordenes_json(const http::Request& request, const Vehiculo& v) {
  json out = json::array();
  for (const OrdenReparacion& o :
       OrdenReparacion::objects().filter({{"vehiculo", v.id.get()}}).order_by({"-fecha_apertura", "-numero"}).all())
    out.push_back({{"id", o.id.get().str()},
                   {"codigo", o.str()},
                   {"fecha", core::local_date(o.fecha_apertura.get()).dmy_slash()},
                   {"tipo", domain::TipoOrden::choices().label(o.tipo.get())},
                   {"estado", o.estado.get()},
                   {"estado_texto", domain::EstadoOR::choices().label(o.estado.get())},
                   {"km", o.km_entrada.get() ? json(miles(*o.km_entrada.get())) : json(nullptr)},
                   {"total", pdf::eur(o.total())},
                   {"url", url_orden(request, o.id.get())}});
  return out;
}

json presupuestos_json(const http::Request& request, const Vehiculo& v) {
  json out = json::array();
  for (const domain::Presupuesto& p :
       domain::Presupuesto::objects().filter({{"vehiculo", v.id.get()}}).order_by({"-fecha", "-numero"}).all())
    out.push_back({{"id", p.id.get().str()},
                   {"codigo", p.str()},
                   {"fecha", p.fecha.get().dmy_slash()},
                   {"estado", p.estado.get()},
                   {"estado_texto", domain::EstadoPresupuesto::choices().label(p.estado.get())},
                   {"total", pdf::eur(p.total())},
                   {"url", url_presupuesto(request, p.id.get())}});
  return out;
}

// Photos belong to repair orders, not to the vehicle, so they are reached through the order's
// vehicle.
json fotos_json(const http::Request& request, const Vehiculo& v) {
  const std::vector<domain::FotoOrden> fotos = domain::FotoOrden::objects()
                                                   .filter({{"orden_reparacion__vehiculo", v.id.get()}})
                                                   .order_by({"-creado_en"})
                                                   .all();
  // Several photos often share an order; insert().second is true the first time an id is seen, so
  // each order is requested once.
  std::set<std::string> vistas;
  std::vector<core::Uuid> ids;
  for (const auto& f : fotos)
    if (f.orden_reparacion.has_value() && vistas.insert(f.orden_reparacion.id().str()).second)
      ids.push_back(f.orden_reparacion.id());
  std::map<std::string, OrdenReparacion> ordenes;
  if (!ids.empty())
    for (OrdenReparacion& o : OrdenReparacion::todos().filter({{"pk__in", ids}}).all())
      ordenes.emplace(o.id.get().str(), std::move(o));
  json out = json::array();
  for (const auto& f : fotos) {
    json orden = nullptr;
    if (auto it = ordenes.find(f.orden_reparacion.id().str()); it != ordenes.end())
      orden = {{"codigo", it->second.str()}, {"url", url_orden(request, it->second.id.get())}};
    out.push_back({{"id", f.id.get().str()},
                   {"url", url_fichero(f.imagen.get())},
                   {"descripcion", f.descripcion.get()},
                   {"fecha", core::local_date(f.creado_en.get()).dmy_slash()},
                   {"orden", orden}});
  }
  return out;
}

json enlaces_json(const Vehiculo& v) {
  json out = json::array();
  for (const EnlaceRecambio& e : enlaces_recambios(v))
    out.push_back({{"clave", e.clave}, {"nombre", e.nombre}, {"url", e.url}, {"detalle", e.detalle}});
  return out;
}

// The pieces of `msg` between "|", empty ones dropped.
json mensajes_de(std::string_view msg) {
  json out = json::array();
  std::size_t desde = 0;
  // The "<=" allows a last round at the very end of the text, where substr still accepts the
  // position. For "a| |b" the pieces are "a", a blank that is dropped, and "b"; empty text makes
  // one round and yields an empty list.
  while (desde <= msg.size()) {
    const std::size_t hasta = std::min(msg.find('|', desde), msg.size());
    const std::string pieza = core::text::strip(msg.substr(desde, hasta - desde));
    if (!pieza.empty()) out.push_back(pieza);
    desde = hasta + 1;
  }
  return out;
}

json contexto_ficha(http::Request& request, const Vehiculo& v, core::forms::Form& form_mant) {
  // The customer is written into the "vehiculo" object made by this call, so this step has to come
  // first.
  json ctx = contexto_mantenimientos(request, v, form_mant);
  const std::optional<Cliente> cliente = cliente_de(v);
  ctx["vehiculo"]["cliente"] = cliente ? cliente_json(request, *cliente) : json(nullptr);
  ctx["ordenes"] = ordenes_json(request, v);
  ctx["presupuestos"] = presupuestos_json(request, v);
  ctx["fotos_vehiculo"] = fotos_json(request, v);
  ctx["enlaces_recambios"] = enlaces_json(v);
  const std::string tab = request.query.get("tab", "");
  ctx["tab_activa"] = tab;
  // These messages are written by proximas_fechas, which joins them with "|" in its redirect.
  ctx["msg_citas"] = mensajes_de(request.query.get("msg", ""));
  // The tab shown: the one asked for, else the vehicle's data.
  std::string_view activa = "datos";
  // The query value is only compared with the known keys, so an unknown tab such as "xyz" leaves
  // the data tab active rather than a card with no open panel.
  for (const Pestana& p : kPestanas)
    if (p.clave == tab) activa = p.clave;
  // Counts come from the lists already in the context, so this has to follow the steps that fill
  // them.
  const std::map<std::string_view, std::size_t> cuentas = {{"ordenes", ctx["ordenes"].size()},
                                                           {"presupuestos", ctx["presupuestos"].size()},
                                                           {"mantenimiento", ctx["mantenimientos"].size()},
                                                           {"fotos", ctx["fotos_vehiculo"].size()},
                                                           {"recambios", ctx["enlaces_recambios"].size()}};
  json pestanas = json::array();
  json panel = json::object();
  for (const Pestana& p : kPestanas) {
    // Tabs without an entry, the data and inspection ones, get a null count, which the template
    // can tell apart from a count of 0.
    const auto cuenta = cuentas.find(p.clave);
    pestanas.push_back({{"clave", std::string(p.clave)},
                        {"titulo", std::string(p.titulo)},
                        {"activa", p.clave == activa},
                        {"cuenta", cuenta == cuentas.end() ? json(nullptr) : json(cuenta->second)}});
    // The same choice as a map by key, so each panel can look up its own flag without walking the
    // list of tabs.
    panel[std::string(p.clave)] = p.clave == activa;
  }
  ctx["pestanas"] = std::move(pestanas);
  ctx["panel"] = std::move(panel);
  ctx["titulo"] = v.matricula.get();
  ctx["url_lista"] = url_o(request, "vel_ui:vehiculos_list", "/vehiculos/");
  return ctx;
}

// The next-date shortcut of the card: the valid dates replace the
// vehicle's, and with crear_cita "1" each one books a confirmed appointment
// unless one of that reason is already booked on that date.
http::Response proximas_fechas(http::Request& request, const domain::Taller& taller) {
  // Locked, so a double submit books each appointment once.
  Vehiculo v = obtener_o_404(Vehiculo::objects().select_for_update(), param_uuid(request));
  // Only dates given in this request are collected, so a date stored earlier never causes an
  // appointment by itself.
  struct Tomada {
    core::Date fecha;
    std::string_view motivo;
    std::string_view etiqueta;
  };
  std::vector<Tomada> tomadas;
  // An empty or unreadable date is passed over: the stored one stays, and no error is shown.
  if (auto f = core::Date::parse_iso(core::text::strip(request.form.get("fecha_proxima_itv", "")))) {
    v.fecha_proxima_itv = *f;
    tomadas.push_back({*f, domain::MotivoCita::itv, "ITV"});
  }
  if (auto f = core::Date::parse_iso(core::text::strip(request.form.get("fecha_proxima_revision", "")))) {
    v.fecha_proxima_revision = *f;
    tomadas.push_back({*f, domain::MotivoCita::revision, "Revisión"});
  }
  // Writes only the named columns. When a single date was given, the other is written back with
  // the value read under the lock. With no valid date nothing is saved.
  if (!tomadas.empty())
    v.save({.update_fields = {"fecha_proxima_itv", "fecha_proxima_revision", "actualizado_en", "version_fila"}});

  std::vector<std::string> mensajes;
  // An appointment needs a customer, so for a vehicle without one the dates are stored and the
  // booking is left out.
  if (request.form.get("crear_cita", "") == "1" && v.cliente.has_value()) {
    for (const Tomada& t : tomadas) {
      // The match needs the same vehicle, reason, date and a state from kEstadosCitaViva; an
      // appointment in any other state does not prevent a new one. A skipped date adds no message,
      // so the user reads only about appointments really created.
      const bool reservada = domain::Cita::objects()
                                 .filter({{"vehiculo", v.id.get()},
                                          {"motivo", std::string(t.motivo)},
                                          {"fecha", t.fecha},
                                          {"estado__in", kEstadosCitaViva}})
                                 .exists();
      if (reservada) continue;
      domain::Cita cita;
      cita.taller = taller.id.get();
      cita.cliente = v.cliente.id();
      cita.vehiculo = v.id.get();
      cita.fecha = t.fecha;
      cita.hora = std::nullopt;
      cita.motivo = std::string(t.motivo);
      cita.estado = std::string(domain::EstadoCita::confirmada);
      cita.origen = std::string(domain::OrigenCita::taller);
      cita.save();
      mensajes.push_back("Cita de " + std::string(t.etiqueta) + " creada para el " + t.fecha.dmy_slash() + ".");
    }
  }
  // Redirecting after the POST keeps a page reload from sending the form again, and the query
  // brings the user back to the tab in use.
  std::string destino = url_vehiculo(request, v.id.get()) + "?tab=itv";
  if (!mensajes.empty()) {
    std::string juntos;
    for (const std::string& m : mensajes) juntos += (juntos.empty() ? "" : "|") + m;
    // The joined text is encoded as a whole, separators included, so accents, spaces and "|" pass
    // through the address and reach mensajes_de intact. The messages consist of fixed words and a
    // date, so none contains a "|" of its own.
    destino += "&msg=" + core::text::percent_encode_component(juntos);
  }
  return http::Response::redirect(destino);
}

}  // namespace

// ---------------------------------------------------------------- public

namespace detail {
// Replaces both transports for the whole process under one lock. A look-up that has already taken
// its copy goes on with the old one; later look-ups get the new one.
void fijar_transportes_matricula(svc::TransporteMatricula pago, svc::TransporteTrodo beta) {
  auto& t = transportes();
  std::lock_guard lock(t.mutex);
  t.pago = std::move(pago);
  t.beta = std::move(beta);
}
}  // namespace detail

core::orm::Query<Vehiculo> _filtrar_vehiculos(std::string_view q, std::string_view filtro_importado) {
  core::orm::Query<Vehiculo> consulta = _aplicar_filtro_importado(Vehiculo::objects(), filtro_importado);
  const std::string texto = core::text::strip(q);
  if (!texto.empty()) {
    core::orm::Q condicion =
        core::orm::Q({{"marca__icontains", texto}}) | core::orm::Q({{"modelo__icontains", texto}});
    // The plate is compared in normalised form, like the stored ones. Text that normalises to
    // nothing must add no plate condition, because every plate contains the empty string and the
    // search would return all vehicles.
    if (const std::string placa = matricula::normaliza(texto); !placa.empty())
      condicion = condicion | core::orm::Q({{"matricula__contains", placa}});
    consulta = consulta.filter(condicion);
  }
  return consulta.order_by({"matricula"});
}

http::Response vehiculos_list(const Engine& engine, http::Request& request) {
  return lista(engine, request, false);
}

// The live search always answers the table alone.
http::Response vehiculos_buscar(const Engine& engine, http::Request& request) { return lista(engine, request, true); }

// A GET shows the empty form. A POST runs the checks, saves inside a nested transaction and goes
// to the customer's page; every refusal, wherever it is found, leaves through the rechazar lambda
// with the typed data and one message.
http::Response vehiculo_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    if (request.method != "POST") return responder_formulario(engine, request, cliente, json::object(), json::object());
    // It rebuilds the form, which reads brands and models from the database, so it must run only
    // when the connection can take queries again.
    const auto rechazar = [&](std::string mensaje) {
      json datos = datos_posteados(request.form);
      json extra = {{"error", std::move(mensaje)},
                    {"fuente", datos["fuente"]},
                    {"fecha_estimada", svc::fecha_estimada_str(datos.value("matricula", ""))}};
      // A refused POST shows the whole page again, whatever asked for it.
      return render_page(engine, request, kForm, contexto_formulario(request, cliente, std::move(datos), extra));
    };
    try {
      Vehiculo v = vehiculo_del_post(request.form, taller, cliente);
      try {
        // Limits a failed insert to this inner transaction. The object lives in the inner try
        // block, so its destructor has run before a handler starts, and the handler can then query
        // the database to show the form again.
        core::db::Atomic punto(core::db::alias_for(Vehiculo::model_meta().label, core::db::Operation::write));
        v.save();
      } catch (const core::db::IntegrityError& e) {
        // Another request stored the same plate in between.
        if (e.kind() == core::db::IntegrityError::Kind::unique) return rechazar(std::string(MSG_VEHICULO_REPETIDO));
        throw;
      } catch (const core::ValidationError& e) {
        return rechazar(e.what());
      }
    } catch (const Rechazo& r) {
      return rechazar(r.mensaje);
    }
    return http::Response::redirect(url_cliente(request, cliente.id.get()));
  });
}

http::Response vehiculo_autocompletar(const Engine& engine, http::Request& request) {
  return consulta_matricula(engine, request, Consulta::pago);
}

http::Response vehiculo_buscar_beta(const Engine& engine, http::Request& request) {
  return consulta_matricula(engine, request, Consulta::beta);
}

http::Response vehiculo_fecha_estimada(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    // Only the address is checked: the customer must be this workshop's.
    if (!Cliente::objects().filter({{"pk", param_uuid(request)}}).exists()) throw core::NotFound();
    const std::string matricula = core::text::strip(request.query.get("matricula", ""));
    // No estimate gives a null year and whatever text fecha_estimada_str returns for the plate. No
    // service is called, so this can answer while the user is still filling in the form.
    const auto estimada = svc::estimar_fecha_matriculacion(matricula);
    json ctx = {{"fecha_estimada", svc::fecha_estimada_str(matricula)},
                {"anio_estimado", estimada ? json(estimada->first) : json(nullptr)},
                {"matricula", matricula}};
    return render_fragmento(engine, request, kFechaEstimada, std::move(ctx));
  });
}

http::Response vehiculo_detail(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    // The card's own address also receives the next-date shortcut; that path reads the vehicle
    // again with a row lock, so it branches off before the plain read.
    if (request.method == "POST") return proximas_fechas(request, taller);
    const Vehiculo v = obtener_o_404<Vehiculo>(param_uuid(request));
    MantenimientoForm form;
    return render_page(engine, request, kFicha, contexto_ficha(request, v, form));
  });
}

// Four outcomes: a valid POST gives the refreshed block to htmx or a redirect to others; a GET or
// an invalid POST gives the block with the form to htmx, or the whole card to others.
http::Response vehiculo_mantenimiento_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const Vehiculo v = obtener_o_404<Vehiculo>(param_uuid(request));
    MantenimientoForm form;
    if (request.method == "POST") {
      form.bind(request.form, request.files);
      if (form.is_valid()) {
        RegistroMantenimiento registro;
        // The form fills the record first and the workshop and vehicle are set after it, so they
        // always come from the resolved address.
        form.save_to(registro);
        registro.taller = taller.id.get();
        registro.vehiculo = v.id.get();
        registro.save();
        // Without htmx the browser goes back to the card.
        if (!core::middleware::is_htmx(request))
          return http::Response::redirect(url_vehiculo(request, v.id.get()) + "?tab=mantenimiento");
        // A fresh form, because the bound one would show the values just saved; the context is
        // built after the save, so the list includes the new record.
        MantenimientoForm blanco;
        return render_fragmento(engine, request, kMantenimientos, contexto_mantenimientos(request, v, blanco));
      }
    }
    if (core::middleware::is_htmx(request))
      return render_fragmento(engine, request, kMantenimientos, contexto_mantenimientos(request, v, form));
    // contexto_ficha picks the tab from the query, which this address need not carry. The flags
    // are therefore overwritten below, in both the tab list and the panel map, so that the form
    // and its errors are visible.
    json ctx = contexto_ficha(request, v, form);
    for (json& p : ctx["pestanas"]) p["activa"] = p["clave"] == "mantenimiento";
    for (auto& [clave, valor] : ctx["panel"].items()) valor = clave == "mantenimiento";
    return render_page(engine, request, kFicha, std::move(ctx));
  });
}

http::Response mantenimiento_crear_or(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller& taller) {
    const bool post = request.method == "POST";
    // Locked on POST: a second click waits here until the first has linked
    // its order, and then goes to that order.
    auto consulta = RegistroMantenimiento::objects();
    // A GET changes nothing and therefore takes no lock.
    if (post) consulta = consulta.select_for_update();
    RegistroMantenimiento registro = obtener_o_404(consulta, param_uuid(request));
    // This check has to follow the locked read, or two clicks could both see an unlinked record.
    // If the linked order is no longer returned by objects(), the code goes on and a new order
    // takes its place.
    if (registro.orden_reparacion.has_value()) {
      if (auto orden = OrdenReparacion::objects().filter({{"pk", registro.orden_reparacion.id()}}).first())
        return http::Response::redirect(url_orden(request, orden->id.get()));
    }
    const Vehiculo v = obtener_o_404<Vehiculo>(registro.vehiculo.id());
    // Creating is reserved for POST; a GET of an unlinked record just returns to the card.
    if (!post) return http::Response::redirect(url_vehiculo(request, v.id.get()));

    const std::string tipo = domain::TipoMantenimiento::choices().label(registro.tipo.get());
    const std::string descripcion = core::text::strip(registro.descripcion.get());
    OrdenReparacion orden;
    orden.taller = taller.id.get();
    orden.cliente = v.cliente.id();
    orden.vehiculo = v.id.get();
    orden.tipo = std::string(domain::TipoOrden::mantenimiento);
    orden.km_entrada = registro.km.get();
    orden.descripcion_averia_cliente =
        core::text::cut("Mantenimiento: " + tipo + (descripcion.empty() ? "" : " · " + descripcion), 200);
    // Comes before the line is built, since the line refers to the order by its id.
    svc::asignar_numero_y_guardar(orden);

    domain::LineaDocumento linea;
    linea.taller = taller.id.get();
    linea.orden_reparacion = orden.id.get();
    linea.orden = 1;
    linea.tipo = std::string(domain::TipoLinea::mano_obra);
    // The line takes the record's own description and falls back to the maintenance type when that
    // is blank, so it always has a text to show.
    linea.descripcion = core::text::cut(descripcion.empty() ? tipo : descripcion, LINEA_DESC_MAX);
    // from_scaled takes the digits and the number of decimals: 1000 with 3 is a quantity of 1.000,
    // and 2100 with 2 below is a rate of 21.00. A record without a cost gives a unit price of
    // 0.00.
    linea.cantidad = core::Decimal::from_scaled(1000, 3);
    linea.precio_unitario = registro.coste.get().value_or(core::Decimal::from_scaled(0, 2));
    linea.descuento_pct = core::Decimal::from_scaled(0, 2);
    linea.tipo_iva = core::Decimal::from_scaled(2100, 2);
    linea.save();

    // Linked last, once the order and its line exist. From here on, a click that was waiting for
    // the lock finds the link and goes to this order instead of creating another.
    registro.orden_reparacion = orden.id.get();
    registro.save({.update_fields = {"orden_reparacion", "actualizado_en", "version_fila"}});
    return http::Response::redirect(url_orden(request, orden.id.get()));
  });
}

http::Response vehiculo_editar(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    Vehiculo v = obtener_o_404<Vehiculo>(param_uuid(request));
    VehiculoForm form(v);
    if (request.method == "POST") {
      form.bind(request.form, request.files);
      // save_to touches the vehicle only after validation. A refused POST falls through to the
      // page below, where the bound form shows the errors.
      if (form.is_valid()) {
        form.save_to(v);
        v.save();
        return http::Response::redirect(url_vehiculo(request, v.id.get()));
      }
    }
    json ctx = {{"titulo", "Editar " + v.matricula.get()},
                {"form", form_json(form)},
                {"vehiculo", vehiculo_json(request, v)},
                {"csrf_token", core::middleware::csrf_token(request)}};
    // Without a customer the key stays absent here, unlike on the card, where it is present as
    // null.
    if (const auto cliente = cliente_de(v)) ctx["vehiculo"]["cliente"] = cliente_json(request, *cliente);
    return render_page(engine, request, kEditar, std::move(ctx));
  });
}

http::Response vehiculo_desactivar(const Engine&, http::Request& request) {
  return con_taller(request, [&](const domain::Taller&) {
    Vehiculo v = obtener_o_404<Vehiculo>(param_uuid(request));
    // The route accepts GET as well, but following the link merely returns to the card;
    // deactivation takes a POST.
    if (request.method != "POST") return http::Response::redirect(url_vehiculo(request, v.id.get()));
    v.soft_delete();
    return http::Response::redirect(url_o(request, "vel_ui:vehiculos_list", "/vehiculos/"));
  });
}

// Each entry ties a path to a name, the roles allowed, the methods and the handler. The names are
// the ones looked up with the "vel_ui:" prefix, and the paths repeat the fallbacks passed to url_o
// and url_pk, so a change here has to be made there too. The word "buscar" is not a uuid, so it
// cannot be taken for a vehicle's card.
void rutas_vehiculos(Pantallas& p) {
  p.add("vehiculos/", "vehiculos_list", TODO_STAFF, {"GET"}, vehiculos_list);
  p.add("vehiculos/buscar/", "vehiculos_buscar", TODO_STAFF, {"GET"}, vehiculos_buscar);
  p.add("vehiculos/<uuid:pk>/", "vehiculo_detail", TODO_STAFF, {"GET", "POST"}, vehiculo_detail);
  p.add("vehiculos/<uuid:pk>/editar/", "vehiculo_editar", GESTION, {"GET", "POST"}, vehiculo_editar);
  p.add("vehiculos/<uuid:pk>/desactivar/", "vehiculo_desactivar", GESTION, {"GET", "POST"}, vehiculo_desactivar);
  p.add("vehiculos/<uuid:pk>/mantenimiento/nuevo/", "vehiculo_mantenimiento_nuevo", GESTION, {"GET", "POST"},
        vehiculo_mantenimiento_nuevo);
  p.add("mantenimientos/<uuid:pk>/crear-or/", "mantenimiento_crear_or", GESTION, {"GET", "POST"},
        mantenimiento_crear_or);
  p.add("clientes/<uuid:pk>/vehiculo/nuevo/", "vehiculo_nuevo", GESTION, {"GET", "POST"}, vehiculo_nuevo);
  p.add("clientes/<uuid:pk>/vehiculo/autocompletar/", "vehiculo_autocompletar", GESTION, {"GET"},
        vehiculo_autocompletar);
  p.add("clientes/<uuid:pk>/vehiculo/fecha-estimada/", "vehiculo_fecha_estimada", TODO_STAFF, {"GET"},
        vehiculo_fecha_estimada);
  p.add("clientes/<uuid:pk>/vehiculo/buscar-beta/", "vehiculo_buscar_beta", GESTION, {"GET"}, vehiculo_buscar_beta);
}

}  // namespace vel::ui
