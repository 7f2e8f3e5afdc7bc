// The vehicle screens through the whole pipeline on each engine: list and
// live search, the new-vehicle POST and its refusals, the catalogue choice,
// the plate lookups against a loopback fake, the card with its next-date
// shortcut and notices, maintenance into a repair order (double submit
// included), editing, deactivation, the workshop boundary; and the
// parts-search links.
#include "vel_ui/views/vehiculos.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "ui_test_support.h"
#include "vel_core/tests/http_fake_server.h"
#include "vel_core/text.h"
#include "vel_domain/models/catalogo.h"
#include "vel_domain/models/cita.h"
#include "vel_domain/models/linea.h"
#include "vel_domain/models/mantenimiento.h"
#include "vel_domain/models/orden.h"
#include "vel_domain/models/presupuesto.h"
#include "vel_domain/services/numeracion.h"
#include "vel_ui/recambios.h"

namespace uitest {
namespace {

namespace fs = std::filesystem;
namespace svc = domain::services;
using namespace std::chrono_literals;
using domain::Cita;
using domain::Cliente;
using domain::OrdenReparacion;
using domain::RegistroMantenimiento;
using domain::Vehiculo;

// Wraps a JSON document as the escaped text of the vehicleJson element, the envelope the fake
// plate service answers with. Quotes, "<" and "&" must be escaped one character at a time, or the
// JSON would break the XML. For example, {"a":1} travels as {&quot;a&quot;:1}. A plain ">" is
// legal in XML text and stays as it is.
std::string xml_con(const json& vehiculo) {
  std::string escapado;
  for (char c : vehiculo.dump())
    escapado += c == '"' ? std::string("&quot;") : c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Vehicle xmlns=\"http://regcheck.org.uk\"><vehicleJson>" +
         escapado + "</vehicleJson></Vehicle>";
}

// Fixture shared by the web tests. It sets up two workshops, an admin and a customer in the first,
// a customer in the second, and one loopback server that plays both plate services. The plate in
// the request picks the fake's behaviour, so a test chooses success, failure or a timeout just by
// the plate it looks up.
class Vehiculos : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp ends only that function, so it has to be checked again here.
    // Without the check the server would start and rows would be written for an engine that is
    // being skipped.
    if (IsSkipped()) return;
    auto& s = fake_.server();
    // The handlers are registered before start(), so the first request already finds them. This
    // one is the paid lookup and branches on the plate it is asked for.
    s.Get("/api/reg.asmx/CheckSpain", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string m = req.get_param_value("RegistrationNumber");
      // The one plate with complete data. Make, model and fuel are nested under CurrentTextValue,
      // while year, VIN and engine code are plain strings. PaidLookupFillsTheFormOrSaysWhyNot
      // compares the filled form with these values.
      if (m == "5428GXS") {
        res.set_content(xml_con({{"CarMake", {{"CurrentTextValue", "SEAT"}}},
                                 {"CarModel", {{"CurrentTextValue", "Ibiza"}}},
                                 {"RegistrationYear", "2010"},
                                 {"Fuel", {{"CurrentTextValue", "Diesel"}}},
                                 {"VehicleIdentificationNumber", "VSSZZZ6JZAR000001"},
                                 {"EngineCode", "CAYC"}}),
                        "text/xml");
      } else if (m == "1111BBB") {
        // Stands for a service that fails outright.
        res.status = 500;
      } else if (m == "6666BBB") {
        // Holds the answer for 5 seconds. The tests that use this plate install transports with
        // 300ms timeouts, so the client gives up long before the data below is sent.
        fake_.pause(5s);
        res.set_content(xml_con({{"CarMake", "SEAT"}}), "text/xml");
      } else {
        // Any other plate gets a well-formed answer with an empty object inside, which is how the
        // fake says that it knows nothing about it.
        res.set_content(xml_con(json::object()), "text/xml");
      }
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html></html>", "text/html"); });
    // The second service, the parts shop. The plate is a path segment, so the capture group takes
    // it out: /rest/V1/partfinder/search/ES/2468BCD/1 gives 2468BCD.
    s.Get(R"(/rest/V1/partfinder/search/ES/([^/]+)/1)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string m = req.matches[1];
      if (m == "6666BBB") fake_.pause(5s);
      // Only this plate has data here. The others end in 502, including 6666BBB once its pause is
      // over.
      if (m != "2468BCD") {
        res.status = 502;
        return;
      }
      // The engine entry of the shop's answer. Its tecdoc_id comes back as the form's ktype_id and
      // the first engine code as codigo_motor. There is no registration year in it, so the beta
      // test expects the year estimated from the plate.
      const json motor = {{"dropdown_id", 3},
                          {"label",
                           {{"kw_ps", "55/75"},
                            {"engine_fuel", "Gasolina"},
                            {"engine", json::array({"D4F"})},
                            {"tecdoc_id", 19114}}}};
      // Make, model and engine are entries of one list and are told apart by dropdown_id 1, 2 and
      // 3. Their labels also differ in shape: the first two have a name, the engine has its
      // technical data.
      const json valores = json::array({{{"dropdown_id", 1}, {"label", {{"name", "RENAULT"}}}},
                                        {{"dropdown_id", 2}, {"label", {{"name", "Clio"}}}},
                                        motor});
      const json item = {{"attributes", {{"vin", "VF1RFB00000000001"}}},
                         {"relationships", {{"data", json::array({json{{"values", valores}}})}}}};
      res.set_content(json::array({item}).dump(), "application/json");
    });
    // The address is known only once the server runs, so this must come before ajustes(), which
    // writes base_ into the settings of both services.
    base_ = fake_.start();
    // The process id keeps test processes running side by side apart, and the fixture's address
    // separates fixtures within one process. TearDown deletes this directory, so it must not be
    // shared.
    media_ = fs::temp_directory_path() / ("vel-vehiculos-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(media_);
    ajustes();
    uno_ = taller("Uno");
    dos_ = taller("Dos");
    // The user that web() logs in. As admin of the first workshop it may edit and deactivate
    // there, and it is the one who is refused the second workshop's records.
    admin_ = usuario(perfil(uno_, domain::Rol::admin, "600000001", "x"));
    cliente_ = cliente_de(uno_, "Ana");
    ajeno_ = cliente_de(dos_, "Bea");
  }
  void TearDown() override {
    // Transports and the numbering hook are set through free functions and would outlive the
    // fixture. Left in place, a later test would run with 300ms timeouts, or call a hook whose
    // captured local variables are gone.
    ui::detail::fijar_transportes_matricula({}, {});
    svc::detail::fijar_tras_leer_numero(nullptr);
    // The handlers capture this, so the server has to stop before the fixture's members are
    // destroyed.
    fake_.stop();
    // TearDown also runs after a skipped SetUp, which returns before the path is set. The check
    // keeps remove_all away from an empty path.
    if (!media_.empty()) fs::remove_all(media_);
    UiWeb::TearDown();
  }

