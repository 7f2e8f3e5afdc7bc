// The service reminders through the whole pipeline on each engine: the
// 45-day window and overdue dates, the filters, booking from a reminder,
// postponing (with hostile day counts and dates), dismissing and
// reactivating, the fragments of each origin and the workshop boundary.
#include "vel_ui/views/avisos.h"

#include <gtest/gtest.h>

#include "ui_test_support.h"
#include "vel_domain/models/aviso_silenciado.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/mantenimiento.h"
#include "vel_domain/services/avisos.h"

namespace uitest {
namespace {

using core::Date;
using domain::AvisoSilenciado;
using domain::Cita;
using domain::Cliente;
using domain::RegistroMantenimiento;
using domain::Vehiculo;

// Today in every test.
const Date HOY = Date::from_ymd(2026, 6, 15).value();

// Noon in Madrid is 10:00 or 11:00 UTC, far from midnight on both sides, so the frozen instant
// falls on day d whether a date is taken in local time or in UTC.
core::Instant mediodia(const Date& d) { return core::from_madrid(d, core::TimeOfDay::from_hms(12, 0).value()); }

// Fixture with two workshops. The requests run as an administrator of Uno, and Dos exists so that
// tests can show its rows neither appear nor change. Due dates are counted from HOY, to which the
// clock is fixed.
class Avisos : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only returns from that function, so this override has to
    // stop by itself before it touches the engine.
    if (IsSkipped()) return;
    // The clock is fixed before any row is stored, so "today" in the application and HOY in the
    // helpers are the same day from the start.
    reloj_.emplace(mediodia(HOY));
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    ana_ = cliente_de(uno_, "Ana", "Pérez");
    bea_ = cliente_de(dos_, "Bea", "Ajena");
  }
  void TearDown() override {
    // Released before the base teardown, so the fixed clock does not reach into the cleanup or the
    // next test.
    reloj_.reset();
    UiWeb::TearDown();
  }

  // Each call builds a new client and logs it in again. Tests that send several posts keep one
  // client in a local variable, while avisos_de takes a fresh one each time, also after the clock
  // has been moved.
  core::middleware::WebTestClient web() {
    auto c = client(aplicacion());
    c.force_login(admin_);
    return c;
  }

  static Cliente cliente_de(const domain::Taller& t, const std::string& nombre, const std::string& apellidos) {
    // The scope makes this workshop the current one until the function returns. The helpers open
    // it for Uno and Dos alike, so no test body has to switch workshop to prepare its rows.
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = apellidos;
    c.save();
    return c;
  }

  // A vehicle whose next ITV and service fall `itv` and `revision` days from today.
  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula,
                           std::optional<int> itv, std::optional<int> revision = std::nullopt) {
    domain::UsarTaller scope(t.id.get());
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    // A missing value leaves the date unset and the vehicle then gives no reminder of that kind; a
    // negative one gives an overdue reminder.
    if (itv) v.fecha_proxima_itv = HOY.add_days(*itv);
    if (revision) v.fecha_proxima_revision = HOY.add_days(*revision);
    v.save();
    return v;
  }

  // Stores a service record whose next date is `dias` days from today. The service itself lies 300
  // days back, so that it is plainly past, and the reminder is timed by proxima_fecha alone.
  static void mantenimiento(const domain::Taller& t, const Vehiculo& v, int dias) {
    domain::UsarTaller scope(t.id.get());
    RegistroMantenimiento r;
    r.taller = t.id.get();
    r.vehiculo = v.id.get();
    r.tipo = std::string(domain::TipoMantenimiento::cambio_aceite);
    r.fecha = HOY.add_days(-300);
    r.proxima_fecha = HOY.add_days(dias);
    r.save();
  }

  // "plate label days" of each reminder of a context's list.
  static std::vector<std::string> filas(const json& lista) {
    std::vector<std::string> out;
    for (const json& a : lista)
      out.push_back(a["vehiculo"]["matricula"].get<std::string>() + " " + a["etiqueta"].get<std::string>() + " " +
                    std::to_string(a["dias"].get<int>()));
    return out;
  }
  // The query carries its own "?" because it is appended to the path as it stands. The list is
  // read from the template context, not from the HTML, so a change of markup does not disturb
  // these checks.
  std::vector<std::string> avisos_de(const std::string& query = "") {
    return filas(contexto(web().get("/avisos/" + query))["avisos"]);
  }

  std::vector<AvisoSilenciado> silenciados() const {
    return AvisoSilenciado::todos().filter({{"taller", uno_.id.get()}, {"borrado_en__isnull", true}}).all();
  }
  std::vector<Cita> citas() const { return Cita::todos().filter({{"taller", uno_.id.get()}}).all(); }

  std::optional<core::ScopedClockOverride> reloj_;
  domain::Taller uno_, dos_;
  core::auth::User admin_;
  Cliente ana_, bea_;
};

