// The plate lookups against loopback fakes of the paid service and of the
// parts shop: mapping, cache use, user-name choice, failures as none plus a
// warning (never an exception), and no user name in any log line.
#include "vel_domain/services/matricula.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/tests/http_fake_server.h"
#include "vel_domain/services/matricula_trodo.h"
#include "vel_domain/tests/lookups_test_support.h"

namespace matricula_test {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::services;
using namespace std::chrono_literals;
using nlohmann::json;
namespace hc = core::httpclient;
using domain::testing::DomainDbTest;
using vel::testing::FakeHttpServer;

// Distinctive enough that finding it in the captured log can only mean the user name was written
// there.
const char* kUsuario = "cuenta-secreta-77";

// Wraps a vehicle's JSON as escaped text inside the XML answer. Going character by character keeps
// the ampersand of an inserted entity from being escaped again: {"x":1} becomes {&quot;x&quot;:1}.
std::string xml_con(const std::string& vehiculo_json) {
  std::string escapado;
  for (char c : vehiculo_json)
    escapado += c == '"' ? std::string("&quot;") : c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Vehicle xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
         "xmlns=\"http://regcheck.org.uk\"><Description>x</Description><vehicleJson>" +
         escapado + "</vehicleJson><vehicleData/></Vehicle>";
}

// Mixes fields wrapped in CurrentTextValue with plain ones, as the mapping must read both.
// Indicador is no known field and is expected back under extras.
const json kSeat = {{"CarMake", {{"CurrentTextValue", "SEAT"}}},
                    {"CarModel", {{"CurrentTextValue", "Ibiza"}}},
                    {"RegistrationYear", "2010"},
                    {"Fuel", {{"CurrentTextValue", "Diesel"}}},
                    {"EngineSize", {{"CurrentTextValue", "1598"}}},
                    {"RegistrationDate", "14/07/2010"},
                    {"Indicador", {{"x", 1}}}};

// One fake server plays both services, told apart by path, and settings() points both base
// addresses at it. The plate in the request chooses the answer, so a test picks a failure by
// picking a plate.
class Lookups : public DomainDbTest {
 protected:
  void SetUp() override {
    DomainDbTest::SetUp();
    // A skip in the base SetUp returns only from that one; without this check the server would
    // start for a test that never runs.
    if (IsSkipped()) return;
    auto& s = fake_.server();
    // One plate gets a full vehicle; the others get a server error, a page that is not XML, broken
    // JSON, a JSON array, an empty element or a late answer. Any other plate gets {}, a valid
    // answer with no data.
    s.Get("/api/reg.asmx/CheckSpain", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string m = req.get_param_value("RegistrationNumber");
      if (m == "5428GXS")
        res.set_content(xml_con(kSeat.dump()), "text/xml");
      else if (m == "1111BBB")
        res.status = 500;
      else if (m == "2222BBB")
        res.set_content("<html>no", "text/html");
      else if (m == "3333BBB")
        res.set_content("<Vehicle><vehicleJson>{no json</vehicleJson></Vehicle>", "text/xml");
      else if (m == "4444BBB")
        res.set_content(xml_con("[1,2]"), "text/xml");
      else if (m == "5555BBB")
        res.set_content("<Vehicle><vehicleJson></vehicleJson></Vehicle>", "text/xml");
      else if (m == "6666BBB") {
        // Far longer than the 300 ms limit the tests give their transport, so the client gives up
        // first.
        fake_.pause(5s);
        res.set_content(xml_con(kSeat.dump()), "text/xml");
      } else
        res.set_content(xml_con("{}"), "text/xml");
    });
    // The shop's front page only hands out a session cookie; the search test checks that it comes
    // back with the second request.
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "PHPSESSID=tienda1; Path=/");
      res.set_content("<html>tienda</html>", "text/html");
    });
    s.Get(R"(/rest/V1/partfinder/search/ES/([^/]+)/1)", [this](const httplib::Request& req, httplib::Response& res) {
      // The plate is taken from the path. Besides the failures, 3333BBB gives a VIN and no make.
      // The default answer has padded texts and two entries with dropdown_id 3, so the mapping has
      // to trim and to choose between engines.
      const std::string m = req.matches[1];
      if (m == "6666BBB") fake_.pause(5s);
      if (m == "1111BBB")
        res.status = 502;
      else if (m == "2222BBB")
        res.set_content("<html>", "text/html");
      else if (m == "3333BBB")
        res.set_content(R"({"attributes":{"vin":"VF1SOLOVIN"}})", "application/json");
      else
        res.set_content(json::array({{{"attributes", {{"vin", " VSSZZZ6JZAR000001 "}}},
                                      {"relationships",
                                       {{"data",
                                         {{{"values",
                                            {{{"dropdown_id", 1}, {"label", {{"name", " SEAT "}}}},
                                             {{"dropdown_id", 2}, {"label", {{"name", "Ibiza"}}}}}}},
                                          {{"values",
                                            {{{"dropdown_id", 3},
                                              {"label",
                                               {{"kw_ps", "55/75"},
                                                {"engine_fuel", "Gasolina"},
                                                {"ccm", "1.390 ccm"},
                                                {"engine", {"BXW"}},
                                                {"tecdoc_id", 111}}}},
                                             {{"dropdown_id", 3},
                                              {"label",
                                               {{"kw_ps", "77/105"},
                                                {"engine_fuel", ""},
                                                {"engine_fuel_default", "Diesel"},
                                                {"ccm", "1598"},
                                                {"engine", {" CAYC "}},
                                                {"tecdoc_id", "222"}}}}}}}}}}}}})
                            .dump(),
                        "application/json");
    });
    // The address is known only once the server runs, and settings() needs it, so settings() must
    // not be called before this.
    base_ = fake_.start();
  }

  // Keys in extra replace the defaults, so a test can add switches or point a service elsewhere.
  core::Settings settings(json extra = json::object()) {
    json v = {{"VEL_MATRICULA_URL", base_}, {"VEL_TRODO_URL", base_}};
    v.update(extra);
    return core::Settings(v);
  }
  std::int64_t cached(std::string_view proveedor) {
    return ConsultaMatricula::todos().filter({{"proveedor", std::string(proveedor)}}).count();
  }
  FakeHttpServer fake_;
  std::string base_;
};

