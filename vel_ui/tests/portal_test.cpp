// The customer portal through the whole pipeline on each engine: sign-in
// with its throttle and destinations, customers refused at sign-in and on an
// open session, the consents and the policy pages, the home layouts, the
// estimate decision, repairs and their work summary, appointments with
// their checks and daily cap, the account and the message thread with its
// hourly cap.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "portal_test_support.h"
#include "vel_core/cache/cache.h"
#include "vel_core/datetime.h"
#include "vel_domain/models/bloqueo.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/agenda.h"
#include "vel_ui/forms/validadores.h"
#include "vel_ui/views/auth.h"

namespace uitest {
namespace {

using namespace domain;
using core::Decimal;
using core::middleware::WebTestClient;

// Sends requests through a freshly built portal app and checks three things afterwards: the status
// or redirect, the context the template was given, and the rows left in the database. The Portal
// fixture stores one workshop, its customer Ana with a profile and accepted policy, and one
// vehicle; each test adds what it needs through the helpers. Rows are written and read inside a
// UsarTaller scope, which is closed again before the next request, so the app has to find the
// workshop by itself. Error and success texts are compared with the ui constants instead of
// copies.
constexpr std::string_view kClave = "clave-ana-1";

// Shared state is one workshop with one customer who can sign in. Tests that edit these rows work
// on fresh copies from leer, because the members keep the values they had in SetUp.
class Portal : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so without this check the
    // code below would go on with no usable engine.
    if (IsSkipped()) return;
    t_ = taller("Uno");
    // The rows below belong to this workshop. Order matters: the profile and the vehicle both need
    // the id that Ana gets when she is saved.
    UsarTaller scope(t_.id.get());
    ana_ = cliente("Ana", "600111222");
    perfil_ana_ = services::crear_perfil(t_.id.get(), {.rol = std::string(Rol::cliente),
                                                        .telefono = "600111222",
                                                        .password = std::string(kClave),
                                                        .cliente = ana_.id.get()});
    // Accepted here so that the consent gate does not redirect the other tests;
    // ConsentGateAndItsForm undoes it by storing an older version.
    aceptar_politica(t_, ana_);
    coche_ = vehiculo(ana_, "5678CCC");
  }

  // A new app on each call. Tests call it several times to get independent clients over the same
  // stored data.
  http::Handler app_portal() { return app(raiz_portal(engine_), opciones_portal()); }

  // Opens a session without using the sign-in form, so it needs no password and adds nothing to
  // the sign-in counter. Two calls give two separate sessions of the same user.
  WebTestClient web_ana() {
    auto web = client(app_portal());
    web.force_login(usuario(perfil_ana_));
    return web;
  }

  // Saves a customer without a profile or consents. To use the portal it still needs crear_perfil
  // and aceptar_politica, as HomeTakesTheWorkshopsLayoutAndFeaturesTheFirstVehicleByPlate does.
  Cliente cliente(const std::string& nombre, const std::string& telefono) {
    UsarTaller scope(t_.id.get());
    Cliente c;
    c.taller = t_.id.get();
    c.nombre = nombre;
    c.telefono = telefono;
    c.save();
    return c;
  }

  // The owner is a parameter so that tests can also create a vehicle that is not Ana's.
  Vehiculo vehiculo(const Cliente& c, const std::string& matricula) {
    UsarTaller scope(t_.id.get());
    Vehiculo v;
    v.taller = t_.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.marca = "Seat";
    v.modelo = "León";
    v.save();
    return v;
  }

  // Stores an estimate for Ana's vehicle with a single line of 1 × 100.00. No tax rate is set
  // here, yet the thread message shows 121,00 €: the net amount plus 21 %. Callers that store
  // several estimates in one test pass a different numero for each.
  Presupuesto presupuesto(std::string_view estado, std::int64_t numero = 1) {
    UsarTaller scope(t_.id.get());
    Presupuesto p;
    p.taller = t_.id.get();
    p.numero = numero;
    p.cliente = ana_.id.get();
    p.vehiculo = coche_.id.get();
    p.estado = std::string(estado);
    // Saved before its line, because the line refers to the estimate by id.
    p.save();
    LineaDocumento l;
    l.taller = t_.id.get();
    l.presupuesto = p.id.get();
    l.descripcion = "Pastillas de freno";
    l.cantidad = Decimal::from_string("1");
    l.precio_unitario = Decimal::from_string("100.00");
    l.save();
    return p;
  }

  // Stores a repair order with one line of price 0 per description. An empty list gives an order
  // without lines, which the portal treats differently from an order whose total is zero.
  OrdenReparacion orden(std::int64_t numero, const std::vector<std::string>& lineas, std::string informe = {}) {
    UsarTaller scope(t_.id.get());
    OrdenReparacion o;
    o.taller = t_.id.get();
    o.numero = numero;
    o.cliente = ana_.id.get();
    o.vehiculo = coche_.id.get();
    o.informe_tecnico = informe;
    o.save();
    std::int64_t posicion = 0;
    for (const std::string& d : lineas) {
      LineaDocumento l;
      l.taller = t_.id.get();
      l.orden_reparacion = o.id.get();
      l.descripcion = d;
      l.cantidad = Decimal::from_string("1");
      l.precio_unitario = Decimal::from_string("0");
      // Numbered from 1 in the order given, so that the first three jobs in the vehicle's history
      // can be predicted.
      l.orden = ++posicion;
      l.save();
    }
    return o;
  }