// The rows are stored out of due order (45, 46, -400, 10, 5, 60) so that the expected -400, 5, 10,
// 45 can only come from sorting. The window closes at 45 days inclusive and has no lower limit for
// overdue dates.
TEST_P(Avisos, WindowOverdueKindsAndOrderByDueDate) {
  vehiculo(uno_, ana_, "4545AAA", 45);
  vehiculo(uno_, ana_, "4646AAA", 46);                      // one day past the window
  vehiculo(uno_, ana_, "0400VVV", -400);                    // long overdue
  const Vehiculo doble = vehiculo(uno_, ana_, "1010RRR", std::nullopt, 10);
  mantenimiento(uno_, doble, 5);                            // a second "revision" reminder
  mantenimiento(uno_, doble, 60);                           // outside the window
  vehiculo(dos_, bea_, "9999BBB", 1);                       // another workshop's
  // The vehicle 1010RRR appears twice: its own service date and its maintenance record are
  // separate reminders, and neither replaces the other.
  EXPECT_EQ(avisos_de(), (std::vector<std::string>{"0400VVV ITV -400", "1010RRR Mantenimiento 5",
                                                    "1010RRR Revisión 10", "4545AAA ITV 45"}));
  const json ctx = contexto(web().get("/avisos/"));
  EXPECT_EQ(ctx["ventana"], 45);
  EXPECT_EQ(ctx["avisos"][0]["vencido"], true);
  // The name in the context is the first name and surname joined by one space.
  EXPECT_EQ(ctx["avisos"][0]["cliente"]["nombre"], "Ana Pérez");
}

TEST_P(Avisos, FiltersByTermKindAndText) {
  vehiculo(uno_, ana_, "0001AAA", -3);
  // Days 10 and 11 sit on either side of the d10 limit, so one vehicle shows both that the limit
  // is inclusive and that it is applied to each reminder, not to the vehicle.
  vehiculo(uno_, ana_, "0002AAA", 10, 11);
  const Vehiculo v = vehiculo(uno_, cliente_de(uno_, "Luis", "Gómez"), "0003LLL", 30);
  mantenimiento(uno_, v, 40);
  // The d10 and d30 terms are upper limits only, so the overdue row stays in them. An unknown term
  // filters nothing. In "+GÓMEZ+" the plus signs decode to spaces: the text is trimmed, and it
  // matches the surname without regard to case, accented letter included.
  const struct {
    std::string query;
    std::vector<std::string> esperado;
  } casos[] = {
      {"", {"0001AAA ITV -3", "0002AAA ITV 10", "0002AAA Revisión 11", "0003LLL ITV 30", "0003LLL Mantenimiento 40"}},
      {"?plazo=vencidos", {"0001AAA ITV -3"}},
      {"?plazo=d10", {"0001AAA ITV -3", "0002AAA ITV 10"}},
      {"?plazo=d30", {"0001AAA ITV -3", "0002AAA ITV 10", "0002AAA Revisión 11", "0003LLL ITV 30"}},
      {"?plazo=otro", {"0001AAA ITV -3", "0002AAA ITV 10", "0002AAA Revisión 11", "0003LLL ITV 30",
                       "0003LLL Mantenimiento 40"}},
      {"?tipo=mantenimiento", {"0003LLL Mantenimiento 40"}},
      {"?tipo=revision", {"0002AAA Revisión 11"}},
      {"?tipo=itv&plazo=d10", {"0001AAA ITV -3", "0002AAA ITV 10"}},
      {"?q=+GÓMEZ+", {"0003LLL ITV 30", "0003LLL Mantenimiento 40"}},
      {"?q=0002aaa", {"0002AAA ITV 10", "0002AAA Revisión 11"}},
      {"?q=nadie", {}},
  };
  for (const auto& c : casos) EXPECT_EQ(avisos_de(c.query), c.esperado) << c.query;
}

