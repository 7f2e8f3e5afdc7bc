// The estimate, repair-order, maintenance, appointment and workshop forms
// bound to posted data, on each engine: offered references limited to the
// live rows they belong to, the states each form lets through, the slot
// selector of a moved appointment, the workshop's series and invoicing
// origin, and the labels and widgets the screens draw.
#include "vel_ui/forms/documentos.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/db/db.h"
#include "vel_core/forms/messages.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"
#include "vel_domain/tenancy.h"
#include "vel_ui/tests/forms_test_support.h"

namespace formsdoctest {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::ui;
namespace db = core::db;
namespace http = core::http;
using core::TimeOfDay;
using db::dbtest::TestEngine;
using nlohmann::json;

using ui::formtest::datos;
using ui::formtest::primer_error;

// The option values a field offers, in order.
std::vector<std::string> valores(core::forms::Form& f, std::string_view campo) {
  // Only the value of each choice is kept, not its label. The blank choice comes through as an
  // empty string, so the expected lists below start with "" for fields that offer one. Order is
  // preserved, which makes the comparisons check sorting as well as membership.
  std::vector<std::string> out;
  for (const auto& c : f.field(campo).choices()) out.push_back(c.value);
  return out;
}

std::string widget(core::forms::Form& f, std::string_view campo) { return f[campo].widget_html(); }

// A plain substring search: the order of the attributes in the HTML does not matter, but their
// quotes and spacing do.
bool contiene(const std::string& texto, std::string_view parte) { return texto.find(parte) != std::string::npos; }

// The result of from_hms is dereferenced unchecked, so h and m must form a real time of day. Use
// it with constants, not with text under test.
TimeOfDay hm(int h, int m) { return *TimeOfDay::from_hms(h, m); }

// Two customers share uno_ and the third belongs to dos_. That lets a test tell a row of another
// customer in the same workshop from a row of another workshop, which the forms must refuse alike.
class FormsDocumentosDb : public ui::formtest::FormsDbBase {
 protected:
  void SetUp() override {
    FormsDbBase::SetUp();
    // A skip raised in the base SetUp only returns from that function. Without this check the
    // override would go on and create customers for a test that has been skipped.
    if (IsSkipped()) return;
    ana_ = cliente(uno_, "Ana");
    bea_ = cliente(uno_, "Bea");
    luis_ = cliente(dos_, "Luis");
  }

