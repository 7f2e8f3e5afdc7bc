// The customer screens through the whole pipeline on each engine: the list
// and its live search with their filters and the vehicle picker, the form
// with the consent trace that fills itself, the deactivation, the card, the
// portal-access block with its refusals and its one-time credential, and
// the workshop boundary and role guard of every route.
#include "vel_ui/views/clientes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ui_test_support.h"
#include "vel_core/auth/password.h"
#include "vel_core/datetime.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/models/vehiculo.h"
#include "vel_ui/rgpd.h"

namespace uitest {
namespace {

using domain::Cliente;
using domain::PerfilUsuario;
using domain::Rol;

// Fixture for the customer tests: two workshops and an administrator of the first. Customers are
// saved directly through the model, then the screens are called with a web client, and the result
// is judged three ways: by the template context, by the HTML body and by the rows read back from
// the database.
class Clientes : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    if (IsSkipped()) return;
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    admin_ = usuario(perfil(uno_, Rol::admin, "600000001", "x"));
  }

  // Each call builds a new client with its own session, so a test can hold a mechanic and an
  // administrator side by side.
  core::middleware::WebTestClient web(const core::auth::User& quien) {
    auto c = client(aplicacion());
    c.force_login(quien);
    return c;
  }
  core::middleware::WebTestClient web() { return web(admin_); }

  // Only the name has to be given; the rest has defaults, so a test names just the fields it is
  // about. Designated initializers must follow the order of declaration, so reordering these
  // members breaks the calls.
  struct DatosCliente {
    std::string nombre;
    std::string apellidos{};
    std::string telefono{};
    bool activo = true;
    std::string importado_de{};
    std::string razon_social{};
    std::string nif{};
    std::string email{};
  };
  // Skips the form, so values are stored as written, for example a phone with spaces around it.
  // The workshop scope ends with the function; a caller that saves the customer again has to open
  // its own.
  static Cliente cliente(const domain::Taller& t, const DatosCliente& d) {
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = d.nombre;
    c.apellidos = d.apellidos;
    c.telefono = d.telefono;
    c.activo = d.activo;
    c.importado_de = d.importado_de;
    c.razon_social = d.razon_social;
    c.nif = d.nif;
    c.email = d.email;
    c.save();
    return c;
  }
  // Reads the row again by its key without opening a workshop scope, so it works for the other
  // workshop's customers too.
  static Cliente leer(const Cliente& c) { return Cliente::todos().get({{"pk", c.id.get()}}); }
  // Leaves out deleted profiles but keeps inactive ones, so an access that is merely switched off
  // still counts as existing.
  static std::vector<PerfilUsuario> perfiles_de(const Cliente& c) {
    return PerfilUsuario::todos().filter({{"cliente", c.id.get()}, {"borrado_en__isnull", true}}).all();
  }

  static std::vector<std::string> nombres(const http::Response& r) {
    std::vector<std::string> out;
    // The context gets a name because the loop walks over a part of it. Looping over a part of a
    // temporary would leave the reference dangling before the first step, up to C++23.
    const json ctx = contexto(r);
    for (const json& fila : ctx["clientes"]["filas"]) out.push_back(fila["nombre_completo"]);
    return out;
  }

  // The address without a rest is the card itself. A rest must end in a slash and not start with
  // one, as in "editar/".
  static std::string ruta(const Cliente& c, std::string_view resto = "") {
    return "/clientes/" + c.id.get().str() + "/" + std::string(resto);
  }

  domain::Taller uno_, dos_;
  core::auth::User admin_;
};

// ------------------------------------------------------------------- list

// The page of the default list is read from the list's live-row index in
// name order: neither the workshop's customers are sorted nor the table is
// scanned.
TEST_P(Clientes, DefaultListReadsTheListIndexInNameOrder) {
  // The filter is called here outside any request, so the workshop that a login would supply is
  // set by hand.
  domain::UsarTaller scope(uno_.id.get());
  const auto pagina = ui::_filtrar_clientes("", ui::EstadoCliente::activos, "").untyped().slice(0, 50);
  // The statement is taken from the very query the screen uses, in the dialect of the current
  // engine, so the plan checked is the plan of the real list and not of a copy kept in the test.
  auto [sql, params] = pagina.select_sql(conn().dialect());
  const bool pg = GetParam() == mwtest::TestEngine::postgresql;
  // Without statistics PostgreSQL would rather scan a table this small.
  if (pg) conn().execute("SET enable_seqscan = off");
  std::string plan;
  // The plan text is in the last column on both engines: PostgreSQL's EXPLAIN has a single column,
  // while SQLite's EXPLAIN QUERY PLAN puts some numeric ones before it.
  for (auto row : conn().query("EXPLAIN " + std::string(pg ? "" : "QUERY PLAN ") + sql, params))
    plan += row[row.size() - 1].as_text() + "\n";
  // The setting belongs to the session, so it is put back before the connection is used for
  // anything else.
  if (pg) conn().execute("RESET enable_seqscan");
  EXPECT_NE(plan.find("idx_cliente_listado"), std::string::npos) << plan;
  // A separate sorting step is called "Sort" in PostgreSQL's plan and "TEMP B-TREE" in SQLite's.
  // If neither appears, the rows already leave the index in name order.
  EXPECT_EQ(plan.find(pg ? "Sort" : "TEMP B-TREE"), std::string::npos) << plan;
}

