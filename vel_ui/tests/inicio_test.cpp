// The dashboard and the global search through the whole pipeline on each
// engine: the counters and lists on a small fixture, the explorer's range
// and state filters, the search over customers, vehicles and repair orders
// ignoring case and accents, its limits and the workshop boundary.
#include "vel_ui/views/inicio.h"

#include <gtest/gtest.h>

#include <map>

#include "ui_test_support.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_core/text.h"
#include "vel_domain/services/numeracion.h"

namespace uitest {
namespace {

namespace svc = domain::services;
using core::Date;
using domain::Cliente;
using domain::OrdenReparacion;
using domain::Vehiculo;

// Fixed "today" for the suite: the expected dates and the day offsets below count from it, so
// moving it changes the default range checked in the first test.
const Date HOY = Date::from_ymd(2026, 6, 15).value();
// Noon in Madrid falls on the same calendar day in UTC. Midnight in Madrid would be the previous
// day there, and an order opened on the edge of a range could change sides.
core::Instant mediodia(const Date& d) { return core::from_madrid(d, core::TimeOfDay::from_hms(12, 0).value()); }

// Fixture with two workshops and an administrator of the first one. The tests fill both through
// the static helpers and read pages as that administrator, so a row of dos_ showing up in a result
// means the workshop boundary was crossed.
class Inicio : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only returns from that function, so the derived one has to
    // stop by itself before it creates rows.
    if (IsSkipped()) return;
    // The clock is set before anything is created, so rows and pages share the same today.
    reloj_.emplace(mediodia(HOY));
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
  }
  void TearDown() override {
    // The real clock comes back before the base tears down. After a skipped SetUp the optional is
    // empty and reset does nothing.
    reloj_.reset();
    UiWeb::TearDown();
  }

  // Each call builds a new client with its own sign-in. Tests that send several requests keep one
  // in a local variable.
  core::middleware::WebTestClient web() {
    auto c = client(aplicacion());
    c.force_login(admin_);
    return c;
  }

  static Cliente cliente(const domain::Taller& t, const std::string& nombre, const std::string& apellidos = "",
                         const std::string& email = "") {
    // The scope object lives until the helper returns, so the save happens with the row's own
    // workshop as the current one and the caller is left without a selected workshop.
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = apellidos;
    c.email = email;
    c.save();
    return c;
  }
  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula,
                           const std::string& marca = "") {
    domain::UsarTaller scope(t.id.get());
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.marca = marca;
    v.save();
    return v;
  }
  // Without numero the order takes the next number of its workshop, so creation order decides the
  // OR-n that tests expect. A given numero is saved as it is and bypasses the numbering service.
  static OrdenReparacion orden(const domain::Taller& t, const Vehiculo& v, std::string_view estado, const Date& dia,
                               std::optional<std::int64_t> numero = std::nullopt) {
    domain::UsarTaller scope(t.id.get());
    OrdenReparacion o;
    o.taller = t.id.get();
    // The customer is taken from the vehicle, so an order cannot name a customer other than the
    // vehicle's owner.
    o.cliente = v.cliente.id();
    o.vehiculo = v.id.get();
    o.estado = std::string(estado);
    o.fecha_apertura = mediodia(dia);
    if (numero) {
      o.numero = *numero;
      o.save();
    } else {
      svc::asignar_numero_y_guardar(o);
    }
    return o;
  }
  static void presupuesto(const domain::Taller& t, const Vehiculo& v, std::string_view estado, const Date& dia) {
    domain::UsarTaller scope(t.id.get());
    domain::Presupuesto p;
    p.taller = t.id.get();
    p.cliente = v.cliente.id();
    p.vehiculo = v.id.get();
    p.estado = std::string(estado);
    p.fecha = dia;
    svc::asignar_numero_y_guardar(p);
  }
  static void cita(const domain::Taller& t, const Vehiculo& v, std::string_view estado, const Date& dia) {
    domain::UsarTaller scope(t.id.get());
    domain::Cita c;
    c.taller = t.id.get();
    c.cliente = v.cliente.id();
    c.vehiculo = v.id.get();
    c.estado = std::string(estado);
    c.fecha = dia;
    c.save();
  }

  // The "numero" of each row of a context list.
  static std::vector<std::string> numeros(const json& filas) {
    // Row order is kept, so comparing the result with a vector also checks how the page sorts.
    std::vector<std::string> out;
    for (const json& f : filas) out.push_back(f["numero"]);
    return out;
  }

  // An optional because the override must begin in SetUp and end in TearDown, not with the
  // fixture's construction.
  std::optional<core::ScopedClockOverride> reloj_;
  domain::Taller uno_, dos_;
  core::auth::User admin_;
};