  template <class T>
  T leer(const T& fila) {
    UsarTaller scope(t_.id.get());
    return T::todos().filter({{"pk", fila.id.get()}}).get();
  }

  // Ana's thread from oldest to newest, so back() is the latest message. Sorting by id as well
  // settles equal creation times, which keeps positions comparable between two reads.
  std::vector<MensajeCliente> mensajes() {
    UsarTaller scope(t_.id.get());
    return MensajeCliente::objects().filter({{"cliente", ana_.id.get()}}).order_by({"creado_en", "id"}).all();
  }

  // Goes through the real form, unlike web_ana, so it exercises the throttle and the choice of
  // destination. The next field is posted even when empty.
  static http::Response entrar(WebTestClient& web, const std::string& telefono, std::string_view password,
                               const std::string& next = "") {
    return web.post("/portal/entrar/", {{"telefono", telefono}, {"password", std::string(password)}, {"next", next}},
                    {.csrf = true});
  }

  Taller t_;
  Cliente ana_;
  PerfilUsuario perfil_ana_;
  Vehiculo coche_;
};

// ---------------------------------------------------------------- sign-in

TEST_P(Portal, SignInThrottleSharesOneCounterPerNumberAndWindowIsFixedFromTheFirstFailure) {
  // Holds the clock still so that the edge of the window can be tested to the second. Each later
  // set adds to now(), which already returns the overridden time.
  core::ScopedClockOverride reloj(core::Instant::now());
  auto web = client(app_portal());
  // The same mobile typed with blanks and in E.164 form: one counter.
  for (int i = 0; i < 5; ++i) {
    // Even rounds send the blanks and odd rounds the prefix, three and two failures. Separate
    // counters would both stay below five and the sixth attempt would get in.
    const http::Response r = entrar(web, i % 2 ? "+34600111222" : "600 111 222", "mala");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(contexto(r)["error"], ui::ERROR_CREDENCIALES) << i;
    EXPECT_EQ(contexto(r)["telefono"], i % 2 ? "+34600111222" : "600 111 222");
    reloj.set(core::Instant::now().plus_seconds(60));
  }
  // The sixth is refused without trying the (right) password.
  http::Response r = entrar(web, "600111222", kClave);
  EXPECT_EQ(contexto(r)["error"], ui::ERROR_THROTTLE);
  EXPECT_EQ(web.get("/portal/").headers.value("Location"), "/portal/entrar/?next=/portal/");
  // Still refused just before 900 s from the first failure, not after.
  reloj.set(core::Instant::now().plus_seconds(900 - 5 * 60 - 1));
  EXPECT_EQ(contexto(entrar(web, "600111222", kClave))["error"], ui::ERROR_THROTTLE);
  reloj.set(core::Instant::now().plus_seconds(2));
  r = entrar(web, "600111222", kClave);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/portal/");
  // The key joins the client's address and the number in E.164 form, whichever way it was typed.
  // After a successful sign-in no count may remain under it.
  EXPECT_FALSE(core::cache::default_cache().get("portal_intentos:127.0.0.1:+34600111222").has_value());
}

// The next value is honoured when it is a local portal path. A local path outside the portal falls
// back to the portal home, and so do addresses on another host, even though their path starts with
// /portal/; looking at the path alone would let those through.
TEST_P(Portal, SignInSendsCustomersToSafePortalAddressesAndStaffHome) {
  struct Caso {
    std::string next, destino;
  } casos[] = {{"/portal/citas/", "/portal/citas/"},
               {"/config/", "/portal/"},
               {"http://otro.example/portal/citas/", "/portal/"},
               {"//otro.example/portal/", "/portal/"},
               {"", "/portal/"}};
  for (const auto& c : casos) {
    auto web = client(app_portal());
    const http::Response r = entrar(web, "600111222", kClave, c.next);
    EXPECT_EQ(r.status, 302) << c.next;
    EXPECT_EQ(r.headers.value("Location"), c.destino) << c.next;
  }
  perfil(t_, Rol::admin, "jefe", "clave-jefe");
  auto web = client(app_portal());
  http::Response r = entrar(web, "jefe", "clave-jefe", "/portal/citas/");
  // Staff go to the root even though next held an address that a customer would have been sent to.
  EXPECT_EQ(r.headers.value("Location"), "/");
  // Signed in, the staff member is sent home from the sign-in page too.
  EXPECT_EQ(web.get("/portal/entrar/").headers.value("Location"), "/");
  EXPECT_EQ(web_ana().get("/portal/entrar/").headers.value("Location"), "/portal/");
}