TEST_P(Lookups, PaidLookupMapsCachesAndNeverPaysTwice) {
  core::ScopedSettings s(settings());
  taller_.matriculaapi_usuario = std::string(" ") + kUsuario + " ";
  core::log::Capture cap;

  // Spaces and the hyphen go and letters become capitals: the request and the cached row both
  // carry 5428GXS. The padded user name is trimmed as well, as the exact query below shows.
  const auto d = consultar_matricula(" 5428-gxs ", taller_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->marca, "SEAT");
  EXPECT_EQ(d->modelo, "Ibiza");
  EXPECT_EQ(d->anio, 2010);
  EXPECT_EQ(d->combustible, "diesel");
  EXPECT_EQ(d->cilindrada_cc, 1598);
  EXPECT_EQ(d->fecha_matriculacion, core::Date::from_ymd(2010, 7, 14));
  EXPECT_EQ(d->extras, (std::map<std::string, json>{{"Indicador", {{"x", 1}}}}));
  ASSERT_EQ(fake_.count(), 1u);
  EXPECT_EQ(fake_.seen()[0].query, std::string("RegistrationNumber=5428GXS&username=") + kUsuario);

  // The row keeps the service's answer as it came, not the mapped vehicle, so a cached lookup has
  // to give the same result from the raw payload.
  const auto fila = ConsultaMatricula::todos().get({{"matricula", "5428GXS"}});
  EXPECT_EQ(fila.taller.get(), taller_.id.get());
  EXPECT_EQ(fila.proveedor.get(), PROVEEDOR_MATRICULA);
  EXPECT_EQ(fila.payload.get(), kSeat);

  // Cached for ever: no request, even without a user name any more.
  taller_.matriculaapi_usuario = "";
  EXPECT_EQ(consultar_matricula("5428GXS", taller_), d);
  EXPECT_EQ(fake_.count(), 1u);
  // The capture has been open since before the first lookup, so this covers both the paid request
  // and the cached answer.
  EXPECT_EQ(cap.text().find(kUsuario), std::string::npos);
}

