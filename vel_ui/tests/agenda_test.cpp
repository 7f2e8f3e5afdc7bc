// The agenda screens through the whole pipeline on each engine, on a fixed
// day (Wednesday 11 March 2026; 1 March 2026 is a Sunday): the month grid,
// its fallbacks and filters, the list of the coming weeks, the day modal,
// blocks, the state table, the return address, proposals against the
// workshop's slots, new appointments, moving one, and the workshop boundary.
#include "vel_ui/views/agenda.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_ui/forms/documentos.h"

namespace uitest {
namespace {

using core::Date;
using core::TimeOfDay;
using domain::BloqueoAgenda;
using domain::Cita;
using domain::Cliente;
using domain::Vehiculo;

// from_ymd's result is dereferenced unchecked, so pass a real calendar day. Impossible days such
// as 30 February appear in the tests only as request text.
Date D(int y, int m, int d) { return *Date::from_ymd(y, m, d); }
// The same condition holds here: the hour and minute must exist, because the result is
// dereferenced without a check.
TimeOfDay H(int h, int m = 0) { return *TimeOfDay::from_hms(h, m); }

// Fixture with two workshops. The logged-in administrator belongs to Uno, while Dos holds one
// customer, vehicle, appointment and block whose purpose is to stay out of Uno's pages and counts.
// The helpers write through the models and not through the forms, so a test can start from any
// state, past date or hour.
class Agenda : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only leaves that function, so without this return the
    // fixture would go on to create records for a test that is not going to run.
    if (IsSkipped()) return;
    // The clock is fixed before any record is stored or page requested. The fallbacks to "today"
    // (2026-03-11) and to the current month (March 2026) in the expectations below rest on it.
    reloj_ = std::make_unique<core::ScopedClockOverride>(core::from_madrid(D(2026, 3, 11), H(10)));
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    ana_ = cliente(uno_, "Ana", "600123456");
    // Luis has no phone on purpose: the list view must give his appointment no WhatsApp link.
    luis_ = cliente(uno_, "Luis", "");
    coche_ = vehiculo(uno_, ana_, "1234BCD");
    berta_ = cliente(dos_, "Berta", "611222333");
    coche_b_ = vehiculo(dos_, berta_, "9999ZZZ");
    // The records of Dos fall on 5 March, the day most tests use for Uno's own, so a missing
    // workshop filter shows up as an extra entry or a wrong count.
    cita_b_ = cita(dos_, berta_, D(2026, 3, 5), H(10), "confirmada");
    bloqueo_b_ = bloqueo(dos_, D(2026, 3, 5));
  }
  void TearDown() override {
    // The clock override goes before the base class tears down, the reverse of the order in SetUp.
    // When SetUp returned early the pointer is null and reset() does nothing.
    reloj_.reset();
    UiWeb::TearDown();
  }

  // Gives a new client logged in as Uno's administrator. A test keeps the one it gets, so its
  // requests share a session.
  core::middleware::WebTestClient web() {
    auto c = client(aplicacion());
    c.force_login(admin_);
    return c;
  }

  // The surname is fixed, which is why the pages are expected to show "Ana Pérez". Pass activo =
  // false for a customer the appointment form must refuse.
  static Cliente cliente(const domain::Taller& t, const std::string& nombre, const std::string& telefono,
                         bool activo = true) {
    // The scope names the workshop for the length of the save and ends on return, so records of
    // Uno and Dos can be created in turn.
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = "Pérez";
    c.telefono = telefono;
    c.activo = activo;
    c.save();
    return c;
  }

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

  // An empty hora stores an appointment without a time. Nothing here compares the hour with the
  // workshop's slots or with other appointments, so tests can place several at the same time or
  // use an odd one such as 13:15.
  static Cita cita(const domain::Taller& t, const Cliente& c, const Date& fecha, std::optional<TimeOfDay> hora,
                   std::string_view estado = "pendiente", std::string_view motivo = "otro") {
    domain::UsarTaller scope(t.id.get());
    Cita x;
    x.taller = t.id.get();
    x.cliente = c.id.get();
    x.fecha = fecha;
    x.hora = hora;
    x.estado = std::string(estado);
    x.motivo = std::string(motivo);
    x.descripcion = std::string(motivo) + " " + fecha.iso();
    x.save();
    return x;
  }

  // Leaving out both hours makes a block for the whole day, which the grid labels "Día completo";
  // with both it covers that stretch, as in "10:00–11:00".
  static BloqueoAgenda bloqueo(const domain::Taller& t, const Date& fecha, std::optional<TimeOfDay> inicio = {},
                               std::optional<TimeOfDay> fin = {}) {
    domain::UsarTaller scope(t.id.get());
    BloqueoAgenda b;
    b.taller = t.id.get();
    b.fecha = fecha;
    b.hora_inicio = inicio;
    b.hora_fin = fin;
    b.save();
    return b;
  }

  // Reads the row again by key, because a change made through a request does not reach the object
  // the test holds. It runs outside a workshop scope and finds records of Dos as well.
  static Cita recargar(const Cita& c) { return Cita::todos().get({{"pk", c.id.get()}}); }
  // Uno's blocks that have not been removed, by date. The test for reserving time picks entries by
  // position and depends on this order.
  std::vector<BloqueoAgenda> bloqueos_vivos() const {
    return BloqueoAgenda::todos()
        .filter({{"taller", uno_.id.get()}, {"borrado_en__isnull", true}})
        .order_by({"fecha"})
        .all();
  }
  std::int64_t citas_de_uno() const { return Cita::todos().filter({{"taller", uno_.id.get()}}).count(); }

  // Builds the path of an action on one appointment, for example "/citas/<id>/editar/" for
  // "editar". A query string has to be added by the caller.
  static std::string de(const Cita& c, std::string_view accion) {
    return "/citas/" + c.id.get().str() + "/" + std::string(accion) + "/";
  }

  // Held by pointer so that the override can start after the base SetUp and end before the base
  // TearDown, instead of lasting as long as the fixture object.
  std::unique_ptr<core::ScopedClockOverride> reloj_;
  domain::Taller uno_, dos_;
  core::auth::User admin_;
  Cliente ana_, luis_, berta_;
  Vehiculo coche_, coche_b_;
  Cita cita_b_;
  BloqueoAgenda bloqueo_b_;
};

// The ids of a day's appointments in the context's order.
std::vector<std::string> ids(const json& citas) {
  std::vector<std::string> out;
  // The context has two shapes for an appointment: wrapped under "cita" beside other data, or with
  // its fields at the top level. Both are read here so one helper serves the grid, the day and the
  // list.
  for (const json& c : citas) out.push_back(c.contains("cita") ? c["cita"]["id"] : c["id"]);
  return out;
}

