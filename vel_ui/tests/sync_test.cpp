// The synchronisation indicator through the whole pipeline on each engine:
// the status fragment, a pass on demand outside the request's transaction,
// the linking of a device token with each of its messages, and the cloud,
// where the three routes show nothing and do nothing.
#include "vel_ui/views/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "ui_test_support.h"
#include "vel_api/models.h"
#include "vel_api/records.h"
#include "vel_api/worker.h"
#include "vel_core/tests/http_fake_server.h"
#include "vel_ui/context_processors.h"

namespace uitest {
namespace {

namespace api = vel::api;

// The pass's transport: nothing to push or pull; it notes where it ran.
struct Pasadas {
  // The pass may run on a thread other than the test's, so the counter and both flags are atomic.
  // The count goes up once per pull, and a pass with a single pull therefore adds exactly one.
  std::atomic<int> n{0};
  std::atomic<bool> en_transaccion{false};
  std::atomic<bool> en_hilo_de_peticion{false};
  std::string taller_id;
  // A test stores its own thread id here before it sends the request. Left unset, it equals no
  // running thread, and the thread flag could then never be raised.
  std::thread::id hilo_peticion;
  std::string alias;
};

// The factory builds a new transport on each call, so the notes live in a shared Pasadas that
// outlasts the transport and stays readable after the request has ended.
class TransporteVacio : public api::Transporte {
 public:
  explicit TransporteVacio(std::shared_ptr<Pasadas> p) : p_(std::move(p)) {}
  json push(const std::vector<api::CambioPush>&) override { return json::array(); }
  api::RespuestaPull pull(std::int64_t desde) override {
    ++p_->n;
    // Both flags are only ever raised, so a single offending pull is enough to fail a later
    // expectation, however many passes follow it.
    if (vel::core::db::in_transaction(p_->alias)) p_->en_transaccion = true;
    if (std::this_thread::get_id() == p_->hilo_peticion) p_->en_hilo_de_peticion = true;
    // Handing back the cursor it was given leaves the position where it was, with nothing else
    // filled in.
    return {.cursor = desde};
  }
  std::string url_subida_foto(const std::string&) override { return ""; }
  std::string url_descarga_foto(const std::string&) override { return ""; }
  void subir_bytes(const std::string&, const std::string&, std::string_view) override {}
  std::string descargar_bytes(const std::string&) override { return ""; }

 private:
  std::shared_ptr<Pasadas> p_;
};

class SyncPantallas : public UiWeb {
 protected:
  void SetUp() override {
    UiWeb::SetUp();
    // A skip in the base class only returns from the base SetUp, so it has to be checked again
    // before the tables and the server are touched.
    if (IsSkipped()) return;
    api::register_records();
    core::orm::create_tables(api::api_metas(), alias());
    // The handler reads id_uno_ when a request arrives, not when it is registered. A test can
    // therefore set the id after SetUp and the cloud will answer with the new one.
    nube_.server().Get("/sync/quien-soy", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string auth = req.get_header_value("Authorization");
      if (auth == "Bearer tok-uno") {
        res.set_content(json{{"taller_id", id_uno_}}.dump(), "application/json");
      } else if (auth == "Bearer tok-dos") {
        res.set_content(json{{"taller_id", id_dos_}}.dump(), "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"detail": "token de dispositivo requerido o inválido"})", "application/json");
      }
    });
    // The address is known only once the server has started, and escritorio falls back on it, so
    // this must come before the next line.
    base_ = nube_.start();
    escritorio(true);
    pasadas_ = std::make_shared<Pasadas>();
    pasadas_->alias = alias();
    // The lambda holds its own shared pointer to the notes. It records the workshop it was asked
    // for and ignores the other two arguments.
    api::establecer_fabrica_transporte([p = pasadas_](const std::string&, const std::string& taller,
                                                      const std::string&) {
      p->taller_id = taller;
      return std::make_unique<TransporteVacio>(p);
    });
  }
  void TearDown() override {
    // The factory is set through a free function and not through the fixture, so it is cleared
    // here to keep it from serving a later test with these notes.
    api::establecer_fabrica_transporte(nullptr);
    nube_.stop();
    UiWeb::TearDown();
  }

  // An empty url selects the fake cloud. A single blank is not empty and goes through unchanged,
  // which is how a test gets a desktop with no usable address. The context processors are
  // registered again after the patch because they are given the settings.
  void escritorio(bool on, std::string url = "") {
    install_patch({{"VEL_OUTBOX_ACTIVO", on}, {"SYNC_REMOTE_URL", url.empty() ? base_ : url}});
    ui::registrar_context_processors(*engine_, core::settings());
  }

