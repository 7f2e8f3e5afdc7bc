/*
 * Lets workshop staff see and answer what customers send: a pending-items bubble, an inbox of
 * appointments and unread messages, and one customer's thread, plus WhatsApp links with prepared
 * texts. The views load rows through the models, turn them into JSON contexts with the helpers of
 * the unnamed namespace and hand those to a template. The flag leido_taller ties the parts
 * together: building a thread context sets it, while the inbox and the bubble just query it. A
 * reply is saved before the thread context is built, so the same answer already shows it.
 */
#include "vel_ui/views/contacto.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vel_core/datetime.h"
#include "vel_core/decimal.h"
#include "vel_core/errors.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/mensaje.h"
#include "vel_ui/templatetags/iconos.h"
#include "vel_ui/tenant.h"
#include "vel_ui/views/utilidades.h"

namespace vel::ui {

namespace http = core::http;
using domain::Cita;
using domain::Cliente;
using domain::EstadoCita;
using domain::MensajeCliente;
using domain::Taller;
using domain::Vehiculo;
using nlohmann::json;

namespace {

constexpr std::string_view kGlobulo = "vel_ui/taller/_globulo_portal.html";
constexpr std::string_view kBandeja = "vel_ui/taller/bandeja_portal.html";
// Also the answer to a posted reply, so a refused text comes back together with its error and
// draft.
constexpr std::string_view kSeccion = "vel_ui/taller/_mensajes_section.html";
constexpr std::string_view kHilo = "vel_ui/taller/_mensajes_hilo.html";

// An empty token stands for a request that did not pass through the CSRF middleware; the page is
// still rendered instead of failing.
std::string csrf(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// A posted free text as stored: valid UTF-8, without NUL characters (no
// database column holds them), surrounding blanks removed.
std::string texto_posteado(std::string_view valor) {
  // NULs go before the blanks are stripped: in a text such as blank, NUL, blank, "hola", stripping
  // first would stop at the NUL and leave the second blank in front. The result may be empty,
  // which the caller has to check.
  std::string limpio = core::text::decode_lossy(valor);
  std::erase(limpio, '\0');
  return core::text::strip(limpio);
}

// `resto` is what follows the customer's id, without a leading slash and with a closing one:
// "mensajes/" gives /clientes/<id>/mensajes/, and an empty one gives the customer's own page. The
// route name and this literal path describe the same address and have to change together.
std::string url_cliente(const http::Request& request, std::string_view nombre, const core::Uuid& pk,
                        std::string_view resto) {
  const std::string id = pk.str();
  return url_o(request, nombre, {{"pk", id}}, "/clientes/" + id + "/" + std::string(resto));
}

std::string url_bandeja(const http::Request& request) { return url_o(request, "vel_ui:bandeja_portal", "/bandeja/"); }

// The bubble speaks to the workshop's staff only: nothing for a signed-in
// customer, nor for a visitor where login is required.
bool habla_al_personal(const http::Request& request) {
  // A profile settles the question by its role alone; the login setting counts only when the
  // request carries no profile at all.
  const domain::PerfilUsuario* perfil = domain::request_perfil(request);
  if (perfil != nullptr)
    return std::find(TODO_STAFF.begin(), TODO_STAFF.end(), perfil->rol.get()) != TODO_STAFF.end();
  return !core::settings().flag("VEL_REQUIERE_LOGIN");
}

// The empty body is marked no-store as well, so a browser does not go on reusing it once somebody
// has signed in.
http::Response vacia() {
  http::Response r = http::Response::html("");
  r.headers.set("Cache-Control", "no-store");
  return r;
}

// ------------------------------------------------------------- thread

json mensaje_json(const MensajeCliente& m) {
  // The side of the thread a bubble belongs to is derived from the author, so the template need
  // not know the author codes.
  const bool del_taller = m.autor.get() == domain::AutorMensaje::taller;
  return {{"id", m.id.get().str()},
          {"texto", m.texto.get()},
          {"autor", m.autor.get()},
          {"autor_etiqueta", domain::AutorMensaje::choices().label(m.autor.get())},
          {"del_taller", del_taller},
          {"fecha", core::format_madrid(m.creado_en.get(), "%d/%m/%Y %H:%M")},
          // The workshop's own messages show whether the customer has read them.
          {"leido_cliente", m.leido_cliente.get()}};
}

// Marks the thread read, then builds what the section and the bubbles show.
json contexto_hilo(http::Request& request, const Cliente& cliente, std::string_view error = {},
                   std::string_view borrador = {}) {
  // Building this context writes to the database, even for a GET. Call it only when the thread is
  // really about to be shown, or messages that nobody saw stop counting as pending.
  _marcar_mensajes_leidos_taller(cliente);
  json mensajes = json::array();
  for (const MensajeCliente& m :
       MensajeCliente::objects().filter({{"cliente", cliente.id.get()}}).order_by({"creado_en", "id"}).all())
    mensajes.push_back(mensaje_json(m));
  const core::Uuid& pk = cliente.id.get();
  // `error` and `borrador` are empty for a plain view. After a refused reply they carry the
  // message and, where there is a text worth keeping, what was typed.
  return {{"cliente", {{"id", pk.str()}, {"texto", cliente.nombre_fiscal()}}},
          {"mensajes", std::move(mensajes)},
          {"error", std::string(error)},
          {"borrador", std::string(borrador)},
          {"max_caracteres", MENSAJE_MAX},
          {"csrf_token", csrf(request)},
          {"urls",
           {{"seccion", url_cliente(request, "vel_ui:cliente_mensajes", pk, "mensajes/")},
            {"hilo", url_cliente(request, "vel_ui:cliente_mensajes_hilo", pk, "mensajes/hilo/")},
            {"nuevo", url_cliente(request, "vel_ui:cliente_mensaje_nuevo", pk, "mensajes/nuevo/")}}}};
}

// ------------------------------------------------------------- inbox

// The texts of the customers and vehicles the inbox names, removed ones
// included (an old request still shows who made it).
template <class T>
std::map<core::Uuid, T> por_id(const Taller& taller, std::vector<core::Uuid> ids) {
  std::map<core::Uuid, T> out;
  // Without ids there is nothing to look up, so the query is skipped.
  if (ids.empty()) return out;
  // std::unique drops only neighbouring duplicates, hence the sort first. A customer with two
  // requests and three messages arrives here five times and is asked for once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (T& fila : T::todos().filter({{"taller", taller.id.get()}, {"pk__in", ids}}).all()) {
    // The id is copied out before the row is moved into the map; taking it by reference would
    // leave the key depending on a row that is being moved from.
    core::Uuid id = fila.id.get();
    out.emplace(std::move(id), std::move(fila));
  }
  return out;
}

// An id that is not in the map still gives a usable entry: text and phone are empty, but id and
// link are filled in from the id itself.
json cliente_breve(const http::Request& request, const std::map<core::Uuid, Cliente>& clientes, const core::Uuid& id) {
  const auto it = clientes.find(id);
  return {{"id", id.str()},
          {"texto", it == clientes.end() ? std::string() : it->second.nombre_fiscal()},
          {"telefono", it == clientes.end() ? std::string() : it->second.telefono.get()},
          {"url", url_cliente(request, "vel_ui:cliente_detail", id, "")}};
}

json cita_json(const http::Request& request, const Cita& c, const std::map<core::Uuid, Cliente>& clientes,
               const std::map<core::Uuid, Vehiculo>& vehiculos) {
  // Both texts stay empty when the appointment has no vehicle and also when its vehicle was not
  // found by por_id.
  std::string matricula, marca_modelo;
  if (c.vehiculo.has_value()) {
    if (const auto it = vehiculos.find(c.vehiculo.id()); it != vehiculos.end()) {
      matricula = it->second.matricula.get();
      // The strip removes the joining blank when one side is missing: brand "Seat" with no model
      // gives "Seat", not "Seat " with a trailing blank.
      marca_modelo = core::text::strip(it->second.marca.get() + " " + it->second.modelo.get());
    }
  }
  const std::string id = c.id.get().str();
  // An appointment without an hour is shown as "Cualquier hora", so `hora` is text in either case.
  // The two action addresses repeat the id in their literal paths.
  return {{"id", id},
          {"fecha", c.fecha.get().dmy_slash()},
          {"hora", c.hora.get() ? c.hora.get()->hm() : std::string("Cualquier hora")},
          {"motivo", domain::MotivoCita::choices().label(c.motivo.get())},
          {"descripcion", c.descripcion.get()},
          {"cliente", cliente_breve(request, clientes, c.cliente.id())},
          {"matricula", matricula},
          {"marca_modelo", marca_modelo},
          {"urls",
           {{"estado", url_o(request, "vel_ui:cita_estado", {{"pk", id}}, "/citas/" + id + "/estado/")},
            {"proponer", url_o(request, "vel_ui:cita_proponer", {{"pk", id}}, "/citas/" + id + "/proponer/")}}}};
}

// Collects the rows first, then loads the customers and vehicles they name in one query per kind,
// and only then builds the JSON. Nothing is marked read here: messages listed in the inbox stay
// pending until the customer's thread is opened.
json contexto_bandeja(http::Request& request, const Taller& taller) {
  // The id as last sort key keeps appointments with the same date and hour in a stable order
  // between two loads.
  const auto citas_en = [](std::string_view estado) {
    return Cita::objects().filter({{"estado", std::string(estado)}}).order_by({"fecha", "hora", "id"}).all();
  };
  const std::vector<Cita> solicitadas = citas_en(EstadoCita::solicitada);
  const std::vector<Cita> propuestas = citas_en(EstadoCita::propuesta);
  const std::vector<MensajeCliente> sin_leer = MensajeCliente::objects()
                                                   .filter({{"autor", std::string(domain::AutorMensaje::cliente)},
                                                            {"leido_taller", false}})
                                                   .order_by({"creado_en", "id"})
                                                   .all();

  std::vector<core::Uuid> ids_clientes, ids_vehiculos;
  // Both lists feed the same id collections, because a customer may have a requested appointment
  // and a proposed one; por_id removes the duplicates.
  for (const auto* lista : {&solicitadas, &propuestas}) {
    for (const Cita& c : *lista) {
      ids_clientes.push_back(c.cliente.id());
      if (c.vehiculo.has_value()) ids_vehiculos.push_back(c.vehiculo.id());
    }
  }
  for (const MensajeCliente& m : sin_leer) ids_clientes.push_back(m.cliente.id());
  const auto clientes = por_id<Cliente>(taller, std::move(ids_clientes));
  const auto vehiculos = por_id<Vehiculo>(taller, std::move(ids_vehiculos));

  json j_solicitadas = json::array();
  for (const Cita& c : solicitadas) j_solicitadas.push_back(cita_json(request, c, clientes, vehiculos));
  json j_propuestas = json::array();
  for (const Cita& c : propuestas) j_propuestas.push_back(cita_json(request, c, clientes, vehiculos));

  // One group per customer, in the order of the customers' ids; the
  // messages of each stay oldest first.
  std::map<core::Uuid, json> grupos;
  for (const MensajeCliente& m : sin_leer) {
    // operator[] inserts a null JSON value for a customer met for the first time, and that null is
    // the sign that the group still has to be set up. Later messages of the same customer find the
    // object and are just appended.
    json& g = grupos[m.cliente.id()];
    if (g.is_null()) {
      const core::Uuid& cid = m.cliente.id();
      json cliente = cliente_breve(request, clientes, cid);
      cliente["url_mensajes"] = cliente["url"].get<std::string>() + "#mensajes";
      g = {{"cliente", std::move(cliente)}, {"mensajes", json::array()}};
    }
    g["mensajes"].push_back(mensaje_json(m));
  }
  json j_grupos = json::array();
  for (auto& par : grupos) {
    json& g = par.second;
    // The messages were appended oldest first, so the last element is the newest one. This and the
    // count are taken before the group is moved into the array.
    g["ultimo"] = g["mensajes"].back();
    g["n_mensajes"] = g["mensajes"].size();
    j_grupos.push_back(std::move(g));
  }

  // Worked out before the return statement, which moves the three arrays into the context. The
  // name hides the function vacia() for the rest of this body.
  const bool vacia = solicitadas.empty() && propuestas.empty() && j_grupos.empty();
  // n_mensajes counts messages, not groups: two customers with three unread messages between them
  // give 3 here and two entries in grupos_mensajes.
  return {{"titulo", "Bandeja"},
          {"citas_solicitadas", std::move(j_solicitadas)},
          {"citas_propuestas", std::move(j_propuestas)},
          {"grupos_mensajes", std::move(j_grupos)},
          {"n_solicitadas", solicitadas.size()},
          {"n_propuestas", propuestas.size()},
          {"n_mensajes", sin_leer.size()},
          {"vacia", vacia},
          {"volver", url_bandeja(request)},
          {"agenda_url", url_o(request, "vel_ui:agenda", "/agenda/")},
          {"csrf_token", csrf(request)}};
}

// ------------------------------------------------------------- WhatsApp

std::string nombre_taller(const std::optional<Taller>& taller) {
  // The fallback keeps the signature of a WhatsApp text readable when there is no workshop record
  // at hand.
  return taller ? taller->nombre_comercial.get() : std::string("el taller");
}

// The customer's phone as the texts need it: blanks stripped, '' for none.
std::string telefono_de(const Cliente& cliente) { return core::text::strip(cliente.telefono.get()); }

// An amount as the customer reads it: two decimals, decimal comma.
std::string total_str(const core::Decimal& total) {
  // Rounding comes before the comma is put in: 12.345 becomes 12.35 and then "12,35".
  std::string s = total.quantize(2, core::Rounding::half_up).to_string();
  std::replace(s.begin(), s.end(), '.', ',');
  return s;
}

json o_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

}  // namespace

// ---------------------------------------------------------------- counts and read marks

std::int64_t _n_globulo_portal() {
  // The author is not part of the message filter. Replies do not inflate the number because
  // cliente_mensaje_nuevo stores them with leido_taller already true; new code that creates
  // workshop messages has to do the same.
  return Cita::objects().filter({{"estado", std::string(EstadoCita::solicitada)}}).count() +
         MensajeCliente::objects().filter({{"leido_taller", false}}).count();
}

int _marcar_mensajes_leidos_taller(const Cliente& cliente) {
  // Row locks: of two polls at the same moment the second waits and then
  // finds the messages read, so each message's version rises once.
  int marcados = 0;
  // The fixed order also makes concurrent calls for one customer take their locks in the same
  // sequence, so one queues behind the other instead of each holding a row the other needs.
  for (MensajeCliente& m : MensajeCliente::objects()
                               .filter({{"cliente", cliente.id.get()}, {"leido_taller", false}})
                               .order_by({"creado_en", "id"})
                               .select_for_update()
                               .all()) {
    m.leido_taller = true;
    // Only the named columns are written, so the rest of the message is left as it stands in the
    // database. The version and timestamp have to be listed to be stored along with the flag.
    m.save({.update_fields = {"leido_taller", "actualizado_en", "version_fila"}});
    ++marcados;
  }
  return marcados;
}

// ---------------------------------------------------------------- WhatsApp

std::optional<std::string> wa_presupuesto_url(const domain::Presupuesto& p, const Cliente& cliente,
                                              const Vehiculo& vehiculo, const std::optional<Taller>& taller,
                                              const http::Request& request) {
  // Without a phone the text is not even composed. A phone that is present can still end in no
  // link, since the result of wa_link is passed on as it is.
  const std::string telefono = telefono_de(cliente);
  if (telefono.empty()) return std::nullopt;
  // The text reads, for estimate 12 of 100 euros, "... el presupuesto P-12 de su ... por
  // 100,00€."; the portal sentence and the workshop's name are appended after it in that order.
  std::string texto = "Hola " + cliente.nombre_fiscal() + ", le enviamos el presupuesto P-" +
                      std::to_string(p.numero.get()) + " de su " + vehiculo.marca.get() + " " + vehiculo.modelo.get() +
                      " (" + vehiculo.matricula.get() + ") por " + total_str(p.total()) + "€.";
  if (const auto portal = url_publica(request, "/portal/presupuestos/"))
    texto += " Puede verlo en su área de cliente: " + *portal;
  texto += " — " + nombre_taller(taller);
  return wa_link(telefono, texto);
}

std::optional<std::string> wa_orden_url(const domain::OrdenReparacion& orden, const Cliente& cliente,
                                        const Vehiculo& vehiculo, const std::optional<Taller>& taller,
                                        const http::Request& request) {
  const std::string telefono = telefono_de(cliente);
  if (telefono.empty()) return std::nullopt;
  std::string texto = "Hola " + cliente.nombre_fiscal() + ", le enviamos el resumen de su OR-" +
                      std::to_string(orden.numero.get()) + " del vehículo " + vehiculo.matricula.get() + ".";
  // The sentence is added only when url_publica yields an address; otherwise the text goes
  // straight on to the signature.
  if (const auto portal = url_publica(request, "/portal/reparaciones/"))
    texto += " Puede consultarla en su área de cliente: " + *portal;
  texto += " — " + nombre_taller(taller);
  return wa_link(telefono, texto);
}

std::optional<std::string> wa_coche_listo_url(const domain::OrdenReparacion& orden, const Cliente& cliente,
                                              const Vehiculo& vehiculo, const std::optional<Taller>& taller) {
  const std::string telefono = telefono_de(cliente);
  // The state is tested as well as the phone, so an order that has moved past or not yet reached
  // `terminada` offers no pick-up message.
  if (telefono.empty() || orden.estado.get() != domain::EstadoOR::terminada) return std::nullopt;
  return wa_link(telefono, "Hola " + cliente.nombre_fiscal() + ", su vehículo " + vehiculo.matricula.get() +
                               " ya está reparado y puede pasar a recogerlo. — " + nombre_taller(taller));
}

json _wa_ctx_presupuesto(const domain::Presupuesto& p, const Cliente& cliente, const Vehiculo& vehiculo,
                         const std::optional<Taller>& taller, const http::Request& request) {
  return {{"wa_presupuesto_url", o_null(wa_presupuesto_url(p, cliente, vehiculo, taller, request))}};
}

// Both keys are present whatever the state of the order; a link that does not apply is null, so
// the template tests a value and not the existence of a key.
json _wa_ctx_orden(const domain::OrdenReparacion& orden, const Cliente& cliente, const Vehiculo& vehiculo,
                   const std::optional<Taller>& taller, const http::Request& request) {
  return {{"wa_orden_url", o_null(wa_orden_url(orden, cliente, vehiculo, taller, request))},
          {"wa_coche_listo_url", o_null(wa_coche_listo_url(orden, cliente, vehiculo, taller))}};
}

// ---------------------------------------------------------------- views

http::Response globulo_portal(const Engine& engine, http::Request& request) {
  // Refusals return an empty body rather than an error, and they come before any workshop lookup
  // or counting.
  if (!habla_al_personal(request)) return vacia();
  // The workshop of the signed-in profile, or of the single-user desktop;
  // never a refusal, the bubble is part of every page.
  const std::optional<Taller> taller = taller_de_request(request, false);
  if (!taller) return vacia();
  // Sets the current workshop that the counting queries depend on. It is a named local because its
  // effect has to last beyond this statement, until the count is done.
  domain::UsarTaller scope(taller->id.get());
  const std::int64_t n = _n_globulo_portal();
  // Only a page that shows the dashboard's inbox counter asks for it; an
  // out-of-band swap with no target would be an error in every other page.
  const bool con_indicador = request.query.get("indicador", "") == "1";
  const std::string globulo_url = url_o(request, "vel_ui:globulo_portal", "/globulo-portal/");
  // The figure is capped for display only: 99 shows as "99" and 100 as "99+", while the label and
  // n_pendientes keep the exact count. The repeat address carries indicador=1 again when it was
  // asked with it, so later polls keep updating the inbox counter too.
  json contexto = {{"n_pendientes", n},
                   {"con_indicador", con_indicador},
                   {"hay_pendientes", n > 0},
                   {"n_texto", n > 99 ? std::string("99+") : std::to_string(n)},
                   {"etiqueta", n == 0   ? std::string("nada pendiente")
                                : n == 1 ? std::string("1 pendiente")
                                         : std::to_string(n) + " pendientes"},
                   {"icono", tags::icono("bandeja")},
                   {"bandeja_url", url_bandeja(request)},
                   {"globulo_url", con_indicador ? globulo_url + "?indicador=1" : globulo_url}};
  http::Response r = render_fragmento(engine, request, kGlobulo, std::move(contexto));
  // The count changes between polls, so a cached copy must not answer the next one.
  r.headers.set("Cache-Control", "no-store");
  return r;
}

http::Response bandeja_portal(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    return render_page(engine, request, kBandeja, contexto_bandeja(request, taller));
  });
}