// Finds a day of the month grid by its ISO date. The pointer leads into ctx, so ctx must outlive
// it, and it is null for a day outside the displayed weeks. The callers dereference it directly
// and therefore ask for days inside the grid.
const json* dia_de(const json& ctx, std::string_view iso) {
  for (const json& s : ctx["semanas"])
    for (const json& d : s["dias"])
      if (d["fecha"] == iso) return &d;
  return nullptr;
}

// ---------------------------------------------------------------- month grid

TEST_P(Agenda, MonthGridCoversWholeWeeksWithEachDaysAppointmentsAndBlocks) {
  // The three appointments of 5 March are stored as 10:00, no hour, 9:30, so neither creation
  // order nor its reverse matches the expected display order.
  const Cita diez = cita(uno_, ana_, D(2026, 3, 5), H(10), "confirmada", "itv");
  const Cita sin_hora = cita(uno_, luis_, D(2026, 3, 5), std::nullopt, "pendiente", "revision");
  const Cita nueve = cita(uno_, ana_, D(2026, 3, 5), H(9, 30), "cancelada", "revision");
  // 23 February and 5 April are the first and last cells of March's grid. They show that the
  // neighbouring months' days in it carry their appointments too.
  const Cita febrero = cita(uno_, ana_, D(2026, 2, 23), H(9));
  const Cita abril = cita(uno_, ana_, D(2026, 4, 5), H(9));
  Cita borrada = cita(uno_, ana_, D(2026, 3, 5), H(11));
  {
    domain::UsarTaller scope(uno_.id.get());
    borrada.soft_delete();
  }
  bloqueo(uno_, D(2026, 3, 5));
  bloqueo(uno_, D(2026, 3, 10), H(10), H(11));

  auto c = web();
  const http::Response r = c.get("/agenda/");
  // A failed request stops the test here with its body printed, since everything below reads the
  // context of this response.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/agenda.html");
  const json ctx = contexto(r);
  // 1 March 2026 is a Sunday: the first week starts on Monday 23 February.
  ASSERT_EQ(ctx["semanas"].size(), 6u);
  const json& primera = ctx["semanas"][0]["dias"];
  ASSERT_EQ(primera.size(), 7u);
  EXPECT_EQ(primera[0]["fecha"], "2026-02-23");
  EXPECT_FALSE(primera[0]["del_mes"].get<bool>());
  EXPECT_EQ(primera[6]["fecha"], "2026-03-01");
  EXPECT_TRUE(primera[6]["del_mes"].get<bool>());
  // 1 March fills the end of the first week, four full weeks run to the 29th, and the 30th and
  // 31st open a sixth, which is completed up to Sunday 5 April: 42 cells.
  EXPECT_EQ(ctx["semanas"][5]["dias"][6]["fecha"], "2026-04-05");
  EXPECT_EQ(ctx["dias_semana"], json::array({"Lun", "Mar", "Mié", "Jue", "Vie", "Sáb", "Dom"}));
  EXPECT_EQ(ctx["mes_nombre"], "marzo");
  EXPECT_EQ(ctx["anio"], 2026);
  EXPECT_EQ(ctx["mes"], 3);
  EXPECT_EQ(ctx["mes_prev"], "2026-02-01");
  EXPECT_EQ(ctx["mes_sig"], "2026-04-01");
  EXPECT_EQ(ctx["hoy"], "2026-03-11");
  EXPECT_EQ(ctx["vista"], "calendario");
  // The return value is a bare query string without a path. No day is selected and no filter is
  // set, so it holds just the year and month.
  EXPECT_EQ(ctx["volver"], "anio=2026&mes=3");
  EXPECT_EQ(ctx["dia_sel"], nullptr);
  EXPECT_TRUE(dia_de(ctx, "2026-03-11")->at("es_hoy").get<bool>());
  EXPECT_FALSE(dia_de(ctx, "2026-03-12")->at("es_hoy").get<bool>());

  // By date, then hour, an appointment without hour first; another
  // workshop's and a removed one never show.
  const json* cinco = dia_de(ctx, "2026-03-05");
  EXPECT_EQ(ids(cinco->at("citas")),
            (std::vector<std::string>{sin_hora.id.get().str(), nueve.id.get().str(), diez.id.get().str()}));
  // One block and not two: Dos has its own whole-day block on this date.
  EXPECT_EQ(cinco->at("bloqueos").size(), 1u);
  EXPECT_EQ(cinco->at("bloqueos")[0]["etiqueta"], "Día completo");
  EXPECT_EQ(dia_de(ctx, "2026-03-10")->at("bloqueos")[0]["etiqueta"], "10:00–11:00");
  EXPECT_EQ(ids(dia_de(ctx, "2026-02-23")->at("citas")), std::vector<std::string>{febrero.id.get().str()});
  EXPECT_EQ(ids(dia_de(ctx, "2026-04-05")->at("citas")), std::vector<std::string>{abril.id.get().str()});
  // Despite its name this is the last entry of the day, the 10:00 appointment at index 2.
  const json& primera_cita = cinco->at("citas")[2];
  EXPECT_EQ(primera_cita["cliente"]["nombre"], "Ana Pérez");
  EXPECT_EQ(primera_cita["estado_etiqueta"], "Confirmada");
  EXPECT_EQ(primera_cita["motivo_etiqueta"], "ITV");
  // The return value travels as a single parameter, so its own "=" and "&" must be escaped;
  // otherwise mes=3 would be read as a separate parameter of the edit page.
  EXPECT_EQ(primera_cita["url_editar"], de(diez, "editar") + "?volver=anio%3D2026%26mes%3D3");

  // The filters narrow the appointments everywhere, never the blocks.
  const struct {
    std::string query;
    std::vector<std::string> del_cinco;
    // The filters as the page understood them. In the last case "ITV" in capitals and "todas" are
    // not known values, so they are ignored: all three appointments remain and the string is
    // empty.
    std::string filtro_qs;
  } casos[] = {
      {"?motivo=itv", {diez.id.get().str()}, "motivo=itv"},
      {"?estado=pendiente", {sin_hora.id.get().str()}, "estado=pendiente"},
      {"?motivo=revision&estado=cancelada", {nueve.id.get().str()}, "motivo=revision&estado=cancelada"},
      {"?motivo=ITV&estado=todas", {sin_hora.id.get().str(), nueve.id.get().str(), diez.id.get().str()}, ""},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.query);
    // Each query already starts with "?", so the day can be appended with "&".
    const json f = contexto(c.get("/agenda/" + caso.query + "&dia=2026-03-05"));
    EXPECT_EQ(ids(dia_de(f, "2026-03-05")->at("citas")), caso.del_cinco);
    // The same day is checked in the grid and in the selected day's own list, so the two cannot
    // filter differently unnoticed.
    EXPECT_EQ(ids(f["citas_del_dia"]), caso.del_cinco);
    EXPECT_EQ(f["bloqueos_dia"].size(), 1u);
    // 10 March has a block and no appointments at all, so the block must remain under every
    // filter.
    EXPECT_EQ(dia_de(f, "2026-03-10")->at("bloqueos").size(), 1u);
    EXPECT_EQ(f["filtro_qs"], caso.filtro_qs);
    // The parts come in a fixed order of month, filters, day. With motivo=itv the value is
    // "anio=2026&mes=3&motivo=itv&dia=2026-03-05".
    EXPECT_EQ(f["volver"],
              "anio=2026&mes=3" + (caso.filtro_qs.empty() ? "" : "&" + caso.filtro_qs) + "&dia=2026-03-05");
  }
}

