// The customer contact screens through the whole pipeline on each engine:
// the notification bubble (its count, and nothing for a visitor, a customer
// or another workshop), the portal inbox, the message thread with its read
// marks, the staff reply and its refusals, and the prepared WhatsApp texts.
#include "vel_ui/views/contacto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/text.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/mensaje.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_domain/services/numeracion.h"

namespace uitest {
namespace {

using domain::AutorMensaje;
using domain::Cita;
using domain::Cliente;
using domain::MensajeCliente;
using domain::Rol;
using domain::Vehiculo;

// Builds two separate workshops, uno_ and dos_, and gives the tests short helpers to fill them and
// to call the pages as a logged-in user. Data flows one way: a helper saves a row under its
// workshop, a web client requests a page, and the test checks the template name, its context, the
// HTML and then the stored rows. Customers live in both workshops so that each test can put rows
// next door that must stay out of the answer. The fixture objects are copies from the time of
// saving, so changes made by a request show only after a reload with leer or del_cliente.
class Contacto : public UiWeb {
 protected:
  // The base SetUp has to run first, since everything below saves rows. A GTEST_SKIP in the base
  // only returns from the base function, so without the IsSkipped check this body would go on and
  // use a setup that was never finished.
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    // Both admins get the same "600000001" and differ only by workshop, so a page that mixed the
    // workshops up would show in their counts.
    admin_ = usuario(perfil(uno_, Rol::admin, "600000001", "x"));
    admin_dos_ = usuario(perfil(dos_, Rol::admin, "600000001", "x"));
    ana_ = cliente(uno_, "Ana", "600123456");
    coche_ = vehiculo(uno_, ana_, "1234BCD");
    berta_ = cliente(dos_, "Berta", "611222333");
  }

  // Each call makes a new client with its own session and logs the user in directly, without the
  // login form. Keep the returned client in a variable when several requests must share one
  // session.
  core::middleware::WebTestClient web(const core::auth::User& quien) {
    auto c = client(aplicacion());
    c.force_login(quien);
    return c;
  }
  core::middleware::WebTestClient web() { return web(admin_); }

  // Saves the customer while UsarTaller points at its workshop and returns the object with its id
  // set. The surname is always "Pérez", which is why the inbox test expects "Ana Pérez"; a
  // non-empty razon_social is what the screens show in place of the person's name.
  static Cliente cliente(const domain::Taller& t, const std::string& nombre, const std::string& telefono,
                         const std::string& razon_social = "") {
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = "Pérez";
    c.razon_social = razon_social;
    c.telefono = telefono;
    c.save();
    return c;
  }

  // Make and model are fixed here, and the WhatsApp test relies on them for its "Seat Ibiza
  // (1234BCD)" wording.
  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula) {
    domain::UsarTaller scope(t.id.get());
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.marca = "Seat";
    v.modelo = "Ibiza";
    v.save();
    return v;
  }

  // Messages are `segundos` apart from a fixed start, so their order is known.
  static MensajeCliente mensaje(const domain::Taller& t, const Cliente& c, std::string_view autor,
                                const std::string& texto, int segundos, bool leido_taller = false) {
    // The scope follows the workshop passed in, so one test can save messages for uno_ and dos_ in
    // turn. The customer must belong to that same workshop.
    domain::UsarTaller scope(t.id.get());
    MensajeCliente m;
    m.taller = t.id.get();
    m.cliente = c.id.get();
    m.autor = std::string(autor);
    m.texto = texto;
    // The creation time is set explicitly because rows saved in quick succession could otherwise
    // get equal times and an uncertain order. With segundos 1 and 3, the second message is two
    // seconds newer whatever the real clock says.
    m.creado_en = inicio().plus_seconds(segundos);
    // Only the true case is written; otherwise the field keeps the default of the model, also for
    // messages whose author is the workshop.
    if (leido_taller) m.leido_taller = true;
    m.save();
    return m;
  }
  // Common base instant for the messages; mensaje adds its seconds to it. The date is a constant
  // valid one, so dereferencing the result of from_ymd is fine here.
  static core::Instant inicio() { return core::from_madrid(*core::Date::from_ymd(2026, 3, 10), core::TimeOfDay()); }

