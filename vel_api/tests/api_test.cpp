// The /sync/ API through the standard pipeline on each engine: the device
// token decides the workshop, push answers per-change verdicts, pull pages
// with its cursor and records the watermark, who-am-I, the signed file
// addresses, and no CSRF token on /sync/.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vel_api/cambios.h"
#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_api/views.h"
#include "vel_core/storage/storage.h"
#include "vel_core/tests/middleware_test_support.h"
#include "vel_core/text.h"
#include "vel_domain/models.h"
#include "vel_domain/records.h"

namespace vel::api::pruebas {
namespace {

namespace http = core::http;
using core::Uuid;
using nlohmann::json;

// Signs by spelling out what it was asked for.
class StorageFirmante : public core::storage::SigningStorage {
 public:
  using SigningStorage::url;
  // The file operations are stubs: reads come back empty, nothing exists and writes report
  // success, because the tests look only at the addresses.
  std::string open(std::string_view) const override { return {}; }
  void remove(std::string_view) override {}
  bool exists(std::string_view) const override { return false; }
  std::uint64_t size(std::string_view) const override { return 0; }
  // The unsigned form carries no "firma", so a view that used this overload by mistake would fail
  // the address comparison.
  std::string url(std::string_view name) const override { return "https://s3.test/" + std::string(name); }
  std::string url(std::string_view name, const core::storage::Params&, std::optional<std::chrono::seconds>,
                  std::string_view method) const override {
    // The method goes into the query so that a test can tell a download address (GET) from an
    // upload one (PUT).
    return "https://s3.test/" + std::string(name) + "?firma=" + std::string(method);
  }
  std::string signed_upload_url(std::string_view name, std::optional<std::chrono::seconds>,
                                std::string_view content_type) const override {
    return "https://s3.test/" + std::string(name) + "?firma=PUT&tipo=" + std::string(content_type);
  }

 protected:
  bool write(const std::string&, std::string_view, std::string_view, bool) override { return true; }
};

// Status and parsed body of one answer. A body that is not JSON becomes a discarded value, because
// pedir parses with exceptions turned off.
struct Respuesta {
  int status;
  json body;
};

// Two workshops with one device each, behind the real routes. Tests act as a workshop by choosing
// its token, and change settings through ajustes while app_ stays the one built here.
class Api : public mwtest::WebDb {
 protected:
  void SetUp() override {
    WebDb::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the rest
    // would run with no usable engine.
    if (IsSkipped()) return;
    // The domain records go first: register_records resolves the device's reference to the
    // workshop, which must already be in the registry.
    domain::register_records();
    register_records();
    std::vector<const orm::Meta*> metas = domain::domain_metas();
    for (const auto* m : api_metas()) metas.push_back(m);
    orm::create_tables(metas, alias());
    // Registering only makes the name available; the fake signs nothing until a test selects it
    // through ajustes.
    core::storage::register_storage("pruebas_firma",
                                    [](const core::Settings&) { return std::make_shared<StorageFirmante>(); });
    // The alias in the name keeps the directories of different databases apart.
    media_ = std::filesystem::temp_directory_path() / ("vel_api_media_" + alias());
    ajustes(true);
    uno_ = taller("Talleres Uno", "B00000001");
    dos_ = taller("Talleres Dos", "B00000002");
    auto d = DispositivoSync::crear(uno_, "PC mostrador");
    token_uno_ = d.token;
    disp_uno_ = d.dispositivo;
    token_dos_ = DispositivoSync::crear(dos_, "PC taller").token;
    http::Routes routes;
    routes.include("sync/", urls());
    app_ = app(routes);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a directory that was never created cannot stop
    // the base TearDown from running.
    std::error_code ec;
    std::filesystem::remove_all(media_, ec);
    WebDb::TearDown();
  }