TEST_P(Agenda, UnreadableMonthsAndDaysFallBackAndNeverFail) {
  auto c = web();
  // A missing year or month is taken from today: "?anio=2025" gives March 2025. If one is present
  // but unusable, both fall back: "?anio=2030&mes=13" gives March 2026, not March 2030. Years 1900
  // and 2100 are accepted and 1899 is not. The selected day is read on its own and does not move
  // the month, as the last case shows.
  const struct {
    std::string query;
    int anio, mes;
    std::string prev, sig;
    // Held as JSON so that null can stand for "no day selected", which is what an unreadable day
    // must give.
    json dia;
  } casos[] = {
      {"", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=2025&mes=1", 2025, 1, "2024-12-01", "2025-02-01", nullptr},
      {"?anio=2025&mes=12", 2025, 12, "2025-11-01", "2026-01-01", nullptr},
      {"?anio=2025", 2025, 3, "2025-02-01", "2025-04-01", nullptr},
      {"?mes=7", 2026, 7, "2026-06-01", "2026-08-01", nullptr},
      {"?anio=2030&mes=13", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=1899&mes=5", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=99999&mes=1", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=2025&mes=0", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=2025&mes=2.5", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=abc&mes=", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=999999999999999999999999&mes=-99999999999999999999", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?dia=2026-02-30", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?dia=99999-01-01", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?dia=0000-01-01", 2026, 3, "2026-02-01", "2026-04-01", nullptr},
      {"?anio=2100&mes=12&dia=9999-12-31", 2100, 12, "2100-11-01", "2101-01-01", "9999-12-31"},
      {"?anio=1900&mes=1&dia=2026-03-05", 1900, 1, "1899-12-01", "1900-02-01", "2026-03-05"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.query);
    // Every address is requested in both views, because the month and day are reported in the
    // context of the list as well.
    for (const std::string vista : {"", "vista=lista"}) {
      // The first case has no query, so the view has to open one with "?"; the others continue
      // theirs with "&".
      const std::string sep = caso.query.empty() ? "?" : "&";
      const http::Response r = c.get("/agenda/" + caso.query + (vista.empty() ? "" : sep + vista));
      ASSERT_EQ(r.status, 200) << r.body;
      const json ctx = contexto(r);
      EXPECT_EQ(ctx["anio"], caso.anio);
      EXPECT_EQ(ctx["mes"], caso.mes);
      EXPECT_EQ(ctx["mes_prev"], caso.prev);
      EXPECT_EQ(ctx["mes_sig"], caso.sig);
      EXPECT_EQ(ctx["dia_sel"], caso.dia);
    }
  }
}

// The window includes both ends. From 11 March, 56 days lead to 6 May: 20 to the end of March, 30
// in April and 6 in May. Hence the appointment of 6 May is listed and that of 7 May is not, nor is
// yesterday's.
TEST_P(Agenda, ListViewHoldsTodayToEightWeeksAheadWithWhatsAppLinks) {
  const Cita ayer = cita(uno_, ana_, D(2026, 3, 10), H(9));
  const Cita hoy = cita(uno_, ana_, D(2026, 3, 11), H(16), "confirmada", "itv");
  // Stored after the 16:00 appointment of the same day but expected before it, since one without
  // an hour sorts first.
  const Cita hoy_sin_hora = cita(uno_, luis_, D(2026, 3, 11), std::nullopt);
  const Cita ultimo = cita(uno_, ana_, D(2026, 5, 6), H(9));
  const Cita pasado = cita(uno_, ana_, D(2026, 5, 7), H(9));
  auto c = web();
  json ctx = contexto(c.get("/agenda/?vista=lista"));
  EXPECT_EQ(ctx["vista"], "lista");
  EXPECT_EQ(ids(ctx["citas_lista"]),
            (std::vector<std::string>{hoy_sin_hora.id.get().str(), hoy.id.get().str(), ultimo.id.get().str()}));
  EXPECT_EQ(ctx["citas_lista"][0]["wa_url"], nullptr);  // no phone
  // The stored number has no country code, so the link adds 34 in front. The text parameter is
  // present but empty.
  EXPECT_EQ(ctx["citas_lista"][1]["wa_url"], "https://wa.me/34600123456?text=");
  ctx = contexto(c.get("/agenda/?vista=lista&motivo=itv"));
  EXPECT_EQ(ids(ctx["citas_lista"]), std::vector<std::string>{hoy.id.get().str()});
  // Any other view is the calendar, whose list is empty.
  ctx = contexto(c.get("/agenda/?vista=LISTA"));
  EXPECT_EQ(ctx["vista"], "calendario");
  EXPECT_EQ(ctx["citas_lista"], json::array());
  (void)ayer, (void)pasado;
}

// ---------------------------------------------------------------- day modal

TEST_P(Agenda, DayModalNeedsAValidDayAndFiltersOnlyAppointments) {
  const Cita itv = cita(uno_, ana_, D(2026, 3, 5), H(10), "confirmada", "itv");
  const Cita otra = cita(uno_, ana_, D(2026, 3, 5), H(11), "pendiente", "otro");
  bloqueo(uno_, D(2026, 3, 5), H(16), H(17));
  auto c = web();
  // The modal exists for one day only, so it has no fallback and answers 400 with an empty body,
  // where the full page would carry on without a selected day. "2026-3-5" shows that month and day
  // need two digits.
  for (const std::string malo : {"", "?dia=", "?dia=2026-02-30", "?dia=05/03/2026", "?dia=2026-3-5", "?dia=x"}) {
    SCOPED_TRACE(malo);
    const http::Response r = c.get("/agenda/dia/" + malo, {.htmx = true});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "");
  }
  http::Response r = c.get("/agenda/dia/?dia=2026-03-05", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_agenda_dia.html");
  json ctx = contexto(r);
  EXPECT_TRUE(ctx["en_modal"].get<bool>());
  EXPECT_EQ(ctx["dia_sel"], "2026-03-05");
  // The request brought no return value, so one is built from the day itself: its year, its month
  // and the day.
  EXPECT_EQ(ctx["volver"], "anio=2026&mes=3&dia=2026-03-05");
  EXPECT_EQ(ids(ctx["citas_del_dia"]), (std::vector<std::string>{itv.id.get().str(), otra.id.get().str()}));
  EXPECT_EQ(ctx["bloqueos_dia"].size(), 1u);
  EXPECT_EQ(ctx["url_cita_nueva_dia"], "/agenda/cita/nueva/?dia=2026-03-05");
  EXPECT_NE(r.body.find("+ Nueva cita este día"), std::string::npos);

  // This time the request carries a filter and its own return value, escaped to survive as one
  // parameter.
  ctx = contexto(
      c.get("/agenda/dia/?dia=2026-03-05&motivo=itv&volver=anio%3D2026%26mes%3D3%26motivo%3Ditv", {.htmx = true}));
  EXPECT_EQ(ids(ctx["citas_del_dia"]), std::vector<std::string>{itv.id.get().str()});
  EXPECT_EQ(ctx["bloqueos_dia"].size(), 1u);
  EXPECT_EQ(ctx["motivo_sel"], "itv");
  EXPECT_EQ(ctx["estado_sel"], "");
  // A return value that was sent is kept as it came. The day is not added to it, unlike in the
  // built one above.
  EXPECT_EQ(ctx["volver"], "anio=2026&mes=3&motivo=itv");

  // Days at the ends of the calendar and odd values are answered, not failed.
  for (const std::string url : {"/agenda/dia/?dia=9999-12-31&volver=%00%0d%0a", "/agenda/dia/?dia=0001-01-01",
                                "/agenda/cita/nueva/?dia=9999-12-31&hora=23:59", "/agenda/cita/nueva/?dia=99999999",
                                "/agenda/reservar/?dia=9999-12-31", "/agenda/?dia=0001-01-01&vista=lista"}) {
    SCOPED_TRACE(url);
    // Only the status matters here. The first and last possible days are where stepping to a
    // neighbouring day or week would leave the calendar, and the first address also decodes to a
    // NUL, a carriage return and a line feed in its return value.
    EXPECT_EQ(c.get(url).status, 200);
  }
}

// ---------------------------------------------------------------- blocks

TEST_P(Agenda, ReservingTimeChecksItsFieldsInOrderAndMakesOneBlockPerDay) {
  auto c = web();
  // The length is given explicitly, because a string built from the literal alone would end at the
  // NUL and be empty.
  const std::string nul("\0", 1);
  // The rows follow the order of the checks: start date, end before start, length of the range,
  // then hours. The too-long range also has the unreadable hour "x" and must still get the range
  // message. It spans 368 days counting both ends, while the accepted longest one has 367. A whole
  // day is asked for with "1"; "si" does not count, so the missing hours are reported.
  const struct {
    http::MultiDict post;
    std::string error;
    // How many blocks this row adds, one for each day from start to end inclusive: 1 to 3 March
    // makes 3. A refused row adds none.
    std::size_t bloqueos;
  } casos[] = {
      {{{"fecha_inicio", ""}, {"dia_completo", "1"}}, std::string(ui::MSG_BLOQUEO_FECHA_INICIO), 0},
      {{{"fecha_inicio", "2026-02-30"}, {"dia_completo", "1"}}, std::string(ui::MSG_BLOQUEO_FECHA_INICIO), 0},
      {{{"fecha_inicio", "2026-03-03"}, {"fecha_fin", "2026-03-02"}, {"dia_completo", "1"}},
       std::string(ui::MSG_BLOQUEO_FIN_ANTERIOR),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"fecha_fin", "2027-03-03"}, {"hora_inicio", "x"}},
       std::string(ui::MSG_BLOQUEO_RANGO_LARGO),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"hora_inicio", "10:00"}, {"hora_fin", "10:00"}},
       std::string(ui::MSG_BLOQUEO_TRAMO),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"hora_inicio", "11:00"}, {"hora_fin", "10:00"}},
       std::string(ui::MSG_BLOQUEO_TRAMO),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"hora_inicio", "10:00:00"}, {"hora_fin", "11:00"}},
       std::string(ui::MSG_BLOQUEO_TRAMO),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"hora_inicio", "24:00"}, {"hora_fin", "24:30"}},
       std::string(ui::MSG_BLOQUEO_TRAMO),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"hora_inicio", "9:60"}, {"hora_fin", "11:00"}},
       std::string(ui::MSG_BLOQUEO_TRAMO),
       0},
      {{{"fecha_inicio", "2026-03-01"}, {"dia_completo", "si"}}, std::string(ui::MSG_BLOQUEO_TRAMO), 0},
      // Accepted: a range of days, one day when the end is missing or
      // unreadable, lenient hours, the longest range.
      {{{"fecha_inicio", "2026-03-01"}, {"fecha_fin", "2026-03-03"}, {"dia_completo", "1"}}, "", 3},
      {{{"fecha_inicio", "2026-03-20"},
        {"fecha_fin", "31/03/2026"},
        {"hora_inicio", "9:5"},
        {"hora_fin", "10:00"},
        {"nota", "  Formación" + nul + "  "}},
       "",
       1},
      {{{"fecha_inicio", "2026-04-01"}, {"fecha_fin", "2027-04-02"}, {"dia_completo", "1"}}, "", 367},
  };
  // Blocks pile up over the loop, so each row is compared with the running sum: 0 through the
  // refusals, then 3, 4 and 371.
  std::size_t total = 0;
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.post.urlencode());
    const http::Response r = c.post("/agenda/reservar/", caso.post, {.csrf = true});
    total += caso.bloqueos;
    // Counted before the answer is looked at and for refused rows as well, so a range stored in
    // part would be noticed.
    EXPECT_EQ(bloqueos_vivos().size(), total);
    if (caso.error.empty()) {
      ASSERT_EQ(r.status, 302) << r.body;
      const std::string inicio = caso.post.get("fecha_inicio", "");
      // The redirect opens the month and day of the start date. The month is written without its
      // leading zero, so "03" goes through stoi to become "3", while the day keeps its full form.
      EXPECT_EQ(r.headers.value("Location"), "/agenda/?anio=" + inicio.substr(0, 4) + "&mes=" +
                                                 std::to_string(std::stoi(inicio.substr(5, 2))) + "&dia=" + inicio);
    } else {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(plantilla(r), "vel_ui/taller/bloqueo_form.html");
      EXPECT_EQ(contexto(r)["error"], caso.error);
      // The form comes back with what was posted.
      EXPECT_EQ(contexto(r)["campos"]["fecha_inicio"], caso.post.get("fecha_inicio", ""));
    }
  }
  // By date, positions 0 to 2 are 1 to 3 March, position 3 is the single day 20 March, and the
  // long range follows from 1 April.
  const std::vector<BloqueoAgenda> b = bloqueos_vivos();
  EXPECT_EQ(b[0].fecha.get(), D(2026, 3, 1));
  EXPECT_TRUE(b[0].dia_completo());
  EXPECT_EQ(b[2].fecha.get(), D(2026, 3, 3));
  EXPECT_EQ(b[3].fecha.get(), D(2026, 3, 20));
  // "9:5" is read as five past nine, not as ten to ten or half past.
  EXPECT_EQ(b[3].hora_inicio.get(), H(9, 5));
  EXPECT_EQ(b[3].hora_fin.get(), H(10));
  // Both the surrounding spaces and the NUL are gone from the stored note.
  EXPECT_EQ(b[3].nota.get(), "Formación");
  // The end date of a range gets a block of its own: the last one falls on 2 April 2027 itself.
  EXPECT_EQ(b.back().fecha.get(), D(2027, 4, 2));
}