TEST_P(Inicio, CountersAndListsOfTheWorkshop) {
  const Cliente ana = cliente(uno_, "Ana");
  const Vehiculo v = vehiculo(uno_, ana, "1234BCD");
  {
    domain::UsarTaller scope(uno_.id.get());
    // The copy keeps the id of v, so saving it updates the same row and n_vehiculos stays at 1.
    // The inspection date three days ahead is what produces the single notice.
    Vehiculo itv = v;
    itv.fecha_proxima_itv = HOY.add_days(3);
    itv.save();
  }
  // The four orders get OR-1 to OR-4 in this sequence. Three of them are not delivered, which
  // gives n_or_abiertas 3, while the open list shows just OR-4 and OR-1.
  orden(uno_, v, "abierta", HOY.add_days(-3));
  orden(uno_, v, "terminada", HOY.add_days(-2));  // counts as not closed, is not listed as open
  orden(uno_, v, "entregada", HOY.add_days(-1));
  orden(uno_, v, "en_curso", HOY);
  presupuesto(uno_, v, "enviado", HOY.add_days(-10));
  presupuesto(uno_, v, "borrador", Date::from_ymd(2025, 12, 31).value());  // before the default range
  // Four appointments split as follows: tomorrow's and the one after count as pending, yesterday's
  // counts nowhere, and the requested one goes to n_bandeja instead of n_citas_pendientes.
  cita(uno_, v, "pendiente", HOY.add_days(1));
  cita(uno_, v, "confirmada", HOY.add_days(2));
  cita(uno_, v, "pendiente", HOY.add_days(-1));  // past
  cita(uno_, v, "solicitada", HOY.add_days(3));  // a portal request: the inbox
  // Another workshop's rows count nowhere.
  const Vehiculo ajeno = vehiculo(dos_, cliente(dos_, "Bea"), "9999ZZZ");
  orden(dos_, ajeno, "abierta", HOY);
  presupuesto(dos_, ajeno, "enviado", HOY);
  cita(dos_, ajeno, "pendiente", HOY.add_days(1));

  const http::Response r = web().get("/");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(plantilla(r), "vel_ui/inicio.html");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["sin_taller"], false);
  const std::pair<const char*, int> contadores[] = {
      {"n_clientes", 1},         {"n_vehiculos", 1},          {"n_or_abiertas", 3}, {"n_citas_pendientes", 2},
      {"n_presupuestos_pendientes", 1}, {"n_pedidos_por_recibir", 0}, {"n_bandeja", 1},  {"n_avisos", 1}};
  // The key is added to the message because the loop would otherwise report two numbers without
  // saying which counter differs.
  for (const auto& [clave, n] : contadores) EXPECT_EQ(ctx[clave], n) << clave;
  EXPECT_EQ(numeros(ctx["ordenes_abiertas"]), (std::vector<std::string>{"OR-4", "OR-1"}));
  EXPECT_EQ(ctx["proximas_citas"].size(), 2u);
  // Tomorrow's appointment is "pendiente" and the next day's "confirmada", so this state in first
  // place proves that the nearest comes first.
  EXPECT_EQ(ctx["proximas_citas"][0]["estado"], "pendiente");
  EXPECT_EQ(ctx["proximos_avisos"].size(), 1u);
  // The request carries no dates, so the range runs from 1 January to HOY. The draft quote of 31
  // December misses it by one day, leaving one of the two rows.
  EXPECT_EQ(ctx["desde"], "2026-01-01");
  EXPECT_EQ(ctx["hasta"], "2026-06-15");
  EXPECT_EQ(ctx["presupuestos_filas"].size(), 1u);
  // Unlike the open list, the explorer shows every state, delivered and finished included, newest
  // first.
  EXPECT_EQ(numeros(ctx["ordenes_filas"]), (std::vector<std::string>{"OR-4", "OR-3", "OR-2", "OR-1"}));
}

