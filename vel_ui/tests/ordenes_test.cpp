// The repair-order screens through the whole pipeline on each engine: the
// list and its filters, the vehicle picker, the new order and its second
// submit, the order page, the header edit, the annulment and its second
// submit, the PDF, the lines section with its totals and approval marks,
// the lock of invoiced and annulled orders and the workshop boundary.
#include "vel_ui/views/ordenes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ui_test_support.h"
#include "vel_core/datetime.h"
#include "vel_core/db/registry.h"
#include "vel_core/db/transaction.h"
#include "vel_core/text.h"
#include "vel_domain/services/facturacion.h"
#include "vel_domain/services/numeracion.h"

namespace uitest {
namespace {

using core::Decimal;
using domain::Cliente;
using domain::LineaDocumento;
using domain::NotaOrden;
using domain::OrdenReparacion;
using domain::Vehiculo;

// Parses amounts from text, so an expected value such as "12.50" is an exact decimal and never
// passes through a binary double.
Decimal D(std::string_view s) { return Decimal::from_string(s); }

// Sets up two workshops, each with a customer and a vehicle. Dos also has an order with one line,
// the foreign record that requests made for Uno must not reach. Uno starts without orders, so the
// first one a test opens gets number 1, which the expected numbers and counts below rely on. The
// static helpers write through the models and services, so a test can arrange states that the
// screens themselves would refuse.
class Ordenes : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so the derived body has to
    // stop by itself before it touches the database.
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    // The default user belongs to Uno, so a client from web() without an argument acts for that
    // workshop.
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    // The order of the steps matters: the vehicle takes the customer's id, the order takes both
    // ids, and the line takes the order's.
    ana_ = cliente(uno_, "Ana", "600 123 456");
    coche_ = vehiculo(uno_, ana_, "1234BCD", "Seat", "Ibiza");
    ajena_ = cliente(dos_, "Berta", "611222333");
    coche_ajeno_ = vehiculo(dos_, ajena_, "9999ZZZ", "Opel", "Corsa");
    orden_ajena_ = orden(dos_, ajena_, coche_ajeno_);
    linea_ajena_ = linea(dos_, orden_ajena_, "Ajena", "1", "10.00");
  }

  // Gives a new client that is already logged in, as the administrator of Uno unless another user
  // is passed. Each call makes a separate client, which the test with two simultaneous submits
  // needs.
  core::middleware::WebTestClient web(const core::auth::User* quien = nullptr) {
    auto c = client(aplicacion());
    c.force_login(quien ? *quien : admin_);
    return c;
  }

  // Stores a customer inside the scope of its workshop. The surname is fixed, which is why the
  // expected full name is "Ana Pérez" and why a search for the surname could also match the
  // customer of Dos. Pass activo as false for a customer that the picker must leave out.
  static Cliente cliente(const domain::Taller& t, const std::string& nombre, const std::string& telefono,
                         bool activo = true) {
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.apellidos = "Pérez";
    c.telefono = telefono;
    c.nif = "12345678Z";
    c.activo = activo;
    c.save();
    return c;
  }

  // Stores a vehicle for a customer. The caller passes a workshop and customer that belong
  // together; nothing here checks the pair.
  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula,
                           const std::string& marca = "Renault", const std::string& modelo = "Clio") {
    domain::UsarTaller scope(t.id.get());
    Vehiculo v;
    v.taller = t.id.get();
    v.cliente = c.id.get();
    v.matricula = matricula;
    v.marca = marca;
    v.modelo = modelo;
    v.save();
    return v;
  }

  // Opens an order through the numbering service, so it takes the next number of its workshop. The
  // state is written as given, which lets a test start from "facturada" or "anulada" without an
  // invoice or an annulment having taken place.
  static OrdenReparacion orden(const domain::Taller& t, const Cliente& c, const Vehiculo& v,
                               std::string_view estado = "abierta", std::string_view tipo = "averia") {
    domain::UsarTaller scope(t.id.get());
    OrdenReparacion o;
    o.taller = t.id.get();
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    o.estado = std::string(estado);
    o.tipo = std::string(tipo);
    domain::services::asignar_numero_y_guardar(o);
    return o;
  }

  // Stores a line directly, without the order page's check for locked orders, so even an invoiced
  // order can be given one. Discount and VAT stay at the model's defaults, and the totals expected
  // below work out with no discount and 21 %.
  static LineaDocumento linea(const domain::Taller& t, const OrdenReparacion& o, const std::string& descripcion,
                              std::string_view cantidad, std::string_view precio, std::int64_t posicion = 1) {
    domain::UsarTaller scope(t.id.get());
    LineaDocumento l;
    l.taller = t.id.get();
    l.orden_reparacion = o.id.get();
    l.descripcion = descripcion;
    l.cantidad = D(cantidad);
    l.precio_unitario = D(precio);
    l.orden = posicion;
    l.save();
    return l;
  }

  static OrdenReparacion recargar(const OrdenReparacion& o) { return OrdenReparacion::todos().get({{"pk", o.id.get()}}); }
  static LineaDocumento recargar(const LineaDocumento& l) { return LineaDocumento::todos().get({{"pk", l.id.get()}}); }
  // Writes the state on a freshly read copy, past the edit form, which refuses values such as
  // "facturada". The caller's own object keeps its old state, so compare with recargar()
  // afterwards.
  static void fijar_estado(const OrdenReparacion& o, std::string_view estado) {
    OrdenReparacion r = recargar(o);
    r.estado = std::string(estado);
    r.save();
  }
  // Returns the order's lines that aren't soft-deleted, sorted by position and then by creation
  // time. Tests rely on that sort when they take back() as the line added last.
  std::vector<LineaDocumento> vivas(const OrdenReparacion& o) const {
    return LineaDocumento::todos()
        .filter({{"orden_reparacion", o.id.get()}, {"borrado_en__isnull", true}})
        .order_by({"orden", "creado_en"})
        .all();
  }
  // The result has no defined sort, so tests check for a single note before they read element 0.
  std::vector<NotaOrden> notas(const OrdenReparacion& o) const {
    return NotaOrden::todos().filter({{"orden_reparacion", o.id.get()}}).all();
  }

  // Serves both as the prefix of the order's other addresses and as the exact Location expected
  // after a successful action.
  static std::string base(const OrdenReparacion& o) { return "/ordenes/" + o.id.get().str() + "/"; }
  // The order and the line are independent arguments, so a test can ask for a line under an order
  // it doesn't belong to and expect a 404.
  static std::string de_linea(const OrdenReparacion& o, const LineaDocumento& l, const std::string& accion) {
    return base(o) + "linea/" + l.id.get().str() + "/" + accion + "/";
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_;
  Cliente ana_, ajena_;
  Vehiculo coche_, coche_ajeno_;
  OrdenReparacion orden_ajena_;
  LineaDocumento linea_ajena_;
};

