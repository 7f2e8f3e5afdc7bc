// What the customer writes to the workshop: own contact data and password,
// appointment requests and the answer to a proposed time, and messages.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vel_core/auth/auth.h"
#include "vel_core/auth/password.h"
#include "vel_core/auth/user.h"
#include "vel_core/datetime.h"
#include "vel_core/errors.h"
#include "vel_core/forms/forms.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/settings.h"
#include "vel_core/text.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/services/agenda.h"
#include "vel_domain/services/identidad.h"
#include "vel_ui/forms/ajustes.h"
#include "vel_ui/forms/validadores.h"
#include "vel_ui/views/portal.h"

namespace vel::ui {

namespace http = core::http;
namespace forms = core::forms;
using nlohmann::json;
using namespace domain;

namespace {

// The customer's own contact data; the NIF can be set once.
class PortalDatosForm : public forms::ModelForm {
 public:
  // A stored NIF of blanks only counts as not set, because the text is stripped before the test.
  // nif_ keeps the stored text unstripped, and clean_field hands exactly that back once the NIF is
  // fixed.
  explicit PortalDatosForm(const Cliente& cliente)
      : forms::ModelForm(Cliente::model_meta(), {"email", "direccion", "codigo_postal", "municipio", "provincia", "nif"}),
        nif_fijo_(!core::text::strip(cliente.nif.get()).empty()),
        nif_(cliente.nif.get()) {
    ajustes::ajustar(*this, {
                                {"email", "Email", {{"placeholder", "tu@correo.es"}}},
                                {"direccion", "Dirección", {{"maxlength", "200"}}},
                                {"codigo_postal", "Código postal",
                                 {{"inputmode", "numeric"}, {"maxlength", "5"}, {"placeholder", "28013"}}},
                                {"municipio", "Población", {{"maxlength", "100"}}},
                                {"provincia", "Provincia", {{"maxlength", "100"}}},
                                {"nif", "NIF / CIF", {{"maxlength", "9"}, {"placeholder", "12345678Z"}}},
                            });
    // Nothing is compulsory here: the customer may save with only some of the data filled in. The
    // loop has to run after the field list given to the base class exists, since it walks
    // field_names().
    for (const std::string& nombre : field_names()) field(nombre).required = false;
    // Disabling the input only tells the customer that the NIF is closed; the rule itself is kept
    // by clean_field, which ignores the posted value.
    if (nif_fijo_) {
      field("nif").disabled = true;
      field("nif").help_text = std::string(MSG_NIF_FIJO);
    }
    set_instance(cliente);
  }

 protected:
  // Only the NIF has a rule of its own; other fields pass through as they come.
  orm::Value clean_field(std::string_view name, orm::Value value) override {
    if (name != "nif") return value;
    // A NIF already on file stays, whatever is posted.
    if (nif_fijo_) return orm::Value(nif_);
    // A value that is not text, such as a null, is checked as an empty string, so
    // as<std::string>() is never called on another type. What goes on is the text validar_nif
    // returns, not the one that was posted.
    auto [valor, error] = validar_nif(value.is<std::string>() ? value.as<std::string>() : std::string());
    if (error) throw core::ValidationError(*error);
    return orm::Value(valor);
  }