  // Sets all three values on each call, so leaving out the storage goes back to "filesystem".
  // Tests call it halfway through to change the behaviour of the requests that follow.
  void ajustes(bool requiere_token, std::string storage = "filesystem") {
    install_patch({{"VEL_SYNC_REQUIERE_TOKEN", requiere_token},
                   {"DEFAULT_FILE_STORAGE", storage},
                   {"MEDIA_ROOT", media_.string()}});
  }

  static domain::Taller taller(const std::string& nombre, const char* nif) {
    domain::Taller t;
    t.nombre_comercial = nombre;
    t.razon_social = nombre + " S.L.";
    t.nif = nif;
    t.save();
    return t;
  }

  Respuesta pedir(std::string_view method, std::string_view target, const std::optional<std::string>& token,
                  std::string body = {}, http::Headers headers = {}, std::string_view tipo = "application/json") {
    // A given token replaces any Authorization already in the headers. A test that needs a
    // malformed header must therefore pass nullopt and set the header itself.
    if (token) headers.set("Authorization", "Bearer " + *token);
    auto c = client(app_);
    // A request without a body declares no content type; the JSON default applies only when there
    // is something to send.
    const std::string_view content_type = body.empty() ? std::string_view{} : tipo;
    const http::Response r = c.request(method, target, std::move(body), content_type, {.headers = headers});
    return {r.status, json::parse(r.body, nullptr, false)};
  }
  Respuesta get(std::string_view target, const std::optional<std::string>& token, http::Headers headers = {}) {
    return pedir("GET", target, token, {}, std::move(headers));
  }
  Respuesta post(std::string_view target, const std::optional<std::string>& token, const json& body,
                 http::Headers headers = {}) {
    return pedir("POST", target, token, body.dump(), std::move(headers));
  }

  // Builds the change a device would push, without saving the client. The id names the change, not
  // the client row, and the default argument is evaluated per call, so two calls without an id
  // give two distinct changes.
  static json cambio_cliente(const domain::Taller& t, const std::string& nombre, const Uuid& id = Uuid::v7()) {
    domain::Cliente c;
    c.taller = t.id.get();
    c.nombre = nombre;
    c.version_fila = 1;
    return {{"client_change_id", id.str()}, {"entidad", "vel_domain.Cliente"}, {"payload", serializar_fila(c)}};
  }