TEST_P(Agenda, BlockFormOffersTheWorkshopsSlotsAndTheAskedDay) {
  {
    // A fresh copy is changed and saved, because the page reads the stored workshop. The fixture's
    // uno_ keeps its old hours and is not used for them afterwards.
    domain::Taller t = domain::Taller::todos().get({{"pk", uno_.id.get()}});
    t.horario_m_inicio = H(8);
    t.horario_m_fin = H(9, 30);
    t.horario_t_inicio = H(15);
    t.horario_t_fin = H(16);
    t.save();
  }
  auto c = web();
  json ctx = contexto(c.get("/agenda/reservar/?dia=2026-03-20"));
  // Slots start every half hour and the closing time is not one of them: 8:00 to 9:30 gives 08:00,
  // 08:30 and 09:00, and 15:00 to 16:00 gives 15:00 and 15:30.
  EXPECT_EQ(ctx["franjas"], json::array({"08:00", "08:30", "09:00", "15:00", "15:30"}));
  EXPECT_EQ(ctx["fecha_inicio_def"], "2026-03-20");
  EXPECT_EQ(ctx["error"], nullptr);
  ctx = contexto(c.get("/agenda/reservar/?dia=2026-13-01"));
  // Month 13 cannot be read, so the form proposes today instead of failing as the day modal does.
  EXPECT_EQ(ctx["fecha_inicio_def"], "2026-03-11");
}