  Cliente ana_, bea_, luis_;
};

// ---------------------------------------------------------------- estimate

TEST_P(FormsDocumentosDb, PresupuestoFormOffersOnlyTheCustomersLiveVehiclesByPlate) {
  // Created in reverse plate order, so the expected list 1111AAA, 9999ZZZ can only come from
  // sorting by plate and not from the order of creation.
  const Vehiculo z = vehiculo(ana_, "9999ZZZ");
  const Vehiculo a = vehiculo(ana_, "1111AAA");
  Vehiculo borrado = vehiculo(ana_, "5555MMM");
  // The tombstoned vehicle still belongs to Ana and its plate would sort between the other two, so
  // it would show up in the middle of the list if deleted rows were offered.
  borrado.soft_delete();
  const Vehiculo de_bea = vehiculo(bea_, "2222BBB");
  const Vehiculo de_otro_taller = vehiculo(luis_, "3333CCC");

  PresupuestoForm vacio(&ana_);
  EXPECT_EQ(valores(vacio, "vehiculo"), (std::vector<std::string>{"", a.id.get().str(), z.id.get().str()}));

  struct Caso {
    std::string vehiculo;
    bool valido;
  };
  // Ana's live vehicle is the one value accepted. The blank choice is on offer but refused,
  // because an estimate needs a vehicle. A malformed identifier has to end as an ordinary field
  // error, like the well-formed ids that are not on offer.
  const Caso casos[] = {{a.id.get().str(), true},
                        {"", false},
                        {borrado.id.get().str(), false},
                        {de_bea.id.get().str(), false},
                        {de_otro_taller.id.get().str(), false},
                        {"no-es-un-uuid", false}};
  for (const Caso& k : casos) {
    PresupuestoForm f(&ana_);
    // The post also carries the id of another workshop. It must not make a good post fail, which
    // shows that unknown keys are passed over and not reported.
    f.bind(datos({{"vehiculo", k.vehiculo}, {"fecha_validez", "2026-04-01"}, {"taller", dos_.id.get().str()}}));
    EXPECT_EQ(f.is_valid(), k.valido) << k.vehiculo << ": " << f.errors().what();
    // For a valid row the left side is already true and the error lookup is not made; for a
    // refused row the error has to sit on the vehicle field itself.
    EXPECT_TRUE(k.valido || f.errors().has("vehiculo")) << k.vehiculo;
  }

  PresupuestoForm f(&ana_);
  // No validity date is posted here, so the save must leave it unset instead of filling in a
  // default.
  f.bind(datos({{"vehiculo", a.id.get().str()}, {"descripcion", "Ruido al frenar"}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  Presupuesto p;
  f.save_to(p);
  EXPECT_EQ(p.vehiculo.id(), a.id.get());
  EXPECT_EQ(p.descripcion.get(), "Ruido al frenar");
  EXPECT_FALSE(p.fecha_validez.get().has_value());
  EXPECT_FALSE(p.taller.get().has_value()) << "the screen sets the workshop";

  // The context is the JSON the templates read: "field" maps each field name to its label, value
  // and rendered widget. Checking it here ties the wording and attributes to what the screens
  // draw.
  const json campo = PresupuestoForm(&ana_).as_context()["field"];
  EXPECT_EQ(campo["vehiculo"]["label"], "Vehículo");
  EXPECT_EQ(campo["descripcion"]["label"], "Descripción del trabajo");
  EXPECT_EQ(campo["fecha_validez"]["label"], "Válido hasta");
  EXPECT_TRUE(contiene(campo["fecha_validez"]["widget"], "type=\"date\""));
  EXPECT_TRUE(contiene(campo["notas"]["widget"], "rows=\"2\""));
}

// ---------------------------------------------------------------- repair order

TEST_P(FormsDocumentosDb, OrdenFormOffersTheEightWorkingStatesAndRefusesTheOthers) {
  OrdenForm vacio;
  // The state list has no blank entry, unlike the reference fields, so a select drawn from it
  // always holds a state. The comparison is exact, so a new or reordered state needs a change
  // here.
  EXPECT_EQ(valores(vacio, "estado"),
            (std::vector<std::string>{"abierta", "en_curso", "pendiente_pieza", "pieza_pedida", "pendiente_contactar",
                                      "servicio_externo", "terminada", "entregada"}));
  struct Caso {
    std::string estado;
    bool valido;
  };
  // Invoiced and cancelled are refused even though they read like real states: they are not among
  // the choices, so this form cannot put an order into them. An empty state is refused too, and
  // does not fall back to "abierta".
  const Caso casos[] = {{"en_curso", true}, {"entregada", true}, {"terminada", true}, {"facturada", false},
                        {"anulada", false}, {"", false},         {"cerrada", false}};
  for (const Caso& k : casos) {
    OrdenForm f;
    f.bind(datos({{"estado", k.estado}}));
    EXPECT_EQ(f.is_valid(), k.valido) << k.estado;
    EXPECT_TRUE(k.valido || f.errors().has("estado")) << k.estado;
  }
}

TEST_P(FormsDocumentosDb, OrdenFormKeepsTheTypeWhenNoneIsPosted) {
  struct Caso {
    std::string tipo_guardado;  // "" for a new order
    std::string tipo_enviado;
    std::string esperado;
  };
  const Caso casos[] = {{"", "", "averia"},
                        {"revision", "", "revision"},
                        {"revision", "garantia", "garantia"},
                        {"", "pre_itv", "pre_itv"}};
  // The type goes through two fallbacks. With "revision" stored and a blank post, the form built
  // from the order keeps "revision"; with nothing stored and a blank post, a new form gives
  // "averia". A posted type such as "garantia" wins over the stored one.
  for (const Caso& k : casos) {
    OrdenReparacion orden;
    if (!k.tipo_guardado.empty()) orden.tipo = k.tipo_guardado;
    // The form learns the stored type from the order passed to its constructor. Built without it,
    // the form would have nothing to fall back on but the default for new orders.
    OrdenForm f = k.tipo_guardado.empty() ? OrdenForm() : OrdenForm(orden);
    f.bind(datos({{"tipo", k.tipo_enviado},
                  {"estado", "pendiente_pieza"},
                  {"fecha_estimada_pieza", "2026-05-04"},
                  {"km_entrada", "123456"}}));
    ASSERT_TRUE(f.is_valid()) << f.errors().what();
    // Saving writes into the same order the form may have been built from, and converts on the
    // way: the posted text "123456" becomes the integer 123456.
    f.save_to(orden);
    EXPECT_EQ(orden.tipo.get(), k.esperado) << k.tipo_guardado << "/" << k.tipo_enviado;
    EXPECT_EQ(orden.estado.get(), "pendiente_pieza");
    EXPECT_EQ(orden.km_entrada.get(), 123456);
  }
  OrdenForm mal;
  // The state is good, so the failure comes from the other two fields. Both must be reported in
  // one pass: a type outside the choices, and a date with slashes where year-month-day is
  // expected.
  mal.bind(datos({{"estado", "abierta"}, {"tipo", "chapa"}, {"fecha_estimada_pieza", "04/05/2026"}}));
  EXPECT_FALSE(mal.is_valid());
  EXPECT_TRUE(mal.errors().has("tipo"));
  EXPECT_TRUE(mal.errors().has("fecha_estimada_pieza"));

  const json campo = OrdenForm().as_context()["field"];
  EXPECT_EQ(campo["tipo"]["label"], "Tipo de orden");
  EXPECT_EQ(campo["fecha_estimada_pieza"]["label"], "Día estimado de recepción de la pieza");
  EXPECT_EQ(campo["descripcion_averia_cliente"]["label"], "Avería (cliente)");
  EXPECT_TRUE(contiene(campo["diagnostico"]["widget"], "rows=\"2\""));
  EXPECT_TRUE(contiene(campo["km_entrada"]["widget"], "type=\"number\""));
}

// ---------------------------------------------------------------- maintenance

TEST_P(FormsDocumentosDb, MantenimientoFormStartsTodayAndNeverLinksAnOrder) {
  MantenimientoForm vacio;
  // Leaving these fields off the form is what protects the links: a posted value has no field to
  // land in, so it is never read. Adding either field would open it to the post.
  EXPECT_FALSE(vacio.has_field("orden_reparacion"));
  EXPECT_FALSE(vacio.has_field("vehiculo"));
  const json campo = vacio.as_context()["field"];
  EXPECT_EQ(campo["fecha"]["value"], core::today_local().iso());
  EXPECT_EQ(campo["coste"]["label"], "Coste (€)");
  const std::string coste = campo["coste"]["widget"];
  EXPECT_TRUE(contiene(coste, "step=\"0.01\"")) << coste;
  EXPECT_TRUE(contiene(coste, "placeholder=\"Coste €\"")) << coste;
  EXPECT_TRUE(contiene(campo["descripcion"]["widget"], "placeholder=\"Qué se hizo\""));

  // A stored date takes the place of today's when an existing record is edited; otherwise opening
  // and saving an old record would silently move it to the current day.
  RegistroMantenimiento antiguo;
  antiguo.fecha = *core::Date::parse_iso("2024-01-15");
  EXPECT_EQ(MantenimientoForm(antiguo).as_context()["field"]["fecha"]["value"], "2024-01-15");

  MantenimientoForm f;
  // The order id posted here is well formed, so it is not ignored for being malformed. The post
  // stays valid and the record ends up with no order, as checked below. The blank proximo_km shows
  // that field is optional.
  f.bind(datos({{"tipo", "frenos"},
                {"fecha", "2026-02-10"},
                {"coste", "120.50"},
                {"proximo_km", ""},
                {"orden_reparacion", "0190a3b4-0000-7000-8000-000000000001"}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  RegistroMantenimiento r;
  f.save_to(r);
  EXPECT_EQ(r.tipo.get(), "frenos");
  // The cost is compared as a decimal, not as a floating-point number, so the amount has to match
  // exactly.
  EXPECT_EQ(r.coste.get(), core::Decimal::parse("120.50"));
  EXPECT_FALSE(r.orden_reparacion.get().has_value());

  MantenimientoForm mal;
  // Today's date is only the value shown at first: a date posted blank is an error and is not
  // replaced by today. The cost must use a point, so "12,5" is refused and not read as 12.5 or
  // 125.
  mal.bind(datos({{"tipo", "frenos"}, {"fecha", ""}, {"coste", "12,5"}}));
  EXPECT_FALSE(mal.is_valid());
  EXPECT_TRUE(mal.errors().has("fecha"));
  EXPECT_TRUE(mal.errors().has("coste"));
}

// ---------------------------------------------------------------- appointments

TEST_P(FormsDocumentosDb, CitaFormStartsTodayConfirmedAndTakesOnlyOpenStates) {
  // The form takes the customer as a constructor argument instead of a field. That argument also
  // decides which vehicles can be chosen, as the table below shows with one of Bea's.
  const json campo = CitaForm(&ana_).as_context()["field"];
  EXPECT_EQ(campo["fecha"]["value"], core::today_local().iso());
  EXPECT_EQ(campo["estado"]["value"], "confirmada");
  EXPECT_TRUE(contiene(campo["hora"]["widget"], "type=\"time\""));
  EXPECT_TRUE(contiene(campo["descripcion"]["widget"], "placeholder=\"Detalle de la cita\""));
  EXPECT_FALSE(CitaForm(&ana_).has_field("cliente"));

  const Vehiculo suyo = vehiculo(ana_, "1111AAA");
  const Vehiculo ajeno = vehiculo(bea_, "2222BBB");
  struct Caso {
    std::string estado, hora, vehiculo;
    bool valido;
    // Empty for the valid rows, where it is never looked up because the check stops at k.valido.
    const char* campo_con_error;
  };
  // Time and vehicle are both optional, as the second row shows. States outside the two open ones
  // are refused. A time with seconds fails like an impossible hour, and another customer's vehicle
  // fails on its own field even though both customers share a workshop.
  const Caso casos[] = {
      {"confirmada", "10:15", suyo.id.get().str(), true, ""},
      {"pendiente", "", "", true, ""},
      {"cumplida", "10:00", "", false, "estado"},
      {"solicitada", "10:00", "", false, "estado"},
      {"confirmada", "10:15:00", "", false, "hora"},
      {"confirmada", "25:00", "", false, "hora"},
      {"confirmada", "10:00", ajeno.id.get().str(), false, "vehiculo"},
  };
  for (const Caso& k : casos) {
    CitaForm f(&ana_);
    f.bind(datos({{"fecha", "2026-03-02"},
                  {"hora", k.hora},
                  {"motivo", "revision"},
                  {"estado", k.estado},
                  {"vehiculo", k.vehiculo}}));
    EXPECT_EQ(f.is_valid(), k.valido) << k.estado << " " << k.hora << ": " << f.errors().what();
    EXPECT_TRUE(k.valido || f.errors().has(k.campo_con_error)) << k.campo_con_error;
  }

  CitaForm f(&ana_);
  // Here the vehicle key is missing altogether, not blank. Both must give an appointment without a
  // vehicle.
  f.bind(datos({{"fecha", "2026-03-02"}, {"hora", "10:15"}, {"motivo", "itv"}, {"estado", "confirmada"}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  Cita c;
  f.save_to(c);
  EXPECT_EQ(c.hora.get(), hm(10, 15));
  EXPECT_EQ(c.estado.get(), "confirmada");
  EXPECT_FALSE(c.vehiculo.get().has_value());
}

TEST_P(FormsDocumentosDb, CitaAgendaFormOffersTheWorkshopsLiveActiveCustomersByName) {
  // Carla is created inactive and Dora is deleted afterwards, so the two reasons for leaving a
  // customer out are tested apart. Luis, from the fixture, covers the third: another workshop.
  const Cliente inactiva = cliente(uno_, "Carla", false);
  Cliente borrada = cliente(uno_, "Dora");
  borrada.soft_delete();

  CitaAgendaForm vacio(uno_);
  // Ana comes before Bea by name, after the blank entry. Carla and Dora would follow them if the
  // filter on active or live rows were dropped.
  EXPECT_EQ(valores(vacio, "cliente"), (std::vector<std::string>{"", ana_.id.get().str(), bea_.id.get().str()}));
  EXPECT_TRUE(contiene(widget(vacio, "cliente"), "data-combobox")) << widget(vacio, "cliente");
  // Vehicles depend on a customer, and here the customer is still being chosen in the same form,
  // so no vehicle is asked for.
  EXPECT_FALSE(vacio.has_field("vehiculo"));
  EXPECT_EQ(vacio.as_context()["field"]["estado"]["value"], "confirmada");

  struct Caso {
    std::string cliente;
    bool valido;
  };
  const Caso casos[] = {{bea_.id.get().str(), true},
                        {"", false},
                        {inactiva.id.get().str(), false},
                        {borrada.id.get().str(), false},
                        {luis_.id.get().str(), false}};
  // Leaving a customer out of the list is not enough, since a post can carry any id. Each row
  // posts one directly and expects validation to apply the same limits as the list.
  for (const Caso& k : casos) {
    CitaAgendaForm f(uno_);
    f.bind(datos({{"cliente", k.cliente}, {"fecha", "2026-03-02"}, {"motivo", "otro"}, {"estado", "pendiente"}}));
    EXPECT_EQ(f.is_valid(), k.valido) << k.cliente << ": " << f.errors().what();
    EXPECT_TRUE(k.valido || f.errors().has("cliente")) << k.cliente;
  }
}

TEST_P(FormsDocumentosDb, CitaEditarFormKeepsAnUnusualTimeOnOfferAndOnlyThatOne) {
  Cita cita;
  cita.taller = uno_.id.get();
  cita.cliente = ana_.id.get();
  cita.fecha = *core::Date::parse_iso("2026-03-02");
  // 13:15 lies inside the morning hours but not on the half-hour grid, so the selector has no
  // regular slot for it.
  cita.hora = hm(13, 15);
  cita.estado = std::string(EstadoCita::pendiente);
  cita.save();

  CitaEditarForm vacio(cita, uno_);
  EXPECT_FALSE(vacio.has_field("cliente"));
  EXPECT_FALSE(vacio.has_field("estado"));
  EXPECT_FALSE(vacio.has_field("notas"));
  const auto opciones = vacio.field("hora").choices();
  // Guards the front, second and back lookups below; with too short a list they would read the
  // wrong entry or run past the end.
  ASSERT_GE(opciones.size(), 3u);
  EXPECT_EQ(opciones.front(), (core::forms::Choice{"", "— Cualquier hora —"}));
  EXPECT_EQ(opciones[1], (core::forms::Choice{"09:00", "09:00"}));
  EXPECT_EQ(opciones.back(), (core::forms::Choice{"13:15", "13:15 (fuera de horario)"}));
  // Slots are half an hour apart and the closing time is not one. 09:00 to 13:30 gives 10 and
  // 16:00 to 19:30 gives 8; with the blank entry and the appointment's own 13:15 the list has 20.
  EXPECT_EQ(opciones.size(), 1u + 10u + 8u + 1u) << "09:00-14:00 and 16:00-20:00, plus 13:15";
  EXPECT_EQ(vacio.as_context()["field"]["hora"]["value"], "13:15");

  struct Caso {
    std::string hora;
    bool valido;
    std::optional<TimeOfDay> esperada;
  };
  // The extra time is an exception for this appointment alone: 13:15 passes, while 13:45, just as
  // far off the grid, is refused. "13:15:00" is refused too, though it names the same time,
  // because the posted text has to be one of the offered values.
  const Caso casos[] = {{"13:15", true, hm(13, 15)},    {"16:30", true, hm(16, 30)},
                        {"", true, std::nullopt},       {"13:45", false, std::nullopt},
                        {"21:00", false, std::nullopt}, {"13:15:00", false, std::nullopt}};
  for (const Caso& k : casos) {
    // Each row starts from a fresh copy. If the moves piled up on one appointment, saving 16:30
    // would take 13:15 off the list and change what the later rows are tested against.
    Cita movida = cita;
    CitaEditarForm f(movida, uno_);
    // The state and the customer are posted on purpose. The form has neither field, so the move
    // must stay valid and leave both as they were.
    f.bind(datos({{"fecha", "2026-03-09"},
                  {"hora", k.hora},
                  {"motivo", "itv"},
                  {"estado", "cumplida"},
                  {"cliente", bea_.id.get().str()}}));
    ASSERT_EQ(f.is_valid(), k.valido) << k.hora << ": " << f.errors().what();
    if (!k.valido) {
      EXPECT_EQ(primer_error(f, "hora"), core::forms::msg::invalid_choice(k.hora)) << k.hora;
      continue;
    }
    f.save_to(movida);
    EXPECT_EQ(movida.hora.get(), k.esperada) << k.hora;
    EXPECT_EQ(movida.fecha.get().iso(), "2026-03-09");
    EXPECT_EQ(movida.estado.get(), "pendiente") << "moving never changes the state";
    EXPECT_EQ(movida.cliente.id(), ana_.id.get()) << "moving never changes the customer";
  }

  // The workshop's own hours give the slots; an appointment on a slot adds nothing.
  Taller corto = uno_;
  // These hours are set on a copy and not saved; the form reads the slots from the workshop object
  // it is given.
  corto.horario_m_inicio = hm(8, 0);
  corto.horario_m_fin = hm(9, 0);
  corto.horario_t_inicio = hm(15, 0);
  corto.horario_t_fin = hm(16, 0);
  Cita en_franja = cita;
  en_franja.hora = hm(8, 30);
  // 08:00 to 09:00 and 15:00 to 16:00 give two slots each, with both closing times left out. The
  // appointment at 08:30 sits on one of them, so no extra entry appears. The temporary form lives
  // until the end of this statement, long enough for valores to read it.
  EXPECT_EQ(valores(*std::make_unique<CitaEditarForm>(en_franja, corto), "hora"),
            (std::vector<std::string>{"", "08:00", "08:30", "15:00", "15:30"}));
  Cita sin_hora = cita;
  // An appointment without a time preselects the blank entry instead of the first slot; otherwise
  // saving the form untouched would give it a time.
  sin_hora.hora = std::nullopt;
  CitaEditarForm f(sin_hora, corto);
  EXPECT_EQ(f.as_context()["field"]["hora"]["value"], "");
}

// ---------------------------------------------------------------- workshop

TEST_P(FormsDocumentosDb, TallerFormSeriesAndInvoicingOrigin) {
  struct Caso {
    std::string origen, pc, web;                             // posted
    std::string guardada_pc, guardada_web, guardado_origen;  // stored
    bool valido;
    std::string esperada_pc, esperada_web, esperado_origen;
  };
  // Codes are trimmed and put in capitals, a blank one falls back to the stored code, and a blank
  // stored one to F or W. The comparison comes last: in the final row "Q" meets the stored "Q",
  // and the blank origin keeps "ambos", so it fails. With a single origin equal codes are allowed,
  // as the third row shows with F twice.
  const Caso casos[] = {
      {"ambos", "f", "f", "F", "W", "ambos", false, "", "", ""},
      {"ambos", "", "", "", "", "ambos", true, "F", "W", "ambos"},
      {"pc", "F", "F", "F", "W", "ambos", true, "F", "F", "pc"},
      {"web", " a1 ", "", "X", " y ", "ambos", true, "A1", "Y", "web"},
      {"", "", "", "P", "Q", "pc", true, "P", "Q", "pc"},
      {"", "Q", "", "P", "Q", "ambos", false, "", "", ""},
  };
  for (const Caso& k : casos) {
    Taller t = uno_;
    t.serie_pc = k.guardada_pc;
    t.serie_web = k.guardada_web;
    t.facturacion_origen = k.guardado_origen;
    // The fallbacks come from the workshop given here, so the stored values must be set before the
    // form is built.
    TallerForm f(t);
    f.bind(datos({{"nombre_comercial", "Talleres Uno"},
                  {"razon_social", ""},
                  {"nif", ""},
                  {"facturacion_origen", k.origen},
                  {"serie_pc", k.pc},
                  {"serie_web", k.web},
                  {"horario_m_inicio", "08:30"},
                  {"horario_m_fin", ""}}));
    const std::string caso = k.origen + "|" + k.pc + "|" + k.web;
    ASSERT_EQ(f.is_valid(), k.valido) << caso << ": " << f.errors().what();
    if (!k.valido) {
      // The clash involves two fields but is reported on the web series, even where, as in the
      // last row, only the PC series was posted.
      EXPECT_EQ(primer_error(f, "serie_web"),
                "Las series del PC y de la web deben ser distintas para no chocar al sincronizar.")
          << caso;
      continue;
    }
    f.save_to(t);
    EXPECT_EQ(t.serie_pc.get(), k.esperada_pc) << caso;
    EXPECT_EQ(t.serie_web.get(), k.esperada_web) << caso;
    EXPECT_EQ(t.facturacion_origen.get(), k.esperado_origen) << caso;
    EXPECT_EQ(t.horario_m_inicio.get(), hm(8, 30));
    // A blank hour clears the stored one. This differs from the series and the origin, where blank
    // means keep what is there.
    EXPECT_FALSE(t.horario_m_fin.get().has_value());
  }
}

// The series code is the letter plus S or R in a 10-character column.
TEST_P(FormsDocumentosDb, TallerFormRefusesASeriesWithoutRoomForItsSuffix) {
  struct Caso {
    std::string pc, web;
    std::string campo_con_error;  // empty: valid
  };
  // Nine letters plus the suffix make 10 and fit; ten make 11 and do not. The third row uses
  // letters that take two bytes each in UTF-8 and must end in the same message, on the web field
  // this time.
  for (const Caso& k : {Caso{"ABCDEFGHI", "W", ""}, Caso{"ABCDEFGHIJ", "W", "serie_pc"},
                        Caso{"F", "ÑÑÑÑÑÑÑÑÑÑ", "serie_web"}}) {
    TallerForm f(uno_);
    f.bind(datos({{"nombre_comercial", "Talleres Uno"},
                  {"facturacion_origen", "ambos"},
                  {"serie_pc", k.pc},
                  {"serie_web", k.web}}));
    ASSERT_EQ(f.is_valid(), k.campo_con_error.empty()) << k.pc << "|" << k.web << ": " << f.errors().what();
    if (!k.campo_con_error.empty()) {
      EXPECT_EQ(primer_error(f, k.campo_con_error), std::string(MSG_SERIE_LARGA)) << k.pc << "|" << k.web;
    }
  }
}

TEST_P(FormsDocumentosDb, TallerFormRequiresTheTradeNameAndReadsHoursAsHoursAndMinutes) {
  TallerForm f(uno_);
  // A trade name of blanks counts as missing. Hours need two digits, so "9:00" fails, and no
  // seconds, so "20:00:00" fails. Every wrong field has to be reported in the same pass.
  f.bind(datos({{"nombre_comercial", "  "},
                {"horario_t_inicio", "9:00"},
                {"horario_t_fin", "20:00:00"},
                {"facturacion_origen", "nube"},
                {"email", "no-es-correo"}}));
  EXPECT_FALSE(f.is_valid());
  EXPECT_EQ(primer_error(f, "nombre_comercial"), "El nombre comercial es obligatorio.");
  for (const char* campo : {"horario_t_inicio", "horario_t_fin", "facturacion_origen", "email"})
    EXPECT_TRUE(f.errors().has(campo)) << campo;
  // The legal name and the tax number are not in the post at all and still give no error, so a
  // workshop can be saved before it has them.
  EXPECT_FALSE(f.errors().has("razon_social"));
  EXPECT_FALSE(f.errors().has("nif"));

  TallerForm vacio(uno_);
  const json campo = vacio.as_context()["field"];
  EXPECT_EQ(campo["facturacion_origen"]["label"], "¿Desde dónde se factura?");
  EXPECT_TRUE(contiene(campo["facturacion_origen"]["widget"], "type=\"radio\""));
  EXPECT_EQ(campo["horario_m_inicio"]["value"], "09:00");
  EXPECT_TRUE(contiene(campo["horario_m_inicio"]["widget"], "type=\"time\""));
  for (const char* serie : {"serie_pc", "serie_web"}) {
    // The browser allows the full ten characters of the column, one more than the form accepts
    // once the suffix is counted. The last character is therefore refused on validation and not
    // while typing.
    const std::string w = campo[serie]["widget"];
    EXPECT_TRUE(contiene(w, "maxlength=\"10\"")) << w;
    EXPECT_TRUE(contiene(w, "size=\"8\"")) << w;
  }
  const std::string cp = campo["cp"]["widget"];
  EXPECT_TRUE(contiene(cp, "inputmode=\"numeric\"") && contiene(cp, "placeholder=\"28013\"")) << cp;
  EXPECT_TRUE(contiene(campo["telefono_fijo"]["widget"], "placeholder=\"910 000 000\""));
  EXPECT_EQ(campo["permitir_simplificadas"]["help_text"],
            "Permitir facturas simplificadas (F2, sin NIF). La app gratuita de la sede AEAT no las admite.");
  // These two stay off the form, so a post to this screen cannot change them.
  EXPECT_FALSE(vacio.has_field("modalidad_facturacion"));
  EXPECT_FALSE(vacio.has_field("logo"));
}

TEST_P(FormsDocumentosDb, AparienciaFormTakesTheFourChoicesAsRadioButtons) {
  AparienciaForm vacio(uno_);
  // The names are compared in order, because the order of the fields is also the order in which
  // the screen lists them.
  EXPECT_EQ(vacio.field_names(),
            (std::vector<std::string>{"tema_visual", "kpis_dashboard", "kpis_portal", "estilo_inspeccion"}));
  for (const std::string& nombre : vacio.field_names())
    EXPECT_TRUE(contiene(widget(vacio, nombre), "type=\"radio\"")) << nombre;
  EXPECT_EQ(vacio.as_context()["field"]["tema_visual"]["label"], "Tema de color");

  AparienciaForm f(uno_);
  f.bind(datos({{"tema_visual", "sobrio"},
                {"kpis_dashboard", "b"},
                {"kpis_portal", "clasico"},
                {"estilo_inspeccion", "volumen"}}));
  ASSERT_TRUE(f.is_valid()) << f.errors().what();
  // The form was built from uno_ but is saved into a copy: save_to writes to the object it is
  // given, not to the one the form was built from.
  Taller t = uno_;
  f.save_to(t);
  EXPECT_EQ(t.tema_visual.get(), "sobrio");
  EXPECT_EQ(t.estilo_inspeccion.get(), "volumen");

  AparienciaForm mal(uno_);
  mal.bind(datos(
      {{"tema_visual", "oscuro"}, {"kpis_dashboard", "a"}, {"kpis_portal", "a"}, {"estilo_inspeccion", "esquema"}}));
  EXPECT_FALSE(mal.is_valid());
  EXPECT_TRUE(mal.errors().has("tema_visual"));
}

// Each test above runs once per engine, with the engine in its name, so a difference in sorting or
// in id handling shows up as a failure on one of them only.
INSTANTIATE_TEST_SUITE_P(Engines, FormsDocumentosDb, ::testing::Values(TestEngine::sqlite_file, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace formsdoctest