TEST_P(Clientes, ListAndSearchFilterByStateOriginAndText) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .apellidos = "García", .telefono = "600 111 222",
                                     .email = "ana@correo.es"});
  cliente(uno_, {.nombre = "Beatriz", .activo = false, .importado_de = "cactus"});
  cliente(uno_, {.nombre = "Carlos", .razon_social = "Talleres Norte SL", .nif = "12345678Z"});
  cliente(uno_, {.nombre = "Ana", .apellidos = "Alonso", .importado_de = "cactus"});
  // Has the same first name as two customers of the first workshop, so a list that leaked across
  // the boundary would show a third Ana.
  cliente(dos_, {.nombre = "Ana", .apellidos = "De otro taller"});

  struct Caso {
    std::string query;
    std::vector<std::string> esperados;
    std::string estado;
  };
  // An unknown estado falls back to the active customers, and an unknown importado filters
  // nothing. The plus signs decode to spaces: "+norte+" is trimmed to a word of the company name,
  // while "111+222" matches the phone as it is stored, spaces included. Letter case does not
  // count, as "GARC" and "12345678z" show.
  const std::vector<Caso> casos = {
      {"", {"Ana Alonso", "Ana García", "Carlos"}, "activos"},
      {"estado=inactivos", {"Beatriz"}, "inactivos"},
      {"estado=todos", {"Ana Alonso", "Ana García", "Beatriz", "Carlos"}, "todos"},
      {"estado=borrados", {"Ana Alonso", "Ana García", "Carlos"}, "activos"},
      {"estado=todos&importado=importados", {"Ana Alonso", "Beatriz"}, "todos"},
      {"importado=nativos", {"Ana García", "Carlos"}, "activos"},
      {"importado=otros", {"Ana Alonso", "Ana García", "Carlos"}, "activos"},
      {"q=GARC", {"Ana García"}, "activos"},
      {"q=+norte+", {"Carlos"}, "activos"},
      {"q=12345678z", {"Carlos"}, "activos"},
      {"q=111+222", {"Ana García"}, "activos"},
      {"q=ana%40correo.es", {}, "activos"},  // the e-mail is not searched
      {"q=tr%C3%ADo", {}, "activos"},
  };
  auto c = web();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.query);
    const http::Response lista = c.get("/clientes/?" + caso.query);
    ASSERT_EQ(lista.status, 200) << lista.body;
    EXPECT_EQ(plantilla(lista), "vel_ui/taller/clientes_list.html");
    EXPECT_EQ(nombres(lista), caso.esperados);
    EXPECT_EQ(contexto(lista)["estado"], caso.estado);
    EXPECT_EQ(contexto(lista)["modo_vehiculo"], false);

    // The same query goes to the live search, which must give the same rows as the full page;
    // otherwise typing and reloading would show different customers.
    const http::Response tabla = c.get("/clientes/buscar/?" + caso.query, {.htmx = true});
    ASSERT_EQ(tabla.status, 200) << tabla.body;
    EXPECT_EQ(plantilla(tabla), "vel_ui/taller/_clientes_tabla.html");
    EXPECT_EQ(nombres(tabla), caso.esperados);
    EXPECT_FALSE(contexto(tabla).contains("modo_vehiculo"));
    // The answer is placed inside a page that is already open, so it must not bring a document of
    // its own.
    EXPECT_EQ(tabla.body.find("<html"), std::string::npos);
  }
  const json ctx = contexto(c.get("/clientes/?q=+ana+&estado=todos&importado=nativos&pagina=1"));
  EXPECT_EQ(ctx["q"], "ana");
  EXPECT_EQ(ctx["filtro_importado"], "nativos");
  // The paging links get the trimmed text and the filters but not the page number posted here. The
  // final "&" is there so that a page can be added straight after it.
  EXPECT_EQ(ctx["qs_extra"], "q=ana&estado=todos&importado=nativos&");
  const http::Response pagina = c.get("/clientes/");
  EXPECT_NE(pagina.body.find("href=\"/clientes/" + ana.id.get().str() + "/\""), std::string::npos);
  EXPECT_NE(pagina.body.find("hx-get=\"/clientes/buscar/\""), std::string::npos);
}

TEST_P(Clientes, PickerModeOfANewVehicleListsActiveCustomersOnly) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana"});
  cliente(uno_, {.nombre = "Beatriz", .activo = false});
  auto c = web();
  // Both addresses ask for a state that includes inactive customers, and the picker must override
  // both.
  for (const std::string& path : {std::string("/clientes/?crear_vehiculo=1&estado=inactivos"),
                                  std::string("/clientes/buscar/?crear_vehiculo=1&estado=todos")}) {
    SCOPED_TRACE(path);
    const http::Response r = c.get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    const json ctx = contexto(r);
    EXPECT_EQ(nombres(r), std::vector<std::string>{"Ana"});
    EXPECT_EQ(ctx["estado"], "activos");
    // In this mode a row leads to the new-vehicle form of that customer instead of the card.
    EXPECT_EQ(ctx["clientes"]["filas"][0]["url"], ruta(ana, "vehiculo/nuevo/"));
    // The paging links keep the picker.
    EXPECT_EQ(ctx["qs_extra"], "estado=activos&crear_vehiculo=1&");
  }
  // Only the value "1" turns the picker on; "si" leaves the ordinary list.
  EXPECT_EQ(contexto(c.get("/clientes/?crear_vehiculo=1"))["modo_vehiculo"], true);
  EXPECT_EQ(contexto(c.get("/clientes/?crear_vehiculo=si"))["modo_vehiculo"], false);
}