// Access can end in two ways, by switching off the profile or by marking the customer as deleted.
// Each case checks a new sign-in, a session opened earlier and the staff sign-in, and then undoes
// the change so that the next case starts from a working customer.
TEST_P(Portal, RemovedCustomerOrAccessTurnedOffCannotSignInAndLosesAnOpenSession) {
  struct Caso {
    std::string nombre;
    std::function<void()> retirar, devolver;
  } casos[] = {
      {"acceso desactivado",
       [&] {
         UsarTaller s(t_.id.get());
         PerfilUsuario p = leer(perfil_ana_);
         p.activo = false;
         p.save();
         // Saving the profile is followed by this call, which carries the change over to the user
         // record; the restoring step repeats the same pair.
         services::sincronizar_user_desde_perfil(p);
       },
       [&] {
         UsarTaller s(t_.id.get());
         PerfilUsuario p = leer(perfil_ana_);
         p.activo = true;
         p.save();
         services::sincronizar_user_desde_perfil(p);
       }},
      {"cliente borrado",
       [&] {
         UsarTaller s(t_.id.get());
         Cliente c = leer(ana_);
         // Removal is a date on the row, not a delete, so clearing it brings the customer back
         // with the same profile.
         c.borrado_en = core::Instant::now();
         c.save();
       },
       [&] {
         UsarTaller s(t_.id.get());
         Cliente c = leer(ana_);
         c.borrado_en = std::nullopt;
         c.save();
       }},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    auto abierta = client(app_portal());
    ASSERT_EQ(entrar(abierta, "600111222", kClave).status, 302);
    // Proves that the session worked before access was withdrawn; otherwise the redirects below
    // could come from a sign-in that had failed.
    ASSERT_EQ(abierta.get("/portal/").status, 200);
    caso.retirar();
    auto nueva = client(app_portal());
    http::Response r = entrar(nueva, "600111222", kClave);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(contexto(r)["error"], ui::ERROR_CREDENCIALES);
    // The open session is refused and ended.
    r = abierta.get("/portal/vehiculos/");
    EXPECT_EQ(r.status, 302);
    // Compares the start of the address only, since a next parameter may follow it.
    EXPECT_EQ(r.headers.value("Location").rfind("/portal/entrar/", 0), 0u);
    EXPECT_EQ(abierta.get("/portal/").headers.value("Location"), "/portal/entrar/?next=/portal/");
    caso.devolver();
    // The staff sign-in refuses the removed customer as well.
    auto staff = client(app_portal());
    // Access was just restored, so it is withdrawn again for this one attempt and given back at
    // once.
    caso.retirar();
    EXPECT_EQ(contexto(staff.post("/entrar/", {{"telefono", "600111222"}, {"password", std::string(kClave)}},
                                  {.csrf = true}))["error"],
              ui::ERROR_CREDENCIALES);
    caso.devolver();
  }
}

TEST_P(Portal, SignOutTakesPostOnlyAndAProfileWithoutCustomerIsForbidden) {
  auto web = web_ana();
  // A plain link or a page preload must not end the session, so GET is refused and changes
  // nothing.
  EXPECT_EQ(web.get("/portal/salir/").status, 405);
  http::Response r = web.post("/portal/salir/", {}, {.csrf = true});
  EXPECT_EQ(r.headers.value("Location"), "/portal/entrar/");
  EXPECT_EQ(web.get("/portal/").headers.value("Location"), "/portal/entrar/?next=/portal/");

  {
    UsarTaller s(t_.id.get());
    // Empties the customer link directly in the table. The user can still open a session, but
    // there is no customer to show data for, hence a 403 with an explanation and not a redirect to
    // the sign-in page, which would send a signed-in user round in circles.
    PerfilUsuario::todos().filter({{"pk", perfil_ana_.id.get()}}).update({core::orm::Assign{"cliente", core::orm::Value()}});
  }
  r = web_ana().get("/portal/");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, ui::MSG_PERFIL_SIN_CLIENTE);
}

// ---------------------------------------------------------------- consents and policy