TEST_P(Avisos, PostponeHidesUpToTheDateInclusiveAndFallsBackToAWeek) {
  const Vehiculo v = vehiculo(uno_, ana_, "1234BCD", 5);
  const std::string hasta = HOY.add_days(20).iso();
  // A usable day count wins, then a usable date, and failing both the postponement is 7 days.
  // Counts of zero, negative or non-numeric text are not usable, nor is 30 February. The huge
  // counts exceed 32-bit and 64-bit integers in turn; 3000000 is an ordinary integer but would
  // land past the year 10000, so the date sent with it is used instead.
  const struct {
    http::MultiDict campos;
    Date esperado;
  } casos[] = {
      {{{"dias", "30"}}, HOY.add_days(30)},
      {{{"dias", " 7 "}}, HOY.add_days(7)},
      {{{"reactivar_en", hasta}}, HOY.add_days(20)},
      {{{"dias", "0"}, {"reactivar_en", hasta}}, HOY.add_days(20)},
      {{{"dias", "abc"}}, HOY.add_days(7)},
      {{{"dias", "-5"}}, HOY.add_days(7)},
      {{}, HOY.add_days(7)},
      {{{"reactivar_en", "2026-02-30"}}, HOY.add_days(7)},
      // Far beyond the calendar: a postponement that cannot be a date is not given.
      {{{"dias", "1000000000000"}}, HOY.add_days(7)},
      {{{"dias", "99999999999999999999999"}}, HOY.add_days(7)},
      {{{"dias", "3000000"}, {"reactivar_en", hasta}}, HOY.add_days(20)},
      {{{"reactivar_en", "10000-01-01"}}, HOY.add_days(7)},
  };
  // The cases run one after another against the same vehicle and reason, so each one also meets
  // the silence left by the case before it.
  auto c = web();
  for (const auto& caso : casos) {
    http::MultiDict campos = caso.campos;
    campos.add("vehiculo", v.id.get().str());
    campos.add("motivo", "itv");
    const http::Response r = c.post("/avisos/posponer/", campos, {.csrf = true});
    EXPECT_EQ(r.status, 302) << caso.esperado.iso();
    EXPECT_EQ(r.headers.value("Location"), "/avisos/");
    const auto filas = silenciados();
    // Exactly one live row after each post: postponing again replaces the earlier postponement and
    // does not pile up beside it.
    ASSERT_EQ(filas.size(), 1u);
    EXPECT_EQ(filas[0].tipo.get(), "pospuesto");
    EXPECT_EQ(filas[0].reactivar_en.get(), caso.esperado);
  }
  // Postponed 30 days: hidden on the 30th day, back the day after with no action.
  c.post("/avisos/posponer/", {{"vehiculo", v.id.get().str()}, {"motivo", "itv"}, {"dias", "30"}}, {.csrf = true});
  EXPECT_EQ(avisos_de(), std::vector<std::string>{});
  // The ITV fell due on day 5, so by now it is 25 days overdue and would be listed; only the
  // postponement hides it. One day later it returns with 5 - 31 = -26.
  reloj_->set(mediodia(HOY.add_days(30)));
  EXPECT_EQ(avisos_de(), std::vector<std::string>{});
  reloj_->set(mediodia(HOY.add_days(31)));
  EXPECT_EQ(avisos_de(), std::vector<std::string>{"1234BCD ITV -26"});
}