TEST_P(Clientes, WithoutAWorkshopTheListIsEmptyAndTheOtherScreensGoHome) {
  login_requerido(false);
  const Cliente ana = cliente(uno_, {.nombre = "Ana"});
  // Deleting both workshops leaves none for the request to work in. The loop copies each one, as
  // the elements of a braced list are const and soft_delete changes the object.
  for (domain::Taller t : {uno_, dos_}) t.soft_delete();
  auto c = client(aplicacion());
  const http::Response lista = c.get("/clientes/");
  ASSERT_EQ(lista.status, 200) << lista.body;
  // Ana's row still exists, but she belongs to a deleted workshop, so the list has to stay empty.
  EXPECT_TRUE(contexto(lista)["clientes"]["filas"].empty());
  EXPECT_EQ(contexto(lista)["vacio_texto"], "Aún no hay clientes.");
  // The list answers by itself, while the form and the card have nothing to show without a
  // workshop and redirect to the start page.
  for (const std::string& path : {std::string("/clientes/nuevo/"), ruta(ana)}) {
    const http::Response r = c.get(path);
    EXPECT_EQ(r.status, 302) << path;
    EXPECT_EQ(r.headers.get("Location").value_or(""), "/") << path;
  }
}

// ------------------------------------------------------------------- form

