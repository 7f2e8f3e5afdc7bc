// The desktop's HTTP transport against a loopback cloud: the exact requests
// of each operation, the byte transfer without credentials, the failure
// classes and their messages, and token linking.
#include "vel_api/transporte.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "vel_core/tests/http_fake_server.h"

namespace {

namespace api = vel::api;
using namespace std::chrono_literals;
using nlohmann::json;
using vel::testing::FakeHttpServer;

// A long, distinctive text, so the failure tests can search an error message for it and be sure a
// match is the token.
constexpr const char* kToken = "tok-SECRETO-0123456789abcdefghijklmnopqrstu";
constexpr const char* kTaller = "0190a3c4-0000-7000-8000-000000000001";

// fallo_de depends on this relation: a token error is also a transport error, so its handler has
// to come first.
static_assert(std::is_base_of_v<api::ErrorTransporte, api::ErrorTokenRequerido>);
static_assert(std::is_base_of_v<std::runtime_error, api::ErrorSinURL>);
// A missing address is a configuration error. Code that catches ErrorTransporte does not catch it,
// which is why the linking test has its own handler.
static_assert(!std::is_base_of_v<api::ErrorTransporte, api::ErrorSinURL>);

// The fake cloud answers each path with what the test put there; 404 for the rest.
struct Respuesta {
  // Besides real HTTP codes, -1 asks the responder to stall before it answers, which is how a test
  // provokes a read timeout.
  int status = 200;
  std::string cuerpo{};
  std::string tipo = "application/json";
  // Empty means that no Location header is sent; only the redirect case fills it.
  std::string location{};
};

// Each test gets its own server and an empty table of answers. A test fills the table with
// responde, calls the transport, and then reads what arrived through ultima or fake_.seen. The
// same responder serves GET, POST and PUT, so a wrong method still gets an answer and has to be
// caught by checking the recorded request.
class TransporteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs on the server's threads while the test thread may be changing the table, hence the
    // lock around the lookup.
    auto responder = [this](const httplib::Request& req, httplib::Response& res) {
      Respuesta r;
      {
        std::lock_guard lock(mutex_);
        // The path comes without its query string, so a request for /sync/pull?desde=42 finds the
        // answer stored under /sync/pull.
        const auto it = respuestas_.find(req.path);
        if (it == respuestas_.end()) {
          res.status = 404;
          return;
        }
        // The answer is copied under the lock and used after it is released, so a stalled reply
        // does not block responde.
        r = it->second;
      }
      if (r.status == -1) {  // never answers in time
        // The pause is far longer than the 200 ms read timeout of the slow client. The status then
        // becomes 200, so a client that did wait would see no HTTP error.
        fake_.pause(5s);
        r.status = 200;
      }
      res.status = r.status;
      if (!r.location.empty()) res.set_header("Location", r.location);
      res.set_content(r.cuerpo, r.tipo);
    };
    fake_.server().Get(".*", responder);
    fake_.server().Post(".*", responder);
    fake_.server().Put(".*", responder);
    // The handlers are registered before the server starts, and base_ gets the address that the
    // tests put in front of their paths.
    base_ = fake_.start();
  }

  void responde(const std::string& ruta, Respuesta r) {
    std::lock_guard lock(mutex_);
    // Assignment replaces an earlier answer for the same path, which lets one test run many cases
    // against /sync/push.
    respuestas_[ruta] = std::move(r);
  }
  api::TransporteHTTP transporte(std::string token = kToken, std::string taller = kTaller) const {
    return api::TransporteHTTP(base_, std::move(taller), token);
  }
  vel::testing::SeenRequest ultima() const {
    const auto v = fake_.seen();
    EXPECT_FALSE(v.empty());
    // With no request recorded, back() on the empty vector would be undefined behaviour. The
    // expectation above reports the failure and an empty record lets the test go on.
    return v.empty() ? vel::testing::SeenRequest{} : v.back();
  }

  FakeHttpServer fake_;
  std::string base_;
  std::mutex mutex_;
  std::map<std::string, Respuesta> respuestas_;
};