  // Installs the settings the tests need, with extra laid over them as a JSON merge patch: a key
  // in extra replaces the one here, and a null would remove it. The common keys are sent again on
  // each call, so a test names just what it changes.
  void ajustes(json extra = json::object()) {
    json v = {{"VEL_REQUIERE_LOGIN", true},
              {"VEL_MATRICULA_URL", base_},
              {"VEL_TRODO_URL", base_},
              {"MEDIA_ROOT", media_.string()},
              {"MEDIA_URL", "/media/"}};
    v.merge_patch(extra);
    install_patch(v);
  }

  // Builds a new client on each call, logged in as the same admin. The double-submit test relies
  // on this to have two clients that post at the same time.
  core::middleware::WebTestClient web() {
    auto c = client(aplicacion());
    c.force_login(admin_);
    return c;
  }

  // Stores a customer for the given workshop. The scope object makes that workshop the current one
  // until the function returns, so a test can create rows on either side of the boundary. The
  // other helpers below work the same way.
  static Cliente cliente_de(const domain::Taller& t, const std::string& nombre) {
    domain::UsarTaller scope(t.id.get());
    Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.save();
    return c;
  }

  // Saves straight through the model and not through the form, so callers pass plates already in
  // their stored form, in capitals and without spaces or hyphens.
  static Vehiculo vehiculo(const domain::Taller& t, const Cliente& c, const std::string& matricula,
                           const std::string& marca = "", const std::string& modelo = "") {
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

  // Opens an order through the numbering service, as orders need a number before they are stored.
  // The customer is taken from the vehicle so the two cannot disagree, and the opening time is a
  // parameter because the card test depends on which order is newer.
  static OrdenReparacion orden(const domain::Taller& t, const Vehiculo& v, core::Instant apertura) {
    domain::UsarTaller scope(t.id.get());
    OrdenReparacion o;
    o.taller = t.id.get();
    o.cliente = v.cliente.id();
    o.vehiculo = v.id.get();
    o.fecha_apertura = apertura;
    svc::asignar_numero_y_guardar(o);
    return o;
  }

  // Stores a maintenance record that is not linked to an order yet. The odometer reading is fixed
  // at 120000, which the conversion test later expects as the order's km_entrada. A coste of
  // nullopt means that no cost was noted.
  static RegistroMantenimiento mantenimiento(const domain::Taller& t, const Vehiculo& v, std::string_view tipo,
                                             const std::string& descripcion, std::optional<core::Decimal> coste) {
    domain::UsarTaller scope(t.id.get());
    RegistroMantenimiento r;
    r.taller = t.id.get();
    r.vehiculo = v.id.get();
    r.tipo = std::string(tipo);
    r.km = 120000;
    r.descripcion = descripcion;
    r.coste = coste;
    r.save();
    return r;
  }

  std::vector<Vehiculo> vivos() const {
    return Vehiculo::todos().filter({{"taller", uno_.id.get()}, {"borrado_en__isnull", true}}).all();
  }
  std::vector<OrdenReparacion> ordenes_de(const Vehiculo& v) const {
    return OrdenReparacion::todos().filter({{"vehiculo", v.id.get()}}).all();
  }

  // The plates of a list answer, in order.
  static std::vector<std::string> matriculas(const http::Response& r) {
    // The context is copied into a local first. Looping directly over contexto(r)["vehiculos"]
    // would leave the loop with a reference into a temporary that is already destroyed.
    std::vector<std::string> out;
    const json ctx = contexto(r);
    for (const json& v : ctx["vehiculos"]) out.push_back(v["matricula"]);
    return out;
  }

  // Prefix of the addresses that add a vehicle to the customer. Tests append "nuevo/",
  // "autocompletar/", "buscar-beta/" or "fecha-estimada/".
  std::string nuevo_url() const { return "/clientes/" + cliente_.id.get().str() + "/vehiculo/"; }
  static std::string ficha_url(const Vehiculo& v) { return "/vehiculos/" + v.id.get().str() + "/"; }

  vel::testing::FakeHttpServer fake_;
  std::string base_;
  fs::path media_;
  // admin_ and cliente_ belong to uno_, ajeno_ belongs to dos_. Whatever hangs from dos_ or ajeno_
  // must stay out of the admin's reach.
  domain::Taller uno_, dos_;
  core::auth::User admin_;
  Cliente cliente_, ajeno_;
};

// Runs each query against the full page and against the live-search fragment and expects the same
// plates from both, so the two cannot drift apart in how they filter.
TEST_P(Vehiculos, ListAndLiveSearchFilterTheWorkshopsLiveVehicles) {
  const Vehiculo ibiza = vehiculo(uno_, cliente_, "2468BCD", "SEAT", "Ibiza");
  Vehiculo focus = vehiculo(uno_, cliente_, "1111CCC", "Ford", "Focus");
  {
    domain::UsarTaller scope(uno_.id.get());
    // A non-empty importado_de is what makes a vehicle count as imported. The Ibiza has none and
    // is therefore the native one in the cases below.
    focus.importado_de = "cactus";
    focus.save();
  }
  // Two rows that must never appear. The tombstoned one would show up in the unfiltered list, and
  // the other workshop's 2468BCE would match "seat" as well as the Ibiza does.
  vehiculo(uno_, cliente_, "0000ZZZ", "Viejo", "Borrado").soft_delete();
  vehiculo(dos_, ajeno_, "2468BCE", "SEAT", "Ibiza");
  auto c = web();
  struct Caso {
    std::string query;
    std::vector<std::string> esperadas;
  };
  // Plates are matched without spaces or hyphens and in any case: "+2468+bcd+" decodes to " 2468
  // bcd " and still finds 2468BCD. Text also matches part of a make or model, as "foc" does with
  // Focus. An unknown importado value filters nothing. 1111CCC is expected first although it was
  // stored second, so the list does not follow the order of creation.
  const Caso casos[] = {
      {"", {"1111CCC", "2468BCD"}},
      {"?q=2468-bcd", {"2468BCD"}},
      {"?q=+2468+bcd+", {"2468BCD"}},
      {"?q=foc", {"1111CCC"}},
      {"?q=seat", {"2468BCD"}},
      {"?q=nada", {}},
      {"?importado=importados", {"1111CCC"}},
      {"?importado=nativos", {"2468BCD"}},
      {"?importado=otra-cosa", {"1111CCC", "2468BCD"}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.query);
    const http::Response lista = c.get("/vehiculos/" + caso.query);
    ASSERT_EQ(lista.status, 200) << lista.body;
    EXPECT_EQ(plantilla(lista), "vel_ui/taller/vehiculos_list.html");
    EXPECT_EQ(matriculas(lista), caso.esperadas);
    const http::Response tabla = c.get("/vehiculos/buscar/" + caso.query);
    ASSERT_EQ(tabla.status, 200) << tabla.body;
    EXPECT_EQ(plantilla(tabla), "vel_ui/taller/_vehiculos_tabla.html");
    EXPECT_EQ(matriculas(tabla), caso.esperadas);
  }
  // Page 7 does not exist for one result, so the view falls back to page 1. qs_extra carries the
  // trimmed filters without the page and ends in "&", so a page number can be appended to it
  // directly.
  const json ctx = contexto(c.get("/vehiculos/?q=+Ibiza+&importado=nativos&pagina=7"));
  EXPECT_EQ(ctx["q"], "Ibiza");
  EXPECT_EQ(ctx["qs_extra"], "q=Ibiza&importado=nativos&");
  EXPECT_EQ(ctx["vehiculos"][0]["cliente"]["nombre"], "Ana");
  EXPECT_EQ(ctx["vehiculos"][0]["url"], ficha_url(ibiza));
  EXPECT_EQ(ctx["pagina"]["numero"], 1);
}

// Follows one plate through its life: stored, refused as a duplicate while its vehicle is live,
// released by deactivation and stored again on a new row.
TEST_P(Vehiculos, NewVehicleIsStoredNormalisedAndThePlateIsFreeAgainAfterDeactivation) {
  auto c = web();
  const http::Response form = c.get(nuevo_url() + "nuevo/");
  ASSERT_EQ(form.status, 200) << form.body;
  EXPECT_EQ(plantilla(form), "vel_ui/taller/vehiculo_form.html");
  EXPECT_EQ(contexto(form)["cliente"]["nombre"], "Ana");
  EXPECT_EQ(contexto(form)["combustibles"].size(), 8u);

  // Values are padded and partly in lower case on purpose. "  2468 bcd " must be stored as
  // 2468BCD, " SEAT " trimmed, the VIN in capitals and " 120000 " read as a number.
  const http::MultiDict datos = {{"matricula", "  2468 bcd "}, {"marca", " SEAT "},     {"modelo", "Ibiza"},
                                 {"anio_matriculacion", "2011"}, {"vin_bastidor", " vsszzz6jzar000001 "},
                                 {"combustible", "diesel"},      {"km_actual", " 120000 "}, {"codigo_motor", "CAYC"},
                                 {"ktype_id", "12345"}};
  http::Response r = c.post(nuevo_url() + "nuevo/", datos, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), "/clientes/" + cliente_.id.get().str() + "/");
  ASSERT_EQ(vivos().size(), 1u);
  const Vehiculo v = vivos().front();
  EXPECT_EQ(v.matricula.get(), "2468BCD");
  EXPECT_EQ(v.marca.get(), "SEAT");
  EXPECT_EQ(v.vin_bastidor.get(), "VSSZZZ6JZAR000001");
  EXPECT_EQ(v.anio_matriculacion.get(), 2011);
  EXPECT_EQ(v.km_actual.get(), 120000);
  EXPECT_EQ(v.ktype_id.get(), 12345);
  EXPECT_EQ(v.combustible.get(), "diesel");
  EXPECT_EQ(v.cliente.id(), cliente_.id.get());
  // The post named no source, so the vehicle counts as typed by hand.
  EXPECT_EQ(v.fuente_autocompletado.get(), "manual");