TEST_P(Portal, ConsentGateAndItsForm) {
  {
    UsarTaller s(t_.id.get());
    ana_ = leer(ana_);
    ana_.consentimiento_rgpd = true;
    ana_.politica_version = "v0";  // an earlier version
    ana_.save();
  }
  auto web = web_ana();
  for (const std::string url : {"/portal/", "/portal/citas/", "/portal/mensajes/hilo/"})
    EXPECT_EQ(web.get(url).headers.value("Location"), "/portal/consentimientos/") << url;
  EXPECT_EQ(web.get("/portal/politica/").status, 200);

  // Snapshot for two checks: a refused form must leave the whole row as it was, and the accepted
  // one must raise version_fila.
  const Cliente antes = leer(ana_);
  // Sends an optional consent without the mandatory one. The optional choice must not be saved on
  // its own.
  http::Response r = web.post("/portal/consentimientos/", {{"consiente_comercial", "1"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["error"], ui::MSG_DEBES_ACEPTAR);
  EXPECT_EQ(leer(ana_).to_json(), antes.to_json());

  r = web.post("/portal/consentimientos/", {{"consentimiento_rgpd", "1"}, {"consiente_recordatorios", "1"}},
               {.csrf = true});
  EXPECT_EQ(r.headers.value("Location"), "/portal/");
  Cliente c = leer(ana_);
  EXPECT_EQ(c.politica_version.get(), ui::POLITICA_VERSION);
  EXPECT_TRUE(c.consiente_recordatorios.get());
  // A box missing from the form counts as not ticked, which is how browsers send unticked boxes.
  EXPECT_FALSE(c.consiente_comercial.get());
  EXPECT_EQ(c.consentimiento_en.get(), core::today_local());
  EXPECT_GT(c.version_fila.get(), antes.version_fila.get());

  // Already accepted: the mandatory box cannot be withdrawn; the others follow the form.
  r = web.post("/portal/consentimientos/", {{"consiente_comercial", "1"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["exito"], ui::MSG_PREFERENCIAS_GUARDADAS);
  c = leer(ana_);
  EXPECT_TRUE(c.consentimiento_rgpd.get());
  EXPECT_TRUE(c.consiente_comercial.get());
  EXPECT_FALSE(c.consiente_recordatorios.get());
  EXPECT_EQ(web.get("/portal/").status, 200);
}

// The public page works without a session, and both pages take the responsible party from the
// workshop's data.
TEST_P(Portal, PolicyPagesNameTheResponsibleParty) {
  auto web = client(app_portal());
  http::Response r = web.get("/politica/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(plantilla(r), "vel_ui/politica_privacidad.html");
  EXPECT_EQ(contexto(r)["nombre_responsable"], "Uno S.L.");
  EXPECT_EQ(contexto(r)["fecha"], "01/01/2025");
  r = web_ana().get("/portal/politica/");
  EXPECT_EQ(contexto(r)["nombre_responsable"], "Uno S.L.");
  EXPECT_EQ(contexto(r)["version"], ui::POLITICA_VERSION);
}

// A fixture of its own because Portal::SetUp stores a workshop, and this case needs a database
// without one.
class PortalSinTaller : public UiWeb {};

TEST_P(PortalSinTaller, PublicPolicyWithoutAnyWorkshopShowsADash) {
  auto web = client(app(raiz_portal(engine_), opciones_portal()));
  const http::Response r = web.get("/politica/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["nombre_responsable"], "—");
  // Checks the page text too, as a context value can be right while the template leaves it out.
  EXPECT_NE(r.body.find("—"), std::string::npos);
}

// TEST_P bodies run only for fixtures that are instantiated, so this one needs its own line
// besides the one for Portal.
VEL_WEB_INSTANTIATE(PortalSinTaller);

// ---------------------------------------------------------------- home

TEST_P(Portal, HomeTakesTheWorkshopsLayoutAndFeaturesTheFirstVehicleByPlate) {
  // Together with 5678CCC from SetUp this makes three vehicles. 1111AAA is saved later but sorts
  // first, so the expected result tells order by plate from order of creation; the other two give
  // otros = 2.
  vehiculo(ana_, "1111AAA");
  vehiculo(ana_, "9999ZZZ");
  {
    UsarTaller s(t_.id.get());
    MensajeCliente m;
    m.taller = t_.id.get();
    m.cliente = ana_.id.get();
    m.texto = "Su coche está listo";
    m.autor = std::string(AutorMensaje::taller);
    m.save();
  }
  presupuesto(EstadoPresupuesto::enviado);
  // The same data is shown in each layout, so the counts must not depend on the style. The unread
  // count is still 1 in the third round, which shows that neither the home page nor the counter
  // marks messages as read.
  for (const std::string estilo : {"clasico", "a", "b"}) {
    SCOPED_TRACE(estilo);
    {
      UsarTaller s(t_.id.get());
      // Read again in each round, so that the save starts from the row as the previous round left
      // it.
      Taller t = Taller::todos().filter({{"pk", t_.id.get()}}).get();
      t.kpis_portal = estilo;
      t.save();
    }
    const http::Response r = web_ana().get("/portal/");
    ASSERT_EQ(r.status, 200);
    const json c = contexto(r);
    EXPECT_EQ(c["estilo_clasico"], estilo == "clasico");
    EXPECT_EQ(c["estilo_a"], estilo == "a");
    EXPECT_EQ(c["estilo_b"], estilo == "b");
    EXPECT_EQ(c["n_vehiculos"], 3);
    EXPECT_EQ(c["n_presupuestos_pendientes"], 1);
    EXPECT_EQ(c["n_mensajes_sin_leer"], 1);
    EXPECT_EQ(c["vehiculo_destacado"]["vehiculo"]["matricula"], "1111AAA");
    EXPECT_EQ(c["vehiculo_destacado"]["otros"], 2);
    EXPECT_NE(r.body.find("id=\"portal-tarjeta-mensajes\""), std::string::npos);
    EXPECT_NE(r.body.find("id=\"portal-tarjeta-citas\""), std::string::npos);
    const http::Response f = web_ana().get("/portal/contador/");
    EXPECT_EQ(contexto(f)["n_mensajes_sin_leer"], 1);
    EXPECT_NE(f.body.find("id=\"portal-tarjeta-mensajes\""), std::string::npos);
  }
  // Without vehicles there is no featured one.
  Cliente sin = cliente("Sin coche", "611000000");
  aceptar_politica(t_, sin);
  PerfilUsuario p;
  {
    UsarTaller s(t_.id.get());
    p = services::crear_perfil(t_.id.get(),
                               {.rol = std::string(Rol::cliente), .telefono = "611000000", .password = "x", .cliente = sin.id.get()});
  }
  auto web = client(app_portal());
  web.force_login(usuario(p));
  EXPECT_TRUE(contexto(web.get("/portal/"))["vehiculo_destacado"].is_null());
}

// Covers both edges of the warning period: today and 30 days ahead are near, yesterday has
// expired, and 31 days ahead is fine. A vehicle without a date gets an empty state and a null itv.
TEST_P(Portal, ItvStateOfTheVehicleSheet) {
  const core::Date hoy = core::today_local();
  struct Caso {
    std::optional<core::Date> itv;
    std::string estado;
  } casos[] = {{hoy, "cerca"}, {hoy.add_days(-1), "vencida"}, {hoy.add_days(30), "cerca"}, {hoy.add_days(31), "ok"},
               {std::nullopt, ""}};
  for (const auto& c : casos) {
    {
      UsarTaller s(t_.id.get());
      Vehiculo v = leer(coche_);
      v.fecha_proxima_itv = c.itv;
      v.save();
    }
    const json ctx = contexto(web_ana().get("/portal/vehiculos/" + coche_.id.get().str() + "/"));
    EXPECT_EQ(ctx["estado_itv"], c.estado);
    EXPECT_EQ(ctx["itv"].is_null(), !c.itv.has_value());
  }
}

// ---------------------------------------------------------------- estimates

TEST_P(Portal, AcceptingASentEstimateRecordsTheDecisionWritesToTheThreadAndNoticesOnce) {
  const Presupuesto p = presupuesto(EstadoPresupuesto::enviado);
  auto web = web_ana();
  const std::string url = "/portal/presupuestos/" + p.id.get().str() + "/";
  EXPECT_EQ(web.get(url + "decidir/").status, 405);
  // The blanks around the action are deliberate: the value is trimmed before it is compared.
  http::Response r = web.post(url + "decidir/", {{"accion", " aceptar "}}, {.csrf = true});
  EXPECT_EQ(r.headers.value("Location"), "/portal/presupuestos/");
  const Presupuesto d = leer(p);
  EXPECT_EQ(d.estado.get(), EstadoPresupuesto::aceptado);
  EXPECT_TRUE(d.decidido_en_portal_en.get().has_value());
  const auto hilo = mensajes();
  ASSERT_EQ(hilo.size(), 1u);
  EXPECT_EQ(hilo[0].texto.get(), "✅ He aceptado el presupuesto P-1 (121,00 €).");
  EXPECT_EQ(hilo[0].autor.get(), AutorMensaje::cliente);
  // The message starts as unread for the workshop, so that staff notice the decision.
  EXPECT_FALSE(hilo[0].leido_taller.get());
  r = web.get("/portal/presupuestos/");
  EXPECT_EQ(contexto(r)["aviso"]["texto"], ui::MSG_PRESUPUESTO_ACEPTADO);
  EXPECT_EQ(contexto(r)["aviso"]["tipo"], "exito");
  // The first visit to the list used up the notice, so a reload must not show it again.
  EXPECT_TRUE(contexto(web.get("/portal/presupuestos/"))["aviso"].is_null());

  // Decided already: nothing changes and the customer is told so.
  r = web.post(url + "decidir/", {{"accion", "rechazar"}}, {.csrf = true});
  // Comparing the whole row also catches a write that keeps the state but touches other fields,
  // such as the decision time or the row version.
  EXPECT_EQ(leer(p).to_json(), d.to_json());
  EXPECT_EQ(mensajes().size(), 1u);
  EXPECT_EQ(contexto(web.get("/portal/presupuestos/"))["aviso"]["texto"], ui::MSG_PRESUPUESTO_CERRADO);

  r = web.get(url + "pdf/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.value("Content-Type"), "application/pdf");
  EXPECT_NE(r.headers.value("Content-Disposition").find("inline"), std::string::npos);
  EXPECT_NE(r.headers.value("Content-Disposition").find("P-1.pdf"), std::string::npos);
}

TEST_P(Portal, RejectingKeepsTheFirst300CharactersOfTheCommentAndOtherActionsChangeNothing) {
  const Presupuesto p = presupuesto(EstadoPresupuesto::enviado, 7);
  auto web = web_ana();
  const std::string url = "/portal/presupuestos/" + p.id.get().str() + "/decidir/";
  // An unknown action is ignored silently: same row and no notice.
  web.post(url, {{"accion", "otra"}}, {.csrf = true});
  EXPECT_EQ(leer(p).to_json(), p.to_json());
  EXPECT_TRUE(contexto(web.get("/portal/presupuestos/"))["aviso"].is_null());

  std::string largo;
  // Plain ASCII, so 300 characters are also 300 bytes and substr gives the exact expectation. The
  // alphabet repeats every 26 letters, so keeping the last 300 would start with 'w' instead of 'a'
  // and fail.
  for (int i = 0; i < 400; ++i) largo += static_cast<char>('a' + i % 26);
  web.post(url, {{"accion", "rechazar"}, {"comentario", largo}}, {.csrf = true});
  const Presupuesto d = leer(p);
  EXPECT_EQ(d.estado.get(), EstadoPresupuesto::rechazado);
  EXPECT_EQ(d.comentario_cliente.get(), largo.substr(0, 300));
  EXPECT_EQ(mensajes().back().texto.get(), "❌ He rechazado el presupuesto P-7. Motivo: " + largo.substr(0, 300));
  EXPECT_EQ(contexto(web.get("/portal/presupuestos/"))["aviso"]["texto"], ui::MSG_PRESUPUESTO_RECHAZADO);

  const Presupuesto q = presupuesto(EstadoPresupuesto::enviado, 8);
  web.post("/portal/presupuestos/" + q.id.get().str() + "/decidir/", {{"accion", "rechazar"}}, {.csrf = true});
  // Without a comment the sentence ends after the number, with no empty "Motivo:" part.
  EXPECT_EQ(mensajes().back().texto.get(), "❌ He rechazado el presupuesto P-8.");
}

// ---------------------------------------------------------------- repairs

TEST_P(Portal, RepairsShowTheirWorkButNoLineAmounts) {
  const OrdenReparacion cuatro = orden(1, {"Aceite", "Filtro", "Frenos", "Luces"});
  const OrdenReparacion informe = orden(2, {}, "  Revisado el embrague  ");
  const OrdenReparacion nada = orden(3, {});
  auto web = web_ana();
  json ctx = contexto(web.get("/portal/vehiculos/" + coche_.id.get().str() + "/"));
  std::map<std::string, json> por_numero;
  // Indexed by number so that the checks do not depend on the order of the history.
  for (const json& f : ctx["historial"]) por_numero[f["numero"].dump()] = f["trabajos"];
  EXPECT_EQ(por_numero["1"]["items"], json({"Aceite", "Filtro", "Frenos"}));
  // Four lines less the three shown.
  EXPECT_EQ(por_numero["1"]["restantes"], 1);
  // The blanks around the report text are removed.
  EXPECT_EQ(por_numero["2"]["items"], json({"Revisado el embrague"}));
  EXPECT_EQ(por_numero["3"]["items"], json::array());

  ctx = contexto(web.get("/portal/reparaciones/" + cuatro.id.get().str() + "/"));
  EXPECT_EQ(ctx["trabajos"]["items"].size(), 4u);
  ctx = contexto(web.get("/portal/reparaciones/"));
  for (const json& f : ctx["filas"]) {
    // A new order without lines shows no amount; a line of 0 € shows 0,00 €.
    EXPECT_EQ(f["mostrar_importe"], f["numero"] == 1) << f["numero"];
    if (f["numero"] == 1) {
      EXPECT_EQ(f["total_txt"], "0,00 €");
    }
  }
  EXPECT_EQ(web.get("/portal/reparaciones/" + informe.id.get().str() + "/pdf/").headers.value("Content-Type"),
            "application/pdf");
  (void)nada;
}

// ---------------------------------------------------------------- appointments

TEST_P(Portal, AppointmentRequestsAreCheckedInOrder) {
  const core::Date hoy = core::today_local();
  const std::string manana = hoy.add_days(1).iso();
  // Slots come from the workshop's own timetable, so the test does not depend on its opening
  // hours.
  const std::string primera = services::franjas_horario(&t_).front().hm();
  {
    UsarTaller s(t_.id.get());
    Cita ocupada;
    ocupada.taller = t_.id.get();
    ocupada.cliente = ana_.id.get();
    ocupada.fecha = hoy.add_days(1);
    ocupada.hora = services::franjas_horario(&t_).at(1);
    ocupada.estado = std::string(EstadoCita::confirmada);
    ocupada.save();
    BloqueoAgenda dia;
    dia.taller = t_.id.get();
    dia.fecha = hoy.add_days(2);
    dia.save();
  }
  const std::string segunda = services::franjas_horario(&t_).at(1).hm();
  struct Caso {
    std::string fecha, motivo, hora, error;
  } casos[] = {
      {"2026-02-30", "itv", "", std::string(ui::MSG_CITA_FECHA)},
      {"mañana", "itv", "", std::string(ui::MSG_CITA_FECHA)},
      {hoy.add_days(-1).iso(), "itv", "", std::string(ui::MSG_CITA_PASADA)},
      {manana, "lavado", "", std::string(ui::MSG_CITA_MOTIVO)},
      {manana, "itv", "25:00", std::string(ui::MSG_CITA_HORA)},
      {manana, "itv", "09:15", std::string(ui::MSG_CITA_OCUPADA)},
      {manana, "itv", segunda, std::string(ui::MSG_CITA_OCUPADA)},          // taken slot
      {hoy.add_days(2).iso(), "itv", primera, std::string(ui::MSG_CITA_OCUPADA)},  // a held day
  };
  auto web = web_ana();
  for (const auto& c : casos) {
    const http::Response r =
        web.post("/portal/citas/", {{"fecha", c.fecha}, {"motivo", c.motivo}, {"hora", c.hora}, {"comentario", "x"}},
                 {.csrf = true});
    ASSERT_EQ(r.status, 200) << c.fecha;
    EXPECT_EQ(contexto(r)["error"], c.error) << c.fecha << " " << c.hora;
    // The form comes back with what was typed, even when the date was the part refused.
    EXPECT_EQ(contexto(r)["form"]["fecha"], c.fecha);
  }
  // None of the refused requests counted: five valid ones still pass.
  Vehiculo ajeno;
  {
    Cliente otra = cliente("Otra", "622000000");
    ajeno = vehiculo(otra, "0000XXX");
  }
  // An hour typed without its leading zero must match the same slot and be stored in full form.
  const std::string h9 = primera.substr(0, 1) == "0" ? primera.substr(1) : primera;  // "9:00"
  struct Valida {
    std::string hora, vehiculo;
    bool cualquiera;
    std::optional<std::string> guardada;
    bool con_vehiculo;
  } validas[] = {{h9, coche_.id.get().str(), false, primera, true},
                 {primera, "", true, std::nullopt, false},
                 {"", ajeno.id.get().str(), false, std::nullopt, false},
                 {"", "no-es-un-id", false, std::nullopt, false},
                 {"", "", false, std::nullopt, false}};
  for (const auto& v : validas) {
    http::MultiDict form = {{"fecha", hoy.add_days(3).iso()}, {"motivo", "revision"}, {"hora", v.hora},
                            {"vehiculo", v.vehiculo}, {"comentario", std::string(250, 'c')}};
    if (v.cualquiera) form.add("cualquier_hora", "on");
    const http::Response r = web.post("/portal/citas/", form, {.csrf = true});
    EXPECT_EQ(contexto(r)["exito"], ui::MSG_CITA_ENVIADA) << v.hora;
    UsarTaller s(t_.id.get());
    // Takes the newest appointment, since the earlier rounds leave theirs in the table.
    const Cita c = Cita::objects().filter({{"cliente", ana_.id.get()}}).order_by({"-creado_en"}).first().value();
    EXPECT_EQ(c.estado.get(), EstadoCita::solicitada);
    EXPECT_EQ(c.origen.get(), OrigenCita::portal);
    EXPECT_EQ(c.hora.get() ? std::optional(c.hora.get()->hm()) : std::nullopt, v.guardada) << v.hora;
    EXPECT_EQ(c.vehiculo.get().has_value(), v.con_vehiculo) << v.vehiculo;
    // The comment of 250 characters is cut to 200, not refused.
    EXPECT_EQ(c.descripcion.get().size(), 200u);
  }
  const http::Response r =
      web.post("/portal/citas/", {{"fecha", manana}, {"motivo", "otro"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["error"], ui::MSG_CITA_LIMITE);

  // The slot fragment: the free slots of a date, the whole timetable otherwise.
  const std::string libres = web.get("/portal/citas/franjas/?fecha=" + manana).body;
  // Searches for the slot between tag marks, so that the same digits elsewhere in the fragment do
  // not count.
  EXPECT_EQ(libres.find(">" + segunda + "<"), std::string::npos);
  EXPECT_NE(libres.find(">" + primera + "<"), std::string::npos);
  EXPECT_NE(web.get("/portal/citas/franjas/?fecha=2020-01-01").body.find(">" + segunda + "<"), std::string::npos);
  // A vehicle in the query preselects it; a foreign one is ignored.
  EXPECT_EQ(contexto(web.get("/portal/citas/?vehiculo=" + coche_.id.get().str()))["form"]["vehiculo"],
            coche_.id.get().str());
  EXPECT_EQ(contexto(web.get("/portal/citas/?vehiculo=" + ajeno.id.get().str()))["form"]["vehiculo"], "");
}

// Rejecting a proposal returns the appointment to the requested state and does not cancel it; the
// proposed hour stays on the row. Appointments in other states give the same redirect but are not
// changed.
TEST_P(Portal, AProposedAppointmentIsAcceptedOrRejectedAndOtherStatesStay) {
  const auto cita = [&](std::string_view estado) {
    UsarTaller s(t_.id.get());
    Cita c;
    c.taller = t_.id.get();
    c.cliente = ana_.id.get();
    c.fecha = core::today_local().add_days(5);
    c.hora = core::TimeOfDay::from_hms(10, 0);
    c.estado = std::string(estado);
    c.save();
    return c;
  };
  struct Caso {
    std::string_view antes, accion, despues;
  } casos[] = {{EstadoCita::propuesta, "aceptar", EstadoCita::confirmada},
               {EstadoCita::propuesta, "rechazar", EstadoCita::solicitada},
               {EstadoCita::confirmada, "aceptar", EstadoCita::confirmada},
               {EstadoCita::cancelada, "rechazar", EstadoCita::cancelada}};
  auto web = web_ana();
  for (const auto& c : casos) {
    const Cita antes = cita(c.antes);
    const http::Response r =
        web.post("/portal/citas/" + antes.id.get().str() + "/" + std::string(c.accion) + "/", {}, {.csrf = true});
    EXPECT_EQ(r.headers.value("Location"), "/portal/citas/");
    const Cita despues = leer(antes);
    EXPECT_EQ(despues.estado.get(), c.despues);
    EXPECT_EQ(despues.hora.get(), antes.hora.get());
    if (c.antes == c.despues) {
      // An equal row version shows that nothing was written, which an equal state alone would not
      // prove.
      EXPECT_EQ(despues.version_fila.get(), antes.version_fila.get());
    }
  }
}

// ---------------------------------------------------------------- account

TEST_P(Portal, PasswordChangeKeepsThisSessionAndEndsTheOthers) {
  auto web = web_ana();
  // A second session of the same user, opened before the change, to be ended by it.
  auto otra = web_ana();
  struct Caso {
    std::string actual, nueva, nueva2, error;
  } casos[] = {{"mala", "nueva-clave", "nueva-clave", std::string(ui::MSG_PASSWORD_ACTUAL)},
               {std::string(kClave), "1234567", "1234567", std::string(ui::MSG_PASSWORD_CORTA)},
               {std::string(kClave), "nueva-clave", "nueva-clav3", std::string(ui::MSG_PASSWORD_DISTINTAS)}};
  for (const auto& c : casos) {
    const http::Response r = web.post("/portal/cuenta/",
                                      {{"accion", "password"},
                                       {"password_actual", c.actual},
                                       {"password_nueva", c.nueva},
                                       {"password_nueva2", c.nueva2}},
                                      {.csrf = true});
    EXPECT_EQ(contexto(r)["error"], c.error);
  }
  http::Response r = web.post(
      "/portal/cuenta/",
      {{"accion", "password"}, {"password_actual", std::string(kClave)}, {"password_nueva", "nueva-clave"},
       {"password_nueva2", "nueva-clave"}},
      {.csrf = true});
  EXPECT_EQ(contexto(r)["exito"], ui::MSG_PASSWORD_CAMBIADA);
  EXPECT_EQ(web.get("/portal/cuenta/").status, 200);
  EXPECT_EQ(otra.get("/portal/cuenta/").headers.value("Location"), "/portal/entrar/?next=/portal/cuenta/");
  auto nueva = client(app_portal());
  EXPECT_EQ(entrar(nueva, "600111222", "nueva-clave").status, 302);
}

// The tax number is checked, stored in capitals and then fixed. Its letter follows from the number
// modulo 23: 12345678 leaves 14, which is Z, so the A sent first is refused.
TEST_P(Portal, AccountDataAndTheNifThatCanBeSetOnce) {
  auto web = web_ana();
  http::Response r = web.post("/portal/cuenta/", {{"accion", "datos"}, {"email", "no-es-email"}}, {.csrf = true});
  EXPECT_FALSE(contexto(r)["form_datos"]["errors"]["email"].empty());
  r = web.post("/portal/cuenta/", {{"accion", "datos"}, {"nif", "12345678A"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["form_datos"]["errors"]["nif"], json({std::string(ui::MSG_NIF_LETRA)}));
  EXPECT_EQ(leer(ana_).nif.get(), "");

  r = web.post("/portal/cuenta/",
               {{"accion", "datos"}, {"nif", "12345678z"}, {"email", "ana@correo.es"}, {"municipio", "Soria"}},
               {.csrf = true});
  EXPECT_EQ(contexto(r)["exito_datos"], ui::MSG_DATOS_GUARDADOS);
  Cliente c = leer(ana_);
  EXPECT_EQ(c.nif.get(), "12345678Z");
  EXPECT_EQ(c.email.get(), "ana@correo.es");
  EXPECT_EQ(c.municipio.get(), "Soria");
  // The name was not in the form and must keep its value.
  EXPECT_EQ(c.nombre.get(), "Ana");

  // 87654321 leaves 10 modulo 23, which is X, so this number is valid. It is ignored because one
  // is already stored, not because of its letter, and the rest of the form is still saved.
  r = web.post("/portal/cuenta/", {{"accion", "datos"}, {"nif", "87654321X"}, {"municipio", "Soria"}}, {.csrf = true});
  EXPECT_EQ(contexto(r)["exito_datos"], ui::MSG_DATOS_GUARDADOS);
  EXPECT_EQ(leer(ana_).nif.get(), "12345678Z");
  EXPECT_EQ(contexto(r)["form_datos"]["field"]["nif"]["disabled"], true);
  EXPECT_EQ(contexto(r)["form_datos"]["field"]["nif"]["help_text"], ui::MSG_NIF_FIJO);

  const Cliente antes = leer(ana_);
  // An action the page does not know must not fall through to saving the data form.
  web.post("/portal/cuenta/", {{"accion", "otra"}, {"municipio", "Burgos"}}, {.csrf = true});
  EXPECT_EQ(leer(ana_).to_json(), antes.to_json());
}

// ---------------------------------------------------------------- messages

TEST_P(Portal, MessagesAreCappedPerHourAndReadingMarksTheWorkshopsOnesRead) {
  {
    UsarTaller s(t_.id.get());
    for (int i = 0; i < 2; ++i) {
      MensajeCliente m;
      m.taller = t_.id.get();
      m.cliente = ana_.id.get();
      m.texto = "Del taller " + std::to_string(i);
      m.autor = std::string(AutorMensaje::taller);
      m.save();
    }
  }
  auto web = web_ana();
  // Row versions in thread order, used to show that opening the thread really writes to each
  // message it marks as read.
  const auto versiones = [&] {
    std::vector<std::int64_t> v;
    for (const auto& m : mensajes()) v.push_back(m.version_fila.get());
    return v;
  };
  const std::vector<std::int64_t> antes = versiones();
  http::Response r = web.get("/portal/mensajes/");
  EXPECT_EQ(contexto(r)["mensajes"].size(), 2u);
  for (const auto& m : mensajes()) EXPECT_TRUE(m.leido_cliente.get());
  const std::vector<std::int64_t> despues = versiones();
  for (std::size_t i = 0; i < antes.size(); ++i) EXPECT_GT(despues[i], antes[i]);

  // Stored as valid UTF-8 without NUL characters, never a server error.
  EXPECT_EQ(web.post("/portal/mensajes/", {{"texto", std::string("Ho\0la \xff", 8)}}, {.csrf = true}).status, 302);
  EXPECT_EQ(mensajes().back().texto.get(), "Hola \uFFFD");
  EXPECT_EQ(web.post("/portal/mensajes/", {{"texto", "   "}}, {.csrf = true}).headers.value("Location"),
            "/portal/mensajes/");
  // A blank message is dropped without any notice.
  EXPECT_TRUE(contexto(web.get("/portal/mensajes/"))["aviso"].is_null());
  // Starts at 1 because the message above was the first: 29 more make 30.
  for (int i = 1; i < 30; ++i) web.post("/portal/mensajes/", {{"texto", " Hola " + std::to_string(i)}}, {.csrf = true});
  EXPECT_EQ(mensajes().size(), 32u);
  EXPECT_EQ(mensajes().back().texto.get(), "Hola 29");
  EXPECT_EQ(mensajes().back().autor.get(), AutorMensaje::cliente);
  // The 31st within the hour. It is not stored, and the reason appears as a notice on the next
  // visit to the thread.
  web.post("/portal/mensajes/", {{"texto", "Uno más"}}, {.csrf = true});
  EXPECT_EQ(mensajes().size(), 32u);
  r = web.get("/portal/mensajes/");
  EXPECT_EQ(contexto(r)["aviso"]["tipo"], "error");
  EXPECT_EQ(contexto(r)["aviso"]["texto"], ui::MSG_MENSAJES_LIMITE);
  r = web.get("/portal/mensajes/hilo/");
  // The thread address renders just the bubbles, from a template of its own, and includes the
  // latest accepted message.
  EXPECT_EQ(plantilla(r), "vel_ui/portal/_mensajes_burbujas.html");
  EXPECT_NE(r.body.find("Hola 29"), std::string::npos);
}

VEL_WEB_INSTANTIATE(Portal);

}  // namespace
}  // namespace uitest