TEST_F(TransporteTest, PushSendsHeadersAndChangesAndReturnsVerdicts) {
  const json resultados = json::array({{{"client_change_id", "0190a3c4-0000-7000-8000-0000000000aa"},
                                        {"entidad", "vel_domain.Cliente"},
                                        {"resultado", "aplicado"},
                                        {"change_seq", 7},
                                        {"detalle", ""}}});
  responde("/sync/push", {.cuerpo = json{{"resultados", resultados}, {"cursor", 7}}.dump()});

  // Trailing slashes of the address and blanks around the token go.
  api::TransporteHTTP t(base_ + "//", kTaller, std::string("  ") + kToken + "\n");
  // The first change sets no op and the second no payload, so the expected body also fixes the
  // defaults: "upsert" and an empty object rather than null.
  const json r = t.push(
      {{.client_change_id = "0190a3c4-0000-7000-8000-0000000000aa",
        .entidad = "vel_domain.Cliente",
        .payload = {{"nombre", "Ana"}}},
       {.client_change_id = "0190a3c4-0000-7000-8000-0000000000bb", .entidad = "vel_domain.Vehiculo", .op = "delete"}});
  // push hands back only the list under "resultados"; the cursor 7 in the same reply is not part
  // of its result.
  EXPECT_EQ(r, resultados);

  const auto req = ultima();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/sync/push");
  EXPECT_EQ(req.query, "");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Accept"), "application/json");
  EXPECT_EQ(req.header("X-Taller-Id"), kTaller);
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  // Both sides are compared as parsed JSON, so the order of keys and the spacing of the body do
  // not matter.
  EXPECT_EQ(json::parse(req.body), (json{{"cambios",
                                          {{{"client_change_id", "0190a3c4-0000-7000-8000-0000000000aa"},
                                            {"entidad", "vel_domain.Cliente"},
                                            {"op", "upsert"},
                                            {"payload", {{"nombre", "Ana"}}}},
                                           {{"client_change_id", "0190a3c4-0000-7000-8000-0000000000bb"},
                                            {"entidad", "vel_domain.Vehiculo"},
                                            {"op", "delete"},
                                            {"payload", json::object()}}}}}));
}