  // Leaving out the vehicle saves an appointment with no car assigned.
  static Cita cita(const domain::Taller& t, const Cliente& c, std::string_view estado, int dia,
                   const std::optional<Vehiculo>& v = std::nullopt) {
    domain::UsarTaller scope(t.id.get());
    Cita x;
    x.taller = t.id.get();
    x.cliente = c.id.get();
    if (v) x.vehiculo = v->id.get();
    // The day falls in April 2026, so dia has to be from 1 to 30: any other value gives no date to
    // dereference.
    x.fecha = *core::Date::from_ymd(2026, 4, dia);
    x.estado = std::string(estado);
    x.save();
    return x;
  }

  // Reloads the row by its key, to compare the stored state with the older copy the test holds.
  // The tests call it outside a UsarTaller scope and use it for rows of either workshop.
  static MensajeCliente leer(const MensajeCliente& m) { return MensajeCliente::todos().get({{"pk", m.id.get()}}); }
  // Lists what is stored for a customer, oldest first, with the id breaking ties in time.
  // Soft-deleted rows are filtered out explicitly. Because of the order, back() is the latest
  // message.
  static std::vector<MensajeCliente> del_cliente(const Cliente& c) {
    return MensajeCliente::todos()
        .filter({{"cliente", c.id.get()}, {"borrado_en__isnull", true}})
        .order_by({"creado_en", "id"})
        .all();
  }

  // The rest is "" for the whole section, "hilo/" for the polled bubbles and "nuevo/" for posting
  // a reply. The trailing slash belongs to the route and must be passed along.
  static std::string ruta(const Cliente& c, std::string_view resto) {
    return "/clientes/" + c.id.get().str() + "/mensajes/" + std::string(resto);
  }