TEST_P(Clientes, CreateRedirectsToTheCardAndInvalidPostsSaveNothing) {
  auto c = web();
  const http::Response vacio = c.get("/clientes/nuevo/");
  ASSERT_EQ(vacio.status, 200) << vacio.body;
  EXPECT_EQ(plantilla(vacio), "vel_ui/taller/cliente_form.html");
  EXPECT_EQ(contexto(vacio)["nuevo"], true);
  EXPECT_NE(vacio.body.find("data-direccion-autocomplete=\"/api/direcciones/\""), std::string::npos);

  struct Caso {
    http::MultiDict post;
    std::string campo, error;
  };
  // A name of blanks counts as missing. The date is refused for its day-first form; the consent
  // test below posts the accepted one, year first.
  const std::vector<Caso> malos = {
      {{{"nombre", "   "}}, "nombre", "El nombre es obligatorio."},
      {{{"nombre", "Ana"}, {"consentimiento_en", "05/03/2026"}}, "consentimiento_en", "Introduzca una fecha válida."},
      {{{"nombre", "Ana"}, {"email", "no-es-un-correo"}}, "email", "Introduzca una dirección de correo electrónico válida."},
  };
  for (const Caso& caso : malos) {
    SCOPED_TRACE(caso.error);
    const http::Response r = c.post("/clientes/nuevo/", caso.post, {.csrf = true});
    ASSERT_EQ(r.status, 200) << r.body;
    // The error has to be attached to its field and, checked next, also be visible in the HTML: a
    // template that forgot to print it would pass on the context alone.
    EXPECT_EQ(contexto(r)["form"]["field"][caso.campo]["errors"][0], caso.error);
    EXPECT_NE(r.body.find(caso.error), std::string::npos);
  }
  EXPECT_EQ(Cliente::todos().count(), 0);

  // The post also names the other workshop. The stored customer must still belong to the user's
  // own, so the field is ignored and not obeyed.
  const http::Response r =
      c.post("/clientes/nuevo/", {{"nombre", " Marta "}, {"telefono", "600 222 333"}, {"taller", dos_.id.get().str()}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // Found under the name without its spaces, which shows that the form trims before it saves.
  const Cliente marta = Cliente::todos().get({{"nombre", "Marta"}});
  EXPECT_EQ(r.headers.get("Location").value_or(""), ruta(marta));
  EXPECT_EQ(marta.taller.id(), uno_.id.get());
  // The post says nothing about activo: a new customer starts active.
  EXPECT_TRUE(marta.activo.get());

  // An invalid edit leaves the stored customer as it was.
  const http::Response edicion = c.post(ruta(marta, "editar/"), {{"nombre", ""}}, {.csrf = true});
  EXPECT_EQ(edicion.status, 200);
  EXPECT_EQ(contexto(edicion)["cliente"]["id"], marta.id.get().str());
  // The refused form is shown again with status 200, so the row itself is read to make sure that
  // the empty name was not stored.
  EXPECT_EQ(leer(marta).nombre.get(), "Marta");
  EXPECT_EQ(contexto(c.get(ruta(marta, "editar/")))["form"]["field"]["telefono"]["value"], "600 222 333");
}

TEST_P(Clientes, ConsentTraceFillsItselfOnCreateAndEdit) {
  // Taken once, and used as the expected date in each case where the form fills in the day.
  const std::string hoy = core::today_local().iso();
  const std::string v = std::string(ui::POLITICA_VERSION);
  struct Caso {
    std::string nombre;
    bool editar;  // over a customer with rgpd ticked, version "v0" and date 2024-05-06
    std::vector<std::string> marcados;
    std::string version, fecha;                     // as posted
    std::string version_esperada, fecha_esperada;  // as stored
  };
  // A newly ticked consent renews the trace, but a value changed by hand wins. With "v0" and
  // 2024-05-06 sent back unchanged plus one more tick, both become current; with "v2" typed, only
  // the date does. Without a new tick both stay as posted, except that an emptied version is
  // filled in again while a consent is still ticked.
  const std::vector<Caso> casos = {
      {"alta con un consentimiento", false, {"consentimiento_rgpd"}, "", "", v, hoy},
      {"alta con versión escrita", false, {"consiente_comercial"}, " v0-papel ", "", "v0-papel", hoy},
      {"alta con fecha escrita", false, {"consentimiento_rgpd"}, "", "2025-01-02", v, "2025-01-02"},
      {"alta sin consentimientos", false, {}, "x", "2025-01-02", "x", "2025-01-02"},
      {"edición sin cambios", true, {"consentimiento_rgpd"}, "v0", "2024-05-06", "v0", "2024-05-06"},
      {"edición con un consentimiento más", true, {"consentimiento_rgpd", "consiente_recordatorios"}, "v0",
       "2024-05-06", v, hoy},
      {"edición con versión escrita", true, {"consentimiento_rgpd", "consiente_comercial"}, "v2", "2024-05-06", "v2",
       hoy},
      {"edición con fecha escrita", true, {"consentimiento_rgpd", "consiente_comercial"}, "v0", "2025-02-03", v,
       "2025-02-03"},
      {"edición quitando todos", true, {}, "v0", "", "v0", ""},
      {"edición vaciando la versión", true, {"consentimiento_rgpd"}, "", "2024-05-06", v, "2024-05-06"},
  };
  auto c = web();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.nombre);
    http::MultiDict post{{"nombre", caso.nombre}, {"politica_version", caso.version}, {"consentimiento_en", caso.fecha}};
    // Only ticked boxes are added, as a browser sends nothing for the others. The absence of a box
    // is what withdraws a consent.
    for (const std::string& m : caso.marcados) post.add(m, "on");
    std::string destino = "/clientes/nuevo/";
    // The edit cases need a customer who already has a trace. It is saved a second time here,
    // under a scope opened for it, because the helper knows nothing of consents.
    if (caso.editar) {
      Cliente c0 = cliente(uno_, {.nombre = caso.nombre});
      domain::UsarTaller scope(uno_.id.get());
      c0.consentimiento_rgpd = true;
      c0.politica_version = "v0";
      c0.consentimiento_en = core::Date::from_ymd(2024, 5, 6);
      c0.save();
      destino = ruta(c0, "editar/");
    }
    const http::Response r = c.post(destino, post, {.csrf = true});
    ASSERT_EQ(r.status, 302) << r.body;
    // Each case uses its own label as the customer's name, so the name alone finds the right row.
    const Cliente guardado = Cliente::todos().get({{"nombre", caso.nombre}});
    EXPECT_EQ(guardado.politica_version.get(), caso.version_esperada);
    // A missing date is turned into an empty string, which is how the table writes "no date".
    EXPECT_EQ(guardado.consentimiento_en.get() ? guardado.consentimiento_en.get()->iso() : "", caso.fecha_esperada);
    // Works because the cases that tick consentimiento_rgpd list it first; a new case has to keep
    // that order.
    EXPECT_EQ(guardado.consentimiento_rgpd.get(), caso.marcados.size() > 0 && caso.marcados[0] == "consentimiento_rgpd");
  }
}

// ------------------------------------------------------------------- deactivation and card

TEST_P(Clientes, ToggleFlipsOnPostOnlyAndARepeatedPostChangesNothing) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana"});
  // Read from the database before any request, so that the later comparison shows a real save.
  const std::int64_t version = leer(ana).version_fila.get();
  auto c = web();

  http::Response r = c.get(ruta(ana, "activo/"));
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), ruta(ana));
  EXPECT_TRUE(leer(ana).activo.get());

  // activo_actual carries the state the user saw on the button. It asks for a change away from
  // that state and not for a blind flip, which is what makes a repeated post harmless.
  r = c.post(ruta(ana, "activo/"), {{"activo_actual", "1"}}, {.csrf = true});
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.get("Location").value_or(""), ruta(ana));
  EXPECT_FALSE(leer(ana).activo.get());
  EXPECT_GT(leer(ana).version_fila.get(), version);
  // The same button posted again (a double click) finds it already done.
  c.post(ruta(ana, "activo/"), {{"activo_actual", "1"}}, {.csrf = true});
  EXPECT_FALSE(leer(ana).activo.get());
  // Without the seen state a post simply flips.
  c.post(ruta(ana, "activo/"), {}, {.csrf = true});
  EXPECT_TRUE(leer(ana).activo.get());
  EXPECT_EQ(leer(ana).nombre.get(), "Ana");
}

