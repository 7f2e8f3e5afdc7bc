// Address suggestions: the cache key, the reading of the geocoder's answer,
// and the endpoint through the whole pipeline against a loopback fake of the
// geocoder (the exact outgoing request, the cache, failures as an empty list).
#include "vel_ui/direcciones.h"

#include <gtest/gtest.h>

#include "ui_test_support.h"
#include "vel_core/cache/memory_cache.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/tests/http_fake_server.h"
#include "vel_core/text.h"
#include "vel_core/version.h"

namespace uitest {
namespace {

namespace dir = ui::direcciones;
namespace hc = core::httpclient;
using dir::Sugerencia;
using vel::testing::FakeHttpServer;

// The key is built by folding case, dropping accents and characters with no plain equivalent, and
// joining words with one underscore however much space or tab lies between them. Trimming has to
// hold after the dropping: "Øster €" loses both "Ø" and "€", and the space left before "€" must
// not end up as a trailing underscore.
TEST(Direcciones, CacheKeyIgnoresCaseAccentsAndSpacing) {
  const std::pair<std::string, std::string> cases[] = {
      {"Calle Ñandú 3", "dir_photon:calle_nandu_3"},      {"  CALLE   nandu\t3 ", "dir_photon:calle_nandu_3"},
      {"Avda. 1º de Mayo", "dir_photon:avda._1_de_mayo"},  // canonical decomposition: "º" is dropped
      {"Plaça d'Espanya", "dir_photon:placa_d'espanya"},  {"Øster €", "dir_photon:ster"},
  };
  for (const auto& [q, clave] : cases) EXPECT_EQ(dir::clave_cache(q), clave) << q;
}

json feature(json props) { return {{"type", "Feature"}, {"properties", std::move(props)}}; }

// Nine elements go in and five suggestions come out. The one with only a postcode and city, the
// plain string and the repeated "Calle Mayor, 12" are dropped, which leaves six, and the limit of
// five cuts off "B".
TEST(Direcciones, SuggestionsFromTheGeoJsonFeatures) {
  const json geojson = {
      {"features",
       {feature({{"street", "Calle Mayor"},
                 {"housenumber", "12"},
                 {"postcode", "28013"},
                 {"city", "Madrid"},
                 {"county", "Madrid"},
                 {"state", "Comunidad de Madrid"}}),
        feature({{"street", "Rúa Nova "}, {"town", "Lugo"}, {"state", "Galicia"}}),  // no number
        feature({{"name", "Plaza de España"}, {"village", "Alcalá"}, {"postcode", "41001"}}),
        feature({{"postcode", "08001"}, {"city", "Barcelona"}}),  // neither street nor name: skipped
        feature({{"street", "Calle Mayor"}, {"housenumber", "12"}, {"postcode", "28013"}, {"city", "Madrid"}}),
        json("no es un objeto"),
        feature({{"street", "Calle Mayor"}, {"housenumber", 12}, {"postcode", "28014"}, {"city", "Madrid"}}),
        feature({{"street", "A"}}), feature({{"street", "B"}})}}};
  // The county wins over the state for the last field, so the first entry says "Madrid" and not
  // "Comunidad de Madrid"; the state is used when there is no county. Town or village stands in
  // for a missing city. The repeated address has neither county nor state and is still a
  // duplicate, so the province takes no part in that comparison. House number 12 reads the same as
  // text or as a number.
  const std::vector<Sugerencia> esperadas = {
      {"Calle Mayor, 12", "28013", "Madrid", "Madrid"},
      {"Rúa Nova", "", "Lugo", "Galicia"},
      {"Plaza de España", "41001", "Alcalá", ""},
      {"Calle Mayor, 12", "28014", "Madrid", ""},
      {"A", "", "", ""},
  };
  EXPECT_EQ(dir::sugerencias_de(geojson), esperadas);
  // An answer of the wrong shape must give an empty list and not an exception: null, a top-level
  // array, or a "features" value without usable elements.
  for (const json& raro : {json(), json::array(), json{{"features", "x"}}, json{{"features", {json::array()}}}})
    EXPECT_TRUE(dir::sugerencias_de(raro).empty()) << raro.dump();
}

// Records the request and the options it was sent with, then fails as told.
class TransporteQueFalla : public hc::Transport {
 public:
  // Both arguments are copied before the throw, since the caller gets no response and the test can
  // only inspect these copies afterwards.
  hc::Response perform(const hc::Request& request, const hc::Options& options) override {
    vista = request;
    opciones = options;
    throw hc::Error(hc::ErrorKind::timeout, "tiempo de espera agotado", request.method, request.url);
  }
  hc::Request vista;
  hc::Options opciones;
};

TEST(Direcciones, TheWholeRequestHasFourSecondsAndFailsIntoAnEmptyCachedList) {
  core::ScopedSettings ajustes(core::Settings(json{{"VEL_PHOTON_URL", "http://geo.invalid/"}}));
  core::cache::ScopedDefaultCache cache(std::make_shared<core::cache::MemoryCache>());
  auto transporte = std::make_shared<TransporteQueFalla>();
  core::log::Capture log(core::log::Level::warning);
  EXPECT_TRUE(dir::buscar(" Gran Vía ", transporte).empty());
  // The total is checked besides the two stages, because four seconds to connect and four to read
  // would alone allow nearly eight.
  EXPECT_EQ(transporte->opciones.timeouts.total, std::chrono::seconds(4));
  EXPECT_EQ(transporte->opciones.timeouts.connect, std::chrono::seconds(4));
  EXPECT_EQ(transporte->opciones.timeouts.read, std::chrono::seconds(4));
  // rfind with position 0 tests for a prefix. The slash ending the configured address is not
  // doubled before "api", and the "&" right after "V%C3%ADa" shows that the outer spaces were
  // trimmed before encoding.
  EXPECT_EQ(transporte->vista.url.rfind("http://geo.invalid/api/?q=Gran%20V%C3%ADa&", 0), 0u) << transporte->vista.url;
  EXPECT_NE(log.text().find("Photon: fallo en la consulta para 'Gran Vía': "), std::string::npos) << log.text();
  // A failure is stored like an answer, as an empty JSON list, so repeating the search does not
  // wait for the timeout again.
  EXPECT_EQ(core::cache::default_cache().get("dir_photon:gran_via"), "[]");
}

class DireccionesWeb : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip raised in the base SetUp only returns from that function, so the rest of this one
    // must be stopped here.
    if (IsSkipped()) return;
    // The text of the query picks the outcome: an HTTP error, a successful status with a body that
    // is not JSON, or one fixed suggestion for anything else.
    fake_.server().Get("/api/", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string q = req.get_param_value("q");
      if (q == "error 500") {
        res.status = 500;
      } else if (q == "no es json") {
        res.set_content("<html>mantenimiento</html>", "text/html");
      } else {
        res.set_content(json{{"type", "FeatureCollection"},
                             {"features",
                              {feature({{"street", "Calle Ñandú"},
                                        {"housenumber", "7"},
                                        {"postcode", "03001"},
                                        {"city", "Alicante"},
                                        {"state", "Comunidad Valenciana"}})}}}
                            .dump(),
                        "application/json");
      }
    });
    // The server must be started first: ajustes falls back to base_ when it is given no address.
    base_ = fake_.start();
    ajustes(false);
  }

  void ajustes(bool login, std::string base = {}) {
    install_patch({{"VEL_REQUIERE_LOGIN", login}, {"VEL_PHOTON_URL", base.empty() ? base_ : base}});
  }

  static json resultados(const http::Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.value("Content-Type").rfind("application/json", 0), 0u);
    const json j = json::parse(r.body);
    // One key in the object means that the answer carries "resultados" and nothing else.
    EXPECT_EQ(j.size(), 1u) << r.body;
    return j.at("resultados");
  }

  FakeHttpServer fake_;
  std::string base_;
};