TEST_F(TransporteTest, EachCloudOperationSendsItsRequestAndReadsItsReply) {
  const json cambios = json::array({{{"change_seq", 43}, {"entidad", "vel_domain.Cliente"}}});
  responde("/sync/pull", {.cuerpo = json{{"cambios", cambios}, {"cursor", 43}}.dump()});
  responde("/sync/quien-soy", {.cuerpo = json{{"taller_id", kTaller}}.dump()});
  responde("/sync/fotos/url-subida", {.cuerpo = R"({"url": "https://s3.example/b/k?X-Amz-Signature=up"})"});
  responde("/sync/fotos/url-descarga", {.cuerpo = R"({"url": "https://s3.example/b/k?X-Amz-Signature=down"})"});

  // One transport makes all the calls below, so the test also shows that an operation leaves
  // nothing behind that spoils the next.
  auto t = transporte();
  const auto p = t.pull(42);
  EXPECT_EQ(p.cambios, cambios);
  EXPECT_EQ(p.cursor, 43);
  // ultima returns the latest request, so it has to be read after each operation and before the
  // next one.
  auto req = ultima();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.path, "/sync/pull");
  EXPECT_EQ(req.query, "desde=42");  // the page size is the cloud's default

  EXPECT_EQ(t.quien_soy(), kTaller);
  EXPECT_EQ(ultima().method + " " + ultima().path, "GET /sync/quien-soy");

  EXPECT_EQ(t.url_subida_foto("ordenes/fotos/a b.jpg"), "https://s3.example/b/k?X-Amz-Signature=up");
  req = ultima();
  EXPECT_EQ(req.method + " " + req.path, "POST /sync/fotos/url-subida");
  EXPECT_EQ(json::parse(req.body), (json{{"key", "ordenes/fotos/a b.jpg"}}));

  EXPECT_EQ(t.url_descarga_foto("ordenes/fotos/a b.jpg"), "https://s3.example/b/k?X-Amz-Signature=down");
  req = ultima();
  EXPECT_EQ(req.method + " " + req.path, "GET /sync/fotos/url-descarga");
  // The key travels as a single query value: each slash becomes %2F and the space becomes %20, not
  // a plus sign.
  EXPECT_EQ(req.query, "key=ordenes%2Ffotos%2Fa%20b.jpg");

  // Every request to the cloud carries both credentials.
  for (const auto& r : fake_.seen()) {
    EXPECT_EQ(r.header("X-Taller-Id"), kTaller) << r.path;
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken) << r.path;
  }
}

TEST_F(TransporteTest, WithoutWorkshopOrTokenThoseHeadersAreLeftOut) {
  responde("/sync/pull", {.cuerpo = R"({"cambios": [], "cursor": 0})"});
  // A token of blanks is trimmed to nothing and must count as absent; otherwise the request would
  // carry a bare "Bearer".
  for (const std::string token : {"", "   "}) {
    transporte(token, "").pull(0);
    const auto req = ultima();
    // Counting the entries tells a header that was left out from one that was sent empty.
    EXPECT_FALSE(req.headers.count("X-Taller-Id"));
    EXPECT_FALSE(req.headers.count("Authorization"));
    EXPECT_EQ(req.header("Accept"), "application/json");
  }
}

// Runs `f` and returns the message of the ErrorTransporte it raised, telling
// whether it was a token error; fails when it raised nothing.
struct Fallo {
  std::string mensaje;
  bool de_token = false;
};
// The derived class is caught first; with the handlers swapped, a token error would be reported
// with de_token false. Other exception types are not caught here and fail the calling test.
Fallo fallo_de(const std::function<void()>& f) {
  try {
    f();
  } catch (const api::ErrorTokenRequerido& e) {
    return {e.what(), true};
  } catch (const api::ErrorTransporte& e) {
    return {e.what(), false};
  }
  ADD_FAILURE() << "no se lanzó ErrorTransporte";
  // The failure is already recorded. The empty result only lets the caller continue to its own
  // comparisons.
  return {};
}

TEST_F(TransporteTest, StatusAndBodyFailuresAreClassified) {
  // One row holds the scripted answer, the operation to run and the expected outcome. The path in
  // ruta must be the one that op requests, or the server answers its default 404.
  struct Caso {
    std::string ruta;
    Respuesta respuesta;
    std::function<void(api::TransporteHTTP&)> op;
    bool de_token;
    std::string mensaje;
  };
  // An empty list of changes is still sent as a request, which the count at the end of the loop
  // requires.
  const auto push = [](api::TransporteHTTP& t) { t.push({}); };
  const auto pull = [](api::TransporteHTTP& t) { t.pull(5); };
  const auto quien = [](api::TransporteHTTP& t) { t.quien_soy(); };
  const auto subida = [](api::TransporteHTTP& t) { t.url_subida_foto("k.jpg"); };
  const auto descarga = [](api::TransporteHTTP& t) { t.url_descarga_foto("k.jpg"); };
  // The rows go from HTTP status to body syntax to expected fields. Only 401 is a token error,
  // even with an empty body. Where the JSON has the wrong shape, the message repeats it in compact
  // form, so {"url": 5} is shown as {"url":5}. A cursor must be an integer: both "12" and 1.5 are
  // refused.
  const std::vector<Caso> casos{
      {"/sync/push",
       {.status = 401, .cuerpo = R"({"detail": "token de dispositivo requerido o inválido"})"},
       push,
       true,
       "El servidor requiere un token de dispositivo."},
      {"/sync/pull", {.status = 401, .cuerpo = ""}, pull, true, "El servidor requiere un token de dispositivo."},
      {"/sync/quien-soy",
       {.status = 403, .cuerpo = "{}"},
       quien,
       false,
       "El cloud respondió 403 a GET /sync/quien-soy"},
      // A transient failure of the token check must not look like a dead token.
      {"/sync/push",
       {.status = 503, .cuerpo = R"({"detail": "fallo temporal"})"},
       push,
       false,
       "El cloud respondió 503 a POST /sync/push"},
      {"/sync/pull",
       {.status = 400, .cuerpo = R"({"detalle": "x"})"},
       pull,
       false,
       "El cloud respondió 400 a GET /sync/pull"},
      {"/sync/fotos/url-descarga",
       {.status = 404, .cuerpo = R"({"detalle": "No hay"})"},
       descarga,
       false,
       "El cloud respondió 404 a GET /sync/fotos/url-descarga"},
      {"/sync/fotos/url-subida",
       {.status = 409, .cuerpo = "{}"},
       subida,
       false,
       "El cloud respondió 409 a POST /sync/fotos/url-subida"},
      // Plain HTTP answered with a redirect to HTTPS: not followed.
      {"/sync/push",
       {.status = 301, .cuerpo = "", .location = "https://cloud.example/sync/push"},
       push,
       false,
       "El cloud respondió 301 a POST /sync/push"},
      {"/sync/push",
       {.cuerpo = "<html>proxy</html>", .tipo = "text/html"},
       push,
       false,
       "Respuesta no-JSON del cloud en POST /sync/push"},
      {"/sync/pull", {.cuerpo = ""}, pull, false, "Respuesta no-JSON del cloud en GET /sync/pull"},
      {"/sync/push",
       {.cuerpo = R"({"resultados": {}})"},
       push,
       false,
       R"(Respuesta de push sin lista 'resultados': {"resultados":{}})"},
      {"/sync/push", {.cuerpo = "[]"}, push, false, "Respuesta de push sin lista 'resultados': []"},
      {"/sync/pull",
       {.cuerpo = R"({"cambios": [], "cursor": "12"})"},
       pull,
       false,
       R"(Respuesta de pull inválida (cambios/cursor): {"cambios":[],"cursor":"12"})"},
      {"/sync/pull",
       {.cuerpo = R"({"cambios": [], "cursor": 1.5})"},
       pull,
       false,
       R"(Respuesta de pull inválida (cambios/cursor): {"cambios":[],"cursor":1.5})"},
      {"/sync/pull",
       {.cuerpo = R"({"cursor": 3})"},
       pull,
       false,
       R"(Respuesta de pull inválida (cambios/cursor): {"cursor":3})"},
      {"/sync/quien-soy",
       {.cuerpo = R"({"taller_id": ""})"},
       quien,
       false,
       R"(Respuesta de quien-soy sin 'taller_id': {"taller_id":""})"},
      {"/sync/fotos/url-subida",
       {.cuerpo = R"({"url": 5})"},
       subida,
       false,
       R"(Respuesta de url-subida sin 'url': {"url":5})"},
      {"/sync/fotos/url-descarga", {.cuerpo = "{}"}, descarga, false, "Respuesta de url-descarga sin 'url': {}"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.mensaje);
    responde(c.ruta, c.respuesta);
    auto t = transporte();
    // The server keeps counting over all the rows, so each one is measured against the count just
    // before its own call.
    const std::size_t antes = fake_.count();
    const Fallo f = fallo_de([&] { c.op(t); });
    EXPECT_EQ(f.mensaje, c.mensaje);
    EXPECT_EQ(f.de_token, c.de_token);
    EXPECT_EQ(fake_.count(), antes + 1);  // one request, no retry, no redirect followed
  }
}

TEST_F(TransporteTest, NetworkFailuresNameTheRequestButNeverTheToken) {
  responde("/sync/pull", {.status = -1});
  // Only the read limit is short. Connecting and writing keep 2 s, so the 200 ms wait for the
  // reply is what runs out.
  api::TransporteHTTP lento(base_, kTaller, kToken,
                            {.timeouts = {.connect = 2s, .read = 200ms, .write = 2s, .pool = 2s}});
  const Fallo tarde = fallo_de([&] { lento.pull(0); });
  EXPECT_FALSE(tarde.de_token);
  // Only the prefix is compared, because the text after it describes the network error itself.
  EXPECT_TRUE(tarde.mensaje.starts_with("Fallo de red en GET /sync/pull: ")) << tarde.mensaje;
  EXPECT_EQ(tarde.mensaje.find(kToken), std::string::npos);

  // Nothing listens any more: connection refused.
  fake_.stop();
  // Built after the server has stopped and outside fallo_de: creating a transport must not need a
  // connection, only using it.
  auto t = transporte();
  for (const auto& [f, prefijo] : std::vector<std::pair<std::function<void()>, std::string>>{
           {[&] { t.push({}); }, "Fallo de red en POST /sync/push: "},
           {[&] { t.subir_bytes(base_ + "/b/k?X-Amz-Signature=firma", "x"); }, "Fallo de red subiendo el fichero: "},
           {[&] { t.descargar_bytes(base_ + "/b/k?X-Amz-Signature=firma"); }, "Fallo de red descargando el fichero: "},
       }) {
    const Fallo e = fallo_de(f);
    EXPECT_FALSE(e.de_token);
    EXPECT_TRUE(e.mensaje.starts_with(prefijo)) << e.mensaje;
    EXPECT_EQ(e.mensaje.find(kToken), std::string::npos);
    // The signature in the address grants access to the object, so it is kept out of the message
    // just like the token.
    EXPECT_EQ(e.mensaje.find("firma"), std::string::npos) << e.mensaje;
  }
}

TEST_F(TransporteTest, BytesGoStraightToTheSignedAddressWithoutCredentials) {
  // The length is given because the data contains a zero byte; without it the string would end
  // after the four bytes \x89PNG. The eight bytes must pass unchanged in both directions.
  const std::string binario("\x89PNG\0\r\n\xff", 8);
  responde("/bucket/ordenes/a.jpg", {.cuerpo = binario, .tipo = "application/octet-stream"});
  auto t = transporte();

  // No content type is passed here, so the check below fixes image/jpeg as the default.
  t.subir_bytes(base_ + "/bucket/ordenes/a.jpg?X-Amz-Signature=abc", binario);
  auto req = ultima();
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.query, "X-Amz-Signature=abc");
  EXPECT_EQ(req.body, binario);
  EXPECT_EQ(req.header("Content-Type"), "image/jpeg");
  t.subir_bytes(base_ + "/bucket/ordenes/a.jpg", "%PDF", "application/pdf");
  EXPECT_EQ(ultima().header("Content-Type"), "application/pdf");

  EXPECT_EQ(t.descargar_bytes(base_ + "/bucket/ordenes/a.jpg?X-Amz-Signature=abc"), binario);
  EXPECT_EQ(ultima().method, "GET");
  // The transport does hold a token and a workshop, so their absence shows that byte transfers
  // leave them out on purpose.
  for (const auto& r : fake_.seen()) {
    EXPECT_FALSE(r.headers.count("X-Taller-Id"));
    EXPECT_FALSE(r.headers.count("Authorization"));
  }

  // Storage refusals, 401 included, are plain transport errors.
  for (const int status : {401, 403, 500}) {
    // The same 401 that means a refused token when the cloud sends it says nothing about the
    // device token when the storage sends it, so de_token stays false.
    responde("/bucket/ordenes/a.jpg", {.status = status, .cuerpo = "<Error/>", .tipo = "application/xml"});
    const Fallo sube = fallo_de([&] { t.subir_bytes(base_ + "/bucket/ordenes/a.jpg", "x"); });
    EXPECT_EQ(sube.mensaje, "S3 respondió " + std::to_string(status) + " al subir el fichero");
    EXPECT_FALSE(sube.de_token);
    const Fallo baja = fallo_de([&] { t.descargar_bytes(base_ + "/bucket/ordenes/a.jpg"); });
    EXPECT_EQ(baja.mensaje, "S3 respondió " + std::to_string(status) + " al descargar el fichero");
    EXPECT_FALSE(baja.de_token);
  }
}

TEST_F(TransporteTest, LinkingAsksWhoAmIWithTheTokenOnly) {
  responde("/sync/quien-soy", {.cuerpo = json{{"taller_id", kTaller}}.dump()});
  EXPECT_EQ(api::vincular_token("  " + base_ + "/ ", std::string(" ") + kToken + " "), kTaller);
  const auto req = ultima();
  EXPECT_EQ(req.path, "/sync/quien-soy");
  EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  // The workshop is the answer being asked for, so there is none to send yet.
  EXPECT_FALSE(req.headers.count("X-Taller-Id"));

  responde("/sync/quien-soy", {.status = 401, .cuerpo = R"({"detail": "x"})"});
  EXPECT_THROW(api::vincular_token(base_, kToken), api::ErrorTokenRequerido);
}

TEST_F(TransporteTest, LinkingRefusesAMissingAddressOrTokenWithoutARequest) {
  try {
    // A space and a tab count as no address, and the address is what gets refused here since the
    // token is good.
    api::vincular_token(" \t", kToken);
    ADD_FAILURE();
  } catch (const api::ErrorSinURL& e) {
    EXPECT_STREQ(e.what(), "No hay servidor configurado (SYNC_REMOTE_URL vacío).");
  }
  for (const char* vacio : {"", "   ", "\n\t"}) {
    try {
      api::vincular_token(base_, vacio);
      ADD_FAILURE();
    } catch (const api::ErrorTokenRequerido& e) {
      EXPECT_STREQ(e.what(), "Token vacío.");
    }
  }
  // None of the four attempts above, one without an address and three without a token, reached the
  // server.
  EXPECT_EQ(fake_.count(), 0u);
}

}  // namespace