TEST_P(Agenda, RemovingABlockTombstonesItOnPostOnly) {
  const BloqueoAgenda b = bloqueo(uno_, D(2026, 3, 5));
  auto c = web();
  const std::string url = "/bloqueos/" + b.id.get().str() + "/borrar/";
  // A GET takes the return value from the query and the POST below takes it from the body. The GET
  // redirects without touching the block, which the count after it confirms.
  http::Response r = c.get(url + "?volver=anio%3D2026%26mes%3D3");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/agenda/?anio=2026&mes=3");
  EXPECT_EQ(bloqueos_vivos().size(), 1u);
  r = c.post(url, {{"volver", "anio=2026&mes=3&dia=2026-03-05"}}, {.csrf = true});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/agenda/?anio=2026&mes=3&dia=2026-03-05");
  EXPECT_TRUE(bloqueos_vivos().empty());
  // Once removed it is not found again.
  EXPECT_EQ(c.post(url, {}, {.csrf = true}).status, 404);
}

// ---------------------------------------------------------------- states

TEST_P(Agenda, StateActionsFollowTheTable) {
  // A pair the table does not allow is not an error: the state stays as it was and the answer is
  // the same redirect. Confirming what is already confirmed changes nothing, and done or cancelled
  // appointments cannot be reopened. "proponer" has no effect here, as it has its own form. Spaces
  // around the action are trimmed, but capitals are not accepted.
  const struct {
    std::string_view desde, accion, hasta;
  } casos[] = {
      {"pendiente", "confirmar", "confirmada"}, {"solicitada", "confirmar", "confirmada"},
      {"propuesta", "confirmar", "confirmada"}, {"confirmada", "confirmar", "confirmada"},
      {"cumplida", "confirmar", "cumplida"},    {"cancelada", "confirmar", "cancelada"},
      {"confirmada", "cumplir", "cumplida"},    {"pendiente", "cumplir", "pendiente"},
      {"solicitada", "cumplir", "solicitada"},  {"pendiente", "cancelar", "cancelada"},
      {"confirmada", "cancelar", "cancelada"},  {"solicitada", "cancelar", "cancelada"},
      {"propuesta", "cancelar", "cancelada"},   {"cumplida", "cancelar", "cumplida"},
      {"pendiente", "proponer", "pendiente"},   {"pendiente", "", "pendiente"},
      {"pendiente", "CONFIRMAR", "pendiente"},  {"pendiente", " confirmar ", "confirmada"},
  };
  auto c = web();
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::string(caso.desde) + " + '" + std::string(caso.accion) + "'");
    // A new appointment for each row keeps the rows independent. They share one day and hour, so
    // the confirmations also show that this action does not check whether the slot is taken.
    const Cita x = cita(uno_, ana_, D(2026, 3, 5), H(10), caso.desde);
    const http::Response r =
        c.post(de(x, "estado"), {{"accion", std::string(caso.accion)}, {"volver", "anio=2026&mes=3"}}, {.csrf = true});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.value("Location"), "/agenda/?anio=2026&mes=3");
    EXPECT_EQ(recargar(x).estado.get(), caso.hasta);
  }
  // The page offers what the table allows.
  const Cita s = cita(uno_, ana_, D(2026, 3, 6), H(10), "solicitada");
  const json ctx = contexto(c.get("/agenda/?dia=2026-03-06"));
  std::vector<std::string> acciones;
  for (const json& a : ctx["citas_del_dia"][0]["acciones"]) acciones.push_back(a["accion"]);
  // Proposing another time is not among these actions; the page learns of it through the separate
  // puede_proponer flag.
  EXPECT_EQ(acciones, (std::vector<std::string>{"confirmar", "cancelar"}));
  EXPECT_TRUE(ctx["citas_del_dia"][0]["puede_proponer"].get<bool>());
  // A GET changes nothing.
  EXPECT_EQ(c.get(de(s, "estado") + "?accion=confirmar").status, 405);
  // Read back from the database, since the 405 alone would not show that the state was left
  // untouched.
  EXPECT_EQ(recargar(s).estado.get(), "solicitada");
}

// ---------------------------------------------------------------- return address