TEST_P(Inicio, ExplorerRangeAndStateFilters) {
  const Vehiculo v = vehiculo(uno_, cliente(uno_, "Ana"), "1234BCD");
  // Orders sit on 1 March, 31 March and 1 April so that both ends of a March range are tested: it
  // must hold two of them, not one or three.
  orden(uno_, v, "abierta", Date::from_ymd(2026, 3, 1).value());
  orden(uno_, v, "en_curso", Date::from_ymd(2026, 3, 31).value());
  orden(uno_, v, "en_curso", Date::from_ymd(2026, 4, 1).value());
  presupuesto(uno_, v, "enviado", Date::from_ymd(2026, 3, 10).value());
  presupuesto(uno_, v, "aceptado", Date::from_ymd(2026, 3, 11).value());
  // Reversed dates are swapped, and an unknown state or explorer is ignored: "nada" still finds
  // the order of 1 April and "x" falls back to presupuestos. A malformed start takes the default
  // one, giving all 2 quotes and 3 orders. The extreme years must also answer 200.
  const struct {
    std::string query;
    std::size_t presupuestos, ordenes;
    std::string explorador;
  } casos[] = {
      {"?desde=2026-03-01&hasta=2026-03-31", 2, 2, "presupuestos"},
      {"?desde=2026-03-31&hasta=2026-03-01&explorador=ordenes", 2, 2, "ordenes"},  // swapped
      {"?desde=2026-03-01&hasta=2026-03-31&estado_or=en_curso&estado_pre=aceptado", 1, 1, "presupuestos"},
      {"?desde=2026-04-01&hasta=2026-04-01&estado_or=nada&explorador=x", 0, 1, "presupuestos"},
      {"?desde=malo&hasta=9999-12-31", 2, 3, "presupuestos"},
      {"?desde=0001-01-01&hasta=0001-01-01", 0, 0, "presupuestos"},
  };
  auto c = web();
  for (const auto& caso : casos) {
    const http::Response r = c.get("/" + caso.query);
    ASSERT_EQ(r.status, 200) << caso.query;
    const json ctx = contexto(r);
    EXPECT_EQ(ctx["presupuestos_filas"].size(), caso.presupuestos) << caso.query;
    EXPECT_EQ(ctx["ordenes_filas"].size(), caso.ordenes) << caso.query;
    EXPECT_EQ(ctx["explorador"], caso.explorador) << caso.query;
  }
}

TEST_P(Inicio, GlobalSearchIgnoresCaseAndAccentsAndKeepsToTheWorkshop) {
  const Cliente jose = cliente(uno_, "José", "Núñez", "jose.nunez@correo.es");
  cliente(uno_, "MARÍA", "López");
  const Vehiculo v = vehiculo(uno_, jose, "5757KLM", "Citroën");
  // The number is fixed at 57 so that one query can match both this order and the plate 5757KLM.
  orden(uno_, v, "abierta", HOY, 57);
  orden(uno_, vehiculo(uno_, cliente(uno_, "Otro"), "1111AAA"), "abierta", HOY, 12);
  // The other workshop repeats the first name, the start of the plate and the order number, so a
  // leak would add a second entry to the "jose" and "57" cases.
  const Cliente ajeno = cliente(dos_, "José", "Ajeno");
  orden(dos_, vehiculo(dos_, ajeno, "5757ZZZ"), "abierta", HOY, 57);

  // Orders are found by number or by the customer's first name, hence OR-57 for "jose" but none
  // for "nunez". Plates match despite the blank in "5757 klm". The "%_" case must find nothing:
  // taken as SQL LIKE wildcards it would match any non-empty text.
  const struct {
    std::string q;
    std::vector<std::string> clientes, vehiculos, ordenes;
  } casos[] = {
      {"jose", {"José Núñez"}, {}, {"OR-57"}},
      {"JoSÉ", {"José Núñez"}, {}, {"OR-57"}},
      {"nunez", {"José Núñez"}, {}, {}},
      {"maria", {"MARÍA López"}, {}, {}},
      {"co", {"José Núñez"}, {}, {}},  // two letters of the e-mail address
      {"citroen", {}, {"5757KLM"}, {}},
      {"5757 klm", {}, {"5757KLM"}, {}},
      {"57", {}, {"5757KLM"}, {"OR-57"}},
      {"12", {}, {}, {"OR-12"}},
      {"%_", {}, {}, {}},
  };
  auto c = web();
  for (const auto& caso : casos) {
    // Blanks, accented letters and above all the percent sign of "%_" have to be encoded, or the
    // server would decode a different query.
    const http::Response r = c.get("/buscar/?q=" + core::text::percent_encode_component(caso.q));
    ASSERT_EQ(r.status, 200) << caso.q;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_buscar_resultados.html") << caso.q;
    const json ctx = contexto(r);
    std::vector<std::string> cs, vs, os;
    for (const json& x : ctx["clientes"]) cs.push_back(x["nombre"]);
    for (const json& x : ctx["vehiculos"]) vs.push_back(x["matricula"]);
    for (const json& x : ctx["ordenes"]) os.push_back(x["numero"]);
    EXPECT_EQ(cs, caso.clientes) << caso.q;
    EXPECT_EQ(vs, caso.vehiculos) << caso.q;
    EXPECT_EQ(os, caso.ordenes) << caso.q;
    // The flag must be true as soon as one of the three lists has an entry, and false when all are
    // empty.
    EXPECT_EQ(ctx["hay"], !cs.empty() || !vs.empty() || !os.empty()) << caso.q;
  }
  // Fewer than two characters: an empty body.
  for (const char* q : {"", "j", "%20%20j%20", "%C3%A9"}) {
    // These values are already encoded. The third is a single letter once trimmed, and the last is
    // "é", two bytes but one character, so the minimum counts characters.
    const http::Response r = c.get(std::string("/buscar/?q=") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.body, "") << q;
  }
}

