// The agenda's slots (opening hours, appointments, holds), the silencing of
// reminders, and the branding lookup of a destination.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vel_domain/services/agenda.h"
#include "vel_domain/services/avisos.h"
#include "vel_domain/tests/fixture_agenda_identidad.h"

namespace agendatest {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::services;
using core::Date;
using core::TimeOfDay;
using testing_support::DominioDb;
using testing_support::TestEngine;

// Checks the slot calculation first on workshops held in memory, then against stored appointments
// and holds on each engine. The `Agenda` fixture also serves the tests of silenced reminders and
// branding images. Rows are written inside `usar_taller`, which sets the current workshop for the
// duration of the call, and most reads need it as well. Expected slots are written as "HH:MM"
// text. The helper here dereferences the parsed time at once, so it must be given a valid hour and
// minute.
TimeOfDay hm(int h, int m) { return *TimeOfDay::from_hms(h, m); }

// Keeps order and duplicates, since the tests check both.
std::vector<std::string> textos(const std::vector<TimeOfDay>& franjas) {
  std::vector<std::string> out;
  for (const auto& f : franjas) out.push_back(f.hm());
  return out;
}

// The default hours, 9:00 to 14:00 and 16:00 to 20:00, in half-hour steps: 10 + 8 = 18 slots. The
// closing hours themselves are not slots.
const std::vector<std::string> kPorDefecto{"09:00", "09:30", "10:00", "10:30", "11:00", "11:30",
                                           "12:00", "12:30", "13:00", "13:30", "16:00", "16:30",
                                           "17:00", "17:30", "18:00", "18:30", "19:00", "19:30"};

// Slots step by 30 minutes from the start of each range, whatever its minute, and must begin
// before its end. A slot may run past closing: with an end at 23:45, 23:30 is still offered.
TEST(FranjasHorario, FromTheOpeningHours) {
  using H = std::optional<TimeOfDay>;
  struct Case {
    const char* name;
    H mi, mf, ti, tf;
    std::vector<std::string> expected;
  };
  // One empty field discards all four and brings back the default hours. The two ranges are simply
  // appended, morning first, without sorting or merging, so overlapping ones repeat 13:00 and
  // 13:30. A range whose start is not before its end gives nothing.
  const Case cases[] = {
      {"horario por defecto", hm(9, 0), hm(14, 0), hm(16, 0), hm(20, 0), kPorDefecto},
      {"un campo vacío", hm(8, 0), hm(9, 0), std::nullopt, hm(20, 0), kPorDefecto},
      {"inicio fuera de la media hora", hm(9, 15), hm(10, 30), hm(17, 0), hm(17, 0), {"09:15", "09:45", "10:15"}},
      {"tarde hasta 23:45", hm(9, 0), hm(9, 30), hm(22, 30), hm(23, 45), {"09:00", "22:30", "23:00", "23:30"}},
      {"rangos solapados",
       hm(12, 0),
       hm(14, 0),
       hm(13, 0),
       hm(15, 0),
       {"12:00", "12:30", "13:00", "13:30", "13:00", "13:30", "14:00", "14:30"}},
      {"tarde antes que la mañana", hm(16, 0), hm(17, 0), hm(8, 0), hm(9, 0), {"16:00", "16:30", "08:00", "08:30"}},
      {"inicio no anterior al fin", hm(10, 0), hm(10, 0), hm(18, 0), hm(17, 0), {}},
  };
  for (const auto& c : cases) {
    Taller t;
    t.horario_m_inicio = c.mi;
    t.horario_m_fin = c.mf;
    t.horario_t_inicio = c.ti;
    t.horario_t_fin = c.tf;
    EXPECT_EQ(textos(franjas_horario(&t)), c.expected) << c.name;
  }
  EXPECT_EQ(textos(franjas_horario()), kPorDefecto);
  // The step after 23:30 would reach midnight. It has to end the list, not wrap round to 00:00,
  // which again lies before 23:59.
  EXPECT_EQ(textos(franjas_entre(hm(23, 0), hm(23, 59))), (std::vector<std::string>{"23:00", "23:30"}));
}

TEST(FranjasHorario, ValidTimeIsExactlyASlot) {
  // Only the morning is changed, giving 08:15 and 08:45. The afternoon keeps the record's default
  // hours, which is why 19:30 is valid for this workshop while 9:00, its morning end, is not.
  Taller t;
  t.horario_m_inicio = hm(8, 15);
  t.horario_m_fin = hm(9, 0);
  const struct {
    TimeOfDay hora;
    bool por_defecto, del_taller;
  } cases[] = {
      {hm(9, 0), true, false},
      {hm(13, 30), true, false},
      {hm(14, 0), false, false},
      {hm(10, 15), false, false},
      {hm(8, 45), false, true},
      {hm(19, 30), true, true},
      {*TimeOfDay::from_hms(9, 0, 1), false, false},
  };
  // Each time is checked twice, without a workshop and with this one. One second past 9:00 is
  // enough to be refused.
  for (const auto& c : cases) {
    EXPECT_EQ(hora_valida(c.hora), c.por_defecto) << c.hora.iso();
    EXPECT_EQ(hora_valida(c.hora, &t), c.del_taller) << c.hora.iso();
  }
}

class Agenda : public DominioDb {
 protected:
  void SetUp() override {
    DominioDb::SetUp();
    // A skip inside the base `SetUp` only returns from that function, so it must be checked here
    // before the database is used.
    if (IsSkipped()) return;
    usar_taller(taller_.id.get(), [&] { cliente_ = cliente(taller_); });
  }
  // Takes the workshop as an argument because one test also needs a customer of a second workshop.
  static Cliente cliente(const Taller& t) {
    Cliente c;
    c.taller = t.id.get();
    c.nombre = "Ana";
    c.save();
    return c;
  }
  // The workshop is copied from the customer, so the two cannot disagree. An empty `hora` makes an
  // appointment with a day but no hour.
  static void cita(const Cliente& c, const Date& fecha, std::optional<TimeOfDay> hora, std::string_view estado) {
    Cita x;
    x.taller = c.taller.get();
    x.cliente = c.id.get();
    x.fecha = fecha;
    x.hora = hora;
    x.estado = std::string(estado);
    x.save();
  }
  // Leaving out either hour makes the hold cover the whole day, even if the other one is given.
  void bloqueo(const Date& fecha, std::optional<TimeOfDay> inicio, std::optional<TimeOfDay> fin) const {
    BloqueoAgenda b;
    b.taller = taller_.id.get();
    b.fecha = fecha;
    b.hora_inicio = inicio;
    b.hora_fin = fin;
    b.save();
  }
  Vehiculo vehiculo(const std::string& matricula) const {
    Vehiculo v;
    v.taller = taller_.id.get();
    v.cliente = cliente_.id.get();
    v.matricula = matricula;
    v.save();
    return v;
  }
  // Sets the current workshop itself, so tests can call it outside their own `usar_taller` blocks.
  std::vector<std::string> libres(const Date& d) const {
    return usar_taller(taller_.id.get(), [&] { return textos(franjas_disponibles(taller_, d)); });
  }