TEST_P(Lookups, UserNameOfTheWorkshopThenTheSetting) {
  struct Case {
    std::string propio, ajuste, enviado;  // enviado empty: no request
  };
  // The workshop's own name wins; an empty one gives way to the setting, trimmed from " ajuste "
  // to "ajuste". Spaces alone count as empty, so with no setting either the third case sends
  // nothing.
  const Case cases[] = {{"propio", "ajuste", "propio"}, {"", " ajuste ", "ajuste"}, {"  ", "", ""}};
  for (const auto& c : cases) {
    core::ScopedSettings s(settings({{"VEL_MATRICULA_USERNAME", c.ajuste}}));
    taller_.matriculaapi_usuario = c.propio;
    EXPECT_EQ(usuario_api(taller_), c.enviado);
    // The fake counts requests over the whole loop, so each case compares with the count just
    // before it.
    const std::size_t antes = fake_.count();
    EXPECT_FALSE(consultar_matricula("9999BBB", taller_));  // answered with {}: nothing cached
    if (c.enviado.empty()) {
      EXPECT_EQ(fake_.count(), antes);
    } else {
      ASSERT_EQ(fake_.count(), antes + 1);
      EXPECT_TRUE(fake_.seen().back().query.ends_with("username=" + c.enviado));
    }
  }
  EXPECT_EQ(cached(PROVEEDOR_MATRICULA), 0);
}