TEST_P(Clientes, CardGathersTheCustomersRecordsInOrder) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .activo = false});
  const Cliente otro = cliente(uno_, {.nombre = "Otro"});
  // Stays open to the end of the test, since the vehicles, orders, quotes and appointments below
  // are all saved directly.
  domain::UsarTaller scope(uno_.id.get());
  const auto vehiculo = [&](const Cliente& dueno, const std::string& matricula) {
    domain::Vehiculo v;
    v.taller = uno_.id.get();
    v.cliente = dueno.id.get();
    v.matricula = matricula;
    v.marca = "Seat";
    v.modelo = "Ibiza";
    v.km_actual = 156000;
    v.save();
    return v;
  };
  // Saved before the lower plate on purpose: a list in insertion order would show 9999BBB first
  // and fail.
  const domain::Vehiculo b = vehiculo(ana, "9999BBB");
  const domain::Vehiculo a = vehiculo(ana, "1111AAA");
  domain::Vehiculo baja = vehiculo(ana, "5555CCC");
  baja.soft_delete();
  vehiculo(otro, "0000ZZZ");

  int numero = 0;
  // The orders get the numbers 1, 2 and 3 but were opened 3, 1 and 2 days ago. Newest first
  // therefore gives OR-2, OR-3, OR-1, which neither the numbers nor the insertion order would
  // produce.
  for (const auto& [veh, dias] : std::vector<std::pair<domain::Vehiculo, int>>{{a, -3}, {b, -1}, {baja, -2}}) {
    domain::OrdenReparacion o;
    o.taller = uno_.id.get();
    o.cliente = ana.id.get();
    o.vehiculo = veh.id.get();
    o.numero = ++numero;
    o.fecha_apertura = core::Instant::now().plus_seconds(std::int64_t{86400} * dias);
    o.save();
    domain::Presupuesto p;
    p.taller = uno_.id.get();
    p.cliente = ana.id.get();
    p.vehiculo = veh.id.get();
    p.numero = numero;
    // Quote 1 is dated yesterday, and quotes 2 and 3 both the day before. The newest date comes
    // first and the higher number wins the tie: P-1, P-3, P-2.
    p.fecha = core::today_local().add_days(dias == -3 ? -1 : -2);
    p.save();
  }
  // Appointments run from the nearest onwards, by day and then by hour: tomorrow at 10 and at 12,
  // then the day after at 9. Sorting by hour alone would put 09:00 first.
  for (const auto& [dias, hora] : std::vector<std::pair<int, int>>{{2, 9}, {1, 12}, {1, 10}}) {
    domain::Cita cita;
    cita.taller = uno_.id.get();
    cita.cliente = ana.id.get();
    cita.vehiculo = a.id.get();
    cita.fecha = core::today_local().add_days(dias);
    cita.hora = core::TimeOfDay::from_hms(hora, 0);
    cita.save();
  }

  auto c = web();
  const http::Response r = c.get(ruta(ana));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/cliente_detail.html");
  const json ctx = contexto(r);
  const auto columna = [&](const char* lista, const char* clave) {
    std::vector<std::string> out;
    for (const json& fila : ctx[lista]) out.push_back(fila[clave]);
    return out;
  };
  // The removed vehicle 5555CCC and the other customer's 0000ZZZ must both be missing here,
  // although the orders below still name the removed one.
  EXPECT_EQ(columna("vehiculos", "matricula"), (std::vector<std::string>{"1111AAA", "9999BBB"}));
  EXPECT_EQ(columna("ordenes", "texto"), (std::vector<std::string>{"OR-2", "OR-3", "OR-1"}));
  // An order of a vehicle since removed still names it.
  EXPECT_EQ(columna("ordenes", "vehiculo"),
            (std::vector<std::string>{"9999BBB · Seat Ibiza", "5555CCC · Seat Ibiza", "1111AAA · Seat Ibiza"}));
  EXPECT_EQ(columna("presupuestos", "texto"), (std::vector<std::string>{"P-1", "P-3", "P-2"}));
  EXPECT_EQ(columna("citas", "hora"), (std::vector<std::string>{"10:00", "12:00", "09:00"}));
  EXPECT_EQ(ctx["vehiculos"][0]["url"], "/vehiculos/" + a.id.get().str() + "/");
  EXPECT_EQ(ctx["vehiculos"][0]["km_actual"], "156.000");
  EXPECT_EQ(ctx["urls"]["vehiculo_nuevo"], ruta(ana, "vehiculo/nuevo/"));
  EXPECT_EQ(ctx["urls"]["mensajes"], ruta(ana, "mensajes/"));
  for (const char* pestana : {"Datos", "Mensajes", "Vehículos", "Citas", "Presupuestos", "Órdenes"})
    EXPECT_NE(r.body.find(std::string(">") + pestana), std::string::npos) << pestana;
  // An inactive customer keeps its history and says so.
  EXPECT_NE(r.body.find("Cliente inactivo"), std::string::npos);
  EXPECT_NE(r.body.find("Reactivar cliente"), std::string::npos);
}

// ------------------------------------------------------------------- portal access

