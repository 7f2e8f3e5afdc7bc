// The owner's Telegram notices against a loopback fake of the Bot API: one
// send, its failures without the token in any log line, sending only after
// commit, and the five receivers' texts and conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "vel_core/context.h"
#include "vel_core/log.h"
#include "vel_core/orm/signals.h"
#include "vel_core/settings.h"
#include "vel_core/tests/http_fake_server.h"
#include "vel_domain/senales_telegram.h"
#include "vel_domain/services/telegram_negocio.h"
#include "vel_domain/tests/lookups_test_support.h"

namespace telegram_test {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace std::chrono_literals;
using core::Decimal;
using nlohmann::json;
using services::enviar_telegram;
using services::notificar_tras_commit;
using vel::testing::FakeHttpServer;

// The part after the colon is what the failure tests look for in the log, so a token built from
// this one must keep it whole.
const std::string kToken = "123456:TOKEN-SECRETO";

// The Bot API: tokens starting with "LENTO" answer late, "RECHAZADO" gets 401.
class BotApi {
 public:
  BotApi() {
    // The route takes the token from the URL path, up to the next slash, so a test picks the
    // fake's behaviour just by the token it configures.
    fake_.server().Post(R"(/bot([^/]+)/sendMessage)", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.matches[1];
      // The pause is longer than the five-second limit the timeout test expects, so the client has
      // to give up before this answer comes.
      if (token.starts_with("LENTO")) fake_.pause(9s);
      if (token.starts_with("RECHAZADO")) {
        res.status = 401;
        res.set_content(R"({"ok":false,"description":"Unauthorized"})", "application/json");
        return;
      }
      res.set_content(R"({"ok":true})", "application/json");
    });
    // The route is in place before the server starts; the returned base goes into the settings, so
    // requests reach this fake and not the real service.
    base_ = fake_.start();
  }
  // An empty token or chat gives the settings of a workshop with notices switched off.
  core::Settings settings(const std::string& token = kToken, const std::string& chat = "-1001") const {
    return core::Settings(
        json{{"VEL_TELEGRAM_TOKEN", token}, {"VEL_TELEGRAM_CHAT_ID", chat}, {"VEL_TELEGRAM_API_URL", base_}});
  }
  // The texts received, sorted (threads send in no fixed order).
  std::vector<std::string> textos() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.seen()) out.push_back(json::parse(r.body).value("text", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Waits for n notices and a little more, so that any extra one shows.
  std::vector<std::string> esperar(std::size_t n) {
    // The result of the wait is not checked: if fewer than n arrive in time, the caller's
    // comparison of the texts fails and shows which are missing.
    fake_.wait_for_count(n, 5s);
    std::this_thread::sleep_for(300ms);
    return textos();
  }

  FakeHttpServer fake_;
  std::string base_;
};

TEST(EnviarTelegram, PostsTheTextToTheChat) {
  BotApi api;
  core::ScopedSettings s(api.settings());
  EXPECT_TRUE(enviar_telegram("hola"));
  const auto seen = api.fake_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/bot" + kToken + "/sendMessage");
  EXPECT_EQ(json::parse(seen[0].body), (json{{"chat_id", "-1001"}, {"text", "hola"}}));
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");

  // Either value empty turns sending off: the call returns false, and the count after the loop is
  // still 1, so no request went out.
  for (const auto& [token, chat] : {std::pair<std::string, std::string>{"", "-1001"}, {kToken, ""}}) {
    core::ScopedSettings off(api.settings(token, chat));
    EXPECT_FALSE(enviar_telegram("nada"));
  }
  EXPECT_EQ(api.fake_.count(), 1u);
}

TEST(EnviarTelegram, FailuresAreOneErrorLineWithoutTheToken) {
  BotApi api;
  FakeHttpServer cerrado;
  // Starting and stopping a server yields a well-formed loopback address where nothing listens any
  // more, which makes the connection itself fail.
  const std::string muerto = cerrado.start();
  cerrado.stop();
  struct Case {
    std::string token, base;
  };
  // One case per kind of failure: the server answers 401, or there is no server. Both tokens
  // contain the secret text searched for below.
  const Case cases[] = {{"RECHAZADO-" + kToken, api.base_}, {kToken, muerto}};
  for (const auto& c : cases) {
    json v = api.settings(c.token).values();
    v["VEL_TELEGRAM_API_URL"] = c.base;
    core::ScopedSettings s{core::Settings(v)};
    core::log::Capture cap(core::log::Level::info);
    EXPECT_FALSE(enviar_telegram("hola"));
    const auto lines = cap.lines();
    // An assertion that stops the test here, because the next lines read lines[0].
    ASSERT_EQ(lines.size(), 1u) << cap.text();
    EXPECT_NE(lines[0].find("error vel_domain.services.telegram_negocio: telegram_negocio: error al enviar mensaje: "),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(lines[0].find("TOKEN-SECRETO"), std::string::npos) << lines[0];
  }
}

TEST(EnviarTelegram, ASlowAnswerTimesOutAfterFiveSeconds) {
  BotApi api;
  core::ScopedSettings s(api.settings("LENTO-" + kToken));
  core::log::Capture cap(core::log::Level::info);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(enviar_telegram("hola"));
  const auto tardado = std::chrono::steady_clock::now() - t0;
  // The fake waits 9 s, so ending between 5 and 8 s shows that the client's own limit ended the
  // call, not the answer.
  EXPECT_GE(tardado, 5s);
  EXPECT_LT(tardado, 8s);
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u) << cap.text();
  EXPECT_NE(lines[0].find("error al enviar mensaje: tiempo de espera agotado"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("TOKEN-SECRETO"), std::string::npos) << lines[0];
}

// Runs each test once per database engine, with the fake API and the settings that point to it in
// place. A test that expects notices sets expected_ to their number, and TearDown waits for that
// many before it drops the settings.
class Notices : public domain::testing::DomainDbTest {
 protected:
  void SetUp() override {
    DomainDbTest::SetUp();
    // When the base fixture skips the test, the settings are left unset; resetting the empty
    // optional in TearDown is harmless.
    if (IsSkipped()) return;
    settings_.emplace(api_.settings());
  }
  void TearDown() override {
    namespace st = senales_telegram;
    // Receivers stay connected to the signal until removed by id, so without this the saves of
    // later tests would send notices too.
    for (auto id :
         {st::kCitaSolicitada, st::kMensajeCliente, st::kPresupuestoDecision, st::kStockBajo, st::kPedidoRecibido})
      orm::signals::post_save.disconnect(id);
    api_.fake_.wait_for_count(expected_, 5s);  // no send thread outlives the test's settings
    settings_.reset();
    DomainDbTest::TearDown();
  }

  Cliente cliente() {
    auto c = nuevo<Cliente>();
    c.nombre = "Ana";
    c.apellidos = "López Ruiz";
    c.save();
    return c;
  }

  // Declared before settings_, whose values hold this server's address, so it is also destroyed
  // after them.
  BotApi api_;
  std::optional<core::ScopedSettings> settings_;
  std::size_t expected_ = 0;
};

TEST_P(Notices, SentOnlyAfterCommitAndNeverAfterARollback) {
  {
    // The commit comes when tx leaves its scope. The 200 ms give a notice sent too early time to
    // reach the fake before the count is checked.
    core::db::Atomic tx(alias());
    notificar_tras_commit("uno", alias());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(api_.fake_.count(), 0u);  // not before the commit
  }
  try {
    core::db::Atomic tx(alias());
    notificar_tras_commit("dos", alias());
    throw std::runtime_error("falla");
  } catch (const std::runtime_error&) {
  }
  {
    core::db::Atomic tx(alias());
    // The inner exception is caught inside the outer transaction, so only the savepoint rolls
    // back: "tres" is dropped, while "cuatro", queued afterwards, goes out with the outer commit.
    try {
      core::db::Atomic savepoint(alias());
      notificar_tras_commit("tres", alias());
      throw std::runtime_error("falla el savepoint");
    } catch (const std::runtime_error&) {
    }
    notificar_tras_commit("cuatro", alias());
  }
  notificar_tras_commit("cinco", alias());  // no transaction: at once
  {
    // Declared before tx and so destroyed after it: notices are still off at the moment of the
    // commit.
    core::ScopedSettings off(api_.settings(""));
    core::db::Atomic tx(alias());
    notificar_tras_commit("apagado", alias());
  }
  // Set before the check, so that TearDown waits for the three sends even if the comparison fails.
  expected_ = 3;
  EXPECT_EQ(api_.esperar(3), (std::vector<std::string>{"cinco", "cuatro", "uno"}));
}

TEST_P(Notices, TheFiveReceiversAndTheirTexts) {
  conectar_senales();
  conectar_senales();  // the same ids: nothing more
  std::vector<std::string> esperados;
  const Cliente c = cliente();

  // Appointments: only a portal request at its creation.
  const auto cita = [&](std::string origen, std::string estado, std::optional<core::TimeOfDay> hora, std::string motivo,
                        int dia) {
    auto x = nuevo<Cita>();
    x.cliente = c.id.get();
    x.origen = std::move(origen);
    x.estado = std::move(estado);
    x.hora = hora;
    x.motivo = std::move(motivo);
    // Each appointment has its own day, so its text can be told apart from the others.
    x.fecha = *core::Date::from_ymd(2027, 3, dia);
    x.save();
    return x;
  };
  // The text shows the label "Revisión" for the stored "revision", and the time follows the date;
  // the next appointment has no time and its text ends the date without one.
  cita("portal", "solicitada", core::TimeOfDay::from_hms(10, 30), "revision", 3);
  esperados.push_back("📅 Nueva solicitud de cita: Ana López Ruiz — 2027-03-03 10:30 (Revisión)");
  cita("portal", "solicitada", std::nullopt, "itv", 4);
  esperados.push_back("📅 Nueva solicitud de cita: Ana López Ruiz — 2027-03-04 (ITV)");
  // No notice for this one, whose origin is the workshop, nor for the next: it is created as
  // "pendiente", and reaching "solicitada" by a later save is not a creation.
  cita("taller", "solicitada", std::nullopt, "itv", 5);
  auto luego = cita("portal", "pendiente", std::nullopt, "itv", 6);
  luego.estado = "solicitada";
  luego.save();

  // Messages: the customer's, cut to 80 characters with line feeds as blanks.
  std::string largo;
  // Each piece is 10 characters but 11 bytes, as ñ takes two in UTF-8. A cut at 80 characters
  // keeps exactly 8 pieces (88 bytes); a cut at 80 bytes would give a shorter text.
  for (int i = 0; i < 20; ++i) largo += "ñbcdefgh\r\n";
  for (const auto& autor : {"cliente", "taller"}) {
    auto m = nuevo<MensajeCliente>();
    m.cliente = c.id.get();
    m.autor = autor;
    m.texto = largo;
    m.save();
  }
  std::string extracto;
  // Only the line feed becomes a blank; the carriage return before it stays in the text.
  for (int i = 0; i < 8; ++i) extracto += "ñbcdefgh\r ";
  esperados.push_back("💬 Mensaje de Ana López Ruiz: " + extracto);

  // Estimates: decided in the portal, on every later save; not at creation.
  auto v = nuevo<Vehiculo>();
  v.cliente = c.id.get();
  v.matricula = "5428GXS";
  v.save();
  const auto presupuesto = [&](int numero, std::string estado, bool decidido) {
    auto p = nuevo<Presupuesto>();
    p.numero = numero;
    p.cliente = c.id.get();
    p.vehiculo = v.id.get();
    p.estado = std::move(estado);
    if (decidido) p.decidido_en_portal_en = core::Instant::now();
    p.save();
    return p;
  };
  // Already accepted and decided when created, so it adds nothing to the expected texts.
  presupuesto(7, "aceptado", true);
  auto p8 = presupuesto(8, "enviado", false);
  // The lines add up to 1 × 100.00 = 100.00 and 3 × 10.00 less 10 % = 27.00, so 127.00; the notice
  // shows 153,67, which is 127.00 × 1.21. They are saved before the decision because the notice
  // carries the total.
  for (const auto& [cantidad, precio, dto] : {std::tuple{"1.000", "100.00", "0.00"}, {"3.000", "10.00", "10.00"}}) {
    auto l = nuevo<LineaDocumento>();
    l.presupuesto = p8.id.get();
    l.descripcion = "Línea";
    l.cantidad = Decimal::from_string(cantidad);
    l.precio_unitario = Decimal::from_string(precio);
    l.descuento_pct = Decimal::from_string(dto);
    l.save();
  }
  p8.estado = "aceptado";
  p8.decidido_en_portal_en = core::Instant::now();
  p8.save();
  // Nothing has changed since the save before, yet it sends the same notice again, hence the two
  // equal texts expected.
  p8.save();
  esperados.insert(esperados.end(), 2, "✅ Presupuesto P-8 aceptado por Ana López Ruiz (153,67 €)");
  auto p9 = presupuesto(9, "enviado", false);
  p9.estado = "rechazado";
  p9.save();  // not decided in the portal
  // The state was already "rechazado"; filling in the portal decision is what makes this save
  // send. With no lines the total is 0,00.
  p9.decidido_en_portal_en = core::Instant::now();
  p9.save();
  esperados.push_back("❌ Presupuesto P-9 rechazado por Ana López Ruiz (0,00 €)");

  // Stock: strictly below a positive minimum.
  const auto articulo = [&](std::string ref, std::string minimo) {
    auto a = nuevo<Articulo>();
    a.referencia = std::move(ref);
    a.descripcion = "Filtro aceite";
    a.stock_minimo = Decimal::from_string(minimo);
    a.save();
    return a;
  };
  // The resulting stock is set by hand, since the notice compares this figure with the article's
  // minimum.
  const auto movimiento = [&](const Articulo& a, std::string resultante) {
    auto m = nuevo<MovimientoStock>();
    m.articulo = a.id.get();
    m.tipo = "ajuste";
    m.stock_resultante = Decimal::from_string(resultante);
    m.save();
    return m;
  };
  const auto a20 = articulo("FIL-1", "20.000");
  auto bajo = movimiento(a20, "10.000");
  esperados.push_back("📦 Stock bajo: FIL-1 Filtro aceite: 10 (mín 20)");
  bajo.save();  // an update: no alarm
  // 20 against a minimum of 20 is not below it, so no notice. In the next one 2.500 is below
  // 3.000, and both figures print without their trailing zeros.
  movimiento(a20, "20.000");
  movimiento(articulo("FIL-2", "3.000"), "2.500");
  esperados.push_back("📦 Stock bajo: FIL-2 Filtro aceite: 2.5 (mín 3)");
  // A minimum of zero means no alarm, even with the stock at -4.
  movimiento(articulo("FIL-3", "0.000"), "-4.000");

  // Purchase orders: saved as received after their creation, every time.
  auto prov = nuevo<Proveedor>();
  prov.nombre = "Recambios Sur";
  prov.save();
  const auto pedido = [&](int numero, std::string estado) {
    auto p = nuevo<PedidoProveedor>();
    p.proveedor = prov.id.get();
    p.numero = numero;
    p.estado = std::move(estado);
    p.save();
    return p;
  };
  auto ped = pedido(3, "enviado");
  ped.estado = "recibido";
  ped.save();
  ped.save();
  esperados.insert(esperados.end(), 2, "🚚 Pedido PED-3 de Recambios Sur recibido.");
  // Created as received, with no later save, so nothing is sent.
  pedido(4, "recibido");

  // Sync-applied changes and notices off: nothing.
  {
    // The token restores the earlier suppression state, so the block after it fails to send
    // because of its settings and not because of this.
    const auto token = core::context::set_suppression(true);
    auto m = nuevo<MensajeCliente>();
    m.cliente = c.id.get();
    m.autor = "cliente";
    m.texto = "sincronizado";
    m.save();
    core::context::reset_suppression(token);
  }
  {
    core::ScopedSettings off(api_.settings("", "-1001"));
    auto m = nuevo<MensajeCliente>();
    m.cliente = c.id.get();
    m.autor = "cliente";
    m.texto = "apagado";
    m.save();
  }

  expected_ = esperados.size();
  // The fake's texts come back sorted by the same string order, so equal lists mean equal notices,
  // repeats included: ten in all.
  std::sort(esperados.begin(), esperados.end());
  EXPECT_EQ(api_.esperar(esperados.size()), esperados);
}

TEST_P(Notices, AReceiverFailureIsLoggedAndTheSaveGoesOn) {
  conectar_senales();
  auto a = nuevo<Articulo>();
  a.referencia = "X";
  a.descripcion = "X";
  a.save();
  core::log::Capture cap;
  auto m = nuevo<MovimientoStock>();
  m.articulo = core::Uuid::v7();  // no such article
  m.tipo = "ajuste";
  // The receiver is called directly with a movement that was never saved. An exception leaving it
  // would fail the test here, so reaching the next check shows that it was caught and logged.
  senales_telegram::on_movimiento_stock_post_save(m, true, alias());
  EXPECT_NE(cap.text().find("error vel_domain.senales_telegram: senales_telegram: error al preparar notificación de "
                            "stock bajo"),
            std::string::npos)
      << cap.text();
}

INSTANTIATE_TEST_SUITE_P(Engines, Notices,
                         ::testing::Values(core::db::dbtest::TestEngine::sqlite_file,
                                           core::db::dbtest::TestEngine::postgresql),
                         core::db::dbtest::param_name);

}  // namespace
}  // namespace telegram_test