  // A second live vehicle with that plate is refused, with the posted data back.
  r = c.post(nuevo_url() + "nuevo/", {{"matricula", "2468-BCD"}, {"marca", "Otra"}}, {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["error"], "Ya existe un vehículo con esa matrícula.");
  EXPECT_EQ(contexto(r)["datos"]["marca"], "Otra");
  EXPECT_NE(r.body.find("Ya existe un vehículo con esa matrícula."), std::string::npos);
  EXPECT_EQ(vivos().size(), 1u);

  // A visit of the deactivation address changes nothing; its POST tombstones.
  r = c.get(ficha_url(v) + "desactivar/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), ficha_url(v));
  EXPECT_EQ(vivos().size(), 1u);
  r = c.post(ficha_url(v) + "desactivar/", {}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), "/vehiculos/");
  EXPECT_TRUE(vivos().empty());
  // The row still exists as a tombstone, but its card answers as if it did not.
  EXPECT_EQ(c.get(ficha_url(v)).status, 404);

  r = c.post(nuevo_url() + "nuevo/", {{"matricula", "2468BCD"}, {"fuente", "api_matricula"}}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  // One and not two, because vivos() leaves out the tombstone that has the same plate. Uniqueness
  // is therefore a rule about live vehicles, not about all rows.
  ASSERT_EQ(vivos().size(), 1u);
  EXPECT_EQ(vivos().front().fuente_autocompletado.get(), "api_matricula");
}

// Each case breaks one rule and leaves the rest of the post valid, so the message proves which
// check refused it. The form comes back with status 200 and the error, and nothing is stored.
TEST_P(Vehiculos, NewVehicleRefusesWhatTheFormCannotProduceWithoutStoringAnything) {
  auto c = web();
  struct Caso {
    http::MultiDict post;
    std::string error;
  };
  // Most cases sit right at a limit. "  -  " is empty once normalised; 1234BCDFGHJKLMNP has 16
  // characters against 15 allowed; the VIN has the right 17 but ends in the letter O; 61, 81 and
  // 41 characters are one too many; 2147483648 is one above the largest 32-bit integer. The
  // 23-digit reading does not even fit in 64 bits and must still be reported as out of range.
  const std::vector<Caso> casos = {
      {{{"matricula", "  -  "}}, "La matrícula es obligatoria."},
      {{{"matricula", "1234BCDFGHJKLMNP"}}, "La matrícula no puede tener más de 15 caracteres."},
      {{{"matricula", "1234BCD"}, {"vin_bastidor", "VSSZZZ6JZAR00000O"}},
       "El VIN debe tener exactamente 17 caracteres alfanuméricos sin las letras I, O ni Q."},
      {{{"matricula", "1234BCD"}, {"marca", std::string(61, 'x')}}, "La marca no puede tener más de 60 caracteres."},
      {{{"matricula", "1234BCD"}, {"modelo", std::string(81, 'y')}}, "El modelo no puede tener más de 80 caracteres."},
      {{{"matricula", "1234BCD"}, {"codigo_motor", std::string(41, 'z')}},
       "El código de motor no puede tener más de 40 caracteres."},
      {{{"matricula", "1234BCD"}, {"anio_matriculacion", "-5"}}, "El año de matriculación debe estar entre 1900 y 2100."},
      {{{"matricula", "1234BCD"}, {"anio_matriculacion", "3000"}},
       "El año de matriculación debe estar entre 1900 y 2100."},
      {{{"matricula", "1234BCD"}, {"km_actual", "-1"}}, "Los km actuales deben ser un número entre 0 y 2147483647."},
      {{{"matricula", "1234BCD"}, {"km_actual", "99999999999999999999999"}},
       "Los km actuales deben ser un número entre 0 y 2147483647."},
      {{{"matricula", "1234BCD"}, {"ktype_id", "2147483648"}}, "El K-Type debe ser un número entre 0 y 2147483647."},
      {{{"matricula", "1234BCD"}, {"combustible", "nuclear"}}, "El combustible elegido no es válido."},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.error);
    const http::Response r = c.post(nuevo_url() + "nuevo/", caso.post, {.csrf = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(plantilla(r), "vel_ui/taller/vehiculo_form.html");
    EXPECT_EQ(contexto(r)["error"], caso.error);
  }
  // Checked once after the loop: a vehicle wrongly stored by any of the cases would still be here.
  EXPECT_TRUE(vivos().empty());

  // Unreadable numbers and an unknown source are read leniently.
  const http::Response r = c.post(
      nuevo_url() + "nuevo/", {{"matricula", "1234BCD"}, {"km_actual", "muchos"}, {"fuente", "<otro>"}}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_EQ(vivos().size(), 1u);
  // Text that is no number leaves the field empty, while a number out of range is refused, as the
  // cases above show.
  EXPECT_EQ(vivos().front().km_actual.get(), std::nullopt);
  EXPECT_EQ(vivos().front().fuente_autocompletado.get(), "manual");
}

// A catalogue id wins over the typed text, but only if it is valid and belongs to the workshop.
// Otherwise the typed text stands and the vehicle is saved without an error.
TEST_P(Vehiculos, CatalogueChoiceOverridesTheTypedMakeAndModel) {
  domain::MarcaVehiculo seat, ajena;
  domain::ModeloVehiculo leon;
  {
    // Catalogue rows belong to a workshop, so each block sets its own as current while it saves.
    // seat and leon go to the first, ajena to the second.
    domain::UsarTaller scope(uno_.id.get());
    seat.taller = uno_.id.get();
    seat.nombre = "SEAT";
    seat.save();
    leon.taller = uno_.id.get();
    leon.marca = seat.id.get();
    leon.nombre = "León";
    leon.save();
  }
  {
    domain::UsarTaller scope(dos_.id.get());
    ajena.taller = dos_.id.get();
    ajena.nombre = "Ajena";
    ajena.save();
  }
  auto c = web();
  struct Caso {
    std::string matricula, marca_catalogo, modelo_catalogo, marca, modelo;
  };
  // Make and model fall back separately. With both ids, both names come from the catalogue. With
  // the make alone, the typed model stays. The other workshop's brand and text that is no UUID are
  // ignored, which leaves "Escrita" and "escrito".
  const Caso casos[] = {
      {"1000BBB", seat.id.get().str(), leon.id.get().str(), "SEAT", "León"},
      {"2000BBB", seat.id.get().str(), "", "SEAT", "escrito"},
      {"3000BBB", ajena.id.get().str(), "", "Escrita", "escrito"},
      {"4000BBB", "no-es-uuid", "tampoco", "Escrita", "escrito"},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.matricula);
    const http::Response r = c.post(nuevo_url() + "nuevo/",
                                    {{"matricula", caso.matricula},
                                     {"marca", "Escrita"},
                                     {"modelo", "escrito"},
                                     {"marca_catalogo", caso.marca_catalogo},
                                     {"modelo_catalogo", caso.modelo_catalogo}},
                                    {.csrf = true});
    ASSERT_EQ(r.status, 302) << r.body;
    // get() needs exactly one match, which is why each case posts a plate of its own.
    const Vehiculo v = Vehiculo::todos().filter({{"matricula", caso.matricula}}).get();
    EXPECT_EQ(v.marca.get(), caso.marca);
    EXPECT_EQ(v.modelo.get(), caso.modelo);
  }
  // The form offers the workshop's active brands.
  const json marcas = contexto(c.get(nuevo_url() + "nuevo/"))["marcas"];
  // A single entry also proves that the second workshop's "Ajena" is not offered.
  ASSERT_EQ(marcas.size(), 1u);
  EXPECT_EQ(marcas[0]["nombre"], "SEAT");
}

// The lookup answers with the form's fields as a fragment. Its three outcomes are: service not
// activated, data found, and data not found. The year is filled in all three, from the service
// where it gives one and otherwise from the estimate.
TEST_P(Vehiculos, PaidLookupFillsTheFormOrSaysWhyNot) {
  auto c = web();
  const std::string url = nuevo_url() + "autocompletar/?matricula=";
  // Without a user name at the service: no call, and the estimated year.
  http::Response r = c.get(url + "+5678-bcd+", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_vehiculo_form_campos.html");
  EXPECT_EQ(contexto(r)["servicio_no_activado"], true);
  EXPECT_EQ(contexto(r)["datos"]["matricula"], "5678BCD");
  EXPECT_EQ(contexto(r)["datos"]["anio_matriculacion"], 2000);
  EXPECT_EQ(contexto(r)["fecha_estimada"], "10/2000");
  EXPECT_EQ(contexto(r)["fuente"], "manual");
  // The fake counts its requests, so zero proves that the paid service was not contacted at all,
  // and not just that its answer went unused.
  EXPECT_EQ(fake_.count(), 0u);

  // The user name stored on the workshop is what activates the paid service for it.
  uno_.matriculaapi_usuario = "cuenta-taller";
  uno_.save();
  // Replaces just the paid lookup's transport. With 300ms the plate that is held for 5 seconds
  // times out quickly, while a loopback answer still has time to arrive.
  ui::detail::fijar_transportes_matricula(svc::transporte_matricula_http(core::httpclient::Timeouts::all(300ms)), {});
  r = c.get(url + "5428GXS", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  json ctx = contexto(r);
  EXPECT_EQ(ctx["servicio_no_activado"], false);
  EXPECT_EQ(ctx["aviso_matricula"], nullptr);
  EXPECT_EQ(ctx["fuente"], "api_matricula");
  // The whole object is compared, so an unexpected extra field would fail as well. The year 2010
  // is the service's own and replaces the estimate.
  EXPECT_EQ(ctx["datos"],
            json({{"matricula", "5428GXS"},
                  {"marca", "SEAT"},
                  {"modelo", "Ibiza"},
                  {"anio_matriculacion", 2010},
                  {"combustible", "diesel"},
                  {"vin_bastidor", "VSSZZZ6JZAR000001"},
                  {"codigo_motor", "CAYC"},
                  {"fuente", "api_matricula"}}));
  EXPECT_NE(r.body.find("value=\"SEAT\""), std::string::npos);
  // The source is a field of the rendered form, so it comes back with the later POST and is stored
  // with the vehicle.
  EXPECT_NE(r.body.find("name=\"fuente\" value=\"api_matricula\""), std::string::npos);

  // No data, a failing service and a service that does not answer in time:
  // the notice, and the estimated year all the same.
  for (const std::string matricula : {"9999BBB", "1111BBB", "6666BBB"}) {
    SCOPED_TRACE(matricula);
    r = c.get(url + matricula, {.htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    ctx = contexto(r);
    EXPECT_EQ(ctx["aviso_matricula"], "Matrícula no encontrada en la API.");
    EXPECT_EQ(ctx["fuente"], "manual");
    EXPECT_EQ(ctx["datos"]["anio_matriculacion"], 2000);
    EXPECT_NE(r.body.find("Matrícula no encontrada en la API."), std::string::npos);
  }
  // Lookups save no vehicle.
  EXPECT_TRUE(vivos().empty());
}

// Covers the free lookup at the parts shop, first switched off and then on, and the estimate that
// needs no service. A failed shop lookup is no error page: the form comes back with a notice and
// the estimated year.
TEST_P(Vehiculos, BetaLookupAndTheOfflineEstimate) {
  auto c = web();
  const std::string url = nuevo_url() + "buscar-beta/?matricula=";
  const std::string beta =
      "Beta: no se han podido traer los datos de Trodo. Usa «Consulta de pago» o rellena a mano (la fecha se ha "
      "estimado igualmente por la matrícula).";
  // Off the desktop the shop is never called.
  http::Response r = c.get(url + "2468BCD", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["aviso_matricula"], beta);
  EXPECT_EQ(fake_.count(), 0u);
  EXPECT_EQ(contexto(r)["trodo_beta_disponible"], false);

  // Both settings are turned on together to make the beta available. The client was created before
  // the change, yet its next request already works with the new settings.
  ajustes({{"VEL_TRODO_BETA", true}, {"VEL_OUTBOX_ACTIVO", true}});
  r = c.get(url + "2468BCD", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  json ctx = contexto(r);
  EXPECT_EQ(ctx["trodo_beta_disponible"], true);
  EXPECT_EQ(ctx["aviso_matricula"], nullptr);
  EXPECT_EQ(ctx["datos"]["marca"], "RENAULT");
  // The tecdoc_id of the shop's engine entry, stored under the form's own name for it.
  EXPECT_EQ(ctx["datos"]["ktype_id"], 19114);
  EXPECT_EQ(ctx["datos"]["codigo_motor"], "D4F");
  EXPECT_EQ(ctx["datos"]["anio_matriculacion"], 2000);  // estimated: the shop gives no year
  EXPECT_EQ(ctx["fuente"], "api_matricula");

  // Installed only now, so the successful lookup above ran on the default transport. The short
  // timeout is for 6666BBB below.
  ui::detail::fijar_transportes_matricula({}, svc::transporte_trodo_http(core::httpclient::Timeouts::all(300ms)));
  // At the shop's address the first plate gets a 502 and the second does not answer in time. Both
  // end in the same notice as the disabled beta.
  for (const std::string matricula : {"1111BBB", "6666BBB"}) {
    SCOPED_TRACE(matricula);
    r = c.get(url + matricula, {.htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["aviso_matricula"], beta);
    EXPECT_EQ(contexto(r)["datos"]["anio_matriculacion"], 2000);
  }

  // The estimate writes its hint and fills the year out of band.
  r = c.get(nuevo_url() + "fecha-estimada/?matricula=0000GTC", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["fecha_estimada"], "01/2010");
  EXPECT_EQ(contexto(r)["anio_estimado"], 2010);
  EXPECT_NE(r.body.find("id=\"fecha-estimada-hint\""), std::string::npos);
  EXPECT_NE(r.body.find("01/2010"), std::string::npos);
  EXPECT_NE(r.body.find("hx-swap-oob=\"true\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"2010\""), std::string::npos);
  // A plate in the older provincial format gives no estimate. The hint is then empty and no
  // out-of-band swap is sent, so a year already in the form is left as it is.
  r = c.get(nuevo_url() + "fecha-estimada/?matricula=M-1234-AB", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(contexto(r)["fecha_estimada"], "");
  EXPECT_EQ(contexto(r)["anio_estimado"], nullptr);
  EXPECT_EQ(r.body.find("hx-swap-oob"), std::string::npos);
}

// Gives the vehicle one record of each kind the card shows, then checks their order, their links
// to each other and that text from the address is escaped.
TEST_P(Vehiculos, CardGathersTheVehiclesRecordsAndShowsNoticesAsText) {
  Vehiculo v = vehiculo(uno_, cliente_, "2468BCD", "SEAT", "Ibiza");
  // 86400 seconds is one day. The gap makes the order of the two repair orders certain, and the
  // newer one must be listed first.
  const core::Instant ayer = core::Instant::now().plus_seconds(-86400);
  const OrdenReparacion vieja = orden(uno_, v, ayer);
  const OrdenReparacion nueva = orden(uno_, v, core::Instant::now());
  const RegistroMantenimiento antiguo = mantenimiento(uno_, v, "frenos", "Pastillas", std::nullopt);
  RegistroMantenimiento reciente = mantenimiento(uno_, v, "cambio_aceite", "Aceite", std::nullopt);
  {
    domain::UsarTaller scope(uno_.id.get());
    // The helper sets no date, so it is given here. Today against 2020 fixes which record comes
    // first, and only the recent one is linked to an order, so both forms of that column are
    // covered.
    reciente.fecha = core::today_local();
    reciente.orden_reparacion = nueva.id.get();
    reciente.save();
    // antiguo is const, so a copy with the same id is changed and saved, which updates the same
    // row.
    RegistroMantenimiento a = antiguo;
    a.fecha = *core::Date::from_ymd(2020, 1, 1);
    a.save();
    domain::FotoOrden foto;
    // The photo belongs to the order and not to the vehicle, so the card has to reach it through
    // the vehicle's orders.
    foto.taller = uno_.id.get();
    foto.orden_reparacion = vieja.id.get();
    foto.imagen = "ordenes/fotos/2026/01/uno.jpg";
    foto.descripcion = "Golpe";
    foto.save();
    domain::Presupuesto p;
    p.taller = uno_.id.get();
    p.cliente = cliente_.id.get();
    p.vehiculo = v.id.get();
    svc::asignar_numero_y_guardar(p);
  }
  auto c = web();
  // Once decoded, msg is "<script>alert(1)</script>||Hola <b>". Notices are separated by "|", and
  // the empty piece between the two bars is dropped, which leaves two notices.
  const http::Response r = c.get(ficha_url(v) + "?tab=fotos&msg=%3Cscript%3Ealert(1)%3C%2Fscript%3E%7C%7CHola%20%3Cb%3E");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/vehiculo_detail.html");
  const json ctx = contexto(r);
  EXPECT_EQ(ctx["vehiculo"]["matricula"], "2468BCD");
  EXPECT_EQ(ctx["vehiculo"]["cliente"]["nombre"], "Ana");
  ASSERT_EQ(ctx["ordenes"].size(), 2u);
  EXPECT_EQ(ctx["ordenes"][0]["codigo"], nueva.str());
  EXPECT_EQ(ctx["presupuestos"].size(), 1u);
  ASSERT_EQ(ctx["mantenimientos"].size(), 2u);
  EXPECT_EQ(ctx["mantenimientos"][0]["tipo"], "Cambio de aceite");
  EXPECT_EQ(ctx["mantenimientos"][0]["orden"]["codigo"], nueva.str());
  EXPECT_EQ(ctx["mantenimientos"][1]["orden"], nullptr);
  ASSERT_EQ(ctx["fotos_vehiculo"].size(), 1u);
  // The stored path is relative. The address is MEDIA_URL, "/media/" in these settings, followed
  // by that path.
  EXPECT_EQ(ctx["fotos_vehiculo"][0]["url"], "/media/ordenes/fotos/2026/01/uno.jpg");
  EXPECT_EQ(ctx["fotos_vehiculo"][0]["orden"]["codigo"], vieja.str());
  EXPECT_EQ(ctx["tab_activa"], "fotos");
  EXPECT_EQ(ctx["panel"]["fotos"], true);
  EXPECT_EQ(ctx["panel"]["datos"], false);
  EXPECT_EQ(ctx["msg_citas"], json({"<script>alert(1)</script>", "Hola <b>"}));
  EXPECT_EQ(ctx["enlaces_recambios"].size(), 1u);  // the plate only
  EXPECT_TRUE(ctx["form_mant"].is_object());
  // Notices are text: a crafted link cannot put markup into the page.
  EXPECT_EQ(r.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(r.body.find("Hola <b>"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("data-copiar=\"2468BCD\""), std::string::npos);
  // An unknown tab shows the vehicle's data.
  EXPECT_EQ(contexto(c.get(ficha_url(v) + "?tab=%22%3E"))["panel"]["datos"], true);
}

// Posts the same two dates twice. The first post saves the dates and books two appointments, while
// the second finds them booked and adds none. Invalid dates then show that a bad value leaves the
// row untouched.
TEST_P(Vehiculos, NextDateShortcutBooksEachAppointmentOnce) {
  const Vehiculo v = vehiculo(uno_, cliente_, "2468BCD");
  // Every staff member may use it.
  auto c = client(aplicacion());
  c.force_login(usuario(perfil(uno_, domain::Rol::mecanico, "600000002", "x")));
  const http::MultiDict post = {
      {"fecha_proxima_itv", "2027-06-01"}, {"fecha_proxima_revision", "2027-03-15"}, {"crear_cita", "1"}};
  http::Response r = c.post(ficha_url(v), post, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  const std::string location = r.headers.value("Location");
  // rfind with position 0 looks only at the start of the string, so this is a prefix test. The
  // rest is encoded and is decoded below.
  ASSERT_EQ(location.rfind(ficha_url(v) + "?tab=itv&msg=", 0), 0u) << location;
  // The redirect carries the messages in its address, joined by "|" and percent-encoded. The card
  // splits them again, as the next request shows.
  EXPECT_EQ(core::text::percent_decode(location.substr(location.find("msg=") + 4)),
            "Cita de ITV creada para el 01/06/2027.|Cita de Revisión creada para el 15/03/2027.");
  const json notas = contexto(c.get(location))["msg_citas"];
  EXPECT_EQ(notas, json({"Cita de ITV creada para el 01/06/2027.", "Cita de Revisión creada para el 15/03/2027."}));

  const Vehiculo guardado = Vehiculo::todos().filter({{"pk", v.id.get()}}).get();
  EXPECT_EQ(guardado.fecha_proxima_itv.get(), core::Date::from_ymd(2027, 6, 1));
  EXPECT_EQ(guardado.fecha_proxima_revision.get(), core::Date::from_ymd(2027, 3, 15));
  // version_fila grows when the row is saved. The invalid post further down uses the same counter
  // to prove that nothing was written.
  EXPECT_GT(guardado.version_fila.get(), v.version_fila.get());
  // Sorted by date so the positions are certain: the revision on 15 March comes before the ITV on
  // 1 June, although the form sends the ITV first.
  auto citas = Cita::todos().filter({{"vehiculo", v.id.get()}}).order_by({"fecha"}).all();
  ASSERT_EQ(citas.size(), 2u);
  EXPECT_EQ(citas[0].motivo.get(), "revision");
  EXPECT_EQ(citas[1].motivo.get(), "itv");
  for (const Cita& cita : citas) {
    EXPECT_EQ(cita.estado.get(), "confirmada");
    EXPECT_EQ(cita.origen.get(), "taller");
    // The shortcut knows a day but no time, so the hour stays empty.
    EXPECT_EQ(cita.hora.get(), std::nullopt);
    EXPECT_EQ(cita.cliente.id(), cliente_.id.get());
    EXPECT_EQ(cita.taller.id(), uno_.id.get());
  }

  // Again: nothing more is booked and there is no message.
  r = c.post(ficha_url(v), post, {.csrf = true});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), ficha_url(v) + "?tab=itv");
  EXPECT_EQ(Cita::todos().filter({{"vehiculo", v.id.get()}}).count(), 2);

  // Malformed and impossible dates are ignored; nothing is saved.
  const std::int64_t version = Vehiculo::todos().filter({{"pk", v.id.get()}}).get().version_fila.get();
  // Two ways to be wrong: 2027-02-30 has the right form but is no real day, and 15/03/2028 is a
  // real day in the wrong form.
  r = c.post(ficha_url(v), {{"fecha_proxima_itv", "2027-02-30"}, {"fecha_proxima_revision", "15/03/2028"}, {"crear_cita", "1"}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), ficha_url(v) + "?tab=itv");
  const Vehiculo igual = Vehiculo::todos().filter({{"pk", v.id.get()}}).get();
  EXPECT_EQ(igual.version_fila.get(), version);
  EXPECT_EQ(Cita::todos().filter({{"vehiculo", v.id.get()}}).count(), 2);

  // A mechanic reads the card but does not edit the vehicle.
  EXPECT_EQ(c.get(ficha_url(v)).status, 200);
  EXPECT_EQ(c.get(ficha_url(v) + "editar/").status, 403);
}

// The POST answers with the maintenance block, and an invalid record also gives status 200: the
// errors are inside the block, so the page can swap it in as usual.
TEST_P(Vehiculos, MaintenanceHistoryAcceptsValidRecordsOnly) {
  const Vehiculo v = vehiculo(uno_, cliente_, "2468BCD");
  auto c = web();
  const std::string url = ficha_url(v) + "mantenimiento/nuevo/";
  // 30 February has the right form but does not exist, so the record must be refused and not moved
  // to another day.
  http::Response r = c.post(url, {{"tipo", "frenos"}, {"fecha", "2026-02-30"}, {"coste", "12,5"}},
                            {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/_mantenimientos.html");
  EXPECT_TRUE(contexto(r)["form_mant"]["has_errors"].get<bool>());
  EXPECT_EQ(RegistroMantenimiento::todos().count(), 0);

  r = c.post(url, {{"tipo", "frenos"}, {"fecha", "2026-02-10"}, {"km", "80000"}, {"descripcion", "Discos"}, {"coste", "150.50"}},
             {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(contexto(r)["form_mant"]["has_errors"].get<bool>());
  ASSERT_EQ(contexto(r)["mantenimientos"].size(), 1u);
  // The form takes the cost with a decimal point, "150.50", and the block shows it with a comma
  // and the currency sign.
  EXPECT_EQ(contexto(r)["mantenimientos"][0]["coste"], "150,50 €");
  const std::vector<RegistroMantenimiento> guardados = RegistroMantenimiento::todos().all();
  ASSERT_EQ(guardados.size(), 1u);
  const RegistroMantenimiento& guardado = guardados.front();
  // The post names neither workshop nor vehicle. They come from the session and the address.
  EXPECT_EQ(guardado.taller.id(), uno_.id.get());
  EXPECT_EQ(guardado.vehiculo.id(), v.id.get());
  EXPECT_EQ(guardado.km.get(), 80000);
  // A GET answers the block unchanged.
  r = c.get(url, {.htmx = true});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(contexto(r)["mantenimientos"].size(), 1u);
}

// Turning a record into an order must happen once, even if two requests overlap. The numbering
// hook forces that overlap, and both requests must end at the same order.
TEST_P(Vehiculos, MaintenanceBecomesOneRepairOrderEvenOnADoubleSubmit) {
  const Vehiculo v = vehiculo(uno_, cliente_, "2468BCD");
  // 8990 with two decimals is 89.90, the price expected on the order's line.
  const RegistroMantenimiento aceite =
      mantenimiento(uno_, v, "cambio_aceite", "Aceite 5W30 y filtro", core::Decimal::from_scaled(8990, 2));
  const RegistroMantenimiento sin_coste = mantenimiento(uno_, v, "itv", "", std::nullopt);
  // Two clients, because the posts run on two threads and each thread needs its own.
  auto a = web();
  auto b = web();
  const std::string url = "/mantenimientos/" + aceite.id.get().str() + "/crear-or/";

  // A visit before the conversion goes to the card.
  http::Response r = a.get(url);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers.value("Location"), ficha_url(v));
  EXPECT_TRUE(ordenes_de(v).empty());

  // The second click arrives while the first is numbering its order.
  std::thread segundo;
  std::optional<http::Response> respuesta_b;
  std::atomic<bool> lanzado{false};
  // Runs inside the numbering of an order. exchange returns the previous value, so only the first
  // call starts the second request and later calls return at once. Without that, the second
  // request could enter here too and assign over a running thread, which ends the process.
  svc::detail::fijar_tras_leer_numero([&](const core::orm::Meta&, const core::Uuid&, std::int64_t) {
    if (lanzado.exchange(true)) return;
    segundo = std::thread([&] { respuesta_b = b.post(url, {}, {.csrf = true}); });
    // Keeps the first request in the middle of its numbering long enough for the second one to
    // reach the server.
    std::this_thread::sleep_for(300ms);
  });
  r = a.post(url, {}, {.csrf = true});
  // Removed once the overlap is done, since the hook refers to local variables of this test and a
  // further order is numbered below.
  svc::detail::fijar_tras_leer_numero(nullptr);
  // The join has to come before the assertions. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process. It also makes respuesta_b
  // readable without a race. If the hook never ran, there is no thread to join.
  if (segundo.joinable()) segundo.join();
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_TRUE(respuesta_b.has_value());
  ASSERT_EQ(respuesta_b->status, 302) << respuesta_b->body;

  const std::vector<OrdenReparacion> ordenes = ordenes_de(v);
  ASSERT_EQ(ordenes.size(), 1u);
  const OrdenReparacion& o = ordenes.front();
  const std::string destino = "/ordenes/" + o.id.get().str() + "/";
  // Both answers must lead to the one order, so the user who clicked twice notices nothing.
  EXPECT_EQ(r.headers.value("Location"), destino);
  EXPECT_EQ(respuesta_b->headers.value("Location"), destino);
  EXPECT_EQ(o.tipo.get(), "mantenimiento");
  EXPECT_EQ(o.km_entrada.get(), 120000);
  EXPECT_EQ(o.cliente.id(), cliente_.id.get());
  // Built from the label of the type and the record's own text, joined by " · ". The customer
  // comes from the vehicle and the odometer reading from the record.
  EXPECT_EQ(o.descripcion_averia_cliente.get(), "Mantenimiento: Cambio de aceite · Aceite 5W30 y filtro");
  auto lineas = domain::LineaDocumento::todos().filter({{"orden_reparacion", o.id.get()}}).all();
  ASSERT_EQ(lineas.size(), 1u);
  EXPECT_EQ(lineas[0].tipo.get(), "mano_obra");
  EXPECT_EQ(lineas[0].orden.get(), 1);
  EXPECT_EQ(lineas[0].descripcion.get(), "Aceite 5W30 y filtro");
  // The order has one labour line that carries the record's cost as its unit price, with quantity
  // 1 and 21 percent VAT.
  EXPECT_EQ(lineas[0].precio_unitario.get(), core::Decimal::from_scaled(8990, 2));
  EXPECT_EQ(lineas[0].cantidad.get(), core::Decimal(1));
  EXPECT_EQ(lineas[0].tipo_iva.get(), core::Decimal(21));
  // This link marks the record as converted. Later requests follow it and create no further order.
  EXPECT_EQ(RegistroMantenimiento::todos().filter({{"pk", aceite.id.get()}}).get().orden_reparacion.get(), o.id.get());
  // Linked: any method goes to the order.
  r = a.get(url);
  EXPECT_EQ(r.headers.value("Location"), destino);

  // Without cost or description: priced 0, described by its type.
  r = a.post("/mantenimientos/" + sin_coste.id.get().str() + "/crear-or/", {}, {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  ASSERT_EQ(ordenes_de(v).size(), 2u);
  // Loaded again because sin_coste was read before the conversion and has no order id.
  const RegistroMantenimiento convertido = RegistroMantenimiento::todos().filter({{"pk", sin_coste.id.get()}}).get();
  const auto linea = domain::LineaDocumento::todos().filter({{"orden_reparacion", *convertido.orden_reparacion.get()}}).get();
  EXPECT_EQ(linea.precio_unitario.get(), core::Decimal(0));
  EXPECT_EQ(linea.descripcion.get(), "ITV");
  // With no description the separator is left out too, so the text ends after the type.
  EXPECT_EQ(OrdenReparacion::todos().filter({{"pk", *convertido.orden_reparacion.get()}}).get().descripcion_averia_cliente.get(),
            "Mantenimiento: ITV");
}

// Editing follows the same plate rule as creating: the plate of a live vehicle is refused, that of
// a deactivated one is free.
TEST_P(Vehiculos, EditFormSavesAndRefusesAnotherLiveVehiclesPlate) {
  const Vehiculo v = vehiculo(uno_, cliente_, "2468BCD", "SEAT", "Ibiza");
  vehiculo(uno_, cliente_, "1111CCC");
  vehiculo(uno_, cliente_, "3333DDD").soft_delete();
  auto c = web();
  http::Response r = c.get(ficha_url(v) + "editar/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), "vel_ui/taller/vehiculo_form_editar.html");
  EXPECT_NE(r.body.find("value=\"2468BCD\""), std::string::npos);

  // Typed with a hyphen and in lower case to show that the plate is normalised before it is
  // compared with 1111CCC.
  r = c.post(ficha_url(v) + "editar/", {{"matricula", "1111-ccc"}, {"combustible", "diesel"}}, {.csrf = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Ya existe un vehículo con esa matrícula en el taller."), std::string::npos);

  r = c.post(ficha_url(v) + "editar/",
             {{"matricula", "3333 ddd"}, {"marca", "SEAT"}, {"modelo", "León"}, {"combustible", "gasolina"}},
             {.csrf = true});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(r.headers.value("Location"), ficha_url(v));
  const Vehiculo guardado = Vehiculo::todos().filter({{"pk", v.id.get()}}).get();
  EXPECT_EQ(guardado.matricula.get(), "3333DDD");
  EXPECT_EQ(guardado.modelo.get(), "León");
  // The post names no customer, and the vehicle must keep the one it has.
  EXPECT_EQ(guardado.cliente.id(), cliente_.id.get());
}

// Tries the vehicle, customer and maintenance addresses with ids from the second workshop. The
// answer is 404 and not 403, so it does not reveal that the record exists.
TEST_P(Vehiculos, AnotherWorkshopsIdsAreNotFoundAndChangeNothing) {
  const Vehiculo suyo = vehiculo(dos_, ajeno_, "9999XYZ", "Ajeno", "Coche");
  const RegistroMantenimiento su_mant = mantenimiento(dos_, suyo, "otro", "", std::nullopt);
  auto c = web();
  const std::string v = "/vehiculos/" + suyo.id.get().str() + "/";
  const std::string cl = "/clientes/" + ajeno_.id.get().str() + "/vehiculo/";
  const std::string m = "/mantenimientos/" + su_mant.id.get().str() + "/crear-or/";
  const http::MultiDict fechas = {{"fecha_proxima_itv", "2027-01-01"}, {"crear_cita", "1"}};
  struct Caso {
    std::string metodo, path;
    http::MultiDict post;
  };
  // The posts contain valid data, so a request that got past the boundary would really change
  // something and the counts below would show it.
  const std::vector<Caso> casos = {
      {"GET", v, {}},
      {"POST", v, fechas},
      {"GET", v + "editar/", {}},
      {"POST", v + "editar/", {{"matricula", "0000BBB"}}},
      {"POST", v + "desactivar/", {}},
      {"GET", v + "desactivar/", {}},
      {"POST", v + "mantenimiento/nuevo/", {{"tipo", "otro"}, {"fecha", "2026-01-01"}}},
      {"GET", m, {}},
      {"POST", m, {}},
      {"GET", cl + "nuevo/", {}},
      {"POST", cl + "nuevo/", {{"matricula", "0000BBB"}}},
      {"GET", cl + "autocompletar/?matricula=0000BBB", {}},
      {"GET", cl + "buscar-beta/?matricula=0000BBB", {}},
      {"GET", cl + "fecha-estimada/?matricula=0000BBB", {}},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.metodo + " " + caso.path);
    const http::Response r = caso.metodo == "GET" ? c.get(caso.path, {.htmx = true})
                                                  : c.post(caso.path, caso.post, {.csrf = true, .htmx = true});
    EXPECT_EQ(r.status, 404) << r.body;
    // The error page must not mention the foreign plate either.
    EXPECT_EQ(r.body.find("9999XYZ"), std::string::npos);
  }
  const Vehiculo igual = Vehiculo::todos().filter({{"pk", suyo.id.get()}}).get();
  EXPECT_FALSE(igual.esta_borrado());
  // The same version means that the row was not saved again, even with equal values.
  EXPECT_EQ(igual.version_fila.get(), suyo.version_fila.get());
  // These counts cover both workshops, so a row created under either of them would be noticed.
  EXPECT_EQ(Vehiculo::todos().count(), 1);
  EXPECT_EQ(Cita::todos().count(), 0);
  EXPECT_EQ(OrdenReparacion::todos().count(), 0);
  EXPECT_EQ(RegistroMantenimiento::todos().count(), 1);
  // And the list never shows it.
  EXPECT_TRUE(matriculas(c.get("/vehiculos/?q=9999")).empty());
}

// Tests written with TEST_P do not run until their suite is instantiated. This line supplies the
// engines they run on.
VEL_WEB_INSTANTIATE(Vehiculos);

// ---------------------------------------------------------------- parts links

TEST(Recambios, LinksFollowTheProvidersOrderAndTheVehiclesData) {
  // The links are computed from the fields alone, so the vehicle is never saved and this test
  // needs no database.
  Vehiculo completo;
  completo.matricula = "2468BCD";
  // The space shows the encoding: it must appear as "+" in the shop's query.
  completo.codigo_motor = "CAY C";
  completo.ktype_id = 19114;
  completo.vin_bastidor = "VSSZZZ6JZAR000001";
  const std::vector<ui::EnlaceRecambio> enlaces = ui::enlaces_recambios(completo);
  ASSERT_EQ(enlaces.size(), 3u);
  EXPECT_EQ(enlaces[0], (ui::EnlaceRecambio{"recambios48horas", "Recambios48horas",
                                            "https://www.recambios48horas.com/tienda/tecdoc_buscador_motores.jsp"
                                            "?tip_vehiculo=1&bus_motor=CAY+C",
                                            "por código de motor (TecDoc)"}));
  EXPECT_EQ(enlaces[1], (ui::EnlaceRecambio{"trodo", "Trodo", "https://www.trodo.es/",
                                            "pega la matrícula en su buscador (TecDoc)"}));
  // This vehicle has both a K-Type and a VIN. The K-Type wins because it leads straight to the
  // vehicle's page, and its number appears twice in the address.
  EXPECT_EQ(enlaces[2], (ui::EnlaceRecambio{"repxpert", "REPXPERT (Schaeffler)",
                                            "https://www.repxpert.es/es/catalog?linkageTarget=TA-19114&targetType="
                                            "vehicle&prodQuery=::linkages.target:Vehicle%2521TA-19114&source="
                                            "vehiclefinder",
                                            "catálogo del vehículo (K-Type)"}));

  // With no engine code the first provider drops out. With a VIN but no K-Type, the last one falls
  // back to the plain catalogue address and tells the user to paste the VIN.
  Vehiculo solo_vin;
  solo_vin.matricula = "1111CCC";
  solo_vin.vin_bastidor = "VSSZZZ6JZAR000001";
  const auto vin = ui::enlaces_recambios(solo_vin);
  ASSERT_EQ(vin.size(), 2u);
  EXPECT_EQ(vin[0].clave, "trodo");
  EXPECT_EQ(vin[1].clave, "repxpert");
  EXPECT_EQ(vin[1].url, "https://www.repxpert.es/es/catalog");
  EXPECT_EQ(vin[1].detalle, "por VIN (pégalo en el buscador)");

  Vehiculo codigo_raro;
  // Characters that mean something in a query must be encoded: "a&b=c" becomes a%26b%3Dc, or the
  // shop would read a second parameter. With no plate or VIN this is the only link.
  codigo_raro.codigo_motor = "a&b=c";
  const auto raro = ui::enlaces_recambios(codigo_raro);
  ASSERT_EQ(raro.size(), 1u);
  EXPECT_EQ(raro[0].url.substr(raro[0].url.find("bus_motor=")), "bus_motor=a%26b%3Dc");

  // A provider is listed only if the vehicle has data it can use, so an empty vehicle gets no
  // links although three providers are known.
  EXPECT_TRUE(ui::enlaces_recambios(Vehiculo{}).empty());
  EXPECT_EQ(ui::PROVEEDORES().size(), 3u);
}

}  // namespace
}  // namespace uitest