TEST(VolverAgenda, StaysOnTheSite) {
  // Three forms are kept: a path starting with a single slash, a bare query string, which is put
  // behind "/agenda/?", and an empty value, which means the agenda. The rest falls back to
  // "/agenda/" whole, without being repaired. Browsers treat "//host" and "/\host" as another site
  // and drop a tab inside an address, which would turn "/\t/host" into "//host"; a line break
  // could end the Location header. The NUL case is nine characters long, so the NUL is part of the
  // value.
  const struct {
    std::string volver, destino;
  } casos[] = {
      {"", "/agenda/"},
      {"/agenda/?anio=2025&mes=3", "/agenda/?anio=2025&mes=3"},
      {"/clientes/", "/clientes/"},
      {"/", "/"},
      {"anio=2025&mes=3", "/agenda/?anio=2025&mes=3"},
      {"anio=2025&mes=3&motivo=itv&dia=2025-03-05", "/agenda/?anio=2025&mes=3&motivo=itv&dia=2025-03-05"},
      {"//evil.example/", "/agenda/"},
      {"///evil.example/", "/agenda/"},
      {"/\\evil.example", "/agenda/"},
      {"/\\/evil.example", "/agenda/"},
      {"https://evil.example/agenda/", "/agenda/"},
      {"http://evil.example", "/agenda/"},
      {"HTTPS://evil.example", "/agenda/"},
      {"javascript:alert(1)", "/agenda/"},
      {"git+ssh://evil.example", "/agenda/"},
      {"/\t/evil.example", "/agenda/"},
      {"/agenda/\r\nSet-Cookie: x=1", "/agenda/"},
      {"anio=2025\nmes=3", "/agenda/"},
      {std::string("/agenda/\0", 9), "/agenda/"},
      {"/agenda/\x7f", "/agenda/"},
      {"\x1b[31m", "/agenda/"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.volver);
    EXPECT_EQ(ui::_volver_agenda(caso.volver), caso.destino);
  }
}

TEST_P(Agenda, StateActionReturnsOnlyToThePostedAddressOnTheSite) {
  auto c = web();
  // One appointment is enough for all rows, because the action "nada" posted below is not in the
  // state table and leaves it pending.
  const Cita x = cita(uno_, ana_, D(2026, 3, 5), H(10), "pendiente");
  const struct {
    // query is put on the address and posted goes into the body. The last row fills the first and
    // leaves the second empty, so taking the value from the address would be noticed.
    std::string query, posted, destino;
  } casos[] = {
      {"", "anio=2025&mes=3", "/agenda/?anio=2025&mes=3"},
      {"", "/clientes/", "/clientes/"},
      {"", "//evil.example/", "/agenda/"},
      {"", "/\\evil.example", "/agenda/"},
      {"", "https://evil.example/", "/agenda/"},
      {"", "/\t/evil.example", "/agenda/"},
      {"", "/agenda/\r\nLocation: https://evil.example/", "/agenda/"},
      // Only the posted value counts.
      {"?volver=anio%3D2025%26mes%3D4", "", "/agenda/"},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(caso.posted);
    const http::Response r =
        c.post(de(x, "estado") + caso.query, {{"accion", "nada"}, {"volver", caso.posted}}, {.csrf = true});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.value("Location"), caso.destino);
  }
}

// ---------------------------------------------------------------- proposals