TEST_P(Clientes, GeneratingAccessShowsTheCredentialOnceAndNeverTwice) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .telefono = " 600 111 222 "});
  auto c = web();
  // A visit of the action's address creates nothing.
  http::Response r = c.get(ruta(ana, "acceso/generar/"), {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["credencial"], nullptr);
  EXPECT_TRUE(perfiles_de(ana).empty());

  r = c.post(ruta(ana, "acceso/generar/"), {}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_acceso_portal.html");
  // The page carries a password in plain text, so neither the browser nor a proxy may keep a copy.
  EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["error"], "");
  const std::string password = ctx["credencial"]["password"];
  EXPECT_EQ(password.size(), 10u);
  EXPECT_NE(r.body.find(password), std::string::npos);
  // The stored phone has spaces inside and around it; the login shown to the customer is the bare
  // digits.
  EXPECT_EQ(ctx["credencial"]["digitos"], "600111222");
  EXPECT_EQ(ctx["digitos_portal"], "600111222");

  const std::vector<PerfilUsuario> perfiles = perfiles_de(ana);
  ASSERT_EQ(perfiles.size(), 1u);
  const PerfilUsuario& p = perfiles[0];
  EXPECT_EQ(p.rol.get(), "cliente");
  // The login is stored in international form: the nine digits typed get the prefix +34.
  EXPECT_EQ(p.telefono_login.get(), "+34600111222");
  EXPECT_EQ(p.nombre.get(), "Ana");
  EXPECT_EQ(p.taller.id(), uno_.id.get());
  EXPECT_EQ(ctx["perfil_portal"]["id"], p.id.get().str());
  // The password shown on the page must really open the account of the login user, not just look
  // like one. The next check makes sure that the stored hash does not contain it.
  EXPECT_TRUE(core::auth::check_password(password, usuario(p).password.get()));
  EXPECT_EQ(p.password_hash.get().find(password), std::string::npos);

  // The welcome link: the login, no address on a desktop without a linked
  // cloud, and never the password.
  const std::string wa = ctx["credencial"]["wa_url"];
  // Searching backwards from position 0 can only match at the very start, so this tests how the
  // link begins. What follows the user name is left open here.
  EXPECT_EQ(wa.rfind("https://wa.me/34600111222?text=Hola%20Ana%2C%20ya%20puedes%20acceder%20a%20tu%20%C3%A1rea%20de%20"
                     "cliente%20de%20Uno.%20%20Tu%20usuario%20es%20tu%20tel%C3%A9fono%20%28600111222%29",
                     0),
            0u)
      << wa;
  EXPECT_EQ(wa.find(password), std::string::npos);
  EXPECT_EQ(ctx["wa_politica_url"], nullptr);

  // A second post (a double click, another tab) creates nothing.
  r = c.post(ruta(ana, "acceso/generar/"), {}, {.csrf = true, .htmx = true});
  // The answer is an error and not the old credential: the password cannot be shown a second time.
  EXPECT_EQ(contexto(r)["error"], std::string(ui::MSG_ACCESO_YA_EXISTE));
  EXPECT_EQ(contexto(r)["credencial"], nullptr);
  EXPECT_EQ(perfiles_de(ana).size(), 1u);
  // The card itself never shows a password.
  const http::Response ficha = c.get(ruta(ana));
  EXPECT_EQ(contexto(ficha)["credencial"], nullptr);
  EXPECT_EQ(ficha.body.find(password), std::string::npos);
}

TEST_P(Clientes, GenerationRefusalsShowTheirMessageAndCreateNothing) {
  // Takes the number of the third case in advance. The clash is with a staff profile, so a login
  // is unique among all profiles of the workshop, not just among customers.
  perfil(uno_, Rol::mecanico, "600999888", "x");
  struct Caso {
    std::string telefono, error;
  };
  // In order: no phone at all, a phone too short to be a number, and one that is already in use.
  // The last is typed with spaces and still clashes, since the comparison uses the normalized
  // form.
  const std::vector<Caso> casos = {
      {"   ", std::string(ui::MSG_ACCESO_SIN_TELEFONO)},
      {"12", "Número de teléfono inválido: '12'. Formato esperado E.164, p. ej. +34600111222 (9-15 dígitos tras el '+')."},
      {"600 999 888", "Ya existe un perfil activo con el identificador '+34600999888' en este taller."},
  };
  auto c = web();
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.telefono);
    const Cliente sin = cliente(uno_, {.nombre = "Luis", .telefono = caso.telefono});
    const http::Response r = c.post(ruta(sin, "acceso/generar/"), {}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["error"], caso.error);
    EXPECT_EQ(contexto(r)["credencial"], nullptr);
    // Only the first 20 bytes are looked for, which stops short of the quotes in the second and
    // third messages; HTML escaping may write those differently.
    EXPECT_NE(r.body.find(caso.error.substr(0, 20)), std::string::npos);
    EXPECT_TRUE(perfiles_de(sin).empty());
  }
}