TEST_P(Avisos, DismissHidesBothServiceRemindersUntilReactivated) {
  const Vehiculo v = vehiculo(uno_, ana_, "1234BCD", 3, 8);
  mantenimiento(uno_, v, 12);
  auto c = web();
  // Any reason other than "itv" silences the service reminders.
  EXPECT_EQ(c.post("/avisos/descartar/", {{"vehiculo", v.id.get().str()}, {"motivo", "mantenimiento"}}, {.csrf = true})
                .status,
            302);
  // One dismissal removes both the reminder at 8 days and the one at 12, since they share a
  // silence, and leaves the ITV alone.
  EXPECT_EQ(avisos_de(), std::vector<std::string>{"1234BCD ITV 3"});
  ASSERT_EQ(silenciados().size(), 1u);
  // The posted reason was "mantenimiento" but the stored one is "revision", the single value kept
  // for both service kinds. A dismissal has no return date, which is what sets it apart from a
  // postponement.
  EXPECT_EQ(silenciados()[0].motivo.get(), "revision");
  EXPECT_EQ(silenciados()[0].reactivar_en.get(), std::nullopt);

  const json ctx = contexto(c.get("/avisos/?plazo=descartados"));
  EXPECT_EQ(ctx["avisos"], json::array());
  ASSERT_EQ(ctx["descartados"].size(), 1u);
  EXPECT_EQ(ctx["descartados"][0]["etiqueta"], "Revisión");
  // The kind filter also applies to the dismissed list, where the only entry is a service one.
  EXPECT_EQ(contexto(c.get("/avisos/?plazo=descartados&tipo=itv"))["descartados"], json::array());

  const std::string pk = ctx["descartados"][0]["silenciado_pk"];
  const http::Response r = c.post("/avisos/reactivar/", {{"silenciado", pk}}, {.csrf = true});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/avisos/?plazo=descartados");
  // The single reactivation brings back both service reminders, in due order again.
  EXPECT_EQ(avisos_de(), (std::vector<std::string>{"1234BCD ITV 3", "1234BCD Revisión 8", "1234BCD Mantenimiento 12"}));
  // Once tombstoned it is gone: a second reactivation is not found.
  EXPECT_EQ(c.post("/avisos/reactivar/", {{"silenciado", pk}}, {.csrf = true}).status, 404);
  // And it can be dismissed again.
  EXPECT_EQ(c.post("/avisos/descartar/", {{"vehiculo", v.id.get().str()}, {"motivo", "itv"}}, {.csrf = true}).status,
            302);
  // The new ITV dismissal is the only live row, as the reactivated one is a tombstone and
  // silenciados() passes over it.
  EXPECT_EQ(silenciados().size(), 1u);
}

TEST_P(Avisos, BookingTwiceCreatesOneAppointmentAndMarksTheReminder) {
  const Vehiculo v = vehiculo(uno_, ana_, "1234BCD", 3);
  auto c = web();
  // With two leading spaces the posted text has 252 characters. The 200 x's expected below show
  // that it is trimmed first and cut afterwards; the other order would leave 198.
  const std::string larga(250, 'x');
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(c.post("/avisos/cita/", {{"vehiculo", v.id.get().str()}, {"motivo", "itv"}, {"descripcion", "  " + larga}},
                     {.csrf = true})
                  .status,
              302);
  const auto lista = citas();
  // The repeated booking gets the same redirect as the first but adds no second appointment.
  ASSERT_EQ(lista.size(), 1u);
  EXPECT_EQ(lista[0].motivo.get(), "itv");
  EXPECT_EQ(lista[0].estado.get(), "pendiente");
  EXPECT_EQ(lista[0].fecha.get(), HOY);
  // The form sends no client, so this one was taken from the vehicle.
  EXPECT_EQ(lista[0].cliente.id(), ana_.id.get());
  EXPECT_TRUE(lista[0].generada_auto.get());
  EXPECT_EQ(lista[0].descripcion.get(), std::string(200, 'x'));
  EXPECT_EQ(contexto(c.get("/avisos/"))["avisos"][0]["ya_citado"], true);
  // An unknown reason books "otro", which does not mark the ITV reminder.
  c.post("/avisos/cita/", {{"vehiculo", v.id.get().str()}, {"motivo", "<x>"}}, {.csrf = true});
  // The pending ITV appointment of the same vehicle does not block this one: a booking counts as
  // repeated only for the same reason.
  ASSERT_EQ(citas().size(), 2u);
  EXPECT_EQ(Cita::todos().filter({{"taller", uno_.id.get()}, {"motivo", "otro"}}).count(), 1);
}