TEST_P(Lookups, PaidFailuresGiveNoneAWarningAndNoCache) {
  core::ScopedSettings s(settings());
  taller_.matriculaapi_usuario = kUsuario;
  struct Case {
    std::string plate;
    bool warns;
  };
  // A server error, a page instead of XML, broken JSON, an array instead of an object and a
  // timeout each warn. The empty element of 5555BBB is an ordinary "nothing known" and stays
  // quiet.
  const Case cases[] = {{"1111BBB", true}, {"2222BBB", true},  {"3333BBB", true},
                        {"4444BBB", true}, {"5555BBB", false}, {"6666BBB", true}};
  // Short limits make 6666BBB fail after 300 ms instead of waiting out the 5 s pause.
  const auto rapido = transporte_matricula_http(hc::Timeouts::all(300ms));
  for (const auto& c : cases) {
    // A new capture per case, so a warning from one plate cannot satisfy the check for the next.
    core::log::Capture cap;
    std::optional<DatosVehiculo> d;
    EXPECT_NO_THROW(d = consultar_matricula(c.plate, taller_, rapido)) << c.plate;
    EXPECT_FALSE(d) << c.plate;
    const std::string texto = cap.text();
    // Compared with warns in both directions: a missing warning fails, and so does an unexpected
    // one.
    EXPECT_EQ(texto.find("Error al consultar matrícula " + c.plate + " en la API") != std::string::npos, c.warns)
        << texto;
    if (c.warns) {
      EXPECT_NE(texto.find("warning vel_domain.services.matricula:"), std::string::npos) << texto;
    }
    EXPECT_EQ(texto.find(kUsuario), std::string::npos) << texto;
  }
  EXPECT_EQ(cached(PROVEEDOR_MATRICULA), 0);
  // Nothing cached, so the next lookup asks again.
  const auto pedidas = [&] {
    // Counts by plate, since the total also includes the other cases' requests. The retry below
    // uses the default transport but reaches the same fake.
    std::size_t n = 0;
    for (const auto& r : fake_.seen()) n += r.query.starts_with("RegistrationNumber=1111BBB") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(pedidas(), 1u);
  consultar_matricula("1111BBB", taller_);
  EXPECT_EQ(pedidas(), 2u);
}

TEST_P(Lookups, TooLongAPlateIsNeverLookedUp) {
  core::ScopedSettings s(settings());
  taller_.matriculaapi_usuario = kUsuario;
  int llamadas = 0;
  // Stands in for the network and would return a full vehicle, so a call would show both in the
  // counter and in the result.
  const TransporteMatricula contar = [&](const std::string&, const hc::Params&) {
    ++llamadas;
    return kSeat;
  };
  // Without its hyphen this plate still has 16 characters.
  EXPECT_FALSE(consultar_matricula("1234-ABCDEFGHIJKL", taller_, contar));
  EXPECT_FALSE(consultar_trodo("1234-ABCDEFGHIJKL", taller_, [&](const std::string&) {
    ++llamadas;
    return json::object();
  }));
  // Nothing is left once spaces and hyphen are removed, and an empty plate must not be sent
  // either.
  EXPECT_FALSE(consultar_matricula("  - ", taller_, contar));
  EXPECT_EQ(llamadas, 0);
}

TEST_P(Lookups, AFailedCacheWriteLeavesTheCallersTransactionUsable) {
  core::ScopedSettings s(settings());
  taller_.matriculaapi_usuario = kUsuario;
  // The database refuses every cache row.
  const std::string tabla = ConsultaMatricula::model_meta().table;
  // PostgreSQL triggers must call a function, so one is created first; SQLite takes the RAISE in
  // the trigger body. Both make every insert into the table fail while reads go on working.
  if (GetParam() == core::db::dbtest::TestEngine::postgresql) {
    db_->conn().execute(
        "CREATE FUNCTION rechaza() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'rechazada'; END $$ "
        "LANGUAGE plpgsql");
    db_->conn().execute("CREATE TRIGGER rechaza BEFORE INSERT ON " + tabla +
                        " FOR EACH ROW EXECUTE FUNCTION rechaza()");
  } else {
    db_->conn().execute("CREATE TRIGGER rechaza BEFORE INSERT ON " + tabla +
                        " BEGIN SELECT RAISE(ABORT, 'rechazada'); END");
  }
  core::log::Capture cap;
  std::optional<DatosVehiculo> d;
  {
    // After a failed statement PostgreSQL refuses everything else in the transaction until a
    // rollback, at least to a savepoint. The client saved after the lookup therefore proves that
    // the failed cache insert was undone on its own, without spoiling the caller's transaction.
    core::db::Atomic tx(alias());
    d = consultar_matricula("5428GXS", taller_);
    auto c = nuevo<Cliente>();
    c.nombre = "Sigue";
    c.save();
  }
  // The vehicle was fetched, so it is returned even though it could not be cached; the only traces
  // are the warning and the missing row.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->marca, "SEAT");
  EXPECT_EQ(Cliente::todos().filter({{"nombre", "Sigue"}}).count(), 1);
  EXPECT_EQ(cached(PROVEEDOR_MATRICULA), 0);
  EXPECT_NE(cap.text().find("No se pudo guardar la consulta de 5428GXS en la caché"), std::string::npos) << cap.text();
}

TEST(MapeoMatricula, ReadsEveryFieldAsThePartSays) {
  struct Case {
    json obj;
    DatosVehiculo expected;
  };
  // Starts from an empty vehicle and sets only the named fields, so a value that should have been
  // dropped makes the comparison fail.
  const auto datos = [](auto fill) {
    DatosVehiculo d;
    fill(d);
    return d;
  };
  // Blank, empty or zero values pass the turn to the next key: MakeDescription "  " yields to
  // make, year 0 to 2011, KType "" to "4321". Values that do not fit give nothing: 1.6 or true as
  // a year, 07/2010 or 31 February as a date, "1.6" as a displacement. When vin and bastidor are
  // both filled, vin wins. An array instead of an object gives an empty vehicle.
  const Case cases[] = {
      {{{"MakeDescription", "  "}, {"make", " Renault "}, {"RegistrationYear", {{"CurrentTextValue", "2010"}}}},
       datos([](DatosVehiculo& d) { d.marca = "Renault"; })},  // wrapped year: none
      {{{"RegistrationYear", 0}, {"year", 2011}, {"Fuel", "Petrol"}, {"KType", ""}, {"ktype", "4321"}},
       datos([](DatosVehiculo& d) {
         d.anio = 2011;
         d.ktype = 4321;
       })},
      {{{"year", 1.6}, {"RegistrationDate", "07/2010"}, {"EngineSize", ""}, {"cilindrada_cc", 1200}},
       datos([](DatosVehiculo& d) { d.cilindrada_cc = 1200; })},
      {{{"year", true},
        {"RegistrationDate", "31/02/2010"},
        {"EngineSize", "1.6"},
        {"vin", "VIN1"},
        {"bastidor", "VIN2"},
        {"EngineCode", {{"CurrentTextValue", ""}}},
        {"codigo_motor", "K9K"}},
       datos([](DatosVehiculo& d) {
         d.vin = "VIN1";
         d.codigo_motor = "K9K";
       })},
      {json::array({1}), DatosVehiculo{}},
  };
  for (const auto& c : cases) EXPECT_EQ(mapear_respuesta(c.obj), c.expected) << c.obj.dump();
}

TEST_P(Lookups, ShopSearchOnlyOnTheDesktopWithItsSession) {
  {
    // Without the two switches no request leaves, not even the one for the session. The block
    // restores the settings before the desktop ones are set.
    core::ScopedSettings nube(settings());
    EXPECT_FALSE(consultar_trodo("5428GXS", taller_));
    EXPECT_EQ(fake_.count(), 0u);
  }
  core::ScopedSettings escritorio(settings({{"VEL_TRODO_BETA", true}, {"VEL_OUTBOX_ACTIVO", true}}));
  const auto d = consultar_trodo("5428 gxs", taller_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->marca, "SEAT");
  EXPECT_EQ(d->modelo, "Ibiza");
  EXPECT_EQ(d->vin, "VSSZZZ6JZAR000001");
  // The second entry has an empty engine_fuel, so "diesel" comes from its engine_fuel_default.
  // Displacement, engine code and ktype come from that same entry; the first would have given
  // 1390, BXW and 111.
  EXPECT_EQ(d->combustible, "diesel");  // the second engine entry wins
  EXPECT_EQ(d->cilindrada_cc, 1598);
  EXPECT_EQ(d->codigo_motor, "CAYC");
  EXPECT_EQ(d->ktype, 222);
  EXPECT_FALSE(d->anio);

  const auto seen = fake_.seen();
  // The order matters: the front page gives the cookie that the search must send. Referer is the
  // base address with a final slash.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/");
  EXPECT_EQ(seen[1].path, "/rest/V1/partfinder/search/ES/5428GXS/1");
  EXPECT_EQ(seen[1].header("Cookie"), "PHPSESSID=tienda1");
  EXPECT_EQ(seen[1].header("Referer"), base_ + "/");
  EXPECT_EQ(seen[1].header("Accept"), "application/json");
  EXPECT_TRUE(seen[1].header("User-Agent").starts_with("Velmora/"));
  EXPECT_EQ(cached(PROVEEDOR_TRODO), 1);

  EXPECT_EQ(consultar_trodo("5428GXS", taller_), d);  // from the cache
  EXPECT_EQ(fake_.count(), 2u);
  // The workshop has no user name here, so only a cached row could produce a vehicle; the shop's
  // row for the same plate must not.
  EXPECT_FALSE(consultar_matricula("5428GXS", taller_));  // another provider's row is not the paid one
}

TEST_P(Lookups, ShopFailuresGiveNoneAndCacheNothing) {
  core::ScopedSettings s(settings({{"VEL_TRODO_BETA", true}, {"VEL_OUTBOX_ACTIVO", true}}));
  struct Case {
    std::string plate;
    bool warns;
  };
  // A 502 and a page instead of JSON warn. The VIN alone is a readable answer, so it stays quiet,
  // but it is neither returned nor cached.
  const Case cases[] = {{"1111BBB", true}, {"2222BBB", true}, {"3333BBB", false}};  // VIN without make
  for (const auto& c : cases) {
    core::log::Capture cap;
    std::optional<DatosVehiculo> d;
    EXPECT_NO_THROW(d = consultar_trodo(c.plate, taller_)) << c.plate;
    EXPECT_FALSE(d) << c.plate;
    EXPECT_EQ(cap.text().find("warning vel_domain.services.matricula_trodo: Trodo (beta) no disponible para " +
                              c.plate) != std::string::npos,
              c.warns)
        << cap.text();
  }
  EXPECT_EQ(cached(PROVEEDOR_TRODO), 0);
  // A slow shop is a failure too.
  core::log::Capture cap;
  // The fake holds the search for 5 s against a limit of 300 ms, so the timeout has to end as a
  // warning and no vehicle.
  EXPECT_FALSE(consultar_trodo("6666BBB", taller_, transporte_trodo_http(hc::Timeouts::all(300ms))));
  EXPECT_NE(cap.text().find("Trodo (beta) no disponible para 6666BBB"), std::string::npos) << cap.text();
  EXPECT_EQ(cached(PROVEEDOR_TRODO), 0);
}

TEST(MapeoTrodo, ItemsMakesAndEngines) {
  EXPECT_FALSE(mapear_trodo(json::array()));
  EXPECT_FALSE(mapear_trodo(json::object()));
  EXPECT_FALSE(mapear_trodo(json::array({"texto"})));
  // An item whose VIN is empty and whose data list has no entries holds nothing usable, so it
  // counts as no vehicle.
  EXPECT_FALSE(mapear_trodo({{"attributes", {{"vin", ""}}}, {"relationships", {{"data", json::array()}}}}));
  // The mapping accepts a single object as well as a list, and a VIN is enough for it; dropping a
  // vehicle without a make is left to consultar_trodo.
  const auto solo_vin = mapear_trodo({{"attributes", {{"vin", "VIN9"}}}});
  ASSERT_TRUE(solo_vin);
  EXPECT_EQ(solo_vin->vin, "VIN9");
  EXPECT_EQ(solo_vin->marca, "");
  // Only the first item is read, so the VIN "OTRO" of the second is ignored. Of two makes the
  // first stays, and a ccm of "0" counts as unknown, not as zero.
  const auto primero = mapear_trodo(json::array(
      {{{"relationships",
         {{"data",
           {{{"values",
              {{{"dropdown_id", 1}, {"label", {{"name", "Audi"}}}},
               {{"dropdown_id", 1}, {"label", {{"name", "BMW"}}}},
               {{"dropdown_id", 4}, {"label", {{"kw_ps", "1"}, {"engine_fuel", "Petrol"}, {"ccm", "0"}}}}}}}}}}}},
       {{"attributes", {{"vin", "OTRO"}}}}}));
  ASSERT_TRUE(primero);
  EXPECT_EQ(primero->marca, "Audi");
  EXPECT_EQ(primero->combustible, "");
  EXPECT_FALSE(primero->cilindrada_cc);
  EXPECT_EQ(primero->vin, "");
}

// Only the database tests run once per engine; the mapping tests are plain TESTs and run once.
INSTANTIATE_TEST_SUITE_P(Engines, Lookups,
                         ::testing::Values(core::db::dbtest::TestEngine::sqlite_file,
                                           core::db::dbtest::TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace matricula_test