TEST_P(Clientes, PasswordAndToggleNeedAProfile) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .telefono = "600111222"});
  auto c = web();
  // Both actions are tried as a post and as a visit, and all four must answer with the same
  // message instead of failing on the missing profile.
  for (const char* accion : {"acceso/password/", "acceso/toggle/"}) {
    for (bool post : {true, false}) {
      SCOPED_TRACE(std::string(accion) + (post ? " POST" : " GET"));
      const http::Response r = post ? c.post(ruta(ana, accion), {}, {.csrf = true, .htmx = true})
                                    : c.get(ruta(ana, accion), {.htmx = true});
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(contexto(r)["error"], "El cliente no tiene acceso al portal.");
      EXPECT_EQ(contexto(r)["perfil_portal"], nullptr);
    }
  }
  EXPECT_TRUE(perfiles_de(ana).empty());
}

TEST_P(Clientes, NewPasswordReplacesTheOldOneAndToggleLocksTheLogin) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .telefono = "600111222"});
  auto c = web();
  const std::string primera =
      contexto(c.post(ruta(ana, "acceso/generar/"), {}, {.csrf = true, .htmx = true}))["credencial"]["password"];
  // at() throws if the generation made no profile, so the test stops here and does not read past
  // the end of the vector.
  PerfilUsuario p = perfiles_de(ana).at(0);

  // A visit changes nothing; a post gives a new password once.
  EXPECT_EQ(contexto(c.get(ruta(ana, "acceso/password/"), {.htmx = true}))["credencial"], nullptr);
  EXPECT_TRUE(core::auth::check_password(primera, usuario(p).password.get()));
  http::Response r = c.post(ruta(ana, "acceso/password/"), {}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string segunda = contexto(r)["credencial"]["password"];
  EXPECT_NE(segunda, primera);
  EXPECT_EQ(r.headers.get("Cache-Control").value_or(""), "no-store");
  // Both halves matter: the old password must stop working, and the new one shown on the page must
  // be the one that was stored.
  EXPECT_FALSE(core::auth::check_password(primera, usuario(p).password.get()));
  EXPECT_TRUE(core::auth::check_password(segunda, usuario(p).password.get()));
  EXPECT_EQ(std::string(contexto(r)["credencial"]["wa_url"]).find(segunda), std::string::npos);

  // Switching off raises the row version and locks the login user; the same
  // button posted twice switches only once.
  const std::int64_t version = PerfilUsuario::todos().get({{"pk", p.id.get()}}).version_fila.get();
  for (int vez = 0; vez < 2; ++vez) {
    r = c.post(ruta(ana, "acceso/toggle/"), {{"activo_actual", "1"}}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  p = PerfilUsuario::todos().get({{"pk", p.id.get()}});
  EXPECT_FALSE(p.activo.get());
  // Two posts, one save: the second finds the profile already in the state it asks for.
  EXPECT_EQ(p.version_fila.get(), version + 1);
  EXPECT_FALSE(usuario(p).is_active.get());
  EXPECT_EQ(contexto(r)["perfil_portal"]["activo"], false);
  EXPECT_EQ(contexto(r)["credencial"], nullptr);
  // The password is the right one, so the refusal comes from the locked account alone.
  EXPECT_FALSE(domain::services::autenticar_por_telefono(uno_.id.get(), "600111222", segunda).has_value());

  // A plain post (no script) gets the whole card.
  r = c.post(ruta(ana, "acceso/toggle/"), {{"activo_actual", "0"}}, {.csrf = true});
  EXPECT_EQ(plantilla(r), "vel_ui/taller/cliente_detail.html");
  EXPECT_EQ(contexto(r)["perfil_portal"]["activo"], true);
  EXPECT_TRUE(usuario(PerfilUsuario::todos().get({{"pk", p.id.get()}})).is_active.get());
  // Switching back on restores the login with the same password; no new one has to be handed out.
  EXPECT_TRUE(domain::services::autenticar_por_telefono(uno_.id.get(), "600111222", segunda).has_value());
}

TEST_P(Clientes, InTheCloudTheLinksCarryThePublicAddresses) {
  // On the cloud node the links have an address to offer, so the welcome text gains the portal's
  // URL and the policy link is no longer null.
  install_patch({{"VEL_REQUIERE_LOGIN", true}, {"VEL_NODO", "nube"}});
  // A foreign number shows that its country code stays in the digits: 447700900123, where a
  // Spanish one would be cut to nine digits.
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .telefono = "+44 7700 900123"});
  auto c = web();
  const json ctx = contexto(c.post(ruta(ana, "acceso/generar/"), {}, {.csrf = true, .htmx = true}));
  EXPECT_EQ(ctx["credencial"]["digitos"], "447700900123");
  EXPECT_NE(std::string(ctx["credencial"]["wa_url"]).find("Uno%3A%20http%3A//testserver/portal/%20%20Tu%20usuario"),
            std::string::npos)
      << ctx["credencial"]["wa_url"];
  EXPECT_EQ(ctx["wa_politica_url"],
            "https://wa.me/447700900123?text=Hola%20Ana%2C%20antes%20de%20acceder%20a%20tu%20%C3%A1rea%20de%20cliente%20"
            "de%20Uno%20te%20pedimos%20que%20leas%20nuestra%20pol%C3%ADtica%20de%20privacidad%3A%20http%3A//testserver/"
            "politica/");
  // Without a phone there is no privacy-policy link.
  const Cliente sin = cliente(uno_, {.nombre = "Luis"});
  EXPECT_EQ(contexto(c.get(ruta(sin)))["wa_politica_url"], nullptr);
}