TEST_P(Agenda, ProposalChecksTheDateTheWorkshopsSlotsAndWhatIsTaken) {
  const Cita pedida = cita(uno_, luis_, D(2026, 3, 12), H(12), "solicitada");
  // These three prepare 20 March: 10:00 is taken by a confirmed appointment, 12:00 stays free
  // because its appointment is cancelled, and the block takes the slots 16:00 and 16:30.
  cita(uno_, ana_, D(2026, 3, 20), H(10), "confirmada");
  cita(uno_, ana_, D(2026, 3, 20), H(12), "cancelada");
  bloqueo(uno_, D(2026, 3, 20), H(16), H(17));
  auto c = web();
  const std::string url = de(pedida, "proponer");

  http::Response r = c.get(url, {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_cita_proponer_form.html");
  // Uno keeps its default hours here; 18 slots of half an hour make nine hours a day.
  EXPECT_EQ(contexto(r)["franjas"].size(), 18u);
  EXPECT_EQ(contexto(r)["cita"]["id"], pedida.id.get().str());

  const struct {
    // The rows follow the order of the checks: a readable date, a readable hour, an hour that is a
    // slot, a free slot. "20/03/2026" with no hour gets the date message. 10:15 gets the same
    // message as 14:00, because an hour must be the start of a slot and not merely fall between
    // opening and closing.
    std::string fecha, hora, error;
  } rechazos[] = {
      {"", "10:00", std::string(ui::MSG_PROPUESTA_FECHA)},
      {"2026-02-30", "10:00", std::string(ui::MSG_PROPUESTA_FECHA)},
      {"20/03/2026", "", std::string(ui::MSG_PROPUESTA_FECHA)},
      {"2026-03-20", "diez", std::string(ui::MSG_PROPUESTA_HORA)},
      {"2026-03-20", "10", std::string(ui::MSG_PROPUESTA_HORA)},
      {"2026-03-20", "25:00", std::string(ui::MSG_PROPUESTA_HORA)},
      {"2026-03-20", "10:15", std::string(ui::MSG_PROPUESTA_FUERA_DE_HORARIO)},
      {"2026-03-20", "14:00", std::string(ui::MSG_PROPUESTA_FUERA_DE_HORARIO)},
      {"2026-03-20", "10:00", std::string(ui::MSG_PROPUESTA_OCUPADA)},
      {"2026-03-20", "16:30", std::string(ui::MSG_PROPUESTA_OCUPADA)},
  };
  for (const auto& caso : rechazos) {
    SCOPED_TRACE(caso.fecha + " " + caso.hora);
    // Sent as htmx, so a refusal must bring back the form fragment with status 200 for it to be
    // swapped in place.
    r = c.post(url, {{"fecha_propuesta", caso.fecha}, {"hora_propuesta", caso.hora}}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_cita_proponer_form.html");
    EXPECT_EQ(contexto(r)["error"], caso.error);
    // The message is searched for as plain text, so it must not contain characters that the
    // template would escape.
    EXPECT_NE(r.body.find(caso.error), std::string::npos);
    EXPECT_EQ(recargar(pedida).estado.get(), "solicitada");
  }

  // Accepted: the slot a block ends at, one a cancelled appointment left,
  // its own current slot, "10:30:00", any time.
  const struct {
    std::string fecha, hora;
    // Empty means "any time". It is stored when the hour is left blank and also for the word
    // "cualquier", whereas another word such as "diez" is refused above.
    std::optional<TimeOfDay> guardada;
  } validas[] = {
      {"2026-03-20", " 17:00 ", H(17)},
      {"2026-03-20", "12:00", H(12)},
      {"2026-03-20", "12:00", H(12)},
      {"2026-03-20", "10:30:00", H(10, 30)},
      {" 2026-03-21 ", "cualquier", std::nullopt},
      {"2026-03-21", "", std::nullopt},
  };
  for (const auto& caso : validas) {
    SCOPED_TRACE(caso.fecha + " " + caso.hora);
    // The previous row left it as a proposal, and only a request can be answered, so the state is
    // put back. Date and hour are left alone: in the second 12:00 row the appointment already
    // holds that slot, and it must not count as taken by itself.
    Cita p = recargar(pedida);
    p.estado = "solicitada";
    p.save();
    r = c.post(url, {{"fecha_propuesta", caso.fecha}, {"hora_propuesta", caso.hora}}, {.csrf = true});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.headers.value("Location"), "/bandeja/");
    const Cita despues = recargar(pedida);
    EXPECT_EQ(despues.estado.get(), "propuesta");
    // The stored date is compared with the trimmed text, since one row posts it with spaces around
    // it.
    EXPECT_EQ(despues.fecha.get().iso(), core::text::strip(caso.fecha));
    EXPECT_EQ(despues.hora.get(), caso.guardada);
  }
  // To htmx the inbox is named in HX-Redirect (a redirect would be followed
  // inside the request and the inbox swapped into the form).
  Cita p = recargar(pedida);
  p.estado = "solicitada";
  p.save();
  r = c.post(url, {{"fecha_propuesta", "2026-03-23"}, {"hora_propuesta", "09:00"}}, {.csrf = true, .htmx = true});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.value("HX-Redirect"), "/bandeja/");
  EXPECT_EQ(recargar(pedida).estado.get(), "propuesta");

  // Only a request is answered with a proposal.
  const Cita confirmada = cita(uno_, ana_, D(2026, 3, 13), H(9), "confirmada");
  r = c.post(de(confirmada, "proponer"), {{"fecha_propuesta", "2026-03-24"}, {"hora_propuesta", "09:00"}},
             {.csrf = true});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/bandeja/");
  // The answer is the same redirect as for an accepted proposal, so only the stored date and state
  // tell that nothing happened.
  EXPECT_EQ(recargar(confirmada).fecha.get(), D(2026, 3, 13));
  EXPECT_EQ(recargar(confirmada).estado.get(), "confirmada");
}

// ---------------------------------------------------------------- new appointments

TEST_P(Agenda, NewAppointmentFromTheCalendar) {
  // An inactive customer of Uno itself, so that the refusal further down cannot come from the
  // workshop filter.
  const Cliente baja = cliente(uno_, "Baja", "", false);
  auto c = web();
  json form = contexto(c.get("/agenda/cita/nueva/?dia=2026-03-20&hora=10:30"))["form"];
  // The form's fields come as a list; indexing them by name lets the checks ignore their order.
  std::map<std::string, json> valores;
  for (const json& f : form["fields"]) valores[f["name"]] = f["value"];
  EXPECT_EQ(valores["fecha"], "2026-03-20");
  EXPECT_EQ(valores["hora"], "10:30");
  EXPECT_EQ(valores["estado"], "confirmada");
  form = contexto(c.get("/agenda/cita/nueva/?dia=2026-02-30&hora=25:00"))["form"];
  // Overwrites the values of the first request under the same names, so what is checked next
  // belongs to the second one.
  for (const json& f : form["fields"]) valores[f["name"]] = f["value"];
  EXPECT_EQ(valores["fecha"], "2026-03-11");
  // A field without a value may come as null or as an empty string; both mean that the unreadable
  // 25:00 was not carried over.
  EXPECT_TRUE(valores["hora"].is_null() || valores["hora"] == "");

  // Another workshop's, an inactive or no customer, a final state and an
  // impossible date are refused by the form; nothing is stored.
  const http::MultiDict malos[] = {
      {{"cliente", berta_.id.get().str()}, {"fecha", "2026-03-20"}, {"motivo", "itv"}, {"estado", "pendiente"}},
      {{"cliente", baja.id.get().str()}, {"fecha", "2026-03-20"}, {"motivo", "itv"}, {"estado", "pendiente"}},
      {{"fecha", "2026-03-20"}, {"motivo", "itv"}, {"estado", "pendiente"}},
      {{"cliente", ana_.id.get().str()}, {"fecha", "2026-03-20"}, {"motivo", "itv"}, {"estado", "cumplida"}},
      {{"cliente", ana_.id.get().str()}, {"fecha", "2026-02-30"}, {"motivo", "itv"}, {"estado", "pendiente"}},
  };
  for (const auto& malo : malos) {
    SCOPED_TRACE(malo.urlencode());
    const http::Response r = c.post("/agenda/cita/nueva/", malo, {.csrf = true});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(plantilla(r), "vel_ui/taller/agenda_cita_form.html");
  }
  // Counted for Uno alone, because the fixture's appointment in Dos exists throughout.
  EXPECT_EQ(citas_de_uno(), 0);

  // 10:15 is accepted here although a proposal at that hour is refused: this form does not hold
  // the workshop to its slots.
  const http::Response r = c.post("/agenda/cita/nueva/",
                                  {{"cliente", ana_.id.get().str()},
                                   {"fecha", "2026-04-02"},
                                   {"hora", "10:15"},
                                   {"motivo", "itv"},
                                   {"estado", "pendiente"},
                                   {"descripcion", "Pasar ITV"}},
                                  {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // The redirect opens the month of the new appointment, April, and not the current one, so the
  // entry is visible at once.
  EXPECT_EQ(r.headers.value("Location"), "/agenda/?anio=2026&mes=4&dia=2026-04-02");
  // Looking it up by workshop alone works because the refused posts left Uno without appointments.
  const Cita nueva = Cita::todos().get({{"taller", uno_.id.get()}});
  EXPECT_EQ(nueva.cliente.get(), ana_.id.get());
  EXPECT_EQ(nueva.hora.get(), H(10, 15));
  EXPECT_EQ(nueva.estado.get(), "pendiente");
  // The origin was not posted; it is set on the server's side.
  EXPECT_EQ(nueva.origen.get(), "taller");
  EXPECT_FALSE(nueva.vehiculo.has_value());
}

TEST_P(Agenda, NewAppointmentFromTheCustomerCard) {
  auto c = web();
  // The card links here.
  const json card = contexto(c.get("/clientes/" + ana_.id.get().str() + "/"));
  const std::string url = "/clientes/" + ana_.id.get().str() + "/cita/nueva/";
  // The address is compared with the one used below, so the card and the page it opens are tested
  // as a pair.
  EXPECT_EQ(card["urls"]["cita_nueva"], url);
  http::Response r = c.get(url);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/cita_form.html");
  EXPECT_EQ(contexto(r)["cliente"]["nombre"], "Ana Pérez");

  // Another customer's vehicle is an invalid choice.
  r = c.post(
      url,
      {{"vehiculo", coche_b_.id.get().str()}, {"fecha", "2026-03-20"}, {"motivo", "itv"}, {"estado", "confirmada"}},
      {.csrf = true});
  EXPECT_EQ(r.status, 200);
  // The fixture created no appointment for Uno, so zero shows that the refused post stored
  // nothing.
  EXPECT_EQ(citas_de_uno(), 0);

  r = c.post(url,
             {{"vehiculo", coche_.id.get().str()},
              {"fecha", "2026-03-20"},
              {"hora", ""},
              {"motivo", "revision"},
              {"estado", "confirmada"}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // From the card the redirect goes to the plain agenda, without the month and day that the
  // calendar's form adds.
  EXPECT_EQ(r.headers.value("Location"), "/agenda/");
  const Cita nueva = Cita::todos().get({{"taller", uno_.id.get()}});
  // The customer was not among the posted fields; it comes from the address of the page.
  EXPECT_EQ(nueva.cliente.get(), ana_.id.get());
  EXPECT_EQ(nueva.vehiculo.get(), coche_.id.get());
  EXPECT_EQ(nueva.hora.get(), std::nullopt);
  EXPECT_EQ(nueva.estado.get(), "confirmada");
}

// ---------------------------------------------------------------- move / edit

TEST_P(Agenda, MovingKeepsAnOffSlotHourStateAndCustomer) {
  const Cita x = cita(uno_, ana_, D(2026, 3, 5), H(13, 15), "solicitada", "itv");
  auto c = web();
  const std::string url = de(x, "editar");
  http::Response r = c.get(url + "?volver=anio%3D2026%26mes%3D3");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/cita_editar.html");
  // The query carried a bare query string, and the form holds it already resolved to a full path
  // on the site.
  EXPECT_EQ(contexto(r)["volver"], "/agenda/?anio=2026&mes=3");
  // 13:15 is not one of the workshop's slots, so it is added to the choices with a label. Without
  // it, saving the form unchanged would lose or refuse the hour.
  EXPECT_NE(r.body.find("13:15 (fuera de horario)"), std::string::npos);

  // A time outside the offered choices and an impossible date are refused.
  for (const http::MultiDict& malo : {http::MultiDict{{"fecha", "2026-03-06"}, {"hora", "13:20"}, {"motivo", "itv"}},
                                      http::MultiDict{{"fecha", "2026-02-30"}, {"hora", "13:15"}, {"motivo", "itv"}}}) {
    r = c.post(url, malo, {.csrf = true});
    EXPECT_EQ(r.status, 200);
    // The first refused post has a valid new date, so an unchanged date shows that nothing is
    // saved when just one field fails.
    EXPECT_EQ(recargar(x).fecha.get(), D(2026, 3, 5));
  }

  // Only the date changes: the unusual hour stays; a past date is fine.
  r = c.post(url,
             {{"fecha", "2026-02-27"},
              {"hora", "13:15"},
              {"motivo", "itv"},
              {"descripcion", "Movida"},
              {"volver", "/agenda/?anio=2026&mes=2"}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), "/agenda/?anio=2026&mes=2");
  Cita despues = recargar(x);
  EXPECT_EQ(despues.fecha.get(), D(2026, 2, 27));
  EXPECT_EQ(despues.hora.get(), H(13, 15));
  EXPECT_EQ(despues.descripcion.get(), "Movida");
  // State and customer are not part of the posted fields, so they must survive the save; moving a
  // request does not confirm it.
  EXPECT_EQ(despues.estado.get(), "solicitada");
  EXPECT_EQ(despues.cliente.get(), ana_.id.get());

  // No hour, and a hostile return address.
  r = c.post(url, {{"fecha", "2026-03-09"}, {"hora", ""}, {"motivo", "otro"}, {"volver", "//evil.example/"}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), "/agenda/");
  despues = recargar(x);
  // An empty hour clears the stored 13:15 instead of leaving it as it was.
  EXPECT_EQ(despues.hora.get(), std::nullopt);
  EXPECT_EQ(despues.motivo.get(), "otro");
}

// ---------------------------------------------------------------- workshop boundary

TEST_P(Agenda, AnotherWorkshopsRecordsAreNotFoundAndUnchanged) {
  auto c = web();
  const std::string cb = cita_b_.id.get().str();
  const std::string bb = bloqueo_b_.id.get().str();
  const std::string clb = berta_.id.get().str();
  // One body holds the fields for all five addresses, so a 404 cannot be put down to an incomplete
  // form. An address ignores the fields it has no use for.
  const http::MultiDict post = {{"accion", "cancelar"},
                                {"fecha_propuesta", "2026-03-20"},
                                {"hora_propuesta", "10:00"},
                                {"fecha", "2026-03-20"},
                                {"motivo", "itv"},
                                {"estado", "confirmada"},
                                {"vehiculo", coche_b_.id.get().str()}};
  for (const std::string& url :
       {"/citas/" + cb + "/estado/", "/citas/" + cb + "/proponer/", "/citas/" + cb + "/editar/",
        "/bloqueos/" + bb + "/borrar/", "/clientes/" + clb + "/cita/nueva/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(c.post(url, post, {.csrf = true}).status, 404);
    const int get = c.get(url).status;
    // Either answer will do on a GET: 405 where the address takes only POST, 404 where the record
    // is looked up first.
    EXPECT_TRUE(get == 404 || get == 405) << get;
  }
  // The body asked for a cancellation, so a confirmed state shows that the action was not carried
  // out before the 404.
  EXPECT_EQ(recargar(cita_b_).estado.get(), "confirmada");
  EXPECT_FALSE(BloqueoAgenda::todos().get({{"pk", bloqueo_b_.id.get()}}).borrado_en.get().has_value());
  // Still just the fixture's appointment: the post to Berta's card added none.
  EXPECT_EQ(Cita::todos().filter({{"taller", dos_.id.get()}}).count(), 1);
  // Nor do they show in this workshop's agenda.
  const json ctx = contexto(c.get("/agenda/?dia=2026-03-05"));
  // 5 March holds records of Dos only, so for Uno both lists of that day must be empty.
  EXPECT_EQ(ctx["citas_del_dia"], json::array());
  EXPECT_EQ(ctx["bloqueos_dia"], json::array());
}

// Runs the tests declared with TEST_P once for each engine. The one for the return address is a
// plain TEST without the fixture, so it runs once.
VEL_WEB_INSTANTIATE(Agenda);

}  // namespace
}  // namespace uitest