TEST_P(Avisos, PartialRequestsGetTheFragmentOfTheirOriginOthersARedirect) {
  // Eight vehicles due in 0 to 7 days and one overdue by a day make nine reminders, more than the
  // six that the home fragment shows.
  for (int i = 0; i < 8; ++i) vehiculo(uno_, ana_, "000" + std::to_string(i) + "AAA", i);
  const Vehiculo v = vehiculo(uno_, ana_, "9999ZZZ", -1);
  auto c = web();
  const struct {
    std::string origen;
    std::string plantilla;
    std::size_t mostrados;
  } casos[] = {
      {"inicio", "vel_ui/taller/_avisos_inicio.html", 6},
      // With the posted filters: d10 and the text "999" keep the one vehicle.
      {"avisos", "vel_ui/taller/_avisos_tabla.html", 1},
      {"<otro>", "vel_ui/taller/_avisos_tabla.html", 1},
  };
  // The three rounds book the same vehicle and reason. A booked reminder stays in the list, so the
  // total is 9 each time.
  for (const auto& caso : casos) {
    const http::Response r = c.post(
        "/avisos/cita/",
        {{"vehiculo", v.id.get().str()}, {"motivo", "itv"}, {"origen", caso.origen}, {"plazo", "d10"}, {"q", "999"}},
        {.csrf = true, .htmx = true});
    EXPECT_EQ(r.status, 200) << caso.origen;
    EXPECT_EQ(plantilla(r), caso.plantilla) << caso.origen;
    const json ctx = contexto(r);
    // The total ignores the filters as well as the cut of the home fragment. That fragment also
    // ignores the posted filters, which would have left it one row instead of six.
    EXPECT_EQ(ctx["n_avisos"], 9) << caso.origen;
    EXPECT_EQ(ctx["fragmento"], true);
    EXPECT_EQ(ctx["avisos"].size(), caso.mostrados) << caso.origen;
  }
  const json ctx = contexto(c.post("/avisos/posponer/",
                                   {{"vehiculo", v.id.get().str()}, {"motivo", "itv"}, {"origen", "avisos"}, {"plazo", "vencidos"}},
                                   {.csrf = true, .htmx = true}));
  EXPECT_EQ(ctx["plazo"], "vencidos");
  // Only 9999ZZZ was overdue, and the post has just postponed it. The vehicle due today, at 0
  // days, does not count as overdue, so nothing is left.
  EXPECT_EQ(ctx["avisos"], json::array());
  // A GET changes nothing and goes to the page.
  const std::size_t antes = citas().size();
  const http::Response g = c.get("/avisos/cita/?vehiculo=" + v.id.get().str());
  EXPECT_EQ(g.status, 302);
  EXPECT_EQ(g.headers.value("Location"), "/avisos/");
  EXPECT_EQ(citas().size(), antes);
}

TEST_P(Avisos, AnotherWorkshopsOrMalformedIdsAreNotFoundAndStoreNothing) {
  const Vehiculo ajeno = vehiculo(dos_, bea_, "9999BBB", 1);
  AvisoSilenciado silencio_ajeno;
  {
    // The service is called with Dos as current workshop, and the block ends the scope before the
    // first request is made as Uno.
    domain::UsarTaller scope(dos_.id.get());
    silencio_ajeno = domain::services::silenciar_aviso(ajeno, "itv", "descartado");
  }
  auto c = web();
  // Another workshop's id gets the same 404 as text that is no UUID or an empty field, so the
  // answer does not tell whether the vehicle exists.
  for (const char* ruta : {"/avisos/cita/", "/avisos/posponer/", "/avisos/descartar/"})
    for (const std::string& id : {ajeno.id.get().str(), std::string("no-es-un-uuid"), std::string()})
      EXPECT_EQ(c.post(ruta, {{"vehiculo", id}, {"motivo", "itv"}}, {.csrf = true, .htmx = true}).status, 404)
          << ruta << " " << id;
  // The last id is a well-formed UUID, but of a vehicle and not of a silence.
  for (const std::string& id : {silencio_ajeno.id.get().str(), std::string("x"), ajeno.id.get().str()})
    EXPECT_EQ(c.post("/avisos/reactivar/", {{"silenciado", id}}, {.csrf = true}).status, 404) << id;
  EXPECT_TRUE(citas().empty());
  EXPECT_TRUE(silenciados().empty());
  // Looked up by key without a scope, the silence of Dos is still live: the refused reactivation
  // did not tombstone it.
  EXPECT_EQ(AvisoSilenciado::todos().filter({{"pk", silencio_ajeno.id.get()}, {"borrado_en__isnull", true}}).count(), 1);
  EXPECT_EQ(avisos_de(), std::vector<std::string>{});
  EXPECT_EQ(contexto(c.get("/avisos/?plazo=descartados"))["descartados"], json::array());
}

// TEST_P only registers the test bodies; this line supplies the parameters that turn them into
// runnable cases.
VEL_WEB_INSTANTIATE(Avisos);

}  // namespace
}  // namespace uitest