TEST(ClientesWa, LoginShownAsTheCustomerTypesIt) {
  // The prefix is left out of the displayed login only for +34 followed by exactly nine digits:
  // +34600111222 is shown as 600111222. Too few digits, a letter among them or another country
  // keep everything after the plus sign. The number for the link keeps the country code in each
  // case.
  const struct {
    const char* login;
    const char* digitos;
    const char* numero;
  } casos[] = {
      {"+34600111222", "600111222", "34600111222"},
      {"+447700900123", "447700900123", "447700900123"},
      {"+346001112", "346001112", "346001112"},
      {"+3460011122a", "3460011122a", "3460011122a"},
      {"alias", "alias", "alias"},
  };
  for (const auto& caso : casos) {
    domain::PerfilUsuario p;
    p.telefono_login = caso.login;
    EXPECT_EQ(ui::_wa_digitos_display(p), caso.digitos) << caso.login;
    EXPECT_EQ(ui::_wa_numero(p), caso.numero) << caso.login;
  }
}

// ------------------------------------------------------------------- boundary and roles

TEST_P(Clientes, AnotherWorkshopsOrARemovedCustomerIsNotFound) {
  const Cliente ajeno = cliente(dos_, {.nombre = "Ajeno", .telefono = "600333444"});
  Cliente borrado = cliente(uno_, {.nombre = "Borrado", .telefono = "600333555"});
  {
    domain::UsarTaller scope(uno_.id.get());
    borrado.soft_delete();
  }
  auto c = web();
  // Another workshop's customer and an own deleted one must be told apart by nothing, so both take
  // the same routes and expect the same 404.
  for (const Cliente& otro : {ajeno, borrado}) {
    for (const char* resto : {"", "editar/", "activo/", "acceso/generar/", "acceso/password/", "acceso/toggle/"}) {
      SCOPED_TRACE(otro.nombre.get() + " " + resto);
      EXPECT_EQ(c.get(ruta(otro, resto)).status, 404);
      // The card itself takes no post and would answer 405 whoever the customer is, so only the
      // action addresses are posted to.
      if (*resto != '\0') {
        EXPECT_EQ(c.post(ruta(otro, resto), {{"nombre", "Cambiado"}}, {.csrf = true, .htmx = true}).status, 404);
      }
    }
  }
  // The posts above carried a new name and aimed at the toggle and the access actions, so the
  // name, the state and the profiles are each checked.
  const Cliente leido = leer(ajeno);
  EXPECT_EQ(leido.nombre.get(), "Ajeno");
  EXPECT_TRUE(leido.activo.get());
  EXPECT_TRUE(perfiles_de(ajeno).empty());
  EXPECT_TRUE(perfiles_de(borrado).empty());
  // The route takes the canonical lower-case id only, even of an own customer.
  std::string id = cliente(uno_, {.nombre = "Propio"}).id.get().str();
  // The cast to unsigned char is required by std::toupper, which is undefined for negative values.
  // The customer exists and is the user's own, so only the capitals can cause the 404.
  for (char& ch : id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.get("/clientes/" + id + "/").status, 404);
}

TEST_P(Clientes, MechanicsReadButDoNotManage) {
  const Cliente ana = cliente(uno_, {.nombre = "Ana", .telefono = "600111222"});
  auto c = web(usuario(perfil(uno_, Rol::mecanico, "600000002", "x")));
  const http::Response ficha = c.get(ruta(ana));
  ASSERT_EQ(ficha.status, 200) << ficha.body;
  EXPECT_EQ(contexto(ficha)["puede_gestionar"], false);
  // The buttons must be absent and not merely refused: a mechanic should not be offered an action
  // that ends in a 403.
  EXPECT_EQ(ficha.body.find("Dar acceso al portal"), std::string::npos);
  EXPECT_EQ(ficha.body.find(ruta(ana, "editar/")), std::string::npos);
  EXPECT_EQ(c.get("/clientes/").status, 200);
  EXPECT_EQ(c.get("/clientes/buscar/?q=ana").status, 200);
  EXPECT_EQ(c.get("/clientes/nuevo/").status, 403);
  // Hiding the buttons is not enough, so each action is also posted directly. The two checks after
  // the loop make sure that nothing was done before the refusal.
  for (const char* resto : {"editar/", "activo/", "acceso/generar/", "acceso/password/", "acceso/toggle/"})
    EXPECT_EQ(c.post(ruta(ana, resto), {}, {.csrf = true}).status, 403) << resto;
  EXPECT_TRUE(perfiles_de(ana).empty());
  EXPECT_TRUE(leer(ana).activo.get());
  // Methods the screens do not take.
  auto admin = web();
  EXPECT_EQ(admin.post("/clientes/", {}, {.csrf = true}).status, 405);
  EXPECT_EQ(admin.post(ruta(ana), {}, {.csrf = true}).status, 405);
}

// Runs the TEST_P cases once for each engine; without it they would have no parameter and never
// run. ClientesWa is a plain TEST and runs once.
VEL_WEB_INSTANTIATE(Clientes);

}  // namespace
}  // namespace uitest