TEST_P(DireccionesWeb, AsksTheGeocoderOnceWithTheQueryEncodedAndCachesTheAnswer) {
  auto web = client(aplicacion());
  const json esperado = json::array({{{"direccion", "Calle Ñandú, 7"},
                                      {"cp", "03001"},
                                      {"municipio", "Alicante"},
                                      {"provincia", "Comunidad Valenciana"}}});
  // "&", "=" and "#" typed by the user stay inside the value of q.
  EXPECT_EQ(resultados(web.get("/api/direcciones/?q=%20Calle%20%C3%91and%C3%BA%20%26%20lang%3Den%23x%20")), esperado);
  // Fatal on purpose, since the next line reads the first recorded request.
  ASSERT_EQ(fake_.count(), 1u);
  const auto vista = fake_.seen().at(0);
  EXPECT_EQ(vista.method, "GET");
  EXPECT_EQ(vista.path, "/api/");
  EXPECT_EQ(vista.query,
            "q=Calle%20%C3%91and%C3%BA%20%26%20lang%3Den%23x&lang=es&limit=5&bbox=-18.2%2C27.6%2C4.4%2C43.8");
  EXPECT_EQ(vista.header("User-Agent"), std::string("Velmora/") + core::kVersion);
  EXPECT_EQ(vista.body, "");

  // Same text up to case, accents and spacing: one cache entry, no new call.
  EXPECT_EQ(resultados(web.get("/api/direcciones/?q=calle++nandu+%26+LANG%3DEN%23X")), esperado);
  EXPECT_EQ(fake_.count(), 1u);
  // What is cached is the finished list of suggestions, not the geocoder's raw GeoJSON.
  EXPECT_EQ(json::parse(*core::cache::default_cache().get("dir_photon:calle_nandu_&_lang=en#x")), esperado);
}

