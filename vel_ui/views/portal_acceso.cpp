// The portal's door: sign-in with its throttle, sign-out, the guard, the
// action cap, the consents and the policy pages, and the route table.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "vel_core/auth/auth.h"
#include "vel_core/auth/user.h"
#include "vel_core/cache/cache.h"
#include "vel_core/errors.h"
#include "vel_core/http/router.h"
#include "vel_core/middleware/basic.h"
#include "vel_core/middleware/csrf.h"
#include "vel_core/middleware/sessions.h"
#include "vel_core/text.h"
#include "vel_domain/middleware.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/services/identidad.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/rgpd.h"
#include "vel_ui/tenant.h"
#include "vel_ui/views/auth.h"
#include "vel_ui/views/portal.h"

namespace vel::ui {

namespace http = core::http;
using nlohmann::json;
using domain::Cliente;
using domain::PerfilUsuario;

namespace {

std::string url_entrar(const http::Request& request) { return url_o(request, "portal:entrar", "/portal/entrar/"); }
std::string url_portal_inicio(const http::Request& request) { return url_o(request, "portal:inicio", "/portal/"); }

// Only std::logic_error and what derives from it becomes an empty token; any other exception
// leaves the view.
std::string csrf_de(http::Request& request) {
  try {
    return core::middleware::csrf_token(request);
  } catch (const std::logic_error&) {
    return {};  // outside the pipeline
  }
}

// The user signed in on this request still has a customer's profile, but
// one that no longer counts (switched off or removed): the session goes.
bool perfil_cliente_retirado(const http::Request& request) {
  const core::auth::User* user = core::auth::current_user(request);
  // With nobody signed in there is no profile to look for, so the answer is "not withdrawn".
  if (user == nullptr) return false;
  return PerfilUsuario::todos().filter({{"user", user->id.get()}, {"rol", std::string(domain::Rol::cliente)}}).exists();
}

// The logout has to come before the redirect. portal_entrar sends a signed-in customer's profile
// on to the portal, so with the session still open a removed customer would bounce between the
// guard and the sign-in page.
http::Response fuera(http::Request& request) {
  core::auth::logout(request);
  return core::middleware::htmx_aware_redirect(request, url_entrar(request));
}

// Names who answers for the data: the legal name, else the trade name, else a dash. The strip only
// tests for blanks, so a razon_social of two spaces falls through to nombre_comercial, and the
// chosen name is shown as stored.
json contexto_politica(const std::optional<domain::Taller>& taller) {
  std::string responsable = "—";
  if (taller) {
    if (!core::text::strip(taller->razon_social.get()).empty())
      responsable = taller->razon_social.get();
    else if (!core::text::strip(taller->nombre_comercial.get()).empty())
      responsable = taller->nombre_comercial.get();
  }
  return {{"version", std::string(POLITICA_VERSION)},
          {"fecha", std::string(FECHA_POLITICA)},
          {"taller", taller ? json{{"nombre_comercial", taller->nombre_comercial.get()}} : json(nullptr)},
          {"nombre_responsable", responsable}};
}

// Acceptance holds for one exact version: when POLITICA_VERSION changes, a customer who accepted
// the previous one counts as not having accepted, and the guard asks again.
bool politica_aceptada(const Cliente& c) {
  return c.consentimiento_rgpd.get() && c.politica_version.get() == POLITICA_VERSION;
}

constexpr std::string_view kEntrar = "vel_ui/portal/entrar.html";

}  // namespace

// Asked before the session is opened. Without it a customer already removed would be signed in and
// then thrown out by the guard on the next page.
bool perfil_admitido(const PerfilUsuario& perfil) {
  if (perfil.rol.get() != domain::Rol::cliente) return true;
  const auto cliente = perfil.cliente.get();
  if (!cliente) return true;  // the guard answers the inconsistent profile
  // portal_entrar opens no workshop before calling, so the lookup opens the profile's own; the
  // scope closes on return.
  domain::UsarTaller scope(perfil.taller.id());
  return Cliente::objects().filter({{"pk", *cliente}}).exists();
}

bool _throttle_superado(const core::Uuid& cliente, std::string_view accion, std::int64_t limite,
                        std::int64_t ventana_seg) {
  // Customer and action are both part of the key, so using up one action leaves the others, and
  // other customers, untouched.
  const std::string clave = std::string(PREFIJO_ACCION_PORTAL) + cliente.str() + ":" + std::string(accion);
  // Counted first and taken back when over the limit: of simultaneous
  // actions only `limite` pass.
  if (contar_intento(clave, ventana_seg) > limite) {
    // With a limite of 3 the first three calls count 1, 2 and 3 and pass; the fourth counts 4, is
    // put back to 3 and is refused. Refused calls therefore do not push the counter up.
    descontar_intento(clave);
    return true;
  }
  return false;
}

std::string _texto_posteado(std::string_view valor) {
  std::string limpio = core::text::decode_lossy(valor);
  // NULs go before the strip, so blanks beside them are trimmed too: a NUL, a space and "hola" end
  // as "hola". Text made only of blanks and NULs ends empty.
  std::erase(limpio, '\0');
  return core::text::strip(limpio);
}

std::optional<core::Date> _fecha_iso_o_none(std::string_view valor) {
  const std::string texto = core::text::strip(valor);
  // Ten bytes is the length of yyyy-mm-dd. "2025-1-5" has eight and stops here, as does a date
  // followed by a time; "2025-02-30" has the right length and is left to parse_iso to judge.
  if (texto.size() != 10) return std::nullopt;
  return core::Date::parse_iso(texto);
}

void poner_aviso(http::Request& request, std::string_view tipo, std::string_view texto) {
  // One session key holds one notice, so a second notice set before the first is taken replaces
  // it.
  core::middleware::session(request).set(std::string(AVISO_PORTAL),
                                         {{"tipo", std::string(tipo)}, {"texto", std::string(texto)}});
}

json tomar_aviso(http::Request& request) {
  auto& sesion = core::middleware::session(request);
  json aviso = sesion.get(AVISO_PORTAL);
  // The value is dropped whatever its shape, so a malformed one cannot come back on the next page;
  // only an object is handed to the template. The caller keeps its own copy, taken before the
  // erase.
  if (!aviso.is_null()) sesion.erase(AVISO_PORTAL);
  return aviso.is_object() ? aviso : json(nullptr);
}

json contexto_portal(http::Request& request, const SesionPortal& s) {
  const Cliente& c = s.cliente;
  // Templates see these copied fields and not the models, so a field a page needs has to be added
  // here or by its view. The strip on nombre_completo removes the space left by empty surnames:
  // "Ana" and "" give "Ana". Views may overwrite titulo.
  return {{"perfil", {{"id", s.perfil.id.get().str()}, {"telefono_login", s.perfil.telefono_login.get()}}},
          {"cliente",
           {{"id", c.id.get().str()},
            {"nombre", c.nombre.get()},
            {"nombre_completo", core::text::strip(c.nombre.get() + " " + c.apellidos.get())},
            {"email", c.email.get()},
            {"telefono", c.telefono.get()},
            {"nif", c.nif.get()},
            {"consiente_comercial", c.consiente_comercial.get()},
            {"consiente_recordatorios", c.consiente_recordatorios.get()}}},
          {"taller",
           {{"id", s.taller.id.get().str()},
            {"nombre_comercial", s.taller.nombre_comercial.get()},
            {"telefono", s.taller.telefono.get()},
            {"kpis_portal", s.taller.kpis_portal.get()}}},
          {"csrf_token", csrf_de(request)},
          {"titulo", "Área de cliente"}};
}

// ---------------------------------------------------------------- guard

http::Response requiere_cliente(const Engine&, http::Request& request,
                                const std::function<http::Response(SesionPortal&)>& vista) {
  // The path sent as next is followed after sign-in only under the conditions portal_entrar sets
  // at its end.
  if (!core::auth::is_authenticated(request))
    return core::middleware::htmx_aware_redirect(request, url_entrar(request) + "?next=" + request.path);
  const PerfilUsuario* perfil = domain::request_perfil(request);
  if (perfil == nullptr) {
    if (perfil_cliente_retirado(request)) return fuera(request);
    return core::middleware::htmx_aware_redirect(request, "/");
  }
  if (perfil->rol.get() != domain::Rol::cliente) return core::middleware::htmx_aware_redirect(request, "/");
  // Answered with 403 and not with a redirect: perfil_admitido lets this profile in and
  // portal_entrar would send it straight back here, so a redirect would never settle.
  if (!perfil->cliente.get()) return http::Response::text(std::string(MSG_PERFIL_SIN_CLIENTE), 403);

  const domain::Taller* taller = domain::request_taller(request);
  if (taller == nullptr) return core::middleware::htmx_aware_redirect(request, "/");
  // The scope lives until this function returns, so it covers the customer lookup and the whole
  // view. portal_consentimientos, for one, saves without opening a scope of its own.
  domain::UsarTaller scope(taller->id.get());
  std::optional<Cliente> cliente = Cliente::objects().filter({{"pk", *perfil->cliente.get()}}).first();
  // The customer was removed while signed in: the session ends.
  if (!cliente) return fuera(request);

  // The two exempt pages are matched by literal path. Without the first, the consent page would
  // redirect to itself; without the second, the policy could not be read before accepting it. The
  // customer row is read on every request, so a new policy version also reaches sessions already
  // open.
  if (request.path != "/portal/consentimientos/" && request.path != "/portal/politica/" &&
      !politica_aceptada(*cliente))
    return core::middleware::htmx_aware_redirect(request,
                                                 url_o(request, "portal:consentimientos", "/portal/consentimientos/"));
  // The view gets a reference to this local object, valid only during the call; nothing may keep
  // it for later.
  SesionPortal s{*perfil, *taller, std::move(*cliente)};
  return vista(s);
}

// ---------------------------------------------------------------- sign-in and sign-out

http::Response portal_entrar(const Engine& engine, http::Request& request) {
  if (core::auth::is_authenticated(request)) {
    // An open session skips the form, on POST as well: customers go to the portal, staff and users
    // with no profile to "/". Only a withdrawn customer's profile falls through to the form.
    const PerfilUsuario* perfil = domain::request_perfil(request);
    if (perfil != nullptr && perfil->rol.get() == domain::Rol::cliente)
      return http::Response::redirect(url_portal_inicio(request));
    if (perfil != nullptr || !perfil_cliente_retirado(request)) return http::Response::redirect("/");
    core::auth::logout(request);  // a switched-off customer signs in again
  }
  json contexto = {{"titulo", "Entrar"}, {"csrf_token", csrf_de(request)}};
  if (request.method != "POST") {
    contexto["next"] = request.query.get("next", "");
    return render_page(engine, request, kEntrar, std::move(contexto));
  }

  // The phone is trimmed, but the password is taken exactly as typed, since blanks may belong to
  // it. Phone and next go back into the form after a refusal; the password is never put in the
  // context.
  const std::string telefono = core::text::strip(request.form.get("telefono", ""));
  const std::string password = request.form.get("password", "");
  const std::string next = request.form.get("next", "");
  contexto["telefono"] = telefono;
  contexto["next"] = next;

  const std::string clave = clave_throttle(request, telefono, PREFIJO_THROTTLE_PORTAL);
  // The attempt is counted before the password is checked, so simultaneous attempts cannot all
  // pass on the same old count. Over the limit even the right password is refused unchecked, and
  // the extra count is taken back, leaving the counter at MAX_INTENTOS.
  if (contar_intento(clave) > MAX_INTENTOS) {
    descontar_intento(clave);
    contexto["error"] = ERROR_THROTTLE;
    return render_page(engine, request, kEntrar, std::move(contexto));
  }
  // One query over every workshop and at most one password hash per attempt.
  std::optional<PerfilUsuario> perfil = domain::services::autenticar_por_telefono(telefono, password);
  // A wrong password and a removed customer get the same text, so the page does not tell them
  // apart, and both leave their attempt counted.
  if (!perfil || !perfil_admitido(*perfil)) {
    contexto["error"] = ERROR_CREDENCIALES;
    return render_page(engine, request, kEntrar, std::move(contexto));
  }

  // Cleared only after both checks have passed; earlier failures then no longer weigh on the next
  // sign-in.
  core::cache::default_cache().delete_(clave);
  // The framework user of the profile, rebuilt from the profile when it is
  // missing or inactive on this node.
  std::optional<core::auth::User> user;
  if (const auto id = perfil->user.get()) {
    user = core::auth::User::objects().filter({{"pk", *id}}).first();
    // An inactive user is treated as a missing one, so both cases take the rebuild below.
    if (user && !user->is_active.get()) user.reset();
  }
  if (!user) {
    // The profile was found across all workshops and no scope is open yet, so the rebuild runs in
    // the profile's own.
    domain::UsarTaller scope(perfil->taller.id());
    user = domain::services::sincronizar_user_desde_perfil(*perfil);
  }
  core::auth::login(request, *user);
  // Staff may sign in through this form, but the guard would turn them away from the portal, so
  // they go to "/" and next is ignored.
  if (perfil->rol.get() != domain::Rol::cliente) return http::Response::redirect("/");
  const std::string destino = core::text::strip(next);
  // Both tests must hold: "/portal/citas/" can be followed, while "/pedidos/" or an empty next
  // ends at the portal's home.
  if (destino.starts_with("/portal/") && destino_seguro(destino, request)) return http::Response::redirect(destino);
  return http::Response::redirect(url_portal_inicio(request));
}

http::Response portal_salir(const Engine&, http::Request& request) {
  core::auth::logout(request);
  return http::Response::redirect(url_entrar(request));
}

// ---------------------------------------------------------------- consents and policy

http::Response portal_consentimientos(const Engine& engine, http::Request& request, SesionPortal& s) {
  // Takes the customer as an argument because after a save the page must show the updated copy,
  // while s.cliente still holds the old values.
  const auto contexto = [&](Cliente& c) {
    json ctx = contexto_portal(request, SesionPortal{s.perfil, s.taller, c});
    // update replaces whole top-level keys: the smaller "taller" object of contexto_politica takes
    // the place of the one from contexto_portal, so this page has only nombre_comercial of the
    // workshop. portal_politica merges the same way.
    ctx.update(contexto_politica(s.taller));
    ctx["ya_aceptado"] = politica_aceptada(c);
    ctx["titulo"] = "Privacidad";
    ctx["politica_url"] = url_o(request, "portal:politica", "/portal/politica/");
    return ctx;
  };
  // Taken before the save, since afterwards the customer always counts as accepted; it later tells
  // a first acceptance from a change of preferences.
  const bool ya = politica_aceptada(s.cliente);
  if (request.method != "POST")
    return render_page(engine, request, "vel_ui/portal/consentimientos.html", contexto(s.cliente));

  const bool rgpd = request.form.get("consentimiento_rgpd", "") == "1";
  // The box is compulsory only until the version in force is accepted; after that the form can be
  // sent without it to change the other two choices.
  if (!rgpd && !ya) {
    json ctx = contexto(s.cliente);
    ctx["error"] = MSG_DEBES_ACEPTAR;
    return render_page(engine, request, "vel_ui/portal/consentimientos.html", std::move(ctx));
  }
  Cliente c = s.cliente;
  // Reaching this line means the box was ticked now or the policy was already accepted, so leaving
  // it unticked later does not withdraw the consent.
  c.consentimiento_rgpd = true;
  // Browsers leave an unticked checkbox out of the form, so the default "" turns into false here
  // and in the next line.
  c.consiente_comercial = request.form.get("consiente_comercial", "") == "1";
  c.consiente_recordatorios = request.form.get("consiente_recordatorios", "") == "1";
  c.politica_version = std::string(POLITICA_VERSION);
  c.consentimiento_en = core::today_local();
  // The save is limited to the named columns, so a field newly assigned above must be added to
  // this list as well.
  c.save({.update_fields = {"consentimiento_rgpd", "consiente_comercial", "consiente_recordatorios", "politica_version",
                            "consentimiento_en", "actualizado_en", "version_fila"}});
  // A first acceptance opens the way to the portal's home; a customer who had already accepted
  // stays on the page and sees the confirmation.
  if (!ya) return http::Response::redirect(url_portal_inicio(request));
  json ctx = contexto(c);
  ctx["exito"] = MSG_PREFERENCIAS_GUARDADAS;
  return render_page(engine, request, "vel_ui/portal/consentimientos.html", std::move(ctx));
}

http::Response portal_politica(const Engine& engine, http::Request& request, SesionPortal& s) {
  json ctx = contexto_portal(request, s);
  ctx.update(contexto_politica(s.taller));
  ctx["titulo"] = "Política de privacidad";
  return render_page(engine, request, "vel_ui/portal/politica.html", std::move(ctx));
}

http::Response politica_publica(const Engine& engine, http::Request& request) {
  // Stays empty when no workshop is found and when the lookup throws; contexto_politica then gives
  // a null workshop and the dash. There is no guard here, hence no SesionPortal to build the usual
  // portal context from.
  std::optional<domain::Taller> taller;
  try {
    taller = taller_de_request(request, false);
  } catch (const std::exception&) {
    // never refuses: without a workshop the page names no one
  }
  json ctx = contexto_politica(taller);
  ctx["titulo"] = "Política de privacidad";
  return render_page(engine, request, "vel_ui/politica_privacidad.html", std::move(ctx));
}

// ---------------------------------------------------------------- routes

namespace {

std::vector<std::string> con_head(std::vector<std::string> metodos) {
  // A page that answers GET answers HEAD too.
  if (std::find(metodos.begin(), metodos.end(), "GET") != metodos.end()) metodos.push_back("HEAD");
  // {"GET", "POST"} becomes {"GET", "POST", "HEAD"}, while {"POST"} comes back unchanged.
  return metodos;
}

// A guarded route: the guard runs before the method check, so a visitor
// not signed in never learns which methods a page takes.
void guardada(http::Routes& t, const std::shared_ptr<const Engine>& engine, std::string_view path, std::string name,
              std::vector<std::string> metodos, VistaPortal vista) {
  // The closure holds its own shared_ptr, so the engine lives as long as the route. The method
  // list is completed once, at registration.
  t.add(path,
        [engine, metodos = con_head(std::move(metodos)), vista](http::Request& request) {
          return requiere_cliente(*engine, request, [&](SesionPortal& s) {
            // The method check is wrapped anew on each request because the view needs `s`, which
            // exists only while the guard runs. The wrapped handler is called at once, so
            // capturing by reference holds.
            return http::require_methods(metodos, [&](http::Request& r) { return vista(*engine, r, s); })(request);
          });
        },
        std::move(name));
}

// For pages without the guard: here the method check is the outermost step, and the view receives
// no SesionPortal.
void abierta(http::Routes& t, const std::shared_ptr<const Engine>& engine, std::string_view path, std::string name,
             std::vector<std::string> metodos, http::Response (*vista)(const Engine&, http::Request&)) {
  t.add(path,
        http::require_methods(con_head(std::move(metodos)),
                              [engine, vista](http::Request& request) { return vista(*engine, request); }),
        std::move(name));
}

}  // namespace

http::Routes portal_urls(std::shared_ptr<const Engine> engine) {
  http::Routes t("vel_ui");
  // entrar has to stay outside the guard: the guard sends visitors without a session there, and
  // would otherwise redirect the page to itself.
  abierta(t, engine, "entrar/", "entrar", {"GET", "POST"}, portal_entrar);
  abierta(t, engine, "salir/", "salir", {"POST"}, portal_salir);
  guardada(t, engine, "", "inicio", {"GET"}, portal_inicio);
  guardada(t, engine, "contador/", "contador", {"GET"}, portal_contador);
  guardada(t, engine, "vehiculos/", "vehiculos", {"GET"}, portal_vehiculos);
  guardada(t, engine, "vehiculos/<uuid:pk>/", "vehiculo_detalle", {"GET"}, portal_vehiculo_detalle);
  guardada(t, engine, "presupuestos/", "presupuestos", {"GET"}, portal_presupuestos);
  guardada(t, engine, "presupuestos/<uuid:pk>/", "presupuesto_detalle", {"GET"}, portal_presupuesto_detalle);
  // Routes that only change something take POST alone, and con_head adds no HEAD to them, so
  // merely following a link cannot decide an estimate.
  guardada(t, engine, "presupuestos/<uuid:pk>/decidir/", "presupuesto_decidir", {"POST"}, portal_presupuesto_decidir);
  guardada(t, engine, "reparaciones/", "reparaciones", {"GET"}, portal_reparaciones);
  guardada(t, engine, "reparaciones/<uuid:pk>/", "reparacion_detalle", {"GET"}, portal_reparacion_detalle);
  guardada(t, engine, "citas/", "citas", {"GET", "POST"}, portal_citas);
  guardada(t, engine, "citas/franjas/", "franjas", {"GET"}, portal_franjas);
  guardada(t, engine, "citas/<uuid:pk>/aceptar/", "cita_aceptar", {"POST"}, portal_cita_aceptar);
  guardada(t, engine, "citas/<uuid:pk>/rechazar/", "cita_rechazar", {"POST"}, portal_cita_rechazar);
  guardada(t, engine, "mensajes/", "mensajes", {"GET", "POST"}, portal_mensajes);
  guardada(t, engine, "mensajes/hilo/", "mensajes_hilo", {"GET"}, portal_mensajes_hilo);
  guardada(t, engine, "presupuestos/<uuid:pk>/pdf/", "presupuesto_pdf", {"GET"}, portal_presupuesto_pdf);
  guardada(t, engine, "reparaciones/<uuid:pk>/pdf/", "orden_pdf", {"GET"}, portal_orden_pdf);
  guardada(t, engine, "cuenta/", "cuenta", {"GET", "POST"}, portal_cuenta);
  // The guard exempts this page and politica/ by their full literal paths. Changing either path
  // here, or the /portal/ mount, needs the same change in requiere_cliente, or the redirect to the
  // consent page would loop.
  guardada(t, engine, "consentimientos/", "consentimientos", {"GET", "POST"}, portal_consentimientos);
  guardada(t, engine, "politica/", "politica", {"GET"}, portal_politica);
  return t;
}

// This calls the abierta of Pantallas, not the helper above, and puts the page in the staff table
// under a name of its own, apart from the portal's guarded "politica".
void rutas_portal(Pantallas& p) { p.abierta("politica/", "politica_publica", {"GET"}, politica_publica); }

}  // namespace vel::ui