  std::filesystem::path media_;
  domain::Taller uno_, dos_;
  std::string token_uno_, token_dos_;
  DispositivoSync disp_uno_;
  http::Handler app_;
};

// The download route carries a key so that the request is complete and a refusal cannot be blamed
// on a missing parameter.
const std::vector<std::pair<std::string, std::string>> kRutas{{"POST", "/sync/push"},
                                                              {"GET", "/sync/pull"},
                                                              {"GET", "/sync/quien-soy"},
                                                              {"POST", "/sync/fotos/url-subida"},
                                                              {"GET", "/sync/fotos/url-descarga?key=a.png"}};

TEST_P(Api, WithoutAUsableTokenEveryRouteAnswers401BeforeAnyOtherCheck) {
  const json cuerpo401 = {{"detail", "token de dispositivo requerido o inválido"}};
  // The second to fourth values hold a real token, so only the spelling of the scheme can refuse
  // them: lower case, no blank, another word. The last two have the right scheme but an empty or
  // unknown token.
  const std::vector<std::optional<std::string>> cabeceras{
      std::nullopt, "bearer " + token_uno_, "Bearer" + token_uno_, "Token " + token_uno_, "Bearer ", "Bearer otro"};
  for (const auto& [method, target] : kRutas) {
    for (const auto& cabecera : cabeceras) {
      // A valid workshop header goes with every attempt: if the server fell back to it, the answer
      // would not be 401.
      http::Headers h{{"X-Taller-Id", uno_.id.get().str()}};
      if (cabecera) h.set("Authorization", *cabecera);
      const auto r = pedir(method, target, std::nullopt, method == "POST" ? "{}" : "", h);
      EXPECT_EQ(r.status, 401) << target << " " << cabecera.value_or("-");
      EXPECT_EQ(r.body, cuerpo401) << target;
    }
  }
}

TEST_P(Api, ARevokedDeviceIsRefusedEverywhereUntilReactivated) {
  // The token itself never changes here. The same one fails while the stored flag is false and
  // works again after the second save, so the state has to be read per request.
  disp_uno_.activo = false;
  disp_uno_.save();
  for (const auto& [method, target] : kRutas) {
    EXPECT_EQ(pedir(method, target, token_uno_, method == "POST" ? "{}" : "").status, 401) << target;
  }
  disp_uno_.activo = true;
  disp_uno_.save();
  // Surrounding blanks of the token are ignored.
  const auto r = get("/sync/quien-soy", " " + token_uno_ + " ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (json{{"taller_id", uno_.id.get().str()}}));
}

TEST_P(Api, TheTokenAloneDecidesTheWorkshopWhateverTheHeaderSays) {
  // The header names the first workshop while the token belongs to the second.
  const http::Headers otro{{"X-Taller-Id", uno_.id.get().str()}};
  EXPECT_EQ(get("/sync/quien-soy", token_dos_, otro).body, (json{{"taller_id", dos_.id.get().str()}}));

  // Payload and header both point to the first workshop. The row must still land in the second,
  // and the first one's cursor must stay at 0.
  const auto r = post("/sync/push", token_dos_, {{"cambios", {cambio_cliente(uno_, "Intrusa")}}}, otro);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["resultados"][0]["resultado"], "aplicado");
  const auto clientes = domain::Cliente::todos().all();
  ASSERT_EQ(clientes.size(), 1u);
  EXPECT_EQ(clientes[0].taller.id(), dos_.id.get());  // the payload's workshop is overwritten
  EXPECT_EQ(cursor_actual(uno_.id.get()), 0);
}

TEST_P(Api, WithoutTokensTheWorkshopHeaderDecidesAndItsAbsenceIs400) {
  ajustes(false);
  const json falta = {{"detalle", "Falta el tenant (cabecera X-Taller-Id)."}};
  for (const auto& [method, target] : kRutas) {
    // With neither token nor header no workshop can be found. The who-am-I route words its refusal
    // differently from the other four.
    const auto r = pedir(method, target, std::nullopt, method == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 400) << target;
    const json esperado =
        target == "/sync/quien-soy" ? json{{"detalle", "Falta el tenant (token de dispositivo)."}} : falta;
    EXPECT_EQ(r.body, esperado) << target;
  }
  // A header that is not a UUID gets the same status as a missing one.
  EXPECT_EQ(get("/sync/quien-soy", std::nullopt, {{"X-Taller-Id", "no-es-un-uuid"}}).status, 400);
  const auto r = get("/sync/quien-soy", std::nullopt, {{"X-Taller-Id", dos_.id.get().str()}});
  EXPECT_EQ(r.body, (json{{"taller_id", dos_.id.get().str()}}));
}

TEST_P(Api, ADatabaseFailureDuringTheLookupIs503NotA401) {
  // Dropping the table makes the token lookup itself fail. A 401 would tell the device that its
  // token is bad; the 503 tells it to try again.
  conn().execute("DROP TABLE " + DispositivoSync::model_meta().table);
  const auto r = get("/sync/quien-soy", token_uno_);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, (json{{"detail", "fallo temporal al verificar el token de dispositivo (reintenta)"}}));
}

TEST_P(Api, PushAppliesTheBatchAndAnswersAVerdictPerChangeWithoutCsrf) {
  const Uuid id = Uuid::v7();
  json a = cambio_cliente(uno_, "Ana", id);
  a["client_change_id"] = core::text::upper(id.str());  // answered in canonical form
  // An unknown entity is well formed as far as the batch goes, so it gets its own verdict and does
  // not stop the change beside it.
  const json desconocida = {{"client_change_id", Uuid::v7().str()}, {"entidad", "vel_domain.NoExiste"}};
  // A cross-site Origin and no CSRF token: /sync/ is not checked.
  const http::Headers origen{{"Origin", "https://otro.example"}};
  const auto r = post("/sync/push", token_uno_, {{"cambios", {a, desconocida}}}, origen);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The applied change takes number 1 and the rejected one takes none, hence its null change_seq
  // and a final cursor of 1.
  EXPECT_EQ(r.body, (json{{"resultados",
                           {{{"client_change_id", id.str()},
                             {"entidad", "vel_domain.Cliente"},
                             {"resultado", "aplicado"},
                             {"change_seq", 1},
                             {"detalle", ""}},
                            {{"client_change_id", desconocida["client_change_id"]},
                             {"entidad", "vel_domain.NoExiste"},
                             {"resultado", "rechazado_no_sincronizable"},
                             {"change_seq", nullptr},
                             {"detalle", "Entidad desconocida."}}}},
                          {"cursor", 1}}));

  // Sending the same change id again returns the number given the first time, so a device that
  // lost the answer can repeat its push.
  const auto otra = post("/sync/push", token_uno_, {{"cambios", {a}}});
  EXPECT_EQ(otra.body["resultados"][0]["resultado"], "idempotente");
  EXPECT_EQ(otra.body["resultados"][0]["change_seq"], 1);

  // An empty batch is valid and just reports the cursor. It is still 1, so the repeat above used
  // up no number.
  EXPECT_EQ(post("/sync/push", token_uno_, {{"cambios", json::array()}}).body,
            (json{{"resultados", json::array()}, {"cursor", 1}}));
}

TEST_P(Api, BatchesThatBreakTheContractAreRefusedWholeWithNothingApplied) {
  const json bueno = cambio_cliente(uno_, "Ana");
  json grande = json::array();
  // 501 is one over the limit of 500, the smallest batch that is too large.
  for (int i = 0; i < 501; ++i) grande.push_back(cambio_cliente(uno_, "C" + std::to_string(i)));
  const auto r = post("/sync/push", token_uno_, {{"cambios", grande}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (json{{"detalle", "Lote demasiado grande: 501 cambios (máximo 500)."}}));

  // Returns a batch of two: the good change at index 0 and a copy with one member altered at index
  // 1. A discarded value means that the member is removed instead of replaced.
  auto con = [&](const char* clave, json valor) {
    json c = bueno;
    if (valor.is_discarded()) {
      c.erase(clave);
    } else {
      c[clave] = std::move(valor);
    }
    return json{{"cambios", {bueno, c}}};
  };
  const json falta = json(json::value_t::discarded);
  struct Caso {
    json body;
    std::string miembro;
  };
  // The second field is the member that the error must name. It is empty where the batch itself
  // has the wrong shape, since there is no second change to point at and only the status is
  // checked.
  const std::vector<Caso> casos{
      {con("client_change_id", falta), "client_change_id"},
      {con("client_change_id", "no-es-uuid"), "client_change_id"},
      {con("client_change_id", 7), "client_change_id"},
      {con("entidad", falta), "entidad"},
      {con("entidad", std::string(81, 'x')), "entidad"},
      {con("op", "borrar"), "op"},
      {con("payload", json::array()), "payload"},
      {json{{"cambios", {bueno, "texto"}}}, "non_field_errors"},
      {json{{"cambios", json::object()}}, ""},
      {json::object(), ""},
      {json::array(), ""},
  };
  for (const auto& caso : casos) {
    const auto res = post("/sync/push", token_uno_, caso.body);
    EXPECT_EQ(res.status, 400) << caso.body.dump();
    if (!caso.miembro.empty()) {
      // Errors are listed by position, so the altered change is looked up at index 1.
      EXPECT_TRUE(res.body["cambios"][1].contains(caso.miembro)) << res.body.dump();
    }
  }
  // The batches made by con start with a valid change, so a single row here would mean that a
  // refused batch had been partly applied.
  EXPECT_EQ(domain::Cliente::todos().count(), 0);
  EXPECT_EQ(cursor_actual(uno_.id.get()), 0);

  // What the toolkit itself refuses: a body that is not JSON, another
  // content type, another method.
  for (const std::string& roto : {std::string("{\"cambios\": ["), std::string(1000, '[')}) {
    // One body leaves an array open and the other opens 1000 nested arrays without closing them.
    // Both must end as an ordinary 400.
    const auto res = pedir("POST", "/sync/push", token_uno_, roto);
    EXPECT_EQ(res.status, 400);
    EXPECT_TRUE(res.body.contains("detail")) << res.body.dump();
  }
  EXPECT_EQ(pedir("POST", "/sync/push", token_uno_, "cambios=1", {}, "application/x-www-form-urlencoded").status, 415);
  EXPECT_EQ(get("/sync/push", token_uno_).status, 405);
  EXPECT_EQ(pedir("POST", "/sync/pull", token_uno_, "{}").status, 405);
}

TEST_P(Api, PullPagesFromTheCursorClampsTheLimitAndRaisesTheWatermarkOnly) {
  json cambios = json::array();
  // These take numbers 1 to 3 in the first workshop, so the change at index i gets number i + 1.
  for (int i = 0; i < 3; ++i) cambios.push_back(cambio_cliente(uno_, "C" + std::to_string(i)));
  ASSERT_EQ(post("/sync/push", token_uno_, {{"cambios", cambios}}).status, 200);
  // A change of the other workshop, which must not show up in the counts or the cursor below.
  ASSERT_EQ(post("/sync/push", token_dos_, {{"cambios", {cambio_cliente(dos_, "Otra")}}}).status, 200);

  // The start is exclusive: from 1, the page holds numbers 2 and 3, and the first of them is the
  // change at index 1, named C1.
  const auto r = get("/sync/pull?desde=1", token_uno_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["cursor"], 3);
  ASSERT_EQ(r.body["cambios"].size(), 2u);
  EXPECT_EQ(r.body["cambios"][0]["change_seq"], 2);
  EXPECT_EQ(r.body["cambios"][0]["client_change_id"], cambios[1]["client_change_id"]);
  EXPECT_EQ(r.body["cambios"][0]["entidad"], "vel_domain.Cliente");
  EXPECT_EQ(r.body["cambios"][0]["op"], "upsert");
  EXPECT_EQ(r.body["cambios"][0]["payload"]["nombre"], "C1");

  struct Caso {
    std::string query;
    std::size_t filas;
  };
  // Limits below 1 are raised to 1, and 9999 still returns the three rows there are. Text that is
  // not a number falls back to a default instead of failing, unlike "desde" below.
  for (const Caso& c : std::vector<Caso>{{"", 3},
                                         {"?limite=0", 1},
                                         {"?limite=-5", 1},
                                         {"?limite=2", 2},
                                         {"?limite=9999", 3},
                                         {"?limite=muchos", 3}}) {
    const auto p = get("/sync/pull" + c.query, token_uno_);
    EXPECT_EQ(p.body["cambios"].size(), c.filas) << c.query;
  }
  // With nothing newer, the cursor stays at the position asked for, so the device can use it again
  // as its next start.
  EXPECT_EQ(get("/sync/pull?desde=3", token_uno_).body, (json{{"cambios", json::array()}, {"cursor", 3}}));
  // An empty "desde" is refused, whereas leaving it out, as in the first case above, starts from
  // the beginning.
  for (const char* q : {"?desde=uno", "?desde=", "?desde=1.5"}) {
    const auto p = get(std::string("/sync/pull") + q, token_uno_);
    EXPECT_EQ(p.status, 400) << q;
    EXPECT_EQ(p.body, (json{{"detalle", "El parámetro 'desde' debe ser un entero."}}));
  }

  // The last pull was from 3; a later one from 1 does not lower it.
  get("/sync/pull?desde=1", token_uno_);
  // Read again from the database because disp_uno_ is the copy taken in SetUp and does not see
  // what the requests stored.
  auto leido = DispositivoSync::todos().get({{"id", disp_uno_.id.get()}});
  EXPECT_EQ(leido.ultimo_pull_seq.get(), 3);
  // Without tokens nothing is recorded.
  ajustes(false);
  get("/sync/pull?desde=9", std::nullopt, {{"X-Taller-Id", uno_.id.get().str()}});
  // 9 is above the stored 3, so an unchanged value shows that recording was skipped, not that a
  // lower number was ignored.
  EXPECT_EQ(DispositivoSync::todos().get({{"id", disp_uno_.id.get()}}).ultimo_pull_seq.get(), 3);
}

TEST_P(Api, FileAddressesAreSignedOnlyForKeysTheWorkshopOwns) {
  uno_.logo = "taller/logo/uno.png";
  uno_.save();
  domain::MarcaVehiculo viva, borrada, ajena;
  // The loop gives all three brands to the first workshop; the next line moves ajena to the
  // second.
  for (auto* m : {&viva, &borrada, &ajena}) m->taller = uno_.id.get();
  ajena.taller = dos_.id.get();
  viva.nombre = "Seat";
  viva.logo = "marcas/logos/seat.png";
  borrada.nombre = "Simca";
  borrada.logo = "marcas/logos/simca.png";
  ajena.nombre = "Fiat";
  ajena.logo = "marcas/logos/fiat.png";
  for (auto* m : {&viva, &borrada, &ajena}) m->save();
  // Deleted only after saving, so its key belonged to this workshop until now.
  borrada.soft_delete();

  auto subida = [&](const json& body) { return post("/sync/fotos/url-subida", token_uno_, body); };
  auto descarga = [&](const std::string& q) { return get("/sync/fotos/url-descarga" + q, token_uno_); };

  // A folder storage cannot sign, after the key check.
  EXPECT_EQ(subida(json::object()).body, (json{{"detalle", "Falta la clave del fichero ('key')."}}));
  EXPECT_EQ(descarga("?key=").status, 400);
  // This key is owned and live, so the 409 can only come from the storage.
  const auto sin = descarga("?key=marcas/logos/seat.png");
  EXPECT_EQ(sin.status, 409);
  EXPECT_EQ(sin.body, (json{{"detalle", "El object storage no está configurado en este servidor."}}));

  ajustes(true, "pruebas_firma");
  // The request sends only the key; the image/png in the address is worked out on the server.
  EXPECT_EQ(subida({{"key", "marcas/logos/seat.png"}}).body,
            (json{{"url", "https://s3.test/marcas/logos/seat.png?firma=PUT&tipo=image/png"}}));
  EXPECT_EQ(descarga("?key=taller/logo/uno.png").body,
            (json{{"url", "https://s3.test/taller/logo/uno.png?firma=GET"}}));
  // A deleted brand, another workshop's brand and an unknown key get the same 404 and text, for
  // upload and download alike, so the answer does not reveal that a key exists elsewhere.
  for (const char* key : {"marcas/logos/simca.png", "marcas/logos/fiat.png", "taller/logo/otro.png"}) {
    for (const auto& r : {descarga(std::string("?key=") + key), subida({{"key", key}})}) {
      EXPECT_EQ(r.status, 404) << key;
      EXPECT_EQ(r.body, (json{{"detalle", "No hay un fichero con esa clave para este taller."}}));
    }
  }
  EXPECT_EQ(post("/sync/fotos/url-descarga", token_uno_, {{"key", "a"}}).status, 405);
}

// The TEST_P cases above run only through an instantiation, which supplies the engines as
// parameters.
VEL_WEB_INSTANTIATE(Api);

}  // namespace
}  // namespace vel::api::pruebas