TEST_P(DireccionesWeb, ShortQueriesAnswerAtOnceWithoutCacheOrCall) {
  auto web = client(aplicacion());
  // The last target decodes to " ñá ", which has two characters once trimmed but four bytes in
  // UTF-8. It counts as short, so the length is taken after trimming and in characters.
  for (const char* target :
       {"/api/direcciones/", "/api/direcciones/?q=", "/api/direcciones/?q=ab", "/api/direcciones/?q=+%C3%B1%C3%A1+"})
    EXPECT_EQ(resultados(web.get(target)), json::array()) << target;
  EXPECT_EQ(fake_.count(), 0u);
  EXPECT_FALSE(core::cache::default_cache().get("dir_photon:ab"));
  EXPECT_EQ(resultados(web.get("/api/direcciones/?q=%C3%B1%C3%A1%C3%A9")).size(), 1u);  // three characters
  EXPECT_EQ(fake_.count(), 1u);
}

TEST_P(DireccionesWeb, GeocoderFailuresGiveAnEmptyListLoggedOnceAndCached) {
  FakeHttpServer cerrado;  // a port with nobody listening
  const std::string sin_servicio = cerrado.start();
  cerrado.stop();
  struct Case {
    std::string q;
    bool caido;
    std::size_t llamadas;  // requests that reach the fake
  };
  const Case cases[] = {{"error 500", false, 1}, {"no es json", false, 1}, {"calle caida", true, 0}};
  for (const auto& c : cases) {
    ajustes(false, c.caido ? sin_servicio : base_);
    auto web = client(aplicacion());
    // The fake's counter runs on across the cases, so each one compares against its own starting
    // value.
    const std::size_t antes = fake_.count();
    core::log::Capture log(core::log::Level::warning);
    EXPECT_EQ(resultados(web.get("/api/direcciones/?q=" + core::text::percent_encode_component(c.q))), json::array())
        << c.q;
    // The second identical request is answered from the cached empty list, which is why one log
    // line and at most one call are expected for the pair.
    EXPECT_EQ(resultados(web.get("/api/direcciones/?q=" + core::text::percent_encode_component(c.q))), json::array())
        << c.q;
    EXPECT_EQ(fake_.count() - antes, c.llamadas) << c.q;
    const auto lineas = log.lines();
    ASSERT_EQ(lineas.size(), 1u) << c.q << ": " << log.text();
    EXPECT_NE(lineas[0].find("vel_ui.direcciones"), std::string::npos) << lineas[0];
    EXPECT_NE(lineas[0].find("Photon: fallo en la consulta para '" + c.q + "': "), std::string::npos) << lineas[0];
    EXPECT_EQ(core::cache::default_cache().get(dir::clave_cache(c.q)), "[]") << c.q;
  }
}

TEST_P(DireccionesWeb, RoleGuardWhenLoginIsRequired) {
  const domain::Taller t = taller("Uno");
  const auto mecanico = perfil(t, domain::Rol::mecanico, "600000002", "clave-2");
  const auto cliente = perfil(t, domain::Rol::cliente, "600000003", "clave-3");
  // Only the login setting changes; the geocoder address stays on the fake, so its counter remains
  // meaningful below.
  ajustes(true);
  const std::string target = "/api/direcciones/?q=mayor";
  {
    auto web = client(aplicacion());
    const http::Response r = web.get(target);
    EXPECT_EQ(r.status, 302);
    // The return address keeps the path but not the "?q=mayor" part.
    EXPECT_EQ(r.headers.value("Location"), "/entrar/?next=/api/direcciones/");
    // A browser follows a 302 inside a background request, and htmx would then put the login page
    // into the fragment. Such requests therefore get a 401 with HX-Redirect, which makes htmx
    // navigate the whole page.
    http::Headers hx;
    hx.set("HX-Request", "true");
    const http::Response parcial = web.get(target, {.headers = hx});
    EXPECT_EQ(parcial.status, 401);
    EXPECT_EQ(parcial.headers.value("HX-Redirect"), "/entrar/?next=/api/direcciones/");
    EXPECT_EQ(parcial.body, "");
  }
  {
    auto web = client(aplicacion());
    web.force_login(usuario(cliente));
    const http::Response r = web.get(target);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers.value("Location"), "/portal/");
  }
  // Checked before the mechanic's request: the three refused ones were stopped ahead of any
  // geocoder call.
  EXPECT_EQ(fake_.count(), 0u);
  auto web = client(aplicacion());
  web.force_login(usuario(mecanico));
  EXPECT_EQ(resultados(web.get(target)).size(), 1u);
  EXPECT_EQ(fake_.count(), 1u);
}

// Tests written with TEST_P run only once their suite is instantiated.
VEL_WEB_INSTANTIATE(DireccionesWeb);

}  // namespace
}  // namespace uitest