// Extracts the order numbers in the sequence listed, so one comparison checks both the filter and
// the sort. A number may arrive in the JSON as text or as an integer; both are read.
std::vector<std::int64_t> numeros(const json& ordenes) {
  std::vector<std::int64_t> out;
  for (const json& o : ordenes) out.push_back(o["numero"].is_string() ? std::stoll(o["numero"].get<std::string>())
                                                                      : o["numero"].get<std::int64_t>());
  return out;
}

// ---------------------------------------------------------------- list

TEST_P(Ordenes, ListFiltersByTypeStateAndOriginAndIgnoresUnknownValues) {
  // Numbers 1..4 in opening order; the newest opening comes first.
  const OrdenReparacion a = orden(uno_, ana_, coche_, "abierta", "averia");
  const OrdenReparacion b = orden(uno_, ana_, coche_, "terminada", "revision");
  const OrdenReparacion c = orden(uno_, ana_, coche_, "terminada", "averia");
  // Not const, unlike the three before it, because it is marked as imported below.
  OrdenReparacion d = orden(uno_, ana_, coche_, "entregada", "pre_itv");
  {
    domain::UsarTaller scope(uno_.id.get());
    // A filled importado_de is what puts order 4 under "importados"; the other three leave it
    // unset and count as "nativos".
    d.importado_de = "piloto";
    d.save();
    // A fifth order, deleted at once. It appears in none of the expected lists, not even the one
    // without filters.
    OrdenReparacion borrada = orden(uno_, ana_, coche_);
    borrada.soft_delete();
  }
  auto c_web = web();
  struct Caso {
    std::string query;
    std::vector<std::int64_t> esperados;
  };
  // An unknown value drops its own filter and leaves the others working: in
  // "?tipo=chapa&estado=terminada" the type is ignored and the state still selects orders 3 and 2.
  // With the known type "averia" the same state leaves order 3 alone.
  const Caso casos[] = {
      {"", {4, 3, 2, 1}},
      {"?estado=terminada", {3, 2}},
      {"?estado=cerrada", {4, 3, 2, 1}},
      {"?tipo=averia", {3, 1}},
      {"?tipo=chapa&estado=terminada", {3, 2}},
      {"?tipo=averia&estado=terminada", {3}},
      {"?importado=importados", {4}},
      {"?importado=nativos", {3, 2, 1}},
      {"?importado=otros", {4, 3, 2, 1}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.query);
    const http::Response r = c_web.get("/ordenes/" + caso.query);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/ordenes_list.html");
    EXPECT_EQ(numeros(contexto(r)["ordenes"]), caso.esperados);
  }
  const json ctx = contexto(c_web.get("/ordenes/?tipo=chapa&estado=terminada&importado=nativos"));
  // The context repeats the requested value even when the filter ignored it, as with "chapa" here.
  EXPECT_EQ(ctx["filtro_tipo"], "chapa");
  EXPECT_EQ(ctx["filtro_estado"], "terminada");
  EXPECT_EQ(ctx["filtro_importado"], "nativos");
  // The query string ends in "&", so a further parameter can be appended to it directly while the
  // filters are kept.
  EXPECT_EQ(ctx["qs_extra"], "tipo=chapa&estado=terminada&importado=nativos&");
  EXPECT_EQ(ctx["tipos"].size(), 8u);
  EXPECT_EQ(ctx["estados"].size(), 10u);
  // The first row is order 4, opened last, so the labels expected below are those of "entregada"
  // and "pre_itv".
  const json fila = contexto(c_web.get("/ordenes/"))["ordenes"][0];
  EXPECT_EQ(fila["cliente"]["nombre_completo"], "Ana Pérez");
  EXPECT_EQ(fila["vehiculo"]["matricula"], "1234BCD");
  EXPECT_EQ(fila["estado_label"], "Entregada");
  EXPECT_EQ(fila["tipo_label"], "Pre-ITV");
  (void)a, (void)b, (void)c;
}

// ---------------------------------------------------------------- vehicle picker

TEST_P(Ordenes, PickerSearchHonoursItsLimits) {
  auto c = web();
  // Without a destination, or with an unknown one such as "factura", the picker falls back to
  // "presupuesto".
  EXPECT_EQ(contexto(c.get("/doc/seleccionar-vehiculo/"))["destino"], "presupuesto");
  EXPECT_EQ(contexto(c.get("/doc/seleccionar-vehiculo/?destino=orden"))["destino"], "orden");
  EXPECT_EQ(contexto(c.get("/doc/seleccionar-vehiculo/?destino=factura"))["destino"], "presupuesto");

  // The vehicle itself would match "leon"; its customer being inactive is what keeps it out of the
  // results.
  const Cliente inactivo = cliente(uno_, "Carla", "622000000", false);
  vehiculo(uno_, inactivo, "5555KKK", "Seat", "Leon");
  // Runs one search and returns its context. The checks inside are EXPECT, not ASSERT, because
  // ASSERT returns without a value and so doesn't compile in a lambda that returns one.
  const auto buscar = [&](const std::string& q, const std::string& destino = "orden") {
    const http::Response r = c.get("/doc/buscar-vehiculo/?destino=" + destino + "&q=" + q, {.htmx = true});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_doc_buscar_vehiculo.html");
    return contexto(r);
  };
  EXPECT_TRUE(buscar("s")["resultados"].empty());      // one character
  EXPECT_TRUE(buscar("%20s%20")["resultados"].empty());  // one once trimmed
  EXPECT_TRUE(buscar("leon")["resultados"].empty());   // inactive customer
  EXPECT_TRUE(buscar("corsa")["resultados"].empty());  // another workshop
  // These cover the start of a plate, the make in another case, part of the model, the first name,
  // the accented surname and part of the phone with its space. Each must find the Ibiza alone,
  // although Berta in the other workshop and the inactive Carla share the surname.
  for (const char* q : {"1234b", "SEAT", "ibi", "ana", "p%C3%A9rez", "123%20456"}) {
    SCOPED_TRACE(q);
    const json ctx = buscar(std::string(q));
    ASSERT_EQ(ctx["resultados"].size(), 1u);
    // The chosen vehicle travels in the query string, where the form of the new document reads it
    // to preselect it.
    EXPECT_EQ(ctx["resultados"][0]["elegir_url"],
              "/clientes/" + ana_.id.get().str() + "/orden/nueva/?vehiculo=" + coche_.id.get().str());
  }
  EXPECT_EQ(buscar("ibiza", "presupuesto")["resultados"][0]["elegir_url"],
            "/clientes/" + ana_.id.get().str() + "/presupuesto/nuevo/?vehiculo=" + coche_.id.get().str());

  // 21 matches: the first 20 by customer name, then plate.
  for (int i = 0; i < 20; ++i) vehiculo(uno_, ana_, "FLOTA" + std::to_string(100 + i), "Ford", "Transit");
  // "transit" matches exactly the 20 Fords, so it shows the sort by plate. The limit itself shows
  // in the search for "ana", which matches those 20 and the Ibiza, 21 in all, and still returns
  // 20.
  const json flota = buscar("transit");
  ASSERT_EQ(flota["resultados"].size(), 20u);
  EXPECT_EQ(flota["resultados"][0]["matricula"], "FLOTA100");
  EXPECT_EQ(buscar("ana")["resultados"].size(), 20u);

  // Management only.
  const auto mecanico = usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x"));
  auto m = web(&mecanico);
  EXPECT_EQ(m.get("/doc/seleccionar-vehiculo/").status, 403);
  EXPECT_EQ(m.get("/doc/buscar-vehiculo/?q=ibiza").status, 403);
  // The mechanic is logged in and may see the order list, so the two 403 answers above come from
  // the picker's own restriction.
  EXPECT_EQ(m.get("/ordenes/").status, 200);
}