http::Response cliente_mensajes(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    // Loaded inside con_taller, as are the thread's messages, so the lookup runs for the workshop
    // that con_taller has settled.
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    return render_fragmento(engine, request, kSeccion, contexto_hilo(request, cliente));
  });
}

http::Response cliente_mensajes_hilo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller&) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    // Differs from cliente_mensajes in the template alone; it marks messages read in the same way.
    return render_fragmento(engine, request, kHilo, contexto_hilo(request, cliente));
  });
}

http::Response cliente_mensaje_nuevo(const Engine& engine, http::Request& request) {
  return con_taller(request, [&](const Taller& taller) {
    const Cliente cliente = obtener_o_404<Cliente>(param_uuid(request));
    // Validation works on the cleaned text, so a reply made of blanks or NULs counts as empty.
    const std::string texto = texto_posteado(request.form.get("texto", ""));
    std::string error, borrador;
    if (texto.empty()) {
      error = MSG_MENSAJE_VACIO;
    } else if (core::text::length(texto) > MENSAJE_MAX) {
      // Refused, not cut: the staff member shortens it in the box.
      error = MSG_MENSAJE_LARGO;
      borrador = texto;
    } else {
      MensajeCliente m;
      m.taller = taller.id.get();
      m.cliente = cliente.id.get();
      m.texto = texto;
      m.autor = std::string(domain::AutorMensaje::taller);
      // The author's side has by definition seen its own reply; left false, it would count in the
      // bubble as pending.
      m.leido_taller = true;
      try {
        m.save();
      } catch (const core::ValidationError& e) {
        // The model's own message for the text is preferred, and the typed text goes back into the
        // box so nothing has to be written again.
        error = e.messages("texto").empty() ? std::string(MSG_MENSAJE_VACIO) : e.messages("texto").front();
        borrador = texto;
      }
    }
    // Reached after success and refusal alike. On success both strings are empty, so the box comes
    // back blank and the new message is already in the thread.
    return render_fragmento(engine, request, kSeccion, contexto_hilo(request, cliente, error, borrador));
  });
}

// The literal paths passed to url_o and url_cliente in this code repeat these patterns, so a
// changed pattern has to be changed there as well.
void rutas_contacto(Pantallas& p) {
  p.abierta("globulo-portal/", "globulo_portal", {"GET"}, globulo_portal);
  p.add("bandeja/", "bandeja_portal", TODO_STAFF, {"GET"}, bandeja_portal);
  p.add("clientes/<uuid:pk>/mensajes/", "cliente_mensajes", TODO_STAFF, {"GET"}, cliente_mensajes);
  p.add("clientes/<uuid:pk>/mensajes/hilo/", "cliente_mensajes_hilo", TODO_STAFF, {"GET"}, cliente_mensajes_hilo);
  p.add("clientes/<uuid:pk>/mensajes/nuevo/", "cliente_mensaje_nuevo", TODO_STAFF, {"POST"}, cliente_mensaje_nuevo);
}

}  // namespace vel::ui