  Cliente cliente_;
  const Date dia_ = *Date::from_ymd(2026, 3, 5);
};

// Open appointments take their slot whatever their state: requested, proposed, pending or
// confirmed. Cancelled and fulfilled ones free it, so 11:00 and 11:30 remain.
TEST_P(Agenda, FreeSlotsAroundAppointmentsAndHolds) {
  const Date otro_dia = *Date::from_ymd(2026, 3, 6);
  const Taller otro = taller("Otro");
  const Cliente ajeno = usar_taller(otro.id.get(), [&] { return cliente(otro); });
  usar_taller(taller_.id.get(), [&] {
    cita(cliente_, dia_, hm(10, 0), EstadoCita::confirmada);
    cita(cliente_, dia_, hm(9, 0), EstadoCita::solicitada);
    cita(cliente_, dia_, hm(9, 30), EstadoCita::propuesta);
    cita(cliente_, dia_, hm(12, 0), EstadoCita::pendiente);
    cita(cliente_, dia_, hm(11, 0), EstadoCita::cancelada);
    cita(cliente_, dia_, hm(11, 30), EstadoCita::cumplida);
    cita(cliente_, dia_, hm(12, 45), EstadoCita::confirmada);  // not a slot start: blocks nothing
    // Without an hour the appointment takes no slot.
    cita(cliente_, dia_, std::nullopt, EstadoCita::confirmada);
    cita(cliente_, otro_dia, hm(13, 0), EstadoCita::confirmada);
    // Takes 16:00 and 16:30; the end is excluded, so 17:00 stays free.
    bloqueo(dia_, hm(16, 0), hm(17, 0));
    bloqueo(otro_dia, std::nullopt, std::nullopt);
  });
  // Another workshop's appointment at 13:00 must not remove that slot from the first one's list.
  usar_taller(otro.id.get(), [&] { cita(ajeno, dia_, hm(13, 0), EstadoCita::confirmada); });

  // Of the 18 default slots, four go to appointments and two to the hold, which leaves these 12.
  const std::vector<std::string> expected{"10:30", "11:00", "11:30", "12:30", "13:00", "13:30",
                                          "17:00", "17:30", "18:00", "18:30", "19:00", "19:30"};
  EXPECT_EQ(libres(dia_), expected);
  EXPECT_EQ(libres(otro_dia), std::vector<std::string>{});
  EXPECT_EQ(libres(*Date::from_ymd(2026, 3, 7)), kPorDefecto);

  usar_taller(taller_.id.get(), [&] {
    // The single-slot check must agree with the list: 10:00 is taken by an appointment and 16:30
    // lies inside the hold.
    EXPECT_TRUE(franja_disponible(taller_, dia_, hm(10, 30)));
    EXPECT_FALSE(franja_disponible(taller_, dia_, hm(10, 0)));
    EXPECT_FALSE(franja_disponible(taller_, dia_, hm(16, 30)));
    EXPECT_FALSE(franja_disponible(taller_, dia_, hm(10, 45)));  // not a slot
  });
  // The reads need a current workshop in strict mode.
  EXPECT_THROW(franjas_disponibles(taller_, dia_), TenantNoFijado);
}

TEST_P(Agenda, FreeSlotsFollowTheWorkshopHours) {
  // These hours give 08:00, 08:30, 09:00, 15:00 and 15:30. The appointment takes 08:30, so four
  // remain once the hold is out of the way.
  taller_.horario_m_inicio = hm(8, 0);
  taller_.horario_m_fin = hm(9, 30);
  taller_.horario_t_inicio = hm(15, 0);
  taller_.horario_t_fin = hm(16, 0);
  taller_.save();
  usar_taller(taller_.id.get(), [&] {
    cita(cliente_, dia_, hm(8, 30), EstadoCita::pendiente);
    bloqueo(dia_, hm(15, 30), std::nullopt);  // start without end: the whole day
  });
  EXPECT_EQ(libres(dia_), std::vector<std::string>{});
  // Moves the workshop's only hold to another day, so the same day can be read again without it.
  usar_taller(taller_.id.get(), [&] { BloqueoAgenda::objects().update({{"fecha", *Date::from_ymd(2026, 3, 9)}}); });
  EXPECT_EQ(libres(dia_), (std::vector<std::string>{"08:00", "09:00", "15:00", "15:30"}));
}

// A postponed reminder is silent up to and including its date, a dismissed one for good. So the
// first pair is silent today but not tomorrow, while the dismissed pair stays silent although it
// was given yesterday's date.
TEST_P(Agenda, SilencedRemindersOnADay) {
  const Date hoy = dia_;
  const Date manana = *Date::from_ymd(2026, 3, 6);
  const Date ayer = *Date::from_ymd(2026, 3, 4);
  const Taller otro = taller("Otro");
  usar_taller(taller_.id.get(), [&] {
    const Vehiculo a = vehiculo("1111BBB"), b = vehiculo("2222CCC"), c = vehiculo("3333DDD");
    silenciar_aviso(a, MOTIVO_ITV, TipoSilencio::pospuesto, hoy);
    silenciar_aviso(a, MOTIVO_REVISION, TipoSilencio::descartado, ayer);
    silenciar_aviso(b, MOTIVO_ITV, TipoSilencio::pospuesto, ayer);
    silenciar_aviso(b, MOTIVO_REVISION, TipoSilencio::pospuesto);  // no date: silences nothing
    // Deleted at once, so it must appear in none of the sets below.
    silenciar_aviso(c, MOTIVO_ITV, TipoSilencio::descartado).soft_delete();

    const std::set<ParAviso> hoy_esperado{{a.id.get(), "itv"}, {a.id.get(), "revision"}};
    const std::set<ParAviso> manana_esperado{{a.id.get(), "revision"}};
    EXPECT_EQ(pares_aviso_silenciados(hoy), hoy_esperado);
    EXPECT_EQ(pares_aviso_silenciados(manana), manana_esperado);
    // Only the end of a silence is compared, not its beginning. On this much earlier day the
    // postponement that ended yesterday counts too, which makes three pairs.
    EXPECT_EQ(pares_aviso_silenciados(*Date::from_ymd(2025, 1, 1)).size(), 3u);
  });
  EXPECT_TRUE(usar_taller(otro.id.get(), [] { return pares_aviso_silenciados(); }).empty());
}

// There is one live row per vehicle and reason. A second call changes that row and raises its
// version by one instead of adding another.
TEST_P(Agenda, SilencingAgainUpdatesTheLiveRow) {
  usar_taller(taller_.id.get(), [&] {
    const Vehiculo v = vehiculo("1111BBB");
    const Date fecha = *Date::from_ymd(2026, 4, 1);
    const AvisoSilenciado primero = silenciar_aviso(v, MOTIVO_ITV, TipoSilencio::pospuesto, fecha);
    EXPECT_EQ(primero.taller.get(), taller_.id.get());
    EXPECT_EQ(primero.reactivar_en.get(), fecha);

    // The date is passed again on purpose: dismissing must clear it, as the empty `reactivar_en`
    // below shows.
    const AvisoSilenciado segundo = silenciar_aviso(v, MOTIVO_ITV, TipoSilencio::descartado, fecha);
    EXPECT_EQ(segundo.id.get(), primero.id.get());
    const auto filas = AvisoSilenciado::objects().all();
    // Must stop the test on failure, since the next lines index the first row.
    ASSERT_EQ(filas.size(), 1u);
    EXPECT_EQ(filas[0].tipo.get(), TipoSilencio::descartado);
    EXPECT_EQ(filas[0].reactivar_en.get(), std::nullopt);
    EXPECT_EQ(filas[0].version_fila.get(), primero.version_fila.get() + 1);

    // After a tombstone, silencing again makes a new live row.
    AvisoSilenciado borrado = filas[0];
    borrado.soft_delete();
    EXPECT_NE(silenciar_aviso(v, MOTIVO_ITV, TipoSilencio::pospuesto, fecha).id.get(), primero.id.get());
    EXPECT_EQ(AvisoSilenciado::todos().count(), 2);
  });
}

TEST_P(Agenda, BrandingImageOfATombstonedAssignmentIsNone) {
  const core::Uuid t = taller_.id.get();
  usar_taller(t, [&] {
    // The path doubles as the name, since the lookup returns only the path.
    auto imagen = [&](const char* ruta) {
      ImagenBranding i;
      i.taller = t;
      i.nombre = ruta;
      i.imagen = ruta;
      i.save();
      return i;
    };
    auto asignar = [&](const ImagenBranding& i) {
      AsignacionBranding a;
      a.taller = t;
      a.destino = std::string(DestinoBranding::pdf_or);
      a.imagen = i.id.get();
      a.save();
      return a;
    };
    AsignacionBranding primera = asignar(imagen("branding/2026/a.png"));
    EXPECT_EQ(imagen_branding(t, DestinoBranding::pdf_or), "branding/2026/a.png");
    // Only the assignment is deleted, not the image it points to, and that alone makes the lookup
    // return nothing. A new assignment to the same destination then takes over.
    primera.soft_delete();
    EXPECT_EQ(imagen_branding(t, DestinoBranding::pdf_or), std::nullopt);
    asignar(imagen("branding/2026/b.png"));
    EXPECT_EQ(imagen_branding(t, DestinoBranding::pdf_or), "branding/2026/b.png");
  });
  // The lookup needs no current workshop, even in strict mode.
  EXPECT_EQ(imagen_branding(t, DestinoBranding::pdf_or), "branding/2026/b.png");
}

// Each `TEST_P` above runs once per engine; the slot tests without a database run only once.
INSTANTIATE_TEST_SUITE_P(Engines, Agenda, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         vel::core::db::dbtest::param_name);

}  // namespace
}  // namespace agendatest