TEST_P(Inicio, GlobalSearchShowsAtMostSixOfEachKind) {
  for (int i = 0; i < 8; ++i) {
    const Cliente c = cliente(uno_, "Pérez " + std::to_string(i));
    // Opening dates run backwards while numbers grow: OR-1 opens today and OR-8 seven days ago.
    // Sorting by number would therefore put OR-8 first.
    orden(uno_, vehiculo(uno_, c, "000" + std::to_string(i) + "PRZ"), "abierta", HOY.add_days(-i));
  }
  const json ctx = contexto(web().get("/buscar/?q=perez"));
  EXPECT_EQ(ctx["clientes"].size(), 6u);
  EXPECT_EQ(ctx["clientes"][0]["nombre"], "Pérez 0");
  EXPECT_EQ(ctx["ordenes"].size(), 6u);
  EXPECT_EQ(ctx["ordenes"][0]["numero"], "OR-1");  // the newest opening first
  // Vehicles need their own query, because "perez" is in the customers' names and not in the
  // plates.
  EXPECT_EQ(contexto(web().get("/buscar/?q=prz"))["vehiculos"].size(), 6u);
}

TEST_P(Inicio, ChartsFollowTheRangeAndFadeTheStatesOutsideTheFilter) {
  const Vehiculo v = vehiculo(uno_, cliente(uno_, "Ana"), "1234BCD");
  orden(uno_, v, "abierta", Date::from_ymd(2026, 3, 1).value());
  orden(uno_, v, "en_curso", Date::from_ymd(2026, 3, 2).value());
  // With this order counted, "En curso" would be 2 instead of the 1 expected below.
  orden(uno_, v, "en_curso", Date::from_ymd(2025, 3, 2).value());  // outside the range
  presupuesto(uno_, v, "enviado", Date::from_ymd(2026, 3, 10).value());
  auto c = web();
  const json todo = contexto(c.get("/?desde=2026-01-01&hasta=2026-06-15"))["datos_graficas"];
  const json& ordenes = todo["ordenes_estado"];
  ASSERT_EQ(ordenes["etiquetas"].size(), ordenes["colores"].size());
  // Keyed by label so that the checks do not depend on the order in which the chart lists its
  // states.
  std::map<std::string, std::pair<int, std::string>> por_etiqueta;
  for (std::size_t i = 0; i < ordenes["etiquetas"].size(); ++i)
    por_etiqueta[ordenes["etiquetas"][i]] = {ordenes["numeros"][i], ordenes["colores"][i]};
  EXPECT_EQ(por_etiqueta.at("Abierta"), (std::pair<int, std::string>{1, "#0b5cab"}));
  EXPECT_EQ(por_etiqueta.at("En curso"), (std::pair<int, std::string>{1, "#3b82f6"}));
  // With no invoices the chart data still has both keys, each with an empty array.
  EXPECT_EQ(todo["facturacion"], (json{{"etiquetas", json::array()}, {"total", json::array()}}));
  // Makes the colour comparison at the end meaningful, since two empty arrays would be equal too.
  EXPECT_NE(todo["presupuestos"]["colores"], json::array());

  const json filtrado = contexto(c.get("/?desde=2026-01-01&hasta=2026-06-15&estado_or=en_curso"))["datos_graficas"];
  const json& f = filtrado["ordenes_estado"];
  // The filter keeps the labels and changes the rest: "Abierta" goes from 1 and its blue to 0 and
  // grey, while "En curso" keeps its count and colour.
  for (std::size_t i = 0; i < f["etiquetas"].size(); ++i) {
    const bool elegido = f["etiquetas"][i] == "En curso";
    EXPECT_EQ(f["colores"][i], elegido ? "#3b82f6" : "#d8dde5") << f["etiquetas"][i];
    EXPECT_EQ(f["numeros"][i], elegido ? 1 : 0) << f["etiquetas"][i];
  }
  // The presupuestos chart keeps its own colours: only its own filter fades it.
  EXPECT_EQ(filtrado["presupuestos"]["colores"], todo["presupuestos"]["colores"]);
}

// TEST_P bodies only run through an instantiation, so the suite needs this line.
VEL_WEB_INSTANTIATE(Inicio);

}  // namespace
}  // namespace uitest