 private:
  // Decided once, when the form is built. A form built before the first NIF is saved still treats
  // it as open, which is why portal_cuenta builds a new one after saving.
  bool nif_fijo_;
  std::string nif_;
};

std::string url_citas(const http::Request& request) { return url_o(request, "portal:citas", "/portal/citas/"); }
std::string url_mensajes(const http::Request& request) {
  return url_o(request, "portal:mensajes", "/portal/mensajes/");
}

// "H:MM" or "HH:MM" with a valid time.
std::optional<core::TimeOfDay> hora_hm(std::string_view texto) {
  // The position of the colon is also the number of hour digits, and dos + 3 leaves room for
  // exactly two minute digits. "9:30" has dos = 1 and size 4, so it passes; "9:5" has size 3 and
  // is refused.
  const std::size_t dos = texto.find(':');
  if (dos == std::string_view::npos || dos < 1 || dos > 2 || texto.size() != dos + 3) return std::nullopt;
  int h = 0;
  int m = 0;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    // Only the first colon is skipped; a second one fails the digit test below, so "1:2:" is
    // refused although its length fits.
    if (i == dos) continue;
    if (texto[i] < '0' || texto[i] > '9') return std::nullopt;
    if (i < dos)
      h = h * 10 + (texto[i] - '0');
    else
      m = m * 10 + (texto[i] - '0');
  }
  // The checks above let through anything up to "99:99"; the range of hours and minutes rests on
  // from_hms.
  return core::TimeOfDay::from_hms(h, m);
}

// An elegido that matches no choice, as in a form not yet filled in, leaves every reason
// unselected.
json motivos_json(std::string_view elegido) {
  json out = json::array();
  for (const auto& item : MotivoCita::choices().items())
    out.push_back({{"value", item.value}, {"label", item.label}, {"selected", item.value == elegido}});
  return out;
}

// The selected slot is found by comparing text, so elegida has to be written the way hm() writes
// it. With the default empty text no slot is preselected.
json franjas_json(const std::vector<core::TimeOfDay>& franjas, std::string_view elegida = {}) {
  json out = json::array();
  for (const core::TimeOfDay& f : franjas) out.push_back({{"hora", f.hm()}, {"selected", f.hm() == elegida}});
  return out;
}

// An appointment without a time gives an empty "hora" rather than a null. Both decision links are
// built whatever the state; "propuesta" tells when they apply, and cambiar_cita tests the state
// again on its own.
json cita_json(const http::Request& request, const Cita& c) {
  json j = {{"id", c.id.get().str()},
            {"fecha", c.fecha.get().dmy_slash()},
            {"hora", c.hora.get() ? c.hora.get()->hm() : std::string()},
            {"motivo", std::string(MotivoCita::choices().label(c.motivo.get()))},
            {"estado", c.estado.get()},
            {"estado_label", std::string(EstadoCita::choices().label(c.estado.get()))},
            {"propuesta", c.estado.get() == EstadoCita::propuesta},
            {"descripcion", c.descripcion.get()},
            {"aceptar_url", url_o(request, "portal:cita_aceptar", {{"pk", c.id.get().str()}}, "/portal/citas/")},
            {"rechazar_url", url_o(request, "portal:cita_rechazar", {{"pk", c.id.get().str()}}, "/portal/citas/")}};
  // "matricula" is added only when the appointment has a vehicle and its row is found, so whoever
  // reads this JSON must expect the key to be absent.
  if (const auto vid = c.vehiculo.get())
    if (const auto v = Vehiculo::todos().filter({{"pk", *vid}}).first()) j["matricula"] = v->matricula.get();
  return j;
}

// Oldest first, with the id to settle equal times, so the thread keeps the same order each time
// portal_mensajes_hilo draws it again.
json mensajes_json(const Cliente& cliente) {
  json out = json::array();
  for (const MensajeCliente& m :
       MensajeCliente::objects().filter({{"cliente", cliente.id.get()}}).order_by({"creado_en", "id"}).all()) {
    // There are two sides only: whatever was not written by the customer is shown as coming from
    // the workshop.
    const bool del_cliente = m.autor.get() == AutorMensaje::cliente;
    out.push_back({{"texto", m.texto.get()},
                   {"del_cliente", del_cliente},
                   {"autor", del_cliente ? "Tú" : "Taller"},
                   {"fecha", core::format_madrid(m.creado_en.get(), "%d/%m/%Y %H:%M")},
                   {"leido_taller", m.leido_taller.get()}});
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- account

http::Response portal_cuenta(const Engine& engine, http::Request& request, SesionPortal& s) {
  // A working copy: the form changes and saves this one, and s.cliente stays as the session
  // brought it.
  Cliente cliente = s.cliente;
  // Stays empty unless contact data is posted; the other paths get a fresh form just before
  // rendering.
  std::optional<PortalDatosForm> form;
  // Results are gathered here because the page context is built last, from the data as saved; they
  // are merged into it then.
  json extra = json::object();
  // On a GET the action is empty, so neither branch runs. An unknown action in a POST ends the
  // same way: the page is drawn and nothing is written.
  const std::string accion = request.method == "POST" ? request.form.get("accion", "") : std::string();
  if (accion == "datos") {
    // Read again, locked: the form saves over the row as it stands now.
    cliente = obtener_o_404(Cliente::objects().select_for_update(), s.cliente.id.get());
    form.emplace(cliente);
    form->bind(request.form);
    // When validation fails nothing is saved and this bound form is the one rendered, instead of a
    // new one built from the row.
    if (form->is_valid()) {
      form->save_to(cliente);
      cliente.save();
      extra["exito_datos"] = MSG_DATOS_GUARDADOS;
      // Built again from the saved row, so that a NIF given for the first time is now shown as
      // fixed.
      form.emplace(cliente);
    }
  } else if (accion == "password") {
    // Read again under lock, so the current password is compared with the hash stored now and not
    // with the one loaded along with the session.
    PerfilUsuario perfil = obtener_o_404(PerfilUsuario::objects().select_for_update(), s.perfil.id.get());
    const std::string actual = request.form.get("password_actual", "");
    const std::string nueva = request.form.get("password_nueva", "");
    const std::string nueva2 = request.form.get("password_nueva2", "");
    // The current password is tested first, so the rules on the new one are reported only to
    // somebody who knows it. The first failure ends the chain and one message is shown: a new
    // password of length 7 gives MSG_PASSWORD_CORTA even if its repetition differs too.
    if (!core::auth::check_password(actual, perfil.password_hash.get())) {
      extra["error"] = MSG_PASSWORD_ACTUAL;
    } else if (core::text::length(nueva) < 8) {
      extra["error"] = MSG_PASSWORD_CORTA;
    } else if (nueva != nueva2) {
      extra["error"] = MSG_PASSWORD_DISTINTAS;
    } else {
      services::establecer_password(perfil, nueva);
      // This session follows the new password; the customer's other
      // sessions no longer match it and end at their next request.
      if (const auto uid = perfil.user.get()) {
        // The user is fetched only now, after the change, because the session needs the hash that
        // belongs to the new password. A profile without a user, or whose user is not found,
        // leaves the session as it is.
        if (const auto user = core::auth::User::objects().filter({{"pk", *uid}}).first())
          core::middleware::session(request).set(std::string(core::auth::kSessionUserHash),
                                                 user->session_auth_hash());
      }
      extra["exito"] = MSG_PASSWORD_CAMBIADA;
    }
  }
  if (!form) form.emplace(cliente);
  // The session data is put together again with the local cliente, so the shared part of the page
  // also shows what has just been saved.
  json ctx = contexto_portal(request, SesionPortal{s.perfil, s.taller, cliente});
  ctx["form_datos"] = form->as_context();
  ctx.update(extra);
  ctx["titulo"] = "Mi cuenta";
  ctx["nav_cuenta"] = true;
  return render_page(engine, request, "vel_ui/portal/cuenta.html", std::move(ctx));
}

// ---------------------------------------------------------------- appointments

http::Response portal_citas(const Engine& engine, http::Request& request, SesionPortal& s) {
  // Loaded once for two uses: deciding whether a vehicle belongs to this customer and filling the
  // vehicle selector.
  const std::vector<Vehiculo> vehiculos = _vehiculos(s.cliente);
  // A missing or unreadable id counts as not owned, so callers may dereference the id after a true
  // result.
  const auto es_mio = [&](const std::optional<core::Uuid>& id) {
    return id && std::any_of(vehiculos.begin(), vehiculos.end(), [&](const Vehiculo& v) { return v.id.get() == *id; });
  };
  const core::Date hoy = core::today_local();
  json ctx = contexto_portal(request, s);
  // "motivo" and "hora" must always hold strings, even when empty: further down they are read with
  // get<std::string>(), which throws on another JSON type.
  json form = {{"vehiculo", ""}, {"fecha", ""}, {"motivo", ""}, {"comentario", ""}, {"hora", ""},
               {"cualquier_hora", false}};

  if (request.method != "POST") {
    // The vehicle page links here with ?vehiculo=<id>. An id that is not one of the customer's
    // vehicles is ignored and the selector stays empty.
    const std::optional<core::Uuid> v = _uuid_o_none(request.query.get("vehiculo"));
    if (es_mio(v)) form["vehiculo"] = v->str();
  } else {
    const std::string fecha_txt = core::text::strip(request.form.get("fecha", ""));
    const std::string motivo = core::text::strip(request.form.get("motivo", ""));
    const std::string comentario = _texto_posteado(request.form.get("comentario", ""));
    const std::string hora_txt = core::text::strip(request.form.get("hora", ""));
    const std::optional<core::Uuid> vehiculo = _uuid_o_none(request.form.get("vehiculo"));
    // The box counts as ticked by being present in the form; its value is not looked at.
    const bool cualquier_hora = request.form.get("cualquier_hora").has_value();
    // The posted values are kept so that a refused request comes back filled in. An unreadable
    // vehicle id turns into an empty string.
    form = {{"vehiculo", vehiculo ? vehiculo->str() : std::string()},
            {"fecha", fecha_txt},
            {"motivo", motivo},
            {"comentario", comentario},
            {"hora", hora_txt},
            {"cualquier_hora", cualquier_hora}};

    std::optional<std::string_view> error;
    // The first failing check decides the message, and the date goes first because the later
    // checks dereference it. Today is accepted; only earlier days are refused.
    const std::optional<core::Date> fecha = _fecha_iso_o_none(fecha_txt);
    std::optional<core::TimeOfDay> hora;
    if (!fecha)
      error = MSG_CITA_FECHA;
    else if (*fecha < hoy)
      error = MSG_CITA_PASADA;
    else if (!MotivoCita::choices().contains(motivo))
      error = MSG_CITA_MOTIVO;
    else if (!cualquier_hora && !hora_txt.empty()) {
      // Reached only if a time was given and the "any time" box is not ticked. With the box ticked
      // a posted "10:00" is ignored, and in both that case and an empty time hora stays null, so
      // the appointment is saved without one.
      hora = hora_hm(hora_txt);
      if (!hora)
        error = MSG_CITA_HORA;
      else if (!services::franja_disponible(s.taller, *fecha, *hora))
        error = MSG_CITA_OCUPADA;
    }
    // Asked last and only when there is no error, so a request with a wrong date or a taken slot
    // does not reach the limiter. The daily limit is 5 unless the setting says otherwise.
    if (!error && _throttle_superado(s.cliente.id.get(), "cita", core::settings().integer("VEL_PORTAL_MAX_CITAS_DIA", 5),
                                     VENTANA_CITAS_SEG))
      error = MSG_CITA_LIMITE;

    if (error) {
      ctx["error"] = std::string(*error);
    } else {
      Cita c;
      c.taller = s.taller.id.get();
      c.cliente = s.cliente.id.get();
      // A vehicle that is not the customer's does not stop the request; the appointment is saved
      // without a vehicle.
      if (es_mio(vehiculo)) c.vehiculo = *vehiculo;
      c.fecha = *fecha;
      c.hora = hora;
      c.motivo = motivo;
      c.estado = std::string(EstadoCita::solicitada);
      c.origen = std::string(OrigenCita::portal);
      c.descripcion = core::text::cut(comentario, 200);
      c.save();
      ctx["exito"] = MSG_CITA_ENVIADA;
      // Emptied after saving, so the page does not offer the request just sent as if it were still
      // to be sent.
      form = {{"vehiculo", ""}, {"fecha", ""}, {"motivo", ""}, {"comentario", ""}, {"hora", ""},
              {"cualquier_hora", false}};
    }
  }

  // Queried after the save above, so a new request already appears in the list.
  json citas = json::array();
  for (const Cita& c :
       Cita::objects().filter({{"cliente", s.cliente.id.get()}}).order_by({"-fecha", "-creado_en"}).all())
    citas.push_back(cita_json(request, c));
  json opciones_vehiculo = json::array();
  for (const Vehiculo& v : vehiculos)
    opciones_vehiculo.push_back({{"id", v.id.get().str()},
                                 {"texto", v.str()},
                                 {"selected", form["vehiculo"] == v.id.get().str()}});
  ctx["form"] = form;
  ctx["citas"] = std::move(citas);
  ctx["vehiculos"] = std::move(opciones_vehiculo);
  ctx["motivos"] = motivos_json(form["motivo"].get<std::string>());
  ctx["hoy"] = hoy.iso();
  // This is the workshop's whole timetable, independent of the date; the free slots of one day
  // come from portal_franjas.
  ctx["franjas"] = franjas_json(services::franjas_horario(&s.taller), form["hora"].get<std::string>());
  ctx["franjas_url"] = url_o(request, "portal:franjas", "/portal/citas/franjas/");
  ctx["titulo"] = "Mis citas";
  ctx["nav_citas"] = true;
  return render_page(engine, request, "vel_ui/portal/citas.html", std::move(ctx));
}

http::Response portal_franjas(const Engine& engine, http::Request& request, SesionPortal& s) {
  const std::optional<core::Date> fecha = _fecha_iso_o_none(request.query.get("fecha", ""));
  // Also guards the dereference of fecha below. With no date, an unreadable one or a past one, the
  // full timetable is offered; from today on, only the free slots. This is just a help for
  // choosing: portal_citas checks the slot again when the request is posted.
  const bool libres = fecha && *fecha >= core::today_local();
  const std::vector<core::TimeOfDay> franjas =
      libres ? services::franjas_disponibles(s.taller, *fecha) : services::franjas_horario(&s.taller);
  return render_fragmento(engine, request, "vel_ui/portal/_franjas_opciones.html", {{"franjas", franjas_json(franjas)}});
}

namespace {

// Shared by accepting and rejecting. The filter by customer makes somebody else's appointment a
// 404, and the lock makes two answers sent together run one after the other.
http::Response cambiar_cita(http::Request& request, SesionPortal& s, std::string_view nuevo) {
  Cita c = obtener_o_404(Cita::objects().filter({{"cliente", s.cliente.id.get()}}).select_for_update(),
                         param_uuid(request));
  // Only a proposed time can be answered. A second click, or an answer that arrives after the
  // state has changed, writes nothing and simply returns to the list.
  if (c.estado.get() == EstadoCita::propuesta) {
    c.estado = std::string(nuevo);
    c.save();
  }
  return http::Response::redirect(url_citas(request));
}

}  // namespace

http::Response portal_cita_aceptar(const Engine&, http::Request& request, SesionPortal& s) {
  return cambiar_cita(request, s, EstadoCita::confirmada);
}

// Rejecting a time does not cancel the appointment: it goes back to requested, so the workshop can
// propose another, and it still counts in _n_citas_futuras.
http::Response portal_cita_rechazar(const Engine&, http::Request& request, SesionPortal& s) {
  return cambiar_cita(request, s, EstadoCita::solicitada);
}

// ---------------------------------------------------------------- messages

http::Response portal_mensajes(const Engine& engine, http::Request& request, SesionPortal& s) {
  // A POST ends in a redirect whatever happened, so reloading the page does not send the message
  // twice.
  if (request.method == "POST") {
    const std::string texto = _texto_posteado(request.form.get("texto", ""));
    if (!texto.empty()) {
      // Empty texts are dropped before this point without a notice and do not reach the limiter.
      if (_throttle_superado(s.cliente.id.get(), "mensaje",
                             core::settings().integer("VEL_PORTAL_MAX_MENSAJES_HORA", 30), VENTANA_MENSAJES_SEG)) {
        // The reply is a redirect, so the notice has to wait for the next page, where tomar_aviso
        // picks it up.
        poner_aviso(request, "error", MSG_MENSAJES_LIMITE);
      } else {
        MensajeCliente m;
        m.taller = s.taller.id.get();
        m.cliente = s.cliente.id.get();
        m.texto = texto;
        m.autor = std::string(AutorMensaje::cliente);
        m.save();
      }
    }
    return http::Response::redirect(url_mensajes(request));
  }
  json ctx = contexto_portal(request, s);
  ctx["aviso"] = tomar_aviso(request);
  // Showing the thread is what marks the workshop's messages as read; there is no separate action
  // for it.
  _marcar_mensajes_leidos_cliente(s.cliente);
  ctx["mensajes"] = mensajes_json(s.cliente);
  ctx["hilo_url"] = url_o(request, "portal:mensajes_hilo", "/portal/mensajes/hilo/");
  ctx["titulo"] = "Mensajes";
  ctx["nav_mensajes"] = true;
  return render_page(engine, request, "vel_ui/portal/mensajes.html", std::move(ctx));
}

http::Response portal_mensajes_hilo(const Engine& engine, http::Request& request, SesionPortal& s) {
  // The open thread marks as well, so a message that arrives while the customer is looking at it
  // does not stay unread.
  _marcar_mensajes_leidos_cliente(s.cliente);
  return render_fragmento(engine, request, "vel_ui/portal/_mensajes_burbujas.html",
                          {{"mensajes", mensajes_json(s.cliente)}});
}

}  // namespace vel::ui