// ---------------------------------------------------------------- new order

TEST_P(Ordenes, NewOrderOpensAbiertaWithTheNextNumber) {
  orden(uno_, ana_, coche_);  // OR-1
  // This plate sorts before "1234BCD" although the vehicle was stored later, so the form's list
  // has to be sorted by plate to pass.
  const Vehiculo otro = vehiculo(uno_, ana_, "0000AAA");
  auto c = web();
  const std::string url = "/clientes/" + ana_.id.get().str() + "/orden/nueva/";
  http::Response r = c.get(url + "?vehiculo=" + coche_.id.get().str());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/orden_form.html");
  json ctx = contexto(r);
  EXPECT_EQ(ctx["vehiculo_presel"], coche_.id.get().str());
  ASSERT_EQ(ctx["vehiculos"].size(), 2u);
  EXPECT_EQ(ctx["vehiculos"][0]["matricula"], "0000AAA");  // by plate
  EXPECT_EQ(ctx["tipos"].size(), 8u);
  // A preselection that isn't a valid id is dropped and the form still opens, whereas the same
  // value in a POST is answered with 404.
  EXPECT_EQ(contexto(c.get(url + "?vehiculo=nada"))["vehiculo_presel"], nullptr);

  // "chapa" isn't a known type and is stored as "averia". The spaces around the mileage and the
  // fault text are trimmed before they are read.
  r = c.post(url,
             {{"vehiculo", coche_.id.get().str()},
              {"tipo", "chapa"},
              {"km_entrada", " 125300 "},
              {"averia", "  Ruido al frenar  "}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // Number 1 is taken by the order opened at the start, so finding the new one under number 2 also
  // checks the numbering.
  const OrdenReparacion nueva = OrdenReparacion::todos().get({{"numero", 2}, {"taller", uno_.id.get()}});
  EXPECT_EQ(r.headers.value("Location"), base(nueva));
  EXPECT_EQ(nueva.estado.get(), "abierta");
  EXPECT_EQ(nueva.tipo.get(), "averia");
  EXPECT_EQ(nueva.km_entrada.get(), 125300);
  EXPECT_EQ(nueva.descripcion_averia_cliente.get(), "Ruido al frenar");
  EXPECT_EQ(nueva.vehiculo.get(), coche_.id.get());
  EXPECT_EQ(nueva.cliente.get(), ana_.id.get());

  // A negative mileage doesn't refuse the form: the order is opened and the mileage is left
  // absent.
  r = c.post(url, {{"vehiculo", otro.id.get().str()}, {"tipo", "neumaticos"}, {"km_entrada", "-5"}}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  const OrdenReparacion tercera = OrdenReparacion::todos().get({{"numero", 3}, {"taller", uno_.id.get()}});
  EXPECT_EQ(tercera.tipo.get(), "neumaticos");
  EXPECT_EQ(tercera.km_entrada.get(), std::nullopt);
}

// A vehicle has to belong to the customer in the address, and the customer to the user's workshop;
// otherwise the answer is 404. A customer without vehicles gets the form back with a message.
TEST_P(Ordenes, NewOrderRefusesForeignVehiclesAndCustomersWithoutVehicles) {
  const Cliente otro_cliente = cliente(uno_, "Dora", "633000000");
  const Vehiculo de_otro = vehiculo(uno_, otro_cliente, "7777DDD");
  auto c = web();
  const std::string url = "/clientes/" + ana_.id.get().str() + "/orden/nueva/";
  // In turn: the vehicle of another customer in the same workshop, one from the other workshop,
  // text that isn't an id, and an empty value.
  for (const std::string& vehiculo : {de_otro.id.get().str(), coche_ajeno_.id.get().str(), std::string("nada"),
                                     std::string("")}) {
    SCOPED_TRACE(vehiculo);
    EXPECT_EQ(c.post(url, {{"vehiculo", vehiculo}}, {.csrf = true}).status, 404);
  }
  EXPECT_EQ(c.get("/clientes/" + ajena_.id.get().str() + "/orden/nueva/").status, 404);
  // Customer and vehicle do match each other here, so the refusal comes from the workshop alone.
  EXPECT_EQ(c.post("/clientes/" + ajena_.id.get().str() + "/orden/nueva/", {{"vehiculo", coche_ajeno_.id.get().str()}},
                   {.csrf = true})
                .status,
            404);

  const Cliente sin_coche = cliente(uno_, "Eva", "644000000");
  // The posted vehicle belongs to Ana and would give a 404 for a customer who has vehicles. Having
  // none is answered first, with the form and its message.
  const http::Response r =
      c.post("/clientes/" + sin_coche.id.get().str() + "/orden/nueva/", {{"vehiculo", coche_.id.get().str()}},
             {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/orden_form.html");
  EXPECT_EQ(contexto(r)["error"], ui::MSG_CLIENTE_SIN_VEHICULOS);
  // Counts after all the refused submits above, so none of them may have left an order behind.
  EXPECT_EQ(OrdenReparacion::todos().filter({{"taller", uno_.id.get()}}).count(), 0);
}

// The form carries a key, clave_envio, made when the page is shown. A submit whose key was already
// used is redirected to the order that key created. The test checks this first with two submits in
// sequence and then with two that overlap.
TEST_P(Ordenes, ASecondSubmitOfTheNewOrderFormCreatesNoSecondOrder) {
  auto c = web();
  const std::string url = "/clientes/" + ana_.id.get().str() + "/orden/nueva/";
  const std::string clave = contexto(c.get(url))["clave_envio"];
  ASSERT_EQ(clave.size(), 32u);
  // Both submits use this same form, as a double click or a resend would.
  const http::MultiDict form{{"vehiculo", coche_.id.get().str()}, {"clave_envio", clave}};
  const http::Response primera = c.post(url, form, {.csrf = true});
  const http::Response segunda = c.post(url, form, {.csrf = true});
  ASSERT_EQ(primera.status, 302) << primera.body;
  ASSERT_EQ(segunda.status, 302) << segunda.body;
  EXPECT_EQ(segunda.headers.value("Location"), primera.headers.value("Location"));
  EXPECT_EQ(OrdenReparacion::todos().filter({{"taller", uno_.id.get()}}).count(), 1);
  // Another form (a fresh key) opens another order.
  const std::string otra = contexto(c.get(url))["clave_envio"];
  // Each showing of the form brings a fresh key; with a repeated one, a second genuine order would
  // be taken for a resend.
  EXPECT_NE(otra, clave);
  ASSERT_EQ(c.post(url, {{"vehiculo", coche_.id.get().str()}, {"clave_envio", otra}}, {.csrf = true}).status, 302);
  EXPECT_EQ(OrdenReparacion::todos().filter({{"taller", uno_.id.get()}}).count(), 2);

  // The second submit arriving while the first is still numbering its order
  // waits for it and then finds the order made.
  const std::string tercera = contexto(c.get(url))["clave_envio"];
  // The overlapping submit runs on another thread, so it gets its own client and the two threads
  // don't share one.
  auto c2 = web();
  // Lets the first call of the hook launch the second submit and makes later calls return at once,
  // so no further submits are started.
  std::atomic<bool> lanzado{false};
  std::future<http::Response> paralela;
  // The hook runs inside the first POST, while its order is being numbered, which is what makes
  // the two submits overlap. It captures locals by reference, so it must be removed before they go
  // out of scope.
  domain::services::detail::fijar_tras_leer_numero(
      [&](const core::orm::Meta&, const core::Uuid&, std::int64_t) {
        if (lanzado.exchange(true)) return;
        // The async policy forces a thread of its own. A deferred call would run at get(), after
        // the first submit had finished, and there would be no overlap.
        paralela = std::async(std::launch::async, [&] {
          return c2.post(url, {{"vehiculo", coche_.id.get().str()}, {"clave_envio", tercera}}, {.csrf = true});
        });
        // Gives the second submit time to arrive while the first is still open. Waiting for its
        // result here would block both, since the second is waiting for the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      });
  const http::Response r1 = c.post(url, {{"vehiculo", coche_.id.get().str()}, {"clave_envio", tercera}}, {.csrf = true});
  // Removed before the assertions, because a failed ASSERT returns from the test and would leave a
  // hook that refers to destroyed locals.
  domain::services::detail::fijar_tras_leer_numero(nullptr);
  // An invalid future means the hook didn't run and nothing overlapped; calling get() on it would
  // be undefined.
  ASSERT_TRUE(paralela.valid());
  const http::Response r2 = paralela.get();
  ASSERT_EQ(r1.status, 302) << r1.body;
  ASSERT_EQ(r2.status, 302) << r2.body;
  EXPECT_EQ(r2.headers.value("Location"), r1.headers.value("Location"));
  // One order from the repeated form, one from the fresh key and one from the overlapping pair
  // make three.
  EXPECT_EQ(OrdenReparacion::todos().filter({{"taller", uno_.id.get()}}).count(), 3);
}

// ---------------------------------------------------------------- order page

TEST_P(Ordenes, OrderPageShowsLinesTotalsTabsAndTheActionsOfItsState) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  auto c = web();
  http::Response r = c.get(base(o));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/orden_detail.html");
  json ctx = contexto(r);
  EXPECT_EQ(ctx["editable"], true);
  // Being editable isn't enough to be invoiced: the order also needs a line, as the second half of
  // this check shows.
  EXPECT_EQ(ctx["puede_facturar"], false);  // no lines yet
  EXPECT_EQ(ctx["factura_or"], nullptr);
  EXPECT_EQ(ctx["prioridades"].size(), 4u);
  EXPECT_TRUE(ctx["tipos_linea"].empty());
  EXPECT_EQ(ctx["opciones_tipo_nueva"].size(), 4u);  // the TipoLinea choices
  EXPECT_EQ(ctx["orden"]["cliente"]["nombre_completo"], "Ana Pérez");
  for (const char* id : {"id=\"seccion-lineas\"", "id=\"tab-vehiculo\"", "id=\"tab-inspeccion\"", "id=\"tab-tareas\"",
                         "id=\"tab-informe\"", "id=\"tab-fotos\"", "id=\"tab-notas\"", "id=\"tab-citas\"",
                         "id=\"tab-detalles\"", "id=\"seccion-tareas\"", ">Detalles<", "/editar/", "/anular/"})
    EXPECT_NE(r.body.find(id), std::string::npos) << id;
  // The page is searched as well as the context, so the flag and the link shown to the user can't
  // drift apart.
  EXPECT_EQ(r.body.find("/facturar/"), std::string::npos);

  // 2 × 30.00 is 60.00, and 21 % VAT adds 12.60, which gives 72.60. The context carries it once
  // with a decimal point and once formatted for display.
  linea(uno_, o, "Pastillas", "2", "30.00", 1);
  ctx = contexto(c.get(base(o)));
  EXPECT_EQ(ctx["puede_facturar"], true);
  EXPECT_EQ(ctx["lineas"].size(), 1u);
  EXPECT_EQ(ctx["totales"]["total"], "72.60");
  EXPECT_EQ(ctx["totales"]["total_txt"], "72,60 €");
  EXPECT_NE(c.get(base(o)).body.find("/ordenes/" + o.id.get().str() + "/facturar/"), std::string::npos);

  // Invoiced: locked, with a link to the invoice and no invoice action.
  {
    domain::UsarTaller scope(uno_.id.get());
    // The service takes an order it can modify, and the test's own object is const, so it works on
    // a freshly read copy.
    OrdenReparacion para_facturar = recargar(o);
    // The invoice needs a series of its own for the current year, obtained before it is issued.
    const auto serie = domain::services::obtener_serie(uno_, "factura", core::today_local().year());
    domain::services::emitir_factura_desde_or(para_facturar, "F1", core::today_local(), serie);
  }
  r = c.get(base(o));
  ctx = contexto(r);
  EXPECT_EQ(ctx["editable"], false);
  EXPECT_EQ(ctx["puede_facturar"], false);
  ASSERT_TRUE(ctx["factura_or"].is_object());
  EXPECT_FALSE(ctx["factura_or"]["numero_completo"].get<std::string>().empty());
  EXPECT_EQ(r.body.find("/facturar/"), std::string::npos);
  // The order's id is part of the searched text, so an edit link of some other record on the page
  // wouldn't count.
  EXPECT_EQ(r.body.find(o.id.get().str() + "/editar/"), std::string::npos);
  EXPECT_EQ(r.body.find(o.id.get().str() + "/anular/"), std::string::npos);
  // No section offers its actions any more; booking an appointment is the
  // one that stays.
  for (const char* accion : {"/linea/nueva/", "/aprobar/", "/tarea/nueva/", "/nota/nueva/", "/foto/subir/"})
    EXPECT_EQ(r.body.find(accion), std::string::npos) << accion;
  EXPECT_NE(r.body.find("/cita/nueva/"), std::string::npos);
}

// The summary link is offered in any of the states tried here, while the one saying the car is
// ready appears once the order is "terminada". Both depend on the customer's phone giving a usable
// number.
TEST_P(Ordenes, WhatsAppLinksOfTheOrder) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  auto c = web();
  json ctx = contexto(c.get(base(o)));
  // A desktop without a linked cloud: the text carries no portal address.
  const std::string esperado = "https://wa.me/34600123456?text=" +
                               core::text::percent_encode("Hola Ana Pérez, le enviamos el resumen de su OR-1 del "
                                                          "vehículo 1234BCD. — Uno",
                                                          "/");
  // The stored phone "600 123 456" loses its spaces and gains the prefix 34, which gives
  // 34600123456. OR-1 is the number of the single order opened here.
  EXPECT_EQ(ctx["wa_orden_url"], esperado);
  EXPECT_EQ(ctx["wa_coche_listo_url"], nullptr);
  fijar_estado(o, "terminada");
  ctx = contexto(c.get(base(o)));
  EXPECT_EQ(ctx["wa_coche_listo_url"],
            "https://wa.me/34600123456?text=" +
                core::text::percent_encode("Hola Ana Pérez, su vehículo 1234BCD ya está reparado y puede pasar a "
                                           "recogerlo. — Uno",
                                           "/"));
  // In the cloud the summary links the portal's repairs page.
  install_patch({{"VEL_REQUIERE_LOGIN", true}, {"VEL_NODO", "cloud"}});
  // Compares just the end of the message, the part that differs from the desktop text above.
  const std::string texto = contexto(c.get(base(o)))["wa_orden_url"];
  EXPECT_NE(texto.find(core::text::percent_encode("área de cliente: http://testserver/portal/reparaciones/ — Uno", "/")),
            std::string::npos)
      << texto;
  // No usable phone, no links.
  {
    domain::UsarTaller scope(uno_.id.get());
    // Changes a copy, so the fixture's ana_ keeps its phone in memory while the stored row gets
    // the unusable one.
    Cliente sin = ana_;
    sin.telefono = "12";
    sin.save();
  }
  ctx = contexto(c.get(base(o)));
  EXPECT_EQ(ctx["wa_orden_url"], nullptr);
  // The order is still "terminada", so the missing phone is the reason this link is gone.
  EXPECT_EQ(ctx["wa_coche_listo_url"], nullptr);
}

// ---------------------------------------------------------------- header edit

TEST_P(Ordenes, HeaderEditSavesWorkingStatesAndLockedOrdersGoBack) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  auto c = web();
  http::Response r = c.get(base(o) + "editar/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/orden_form_editar.html");
  EXPECT_EQ(contexto(r)["form"]["field"]["estado"]["label"], "Estado");

  // "facturada" can't be chosen by hand. The form comes back with an error on the state, and the
  // diagnosis sent along with it isn't saved either.
  r = c.post(base(o) + "editar/", {{"estado", "facturada"}, {"diagnostico", "Discos gastados"}}, {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(contexto(r)["form"]["errors"]["estado"].empty());
  EXPECT_EQ(recargar(o).estado.get(), "abierta");
  EXPECT_EQ(recargar(o).diagnostico.get(), "");

  // An empty type is accepted and ends up as "averia", which is also what the order held before.
  r = c.post(base(o) + "editar/",
             {{"estado", "entregada"}, {"tipo", ""}, {"diagnostico", "Discos gastados"}, {"km_entrada", "98000"}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), base(o));
  const OrdenReparacion guardada = recargar(o);
  EXPECT_EQ(guardada.estado.get(), "entregada");
  EXPECT_EQ(guardada.tipo.get(), "averia");
  EXPECT_EQ(guardada.diagnostico.get(), "Discos gastados");
  EXPECT_EQ(guardada.km_entrada.get(), 98000);
  // Delivered is still a working state.
  EXPECT_EQ(c.get(base(o) + "editar/").status, 200);

  for (const std::string_view estado : {"facturada", "anulada"}) {
    SCOPED_TRACE(estado);
    // Set directly, since the edit form accepts neither opening nor leaving a locked state. The
    // second round moves the same order from "facturada" to "anulada".
    fijar_estado(o, estado);
    r = c.get(base(o) + "editar/");
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), base(o));
    // A form opened before the order was locked can still be posted. It is redirected to the order
    // like the GET, and the state stays as it was.
    r = c.post(base(o) + "editar/", {{"estado", "abierta"}}, {.csrf = true});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(recargar(o).estado.get(), estado);
  }
}

// ---------------------------------------------------------------- annulment

TEST_P(Ordenes, AnnulmentNeedsAReasonAndHappensOnce) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  auto c = web();
  const std::string url = base(o) + "anular/";
  http::Response r = c.get(url);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/orden_anular.html");
  EXPECT_EQ(contexto(r)["motivo"], "");
  EXPECT_EQ(contexto(r)["error"], "");

  // The reason is trimmed before it is checked, so spaces count as empty. The form returns with
  // status 200, and neither the state nor the notes change.
  r = c.post(url, {{"motivo", "   "}}, {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["error"], "Indique el motivo de la anulación.");
  EXPECT_EQ(contexto(r)["motivo"], "");
  EXPECT_NE(r.body.find("Indique el motivo de la anulación."), std::string::npos);
  EXPECT_EQ(recargar(o).estado.get(), "abierta");
  EXPECT_TRUE(notas(o).empty());

  r = c.post(url, {{"motivo", "  El cliente no acepta  "}}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), base(o));
  EXPECT_EQ(recargar(o).estado.get(), "anulada");
  // The reason is kept as a note of the order, trimmed and with a fixed prefix, so one annulment
  // means exactly one note.
  ASSERT_EQ(notas(o).size(), 1u);
  EXPECT_EQ(notas(o)[0].texto.get(), "Orden anulada: El cliente no acepta");

  // The second submit finds the order annulled.
  r = c.post(url, {{"motivo", "otra vez"}}, {.csrf = true});
  EXPECT_EQ(r.status, 302);
  // The repeated submit is redirected like the first, but its reason is discarded; still one note.
  EXPECT_EQ(notas(o).size(), 1u);
  EXPECT_EQ(c.get(url).status, 302);
}

// One thread annuls the order through the models and keeps its transaction open while the main
// thread posts the same annulment. The POST has to wait for the commit and then judge the state it
// finds, not one read earlier; otherwise a second note would appear.
TEST_P(Ordenes, AConcurrentAnnulmentWaitsForTheFirstAndChangesNothing) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  auto c = web();
  ASSERT_EQ(c.get(base(o) + "anular/").status, 200);  // the CSRF cookie
  // Another request annuls the order and holds its transaction open a while.
  std::promise<void> bloqueada;
  std::thread primera([&] {
    domain::UsarTaller scope(uno_.id.get());
    // The transaction and the closing of the connection below must name the same database, the one
    // that writes of this model go to.
    const std::string alias = core::db::alias_for(OrdenReparacion::model_meta().label, core::db::Operation::write);
    {
      core::db::Atomic tx(alias);
      // Locks the row until the transaction ends, so a request that wants to lock it too has to
      // wait.
      OrdenReparacion fila = OrdenReparacion::objects().filter({{"pk", o.id.get()}}).select_for_update().get();
      fila.estado = std::string(domain::EstadoOR::anulada);
      fila.save();
      NotaOrden nota;
      nota.taller = uno_.id.get();
      nota.orden_reparacion = o.id.get();
      nota.texto = "Orden anulada: primera";
      nota.save();
      // Signalled after the writes and before the commit, which is the moment the POST has to
      // meet.
      bloqueada.set_value();
      // Keeps the transaction open long enough for the POST to arrive and wait. The commit follows
      // when the inner block ends.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // Closes the connection this thread used, after the transaction has ended and before the
    // thread does.
    core::db::close_connection(alias);
  });
  bloqueada.get_future().wait();
  const http::Response r = c.post(base(o) + "anular/", {{"motivo", "segunda"}}, {.csrf = true});
  // Joined before any assertion: an early return with the thread still joinable would end the
  // whole program.
  primera.join();
  EXPECT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(recargar(o).estado.get(), "anulada");
  ASSERT_EQ(notas(o).size(), 1u);
  // The surviving note is the first request's; the reason "segunda" was not stored.
  EXPECT_EQ(notas(o)[0].texto.get(), "Orden anulada: primera");
}

// ---------------------------------------------------------------- PDF

TEST_P(Ordenes, PdfIsServedInlineUnderTheOrderNumber) {
  // Built by hand instead of with orden(), because the file name must show a chosen number, 57,
  // and not the next free one.
  OrdenReparacion o;
  {
    domain::UsarTaller scope(uno_.id.get());
    o.taller = uno_.id.get();
    o.numero = 57;
    o.cliente = ana_.id.get();
    o.vehiculo = coche_.id.get();
    o.save();
  }
  linea(uno_, o, "Aceite", "1", "45.00");
  const http::Response r = web().get(base(o) + "pdf/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type(), "application/pdf");
  EXPECT_EQ(r.headers.value("Content-Disposition"), "inline; filename=\"OR-57.pdf\"");
  // With a start position of 0, rfind matches at the very beginning or not at all, so the body has
  // to start with the PDF signature.
  EXPECT_EQ(r.body.rfind("%PDF", 0), 0u);
}

// ---------------------------------------------------------------- lines

TEST_P(Ordenes, AddingLinesReadsLenientNumbersAndKeepsTheTotals) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  auto c = web();
  const std::string url = base(o) + "linea/nueva/";
  // One submitted form with the values expected in the stored line.
  struct Caso {
    http::MultiDict form;
    std::string tipo, cantidad, precio, descuento, iva;
    std::string total;  // of the order afterwards
  };
  // All cases go to the same order, so the totals accumulate. The third adds 1.26 and 0.26 of VAT
  // to 32.67, which makes 34.19; the fourth falls back to a price of 0.00 and leaves that total
  // alone.
  const std::vector<Caso> casos = {
      // Defaults: 1 × 0.00, no discount, 21 %; an unknown type is a part.
      {{{"descripcion", "  Diagnosis  "}, {"tipo", "chapa"}}, "recambio", "1.000", "0.00", "0.00", "21.00", "0.00"},
      // 3 × 10,00 with 10 % discount at 21 %: 27.00 + 5.67.
      {{{"descripcion", "Filtros"}, {"tipo", "mano_obra"}, {"cantidad", "3"}, {"precio_unitario", "10,00"},
        {"descuento_pct", "10"}, {"tipo_iva", "21"}},
       "mano_obra", "3.000", "10.00", "10.00", "21.00", "32.67"},
      // Unreadable numbers take their defaults; an amount is rounded to its column.
      {{{"descripcion", "Tornillos"}, {"cantidad", "abc"}, {"precio_unitario", "1,255"}, {"tipo_iva", "NaN"}},
       "recambio", "1.000", "1.26", "0.00", "21.00", "34.19"},
      // A number the column cannot hold is the default as well.
      {{{"descripcion", "Tasa"}, {"tipo", "tasa"}, {"precio_unitario", "123456789012,5"}, {"tipo_iva", "0"}},
       "tasa", "1.000", "0.00", "0.00", "0.00", "34.19"},
  };
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const Caso& caso = casos[i];
    SCOPED_TRACE(i);
    const http::Response r = c.post(url, caso.form, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/_lineas_section.html");
    const std::vector<LineaDocumento> lineas = vivas(o);
    ASSERT_EQ(lineas.size(), i + 1);
    // The lines come sorted by position, so the last one is the line this case has just added.
    const LineaDocumento& l = lineas.back();
    // Positions count from 1, while the index of the cases counts from 0.
    EXPECT_EQ(l.orden.get(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(l.tipo.get(), caso.tipo);
    EXPECT_EQ(l.cantidad.get(), D(caso.cantidad));
    EXPECT_EQ(l.precio_unitario.get(), D(caso.precio));
    EXPECT_EQ(l.descuento_pct.get(), D(caso.descuento));
    EXPECT_EQ(l.tipo_iva.get(), D(caso.iva));
    EXPECT_EQ(contexto(r)["totales"]["total"], caso.total);
    EXPECT_EQ(contexto(r)["editando"], nullptr);
  }
  EXPECT_EQ(vivas(o)[0].descripcion.get(), "Diagnosis");
  // No description, no line.
  ASSERT_EQ(c.post(url, {{"descripcion", "   "}, {"precio_unitario", "5"}}, {.csrf = true, .htmx = true}).status, 200);
  // The answer is still 200 with the section; the count is what shows that nothing was stored.
  EXPECT_EQ(vivas(o).size(), casos.size());
  // A plain GET only shows the section.
  EXPECT_EQ(c.get(url, {.htmx = true}).status, 200);
  EXPECT_EQ(vivas(o).size(), casos.size());
}

// A new line takes its position from the lines still alive, so after both are deleted the next one
// starts again at 1 and not at 3.
TEST_P(Ordenes, PositionsFollowTheLiveLines) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  const LineaDocumento a = linea(uno_, o, "A", "1", "1.00", 1);
  const LineaDocumento b = linea(uno_, o, "B", "1", "1.00", 2);
  auto c = web();
  for (const LineaDocumento& l : {a, b})
    ASSERT_EQ(c.post(de_linea(o, l, "borrar"), {}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_TRUE(vivas(o).empty());
  // Deleting marks the row and keeps it, which is why it can still be read here.
  EXPECT_TRUE(recargar(a).esta_borrado());
  ASSERT_EQ(c.post(base(o) + "linea/nueva/", {{"descripcion", "C"}}, {.csrf = true, .htmx = true}).status, 200);
  ASSERT_EQ(vivas(o).size(), 1u);
  EXPECT_EQ(vivas(o)[0].orden.get(), 1);
}

// Editing differs from adding in what a missing value means: a new line takes the defaults, while
// an existing one keeps what it has stored.
TEST_P(Ordenes, EditingALineKeepsWhatIsLeftEmpty) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  const LineaDocumento l = linea(uno_, o, "Pastillas", "2", "30.00");
  auto c = web();
  const std::string url = de_linea(o, l, "editar");

  http::Response r = c.get(url, {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["editando"]["id"], l.id.get().str());
  // The price is put into the input with a decimal comma, the same notation the POST below sends
  // back.
  EXPECT_EQ(contexto(r)["editando"]["precio_input"], "30,00");
  // This attribute makes htmx send the inputs of the enclosing table row along with the request.
  EXPECT_NE(r.body.find("hx-include=\"closest tr\""), std::string::npos);

  // An empty description saves nothing and stays in edit mode.
  r = c.post(url, {{"descripcion", " "}, {"precio_unitario", "99"}}, {.csrf = true, .htmx = true});
  EXPECT_EQ(contexto(r)["editando"]["id"], l.id.get().str());
  // The valid price 99 was sent along and dropped too: without a description the whole edit is
  // refused.
  EXPECT_EQ(recargar(l).precio_unitario.get(), D("30.00"));

  // The quantity isn't sent at all and stays at 2, so the total is 2 × 12.50 = 25.00 plus 5.25 of
  // VAT, 30.25.
  r = c.post(url, {{"descripcion", "Pastillas delanteras"}, {"precio_unitario", "12,50"}, {"tipo", "tasa"}},
             {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["editando"], nullptr);
  LineaDocumento guardada = recargar(l);
  EXPECT_EQ(guardada.descripcion.get(), "Pastillas delanteras");
  EXPECT_EQ(guardada.precio_unitario.get(), D("12.50"));
  EXPECT_EQ(guardada.tipo.get(), "tasa");
  EXPECT_EQ(guardada.cantidad.get(), D("2.000"));
  EXPECT_EQ(contexto(r)["totales"]["total"], "30.25");

  // Empty and unreadable numbers and an unknown type keep the line's values.
  r = c.post(url,
             {{"descripcion", "Pastillas"}, {"precio_unitario", ""}, {"cantidad", "x"}, {"tipo", "otro-tipo-largo"}},
             {.csrf = true, .htmx = true});
  // When a line is added, the same unreadable quantity would become 1.000 and the unknown type
  // "recambio"; here 2.000 and "tasa" survive.
  guardada = recargar(l);
  EXPECT_EQ(guardada.precio_unitario.get(), D("12.50"));
  EXPECT_EQ(guardada.cantidad.get(), D("2.000"));
  EXPECT_EQ(guardada.tipo.get(), "tasa");
  EXPECT_EQ(contexto(r)["totales"]["total"], "30.25");

  // Another order's line, or none, is not found.
  const OrdenReparacion otra = orden(uno_, ana_, coche_);
  // The line exists and belongs to the same workshop, so the 404 shows that it is looked up within
  // the order named in the address.
  EXPECT_EQ(c.get(base(otra) + "linea/" + l.id.get().str() + "/editar/", {.htmx = true}).status, 404);
  EXPECT_EQ(c.get(de_linea(o, linea_ajena_, "editar"), {.htmx = true}).status, 404);
}

// A mark has three states: approved, rejected and none. It records the customer's answer without
// taking part in the sum, so even a rejected line keeps counting: 2 × 50.00 plus 21 % stays at
// 121.00.
TEST_P(Ordenes, ApprovalMarksCycleAndNeverChangeTheTotal) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  const LineaDocumento l = linea(uno_, o, "Amortiguadores", "2", "50.00");
  auto c = web();
  const std::string url = de_linea(o, l, "aprobar");
  struct Paso {
    std::string accion;
    // No value means the line carries no mark, which is different from false, a rejection.
    std::optional<bool> esperado;
  };
  // Repeating an action clears its mark, the opposite action replaces it and an unknown one leaves
  // it alone. The steps depend on each other: none to approved, to none, to approved, to rejected,
  // still rejected after "quizas", and back to none.
  const Paso pasos[] = {{"aprobar", true},   {"aprobar", std::nullopt}, {"aprobar", true},
                        {"rechazar", false}, {"quizas", false},         {"rechazar", std::nullopt}};
  for (const Paso& p : pasos) {
    SCOPED_TRACE(p.accion);
    const http::Response r = c.post(url, {{"accion", p.accion}}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(recargar(l).aprobada.get(), p.esperado);
    EXPECT_EQ(contexto(r)["totales"]["total"], "121.00");
  }
  // The last step above cleared the mark, so the line is rejected again before the page is
  // searched for its style.
  ASSERT_EQ(c.post(url, {{"accion", "rechazar"}}, {.csrf = true, .htmx = true}).status, 200);
  EXPECT_NE(c.get(base(o) + "lineas/", {.htmx = true}).body.find("linea-rechazada"), std::string::npos);
  EXPECT_EQ(c.post(de_linea(o, linea_ajena_, "aprobar"), {{"accion", "aprobar"}}, {.csrf = true}).status, 404);
}

// Deletion needs a POST and a line of the order in the address. The deleted line then drops out of
// both the section and its total.
TEST_P(Ordenes, DeletingTouchesOnlyALiveLineOfTheOrder) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  const LineaDocumento l = linea(uno_, o, "Escobillas", "1", "20.00");
  auto c = web();
  // GET changes nothing.
  ASSERT_EQ(c.get(de_linea(o, l, "borrar"), {.htmx = true}).status, 200);
  EXPECT_FALSE(recargar(l).esta_borrado());
  // A line of another workshop is not found and left alone.
  ASSERT_EQ(c.post(de_linea(o, linea_ajena_, "borrar"), {}, {.csrf = true, .htmx = true}).status, 404);
  EXPECT_FALSE(recargar(linea_ajena_).esta_borrado());
  const http::Response r = c.post(de_linea(o, l, "borrar"), {}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(recargar(l).esta_borrado());
  EXPECT_EQ(contexto(r)["totales"]["total"], "0.00");
  EXPECT_TRUE(contexto(r)["lineas"].empty());
}

// A form left open from before the lock gets the current section with status 200, which replaces
// the outdated one on the page, instead of an error. The order is created directly in its locked
// state.
TEST_P(Ordenes, LockedOrdersAnswerEveryLineActionWithTheUnchangedSection) {
  auto c = web();
  for (const std::string_view estado : {"facturada", "anulada"}) {
    SCOPED_TRACE(estado);
    const OrdenReparacion o = orden(uno_, ana_, coche_, estado);
    // 4 × 80.00 is 320.00, and 21 % VAT adds 67.20, which gives the 387.20 expected after each
    // action.
    const LineaDocumento l = linea(uno_, o, "Neumático", "4", "80.00");
    // The same kinds of request are accepted on an open order in the tests above, so the lock is
    // the reason nothing changes here.
    const std::pair<std::string, http::MultiDict> acciones[] = {
        {base(o) + "linea/nueva/", {{"descripcion", "Otra"}}},
        {de_linea(o, l, "editar"), {{"descripcion", "Cambiada"}, {"precio_unitario", "1"}}},
        {de_linea(o, l, "borrar"), {}},
        {de_linea(o, l, "aprobar"), {{"accion", "aprobar"}}},
    };
    for (const auto& [url, form] : acciones) {
      SCOPED_TRACE(url);
      const http::Response r = c.post(url, form, {.csrf = true, .htmx = true});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(plantilla(r), "vel_ui/taller/_lineas_section.html");
      EXPECT_EQ(contexto(r)["editable"], false);
      EXPECT_EQ(contexto(r)["totales"]["total"], "387.20");
    }
    // Asking for the edit mode with a GET is refused in the same way: the section comes back
    // without a line being edited.
    EXPECT_EQ(contexto(c.get(de_linea(o, l, "editar"), {.htmx = true}))["editando"], nullptr);
    const LineaDocumento igual = recargar(l);
    EXPECT_EQ(vivas(o).size(), 1u);
    EXPECT_EQ(igual.descripcion.get(), "Neumático");
    // No mark at all, so the approval was ignored too and not stored as a rejection.
    EXPECT_EQ(igual.aprobada.get(), std::nullopt);
    EXPECT_FALSE(igual.esta_borrado());
  }
}

// A NUL character inside a posted text is removed and the rest is kept, checked in the fault text,
// a line's description and the annulment reason.
TEST_P(Ordenes, PostedTextsLoseTheCharactersNoColumnHolds) {
  auto c = web();
  // The length has to be given: built from the literal alone, the string would end at the NUL and
  // be empty.
  const std::string nul("\0", 1);
  const std::string url = "/clientes/" + ana_.id.get().str() + "/orden/nueva/";
  ASSERT_EQ(c.post(url,
                   {{"vehiculo", coche_.id.get().str()},
                    {"averia", "Ruido" + nul + " al frenar"},
                    {"km_entrada", "99999999999"}},
                   {.csrf = true})
                .status,
            302);
  // Finds the order by workshop alone, which works because the POST above opened the single one
  // Uno has.
  const OrdenReparacion o = OrdenReparacion::todos().get({{"taller", uno_.id.get()}});
  EXPECT_EQ(o.descripcion_averia_cliente.get(), "Ruido al frenar");
  EXPECT_EQ(o.km_entrada.get(), std::nullopt);  // beyond the column: absent
  ASSERT_EQ(c.post(base(o) + "linea/nueva/", {{"descripcion", "Tuer" + nul + "cas"}}, {.csrf = true, .htmx = true}).status,
            200);
  ASSERT_EQ(vivas(o).size(), 1u);
  EXPECT_EQ(vivas(o)[0].descripcion.get(), "Tuercas");
  ASSERT_EQ(c.post(base(o) + "anular/", {{"motivo", "Dup" + nul + "licada"}}, {.csrf = true}).status, 302);
  EXPECT_EQ(notas(o)[0].texto.get(), "Orden anulada: Duplicada");
}

// With login switched off and both workshops deleted, a request has no workshop to act for. The
// list and the picker then come back empty, and the order page redirects to the start page
// although the order's row still exists.
TEST_P(Ordenes, WithoutAWorkshopTheListIsEmptyAndTheOrderGoesHome) {
  const OrdenReparacion o = orden(uno_, ana_, coche_);
  login_requerido(false);
  // The loop works on copies, so uno_ and dos_ in the fixture don't show the deletion.
  for (domain::Taller t : {uno_, dos_}) t.soft_delete();
  auto c = client(aplicacion());
  http::Response r = c.get("/ordenes/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(contexto(r)["ordenes"].empty());
  EXPECT_TRUE(contexto(c.get("/doc/buscar-vehiculo/?q=ibiza", {.htmx = true}))["resultados"].empty());
  r = c.get(base(o));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), "/");
}

// ---------------------------------------------------------------- workshop boundary

TEST_P(Ordenes, AnotherWorkshopsRecordsAreNotFound) {
  auto c = web();
  ASSERT_EQ(c.get("/ordenes/").status, 200);  // the CSRF cookie
  const std::string pk = base(orden_ajena_);
  const std::string lid = linea_ajena_.id.get().str();
  // The order and the line in these addresses do belong together, so each 404 comes from the
  // workshop and not from a mismatch between them.
  const std::pair<std::string, std::string> rutas[] = {
      {"GET", pk},
      {"GET", pk + "editar/"},
      {"POST", pk + "editar/"},
      {"GET", pk + "anular/"},
      {"POST", pk + "anular/"},
      {"GET", pk + "pdf/"},
      {"GET", pk + "lineas/"},
      {"POST", pk + "linea/nueva/"},
      {"GET", pk + "linea/" + lid + "/editar/"},
      {"POST", pk + "linea/" + lid + "/editar/"},
      {"POST", pk + "linea/" + lid + "/borrar/"},
      {"POST", pk + "linea/" + lid + "/aprobar/"},
      {"GET", "/clientes/" + ajena_.id.get().str() + "/orden/nueva/"},
      {"POST", "/clientes/" + ajena_.id.get().str() + "/orden/nueva/"},
  };
  // One form holds the fields that the different POST routes read, so a refusal can't be put down
  // to a missing description, reason, action, state or vehicle.
  const http::MultiDict form{{"descripcion", "x"},  {"motivo", "x"},   {"accion", "aprobar"},
                             {"estado", "abierta"}, {"vehiculo", coche_ajeno_.id.get().str()}};
  for (const auto& [metodo, url] : rutas) {
    SCOPED_TRACE(metodo + " " + url);
    const http::Response r = metodo == "GET" ? c.get(url, {.htmx = true}) : c.post(url, form, {.csrf = true});
    EXPECT_EQ(r.status, 404) << r.body;
  }
  // A 404 alone wouldn't prove that nothing was written, so the foreign order, its line and its
  // notes are read again.
  EXPECT_EQ(recargar(orden_ajena_).estado.get(), "abierta");
  EXPECT_EQ(recargar(linea_ajena_).descripcion.get(), "Ajena");
  EXPECT_TRUE(notas(orden_ajena_).empty());
  EXPECT_EQ(vivas(orden_ajena_).size(), 1u);
  // An id that matches no order gets the same status as one from another workshop, so the answer
  // doesn't reveal which of them exists.
  EXPECT_EQ(c.get("/ordenes/00000000-0000-0000-0000-000000000000/").status, 404);
}

// Supplies the parameters for the TEST_P cases above; without an instantiation, GoogleTest has
// nothing to run them with.
VEL_WEB_INSTANTIATE(Ordenes);

}  // namespace
}  // namespace uitest