  // Reduces a JSON list of messages to its texts, so one comparison checks content, order and
  // length together.
  static std::vector<std::string> textos(const json& mensajes) {
    std::vector<std::string> out;
    for (const json& m : mensajes) out.push_back(m["texto"]);
    return out;
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_, admin_dos_;
  Cliente ana_, berta_;
  Vehiculo coche_;
};

// ---------------------------------------------------------------- bubble

TEST_P(Contacto, BubbleCountsRequestsAndUnreadMessagesOfItsWorkshopOnly) {
  // A second customer in the same workshop shows that the count is per workshop and not per
  // customer.
  const Cliente carlos = cliente(uno_, "Carlos", "600999888");
  cita(uno_, ana_, "solicitada", 2, coche_);
  cita(uno_, carlos, "solicitada", 3);
  cita(uno_, ana_, "propuesta", 4);  // the workshop has already answered
  cita(uno_, ana_, "pendiente", 5);
  Cita borrada = cita(uno_, ana_, "solicitada", 6);
  {
    // The inner block ends the scope right after the deletion, before the following fixtures and
    // requests.
    domain::UsarTaller scope(uno_.id.get());
    borrada.soft_delete();
  }
  mensaje(uno_, ana_, AutorMensaje::cliente, "¿Cuándo?", 1);
  mensaje(uno_, ana_, AutorMensaje::cliente, "¿Hola?", 2);
  mensaje(uno_, carlos, AutorMensaje::cliente, "Gracias", 3);
  mensaje(uno_, ana_, AutorMensaje::cliente, "Leído ya", 4, true);
  mensaje(uno_, ana_, AutorMensaje::taller, "Mañana", 5);
  // Another workshop's pending items never count here.
  cita(dos_, berta_, "solicitada", 2);
  mensaje(dos_, berta_, AutorMensaje::cliente, "De otro taller", 1);

  auto c = web();
  const http::Response r = c.get("/globulo-portal/", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_globulo_portal.html");
  // Two live requests (Ana's on day 2, Carlos's on day 3) plus three unread customer messages
  // ("¿Cuándo?", "¿Hola?", "Gracias") make 5. The proposal, the pending appointment, the deleted
  // request, the message already read and the workshop's own message add nothing.
  EXPECT_EQ(contexto(r)["n_pendientes"], 5);
  EXPECT_EQ(r.headers.value("Cache-Control"), "no-store");
  EXPECT_NE(r.body.find("<span class=\"globulo-numero\">5</span>"), std::string::npos) << r.body;
  // Only a page with the home page's counter gets it out of band (a swap
  // without its target is a console error elsewhere), and keeps asking so.
  EXPECT_EQ(r.body.find("n-bandeja"), std::string::npos) << r.body;
  const auto con = c.get("/globulo-portal/?indicador=1", {.htmx = true});
  EXPECT_NE(con.body.find("<span id=\"n-bandeja\" hx-swap-oob=\"true\">5</span>"), std::string::npos) << con.body;
  EXPECT_NE(con.body.find("hx-get=\"/globulo-portal/?indicador=1\""), std::string::npos) << con.body;
  EXPECT_NE(r.body.find("every 15s [document.visibilityState === 'visible']"), std::string::npos);

  // A staff reply is born read and does not raise the bubble.
  ASSERT_EQ(c.post(ruta(carlos, "nuevo/"), {{"texto", "Nada que agradecer"}}, {.csrf = true, .htmx = true}).status,
            200);
  // Replying to Carlos marks his "Gracias" as read, so 5 becomes 4. The second reply finds nothing
  // left to mark and the count stays at 4, which shows that replies themselves are not counted.
  EXPECT_EQ(contexto(c.get("/globulo-portal/"))["n_pendientes"], 4);  // Carlos's thanks were read
  ASSERT_EQ(c.post(ruta(carlos, "nuevo/"), {{"texto", "Otra"}}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_EQ(contexto(c.get("/globulo-portal/"))["n_pendientes"], 4);

  // The other workshop's staff see their own count.
  EXPECT_EQ(contexto(web(admin_dos_).get("/globulo-portal/"))["n_pendientes"], 2);
}

// There is something to count in uno_ from the start, so an empty body means the caller was turned
// away and not that the count was zero.
TEST_P(Contacto, BubbleRevealsNothingOutsideTheWorkshopsStaff) {
  cita(uno_, ana_, "solicitada", 2);
  mensaje(uno_, ana_, AutorMensaje::cliente, "Hola", 1);
  // This user belongs to uno_, the workshop with pending items, so only the customer role can keep
  // the count from being shown. The next user has no profile at all.
  const core::auth::User cliente_portal = usuario(perfil(uno_, Rol::cliente, "600555444", "x"));
  const core::auth::User sin_perfil = make_user("suelto", "x");
  enum class Quien { anonimo, cliente, sin_perfil };
  struct Caso {
    Quien quien;
    std::string hx;
  };
  for (const Caso& caso : {Caso{Quien::anonimo, ""}, Caso{Quien::anonimo, "true"}, Caso{Quien::cliente, ""},
                           Caso{Quien::cliente, "true"}, Caso{Quien::sin_perfil, "true"}}) {
    auto c = client(aplicacion());
    if (caso.quien == Quien::cliente) c.force_login(cliente_portal);
    if (caso.quien == Quien::sin_perfil) c.force_login(sin_perfil);
    http::Headers h;
    // The header is set by hand because the cases run both with and without it; the answer must be
    // the same empty 200 either way.
    if (!caso.hx.empty()) h.set("HX-Request", caso.hx);
    const http::Response r = c.get("/globulo-portal/", {.headers = h});
    const std::string que = "quien=" + std::to_string(static_cast<int>(caso.quien)) + " hx=" + caso.hx;
    EXPECT_EQ(r.status, 200) << que;  // never a redirect: every page shell asks
    EXPECT_EQ(r.body, "") << que;
    // An empty template name shows that nothing was rendered, as opposed to a template that
    // happened to produce no text.
    EXPECT_EQ(plantilla(r), "") << que;
  }
  // The single-user desktop answers without a session; without a workshop
  // there is nothing to count.
  login_requerido(false);
  // With the login requirement off, the same kind of anonymous client gets a count: one request
  // plus one message of uno_ is 2.
  EXPECT_EQ(contexto(client(aplicacion()).get("/globulo-portal/"))["n_pendientes"], 2);
}

TEST_P(Contacto, BubbleWithoutWorkshopIsEmpty) {
  // A fresh installation: no workshop yet.
  login_requerido(false);
  // SetUp has already created workshops, so all of them must go to reach the empty state. The
  // login requirement is off as well, which leaves the missing workshop as the only reason for the
  // empty body.
  for (domain::Taller t : domain::Taller::todos().all()) t.soft_delete();
  const http::Response r = client(aplicacion()).get("/globulo-portal/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
}

// ---------------------------------------------------------------- inbox

TEST_P(Contacto, InboxListsRequestsProposalsAndUnreadMessagesInOrder) {
  const Cliente carlos = cliente(uno_, "Carlos", "600999888", "Talleres Carlos S.L.");
  // The later appointment is saved first, so the expected order, day 3 before day 20, can only
  // come from sorting by date and not from the order of insertion.
  const Cita tarde = cita(uno_, carlos, "solicitada", 20);
  const Cita pronto = cita(uno_, ana_, "solicitada", 3, coche_);
  const Cita propuesta = cita(uno_, ana_, "propuesta", 9);
  cita(uno_, ana_, "confirmada", 4);
  cita(dos_, berta_, "solicitada", 1);
  mensaje(uno_, ana_, AutorMensaje::cliente, "Primero", 1);
  mensaje(uno_, carlos, AutorMensaje::cliente, "De Carlos", 2);
  mensaje(uno_, ana_, AutorMensaje::cliente, "Segundo", 3);
  mensaje(uno_, ana_, AutorMensaje::taller, "Respuesta", 4);
  mensaje(uno_, ana_, AutorMensaje::cliente, "Tercero", 5);
  mensaje(uno_, ana_, AutorMensaje::cliente, "Ya leído", 6, true);
  mensaje(dos_, berta_, AutorMensaje::cliente, "De otro taller", 1);

  auto c = web();
  const http::Response r = c.get("/bandeja/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/bandeja_portal.html");
  const json ctx = contexto(r);
  ASSERT_EQ(ctx["citas_solicitadas"].size(), 2u);
  EXPECT_EQ(ctx["citas_solicitadas"][0]["id"], pronto.id.get().str());
  EXPECT_EQ(ctx["citas_solicitadas"][0]["matricula"], "1234BCD");
  EXPECT_EQ(ctx["citas_solicitadas"][0]["cliente"]["texto"], "Ana Pérez");
  EXPECT_EQ(ctx["citas_solicitadas"][1]["id"], tarde.id.get().str());
  // Carlos has a razon_social, and it replaces his name and surname in the displayed text.
  EXPECT_EQ(ctx["citas_solicitadas"][1]["cliente"]["texto"], "Talleres Carlos S.L.");
  ASSERT_EQ(ctx["citas_propuestas"].size(), 1u);
  EXPECT_EQ(ctx["citas_propuestas"][0]["id"], propuesta.id.get().str());

  // One group per customer, by the customer's id; its messages oldest first
  // and `ultimo` the newest.
  const bool ana_primero = ana_.id.get().str() < carlos.id.get().str();
  const json& grupos = ctx["grupos_mensajes"];
  ASSERT_EQ(grupos.size(), 2u);
  const json& de_ana = grupos[ana_primero ? 0 : 1];
  const json& de_carlos = grupos[ana_primero ? 1 : 0];
  EXPECT_EQ(de_ana["cliente"]["id"], ana_.id.get().str());
  // Ana's messages were saved with Carlos's in between, yet they come out as one group. The
  // workshop's "Respuesta" and the message already read are left out, so `ultimo` is "Tercero"
  // even though "Ya leído" is newer.
  EXPECT_EQ(textos(de_ana["mensajes"]), (std::vector<std::string>{"Primero", "Segundo", "Tercero"}));
  EXPECT_EQ(de_ana["ultimo"]["texto"], "Tercero");
  EXPECT_EQ(textos(de_carlos["mensajes"]), std::vector<std::string>{"De Carlos"});

  // Each request offers the agenda's actions, back to the inbox; each group
  // leads to the customer's thread.
  const std::string id = pronto.id.get().str();
  for (const std::string& parte : std::vector<std::string>{
           "action=\"/citas/" + id + "/estado/\"", "name=\"accion\" value=\"confirmar\"",
        "name=\"accion\" value=\"cancelar\"", "name=\"volver\" value=\"/bandeja/\"",
        "hx-get=\"/citas/" + id + "/proponer/\"", "href=\"/clientes/" + ana_.id.get().str() + "/#mensajes\""})
    EXPECT_NE(r.body.find(parte), std::string::npos) << parte;
  EXPECT_EQ(r.body.find("De otro taller"), std::string::npos);
  // Showing the inbox marks nothing read.
  EXPECT_EQ(contexto(c.get("/globulo-portal/"))["n_pendientes"], 6);
}

// ---------------------------------------------------------------- thread

TEST_P(Contacto, ReadingTheThreadMarksTheCustomersMessagesReadOneByOne) {
  // The rows cover each way a message can relate to the read mark: unread, written by the
  // workshop, already read, from another customer, and from another workshop. Only the first kind
  // may change when Ana's thread is opened.
  const Cliente carlos = cliente(uno_, "Carlos", "600999888");
  const MensajeCliente uno = mensaje(uno_, ana_, AutorMensaje::cliente, "Uno", 1);
  const MensajeCliente respuesta = mensaje(uno_, ana_, AutorMensaje::taller, "Respuesta", 2);
  const MensajeCliente leido = mensaje(uno_, ana_, AutorMensaje::cliente, "Leído", 3, true);
  const MensajeCliente dos = mensaje(uno_, ana_, AutorMensaje::cliente, "Dos", 4);
  const MensajeCliente de_carlos = mensaje(uno_, carlos, AutorMensaje::cliente, "Carlos", 5);
  const MensajeCliente ajeno = mensaje(dos_, berta_, AutorMensaje::cliente, "Ajeno", 6);

  auto c = web();
  const http::Response r = c.get(ruta(ana_, ""), {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_mensajes_section.html");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["cliente"]["id"], ana_.id.get().str());
  // The thread shows the whole conversation, read or not and from both sides, unlike the inbox,
  // which lists just the unread customer messages.
  EXPECT_EQ(textos(ctx["mensajes"]), (std::vector<std::string>{"Uno", "Respuesta", "Leído", "Dos"}));
  EXPECT_NE(r.body.find("id=\"mensajes-hilo\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"texto\""), std::string::npos);

  // The two unread ones are read now, each with a higher row version; the
  // rest is untouched (other customers and other workshops included).
  for (const MensajeCliente* m : {&uno, &dos}) {
    EXPECT_TRUE(leer(*m).leido_taller.get()) << m->texto.get();
    // The copy in m still has the version from when it was saved, so exactly one more means the
    // row was written once by the request.
    EXPECT_EQ(leer(*m).version_fila.get(), m->version_fila.get() + 1) << m->texto.get();
  }
  for (const MensajeCliente* m : {&respuesta, &leido})
    EXPECT_EQ(leer(*m).version_fila.get(), m->version_fila.get()) << m->texto.get();
  EXPECT_FALSE(leer(de_carlos).leido_taller.get());
  EXPECT_FALSE(leer(ajeno).leido_taller.get());
  EXPECT_EQ(leer(ajeno).version_fila.get(), ajeno.version_fila.get());

  // Again, now through the polled bubbles: nothing is written.
  const MensajeCliente antes = leer(dos);
  const http::Response hilo = c.get(ruta(ana_, "hilo/"), {.htmx = true});
  ASSERT_EQ(hilo.status, 200) << hilo.body;
  EXPECT_EQ(plantilla(hilo), "vel_ui/taller/_mensajes_hilo.html");
  EXPECT_EQ(textos(contexto(hilo)["mensajes"]), textos(ctx["mensajes"]));
  EXPECT_EQ(hilo.body.find("<form"), std::string::npos);
  // Version and modification time are both compared: a poll that saved the row again with the same
  // values would still move them, and the thread is polled repeatedly.
  EXPECT_EQ(leer(dos).version_fila.get(), antes.version_fila.get());
  EXPECT_EQ(leer(dos).actualizado_en.get(), antes.actualizado_en.get());

  // A new customer message is marked by the next poll.
  const MensajeCliente tres = mensaje(uno_, ana_, AutorMensaje::cliente, "Tres", 7);
  EXPECT_EQ(c.get(ruta(ana_, "hilo/"), {.htmx = true}).status, 200);
  EXPECT_TRUE(leer(tres).leido_taller.get());
}

TEST_P(Contacto, ThreadShowsWhetherTheCustomerReadTheWorkshopsMessages) {
  MensajeCliente visto = mensaje(uno_, ana_, AutorMensaje::taller, "Visto", 1);
  mensaje(uno_, ana_, AutorMensaje::taller, "Sin ver", 2);
  {
    domain::UsarTaller scope(uno_.id.get());
    // The customer's read mark is set straight on the row, without going through the portal. The
    // mark in the other direction, leido_taller, plays no part in this test.
    visto.leido_cliente = true;
    visto.save();
  }
  const http::Response r = web().get(ruta(ana_, "hilo/"), {.htmx = true});
  const json ctx = contexto(r);
  // Position 0 is "Visto" because its creation time is one second before that of "Sin ver".
  EXPECT_EQ(ctx["mensajes"][0]["leido_cliente"], true);
  EXPECT_EQ(ctx["mensajes"][1]["leido_cliente"], false);
  EXPECT_NE(r.body.find("✓✓ Leído"), std::string::npos);
  EXPECT_NE(r.body.find("✓ Enviado"), std::string::npos);
}

// ---------------------------------------------------------------- reply

TEST_P(Contacto, ReplyIsStoredCleanedOrRefusedWithItsMessage) {
  // A text of exactly MENSAJE_MAX characters is the longest one accepted; the last case adds a
  // single "ñ" to it and is refused.
  const std::string largo(ui::MENSAJE_MAX, 'a');
  struct Caso {
    std::string posteado;
    std::string guardado;  // '' = nothing stored
    std::string_view error;
  };
  const Caso casos[] = {
      {"  Su coche está listo  ", "Su coche está listo", ""},
      {"Línea 1\nLínea 2", "Línea 1\nLínea 2", ""},
      {std::string("a\0b", 3), "ab", ""},
      {"caf\xC3", "caf\xEF\xBF\xBD", ""},  // a cut UTF-8 sequence is stored readable
      {largo, largo, ""},
      {"", "", ui::MSG_MENSAJE_VACIO},
      {"   \n\t ", "", ui::MSG_MENSAJE_VACIO},
      {std::string("\0\0", 2), "", ui::MSG_MENSAJE_VACIO},
      {largo + "ñ", "", ui::MSG_MENSAJE_LARGO},
  };
  auto c = web();
  for (const Caso& caso : casos) {
    // Counted again for each case, since the accepted replies of earlier cases stay in the thread.
    const std::size_t antes = del_cliente(ana_).size();
    const http::Response r =
        c.post(ruta(ana_, "nuevo/"), {{"texto", caso.posteado}}, {.csrf = true, .htmx = true});
    // Cut to 20 so that a failure in the long cases does not print the whole text.
    const std::string que = core::text::cut(caso.posteado, 20);
    // A refusal also answers 200 with the same section; the error travels in the context and the
    // page, not in the status code.
    ASSERT_EQ(r.status, 200) << que << ": " << r.body.substr(0, 300);
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_mensajes_section.html") << que;
    const json ctx = contexto(r);
    EXPECT_EQ(ctx["error"], std::string(caso.error)) << que;
    const std::vector<MensajeCliente> ahora = del_cliente(ana_);
    if (caso.guardado.empty()) {
      EXPECT_EQ(ahora.size(), antes) << que;
      EXPECT_NE(r.body.find(std::string(caso.error)), std::string::npos) << que;
      // A refused long reply stays in the box to be shortened.
      if (caso.error == ui::MSG_MENSAJE_LARGO) {
        EXPECT_EQ(ctx["borrador"], caso.posteado.c_str());
      }
      continue;
    }
    ASSERT_EQ(ahora.size(), antes + 1) << que;
    // The reply just posted is the last one in creation order, and the size check above guarantees
    // that the list is not empty.
    const MensajeCliente& m = ahora.back();
    EXPECT_EQ(m.texto.get(), caso.guardado) << que;
    EXPECT_EQ(m.autor.get(), AutorMensaje::taller);
    EXPECT_EQ(m.taller.id(), uno_.id.get());
    // The reply counts as read for the side that wrote it and unread for the customer.
    EXPECT_TRUE(m.leido_taller.get());
    EXPECT_FALSE(m.leido_cliente.get());
    EXPECT_EQ(ctx["mensajes"].back()["texto"], caso.guardado) << que;
    // An accepted reply leaves the box empty, whereas a refused long one is handed back as the
    // draft.
    EXPECT_EQ(ctx["borrador"], "") << que;
  }
}

TEST_P(Contacto, ReplyMarksTheThreadReadAndTakesPostOnly) {
  const MensajeCliente pregunta = mensaje(uno_, ana_, AutorMensaje::cliente, "¿Está?", 1);
  auto c = web();
  // Even a refused reply answers the thread, read.
  EXPECT_EQ(c.post(ruta(ana_, "nuevo/"), {{"texto", " "}}, {.csrf = true, .htmx = true}).status, 200);
  // The posted text is only a space, so nothing was stored, yet the question is now read: marking
  // does not depend on the reply being accepted.
  EXPECT_TRUE(leer(pregunta).leido_taller.get());
  EXPECT_EQ(c.get(ruta(ana_, "nuevo/")).status, 405);
  EXPECT_EQ(c.post(ruta(ana_, ""), {}, {.csrf = true}).status, 405);
  EXPECT_EQ(c.post(ruta(ana_, "nuevo/"), {{"texto", "Sin token"}}).status, 403);
  // The one row is the customer's question. It proves that the blank reply, the wrong methods and
  // the post without a CSRF token all left nothing behind.
  EXPECT_EQ(del_cliente(ana_).size(), 1u);
  // A mechanic reads and answers too.
  auto mecanico = web(usuario(perfil(uno_, Rol::mecanico, "600000002", "x")));
  EXPECT_EQ(mecanico.post(ruta(ana_, "nuevo/"), {{"texto", "Ya está"}}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_EQ(del_cliente(ana_).size(), 2u);
}

// A customer of another workshop and a deleted one of the own workshop must look the same from
// outside: 404 on each of the three routes, with no side effects.
TEST_P(Contacto, AnotherWorkshopsCustomerIsNotFoundAndKeepsItsMessagesUnread) {
  const MensajeCliente ajeno = mensaje(dos_, berta_, AutorMensaje::cliente, "Ajeno", 1);
  Cliente borrada = cliente(uno_, "Borrada", "600777666");
  const MensajeCliente de_borrada = mensaje(uno_, borrada, AutorMensaje::cliente, "Hola", 2);
  {
    domain::UsarTaller scope(uno_.id.get());
    borrada.soft_delete();
  }
  auto c = web();
  for (const Cliente* otro : {&berta_, &borrada}) {
    for (const char* resto : {"", "hilo/"}) EXPECT_EQ(c.get(ruta(*otro, resto), {.htmx = true}).status, 404) << resto;
    EXPECT_EQ(c.post(ruta(*otro, "nuevo/"), {{"texto", "Intruso"}}, {.csrf = true, .htmx = true}).status, 404);
  }
  // An id that was never stored gets the same 404, so the status does not tell an unknown customer
  // from someone else's.
  EXPECT_EQ(c.get("/clientes/" + core::Uuid::v7().str() + "/mensajes/").status, 404);
  // The reads above would have marked these messages if the check on the customer came after the
  // marking. The unchanged version shows that the row was not written at all.
  EXPECT_EQ(leer(ajeno).version_fila.get(), ajeno.version_fila.get());
  EXPECT_FALSE(leer(ajeno).leido_taller.get());
  EXPECT_FALSE(leer(de_borrada).leido_taller.get());
  EXPECT_EQ(del_cliente(berta_).size(), 1u);
}

// ---------------------------------------------------------------- WhatsApp

TEST_P(Contacto, WhatsAppTextsWithAndWithoutAPortalAddress) {
  // The phone is stored with spaces, while the expected links are built from "600123456", so every
  // comparison below also checks that the number is normalised.
  const Cliente empresa = cliente(uno_, "Eva", "600 12 34 56", "Flotas Eva S.L.");
  // The texts are tested by calling the ui functions directly, and this scope lasts until the end
  // of the test, covering all the saves below.
  domain::UsarTaller scope(uno_.id.get());
  domain::Presupuesto p;
  p.taller = uno_.id.get();
  p.cliente = empresa.id.get();
  p.vehiculo = coche_.id.get();
  // Assigns the number and saves in one step. It must come before the line is created, which needs
  // the id of the quote, and before P is built from its number.
  domain::services::asignar_numero_y_guardar(p);
  domain::LineaDocumento l;
  l.taller = uno_.id.get();
  l.presupuesto = p.id.get();
  l.descripcion = "Pastillas";
  l.cantidad = core::Decimal::from_string("2");
  l.precio_unitario = core::Decimal::from_string("103.31");  // 206,62 + 21 % = 250,01
  l.save();
  domain::OrdenReparacion o;
  o.taller = uno_.id.get();
  o.cliente = empresa.id.get();
  o.vehiculo = coche_.id.get();
  domain::services::asignar_numero_y_guardar(o);

  http::Request request;
  request.headers.set("Host", "taller.example");
  request.scheme = "https";
  const auto wa = [](const std::string& texto) { return ui::wa_link("600123456", texto).value(); };
  const std::string P = "P-" + std::to_string(p.numero.get());
  const std::string OR = "OR-" + std::to_string(o.numero.get());

  // The desktop without a linked cloud: no address, no sentence with it.
  EXPECT_EQ(ui::wa_presupuesto_url(p, empresa, coche_, uno_, request),
            wa("Hola Flotas Eva S.L., le enviamos el presupuesto " + P +
               " de su Seat Ibiza (1234BCD) por 250,01€. — Uno"));
  EXPECT_EQ(ui::wa_orden_url(o, empresa, coche_, uno_, request),
            wa("Hola Flotas Eva S.L., le enviamos el resumen de su " + OR + " del vehículo 1234BCD. — Uno"));
  // In the cloud each links its portal page; without a workshop, "el taller".
  install_patch({{"VEL_REQUIERE_LOGIN", true}, {"VEL_NODO", "cloud"}});
  EXPECT_EQ(ui::wa_presupuesto_url(p, empresa, coche_, std::nullopt, request),
            wa("Hola Flotas Eva S.L., le enviamos el presupuesto " + P +
               " de su Seat Ibiza (1234BCD) por 250,01€. Puede verlo en su área de cliente: "
               "https://taller.example/portal/presupuestos/ — el taller"));
  EXPECT_EQ(ui::wa_orden_url(o, empresa, coche_, uno_, request),
            wa("Hola Flotas Eva S.L., le enviamos el resumen de su " + OR +
               " del vehículo 1234BCD. Puede consultarla en su área de cliente: "
               "https://taller.example/portal/reparaciones/ — Uno"));

  // The car-ready text only for a finished order, the same with or without
  // an address.
  for (const std::string_view estado : {"abierta", "en_curso", "entregada", "facturada"}) {
    // The state is changed on the object only and not saved; the function decides from the order
    // it is given.
    o.estado = std::string(estado);
    EXPECT_EQ(ui::wa_coche_listo_url(o, empresa, coche_, uno_), std::nullopt) << estado;
  }
  o.estado = std::string(domain::EstadoOR::terminada);
  const std::string listo = wa("Hola Flotas Eva S.L., su vehículo 1234BCD ya está reparado y puede pasar a "
                               "recogerlo. — Uno");
  EXPECT_EQ(ui::wa_coche_listo_url(o, empresa, coche_, uno_), listo);
  EXPECT_EQ(ui::_wa_ctx_orden(o, empresa, coche_, uno_, request)["wa_coche_listo_url"], listo);

  // Without a phone that normalises, no link at all.
  for (const char* telefono : {"", "   ", "12"}) {
    // Works on a copy, so empresa keeps its valid phone. The three values are an empty phone, one
    // of only spaces and one too short to be a number.
    Cliente sin = empresa;
    sin.telefono = telefono;
    EXPECT_EQ(ui::wa_presupuesto_url(p, sin, coche_, uno_, request), std::nullopt) << telefono;
    const json ctx = ui::_wa_ctx_orden(o, sin, coche_, uno_, request);
    // In the context a missing link is a JSON null, the counterpart of the nullopt returned by the
    // functions.
    EXPECT_EQ(ctx["wa_orden_url"], nullptr) << telefono;
    EXPECT_EQ(ctx["wa_coche_listo_url"], nullptr) << telefono;
  }
}

// GoogleTest runs TEST_P bodies only for the parameters of an instantiation, so without this line
// none of the tests above would run.
VEL_WEB_INSTANTIATE(Contacto);

}  // namespace
}  // namespace uitest