  // A desktop with workshop uno and its administrator signed in.
  core::middleware::WebTestClient con_taller() {
    uno_ = taller("Uno");
    // From here on the fake cloud answers tok-uno with this workshop's id.
    id_uno_ = uno_.id.get().str();
    auto c = client(aplicacion());
    c.force_login(usuario(perfil(uno_, domain::Rol::admin, "600000001", "x")));
    return c;
  }
  http::Response token(core::middleware::WebTestClient& c, const std::string& t) {
    pasadas_->hilo_peticion = std::this_thread::get_id();
    return c.post("/sync-token/", {{"token", t}}, {.csrf = true, .htmx = true});
  }
  // Counts what reached the fake server since it started, so a test that makes several requests
  // compares the difference.
  int peticiones_a_la_nube() const { return static_cast<int>(nube_.seen().size()); }
  static std::optional<api::LocalSyncState> estado(const std::string& id) {
    // The parsed id is dereferenced without a check, so the caller must pass a well-formed one. No
    // stored state gives an empty optional.
    return api::LocalSyncState::todos().filter({{"taller_id", *core::Uuid::parse_lenient(id)}}).first();
  }

  vel::testing::FakeHttpServer nube_;
  std::string base_;
  std::shared_ptr<Pasadas> pasadas_;
  domain::Taller uno_;
  // Empty until con_taller or the test itself fills it in.
  std::string id_uno_;
  std::string id_dos_ = core::Uuid::v7().str();
};

TEST_P(SyncPantallas, TheFragmentShowsTheStatusOfTheWorkshopAndThePageShellRefreshesIt) {
  auto c = con_taller();
  // Two entries are saved straight to the outbox, and since no pass has run they must show as two
  // pending and none dead, with no last synchronisation.
  for (int i = 0; i < 2; ++i) {
    api::OutboxEntry e;
    e.taller_id = uno_.id.get();
    e.entidad = "vel_domain.Cliente";
    e.save();
  }
  const http::Response r = c.get("/sync-estado/", {.htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(plantilla(r), ui::PLANTILLA_SYNC_ESTADO);
  const json sync = contexto(r)["sync"];
  EXPECT_EQ(sync["pendientes"], 2);
  EXPECT_EQ(sync["muertos"], 0);
  EXPECT_EQ(sync["servidor_configurado"], true);
  EXPECT_EQ(sync["conectado"], false);
  EXPECT_EQ(sync["ultima_sync_en"], nullptr);
  EXPECT_TRUE(contexto(r)["mensaje_token"].is_null());
  EXPECT_NE(r.body.find("hx-post=\"/sync-ahora/\""), std::string::npos);
  EXPECT_NE(r.body.find("name=\"token\""), std::string::npos);

  const http::Response inicio = c.get("/clientes/");
  ASSERT_EQ(inicio.status, 200);
  EXPECT_NE(inicio.body.find("id=\"sync-indicador\""), std::string::npos);
  EXPECT_NE(inicio.body.find("hx-get=\"/sync-estado/\""), std::string::npos);
}

TEST_P(SyncPantallas, TheSignInPageHasNoIndicatorThatWouldReloadIt) {
  // The sign-in requirement is patched in together with the two desktop settings, so the missing
  // indicator can only come from the page and not from a desktop that is switched off.
  install_patch({{"VEL_OUTBOX_ACTIVO", true}, {"SYNC_REMOTE_URL", base_}, {"VEL_REQUIERE_LOGIN", true}});
  ui::registrar_context_processors(*engine_, core::settings());
  taller("Uno");
  auto c = client(aplicacion());
  // The fragment answers a visitor with a redirect to the sign-in page.
  EXPECT_EQ(c.get("/sync-estado/", {.htmx = true}).status, 401);
  const http::Response r = c.get("/entrar/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("id=\"sync-indicador\""), std::string::npos);
  EXPECT_EQ(r.body.find("/sync-estado/"), std::string::npos);
}

TEST_P(SyncPantallas, APassOnDemandRunsOutsideTheRequestTransactionAndShowsItsOutcome) {
  auto c = con_taller();
  // Set before the request, so that pull can tell this thread from the one the pass runs on.
  pasadas_->hilo_peticion = std::this_thread::get_id();
  EXPECT_EQ(c.get("/sync-ahora/").status, 200);
  EXPECT_EQ(pasadas_->n, 0);  // only a POST runs a pass

  const http::Response r = c.post("/sync-ahora/", {}, {.csrf = true, .htmx = true});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(pasadas_->n, 1);
  EXPECT_FALSE(pasadas_->en_transaccion);
  EXPECT_FALSE(pasadas_->en_hilo_de_peticion);
  EXPECT_EQ(pasadas_->taller_id, id_uno_);
  const json sync = contexto(r)["sync"];
  EXPECT_EQ(sync["conectado"], true);
  EXPECT_TRUE(sync["ultimo_intento_en"].is_string());
  EXPECT_NE(r.body.find("Sincronizado"), std::string::npos);
}

TEST_P(SyncPantallas, LinkingATokenAnswersEachOutcomeWithItsMessage) {
  auto c = con_taller();
  struct Caso {
    std::string token;
    // Empty means the fake cloud, as in escritorio.
    std::string url;
    std::string_view mensaje;
    bool pregunta;  // a request reaches the cloud
  };
  const std::vector<Caso> casos{
      {"", "", ui::MSG_TOKEN_VACIO, false},
      {"   ", "", ui::MSG_TOKEN_VACIO, false},
      {"tok-revocado", "", ui::MSG_TOKEN_INVALIDO, true},
      {"tok-dos", "", ui::MSG_TOKEN_OTRO_TALLER, true},
      {"tok-uno", "http://127.0.0.1:1", ui::MSG_TOKEN_SIN_CONEXION, false},
      {"tok-uno", "http://cloud.example", api::MENSAJE_URL_INSEGURA, false},
      {"tok-uno", " ", ui::MSG_TOKEN_SIN_URL, false},
  };
  for (const Caso& caso : casos) {
    SCOPED_TRACE(caso.token + " " + caso.url);
    escritorio(true, caso.url);
    const int antes = peticiones_a_la_nube();
    const http::Response r = token(c, caso.token);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(contexto(r)["mensaje_token"], std::string(caso.mensaje));
    EXPECT_EQ(peticiones_a_la_nube() - antes, caso.pregunta ? 1 : 0);
    // No refusal may store a state or start a pass, so each case begins from the same ground and
    // the count is still zero after the loop.
    EXPECT_FALSE(estado(id_uno_).has_value());
    EXPECT_EQ(pasadas_->n, 0);
  }

  // The last case left a blank address behind, so the fake cloud has to be restored before a token
  // can succeed.
  escritorio(true);
  // The surrounding blanks are dropped before use: both the stored token and the Authorization
  // header must read tok-uno.
  const http::Response r = token(c, "  tok-uno  ");
  EXPECT_EQ(contexto(r)["mensaje_token"], std::string(ui::MSG_TOKEN_GUARDADO));
  ASSERT_TRUE(estado(id_uno_).has_value());
  EXPECT_EQ(estado(id_uno_)->sync_token(), "tok-uno");
  // Linking runs a first pass at once, away from the request's thread. The transport is the empty
  // one, so the last request the server saw is still the token check.
  EXPECT_EQ(pasadas_->n, 1);
  EXPECT_FALSE(pasadas_->en_hilo_de_peticion);
  EXPECT_EQ(nube_.seen().back().header("Authorization"), "Bearer tok-uno");
  EXPECT_EQ(r.body.find("tok-uno"), std::string::npos);  // never shown back
  EXPECT_EQ(contexto(r)["sync"]["conectado"], true);

  // A token of another workshop leaves the stored one as it was.
  token(c, "tok-dos");
  EXPECT_EQ(estado(id_uno_)->sync_token(), "tok-uno");
}

TEST_P(SyncPantallas, ADesktopWithoutWorkshopKeysItsStateByTheCloudWorkshopAndShowsIt) {
  login_requerido(false);
  escritorio(true);
  auto c = client(aplicacion());
  // Replaced before the token is sent, because the handler reads it at that moment. No local row
  // has this id.
  id_uno_ = core::Uuid::v7().str();  // the cloud's workshop, not here yet
  EXPECT_TRUE(contexto(c.get("/sync-estado/")).at("sync").is_null());

  const http::Response r = token(c, "tok-uno");
  EXPECT_EQ(contexto(r)["mensaje_token"], std::string(ui::MSG_TOKEN_PRIMERA));
  // With no local workshop to key it by, the state is stored under the id the cloud returned, and
  // the pass is given the same id.
  ASSERT_TRUE(estado(id_uno_).has_value());
  EXPECT_EQ(pasadas_->taller_id, id_uno_);
  EXPECT_FALSE(contexto(r)["sync"].is_null());
  // A separate request shows that the status comes from what was stored and not only from the
  // linking response.
  EXPECT_EQ(contexto(c.get("/sync-estado/"))["sync"]["servidor_configurado"], true);
}

TEST_P(SyncPantallas, InTheCloudTheRoutesShowNoStatusAndDoNothing) {
  auto c = con_taller();
  // The workshop, the session and the address all stay in place, so the setting alone explains the
  // empty status.
  escritorio(false);
  for (const char* ruta : {"/sync-estado/", "/sync-ahora/", "/sync-token/"}) {
    SCOPED_TRACE(ruta);
    // Every route gets a POST with a token the fake cloud would accept, so silence from the server
    // means the token was not even checked.
    const http::Response r = c.post(ruta, {{"token", "tok-uno"}}, {.csrf = true, .htmx = true});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(contexto(r).at("sync").is_null());
    EXPECT_EQ(r.body.find("name=\"token\""), std::string::npos);
  }
  EXPECT_EQ(pasadas_->n, 0);
  EXPECT_EQ(peticiones_a_la_nube(), 0);
  EXPECT_FALSE(api::LocalSyncState::todos().exists());
}

VEL_WEB_INSTANTIATE(SyncPantallas);

}  // namespace
}  // namespace uitest
