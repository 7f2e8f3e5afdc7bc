// The desktop's sync worker against a scripted cloud: the outbox drained in
// bounded batches, verdicts and quarantine, the pull cursor held by a failing
// change and then skipped, the backoff, the token and address refusals, the
// file transfer in both directions and the scheduler stopped mid-pass.
#include "vel_api/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vel_api/cambios.h"
#include "vel_api/captura.h"
#include "vel_api/supresion.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_api/transferencia.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/storage/storage.h"

namespace vel::api::pruebas {
namespace {

using core::Instant;
using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A cloud whose answers the test scripts. Every call is counted.
struct NubeFalsa {
  // Held while the fake transport touches the counters and maps. veredicto is also called under
  // it, so a verdict function must not lock it again; antes_de_push and pagina run without it.
  std::mutex mutex;
  std::vector<std::size_t> lotes;  // size of every push
  int pulls = 0;
  // Verdict of a pushed change; none leaves it out of the reply.
  std::function<std::optional<std::string>(const CambioPush&)> veredicto = [](const CambioPush&) {
    return std::optional<std::string>("aplicado");
  };
  // By default there is nothing to pull: the reply has no changes and repeats the cursor it was
  // asked from.
  std::function<RespuestaPull(std::int64_t)> pagina = [](std::int64_t desde) { return RespuestaPull{.cursor = desde}; };
  // Runs before a push is recorded. Tests use it to throw, as a network failure would, or to hold
  // the request in flight.
  std::function<void()> antes_de_push = [] {};
  std::map<std::string, std::string> objetos;       // key -> bytes in the object storage
  std::map<std::string, std::string> tipos;         // key -> content type of its upload
  std::vector<std::string> claves_denegadas;        // answered like a 404
};

// The state lives in the shared NubeFalsa and not in the transport. A factory can therefore build
// a new transport for each pass while the test keeps scripting and reading the same cloud.
class TransporteFalso : public Transporte {
 public:
  explicit TransporteFalso(std::shared_ptr<NubeFalsa> nube) : nube_(std::move(nube)) {}
  json push(const std::vector<CambioPush>& cambios) override {
    // If this throws, the batch is not added to lotes, so lotes holds only the pushes that got a
    // reply.
    nube_->antes_de_push();
    std::lock_guard lock(nube_->mutex);
    nube_->lotes.push_back(cambios.size());
    json out = json::array();
    for (const auto& c : cambios) {
      // A change without a verdict is simply missing from the reply. The others carry the detail
      // "motivo", which the expected error texts repeat in brackets.
      if (auto v = nube_->veredicto(c))
        out.push_back({{"client_change_id", c.client_change_id}, {"entidad", c.entidad}, {"resultado", *v},
                       {"change_seq", nullptr}, {"detalle", "motivo"}});
    }
    return out;
  }
  RespuestaPull pull(std::int64_t desde) override {
    {
      std::lock_guard lock(nube_->mutex);
      ++nube_->pulls;
    }
    // The lock is already released here, so a page function may take its time or use the cloud's
    // state itself.
    return nube_->pagina(desde);
  }
  std::string url_subida_foto(const std::string& key) override { return firmar(key); }
  std::string url_descarga_foto(const std::string& key) override { return firmar(key); }
  void subir_bytes(const std::string& url, const std::string& datos, std::string_view content_type) override {
    std::lock_guard lock(nube_->mutex);
    nube_->objetos[url.substr(6)] = datos;
    nube_->tipos[url.substr(6)] = std::string(content_type);
  }
  std::string descargar_bytes(const std::string& url) override {
    std::lock_guard lock(nube_->mutex);
    const auto it = nube_->objetos.find(url.substr(6));
    if (it == nube_->objetos.end()) throw ErrorTransporte("S3 respondió 404 al descargar el fichero");
    return it->second;
  }

 private:
  // Stands in for signing in both directions. A denied key fails here, before any bytes move, so
  // an upload and a download meet the refusal at the same step.
  std::string firmar(const std::string& key) {
    std::lock_guard lock(nube_->mutex);
    for (const auto& d : nube_->claves_denegadas)
      if (d == key) throw ErrorTransporte("El cloud respondió 404 a GET /sync/fotos/url-descarga");
    return "mem://" + key;
  }
  std::shared_ptr<NubeFalsa> nube_;
};

// A transport that fails the way the test asks, counting its uses.
struct Fallo {
  // Atomic because passes may run on another thread than the test that reads it.
  std::atomic<int> usos{0};
  std::function<void()> lanzar = [] {};
};
class TransporteQueFalla : public Transporte {
 public:
  explicit TransporteQueFalla(std::shared_ptr<Fallo> f) : f_(std::move(f)) {}
  // The comma operator runs usar first. If that throws, the call fails; otherwise it succeeds with
  // an empty result, so by default this transport acts as a cloud with nothing to say.
  json push(const std::vector<CambioPush>&) override { return usar(), json::array(); }
  RespuestaPull pull(std::int64_t desde) override { return usar(), RespuestaPull{.cursor = desde}; }
  std::string url_subida_foto(const std::string&) override { return usar(), ""; }
  std::string url_descarga_foto(const std::string&) override { return usar(), ""; }
  void subir_bytes(const std::string&, const std::string&, std::string_view) override { usar(); }
  std::string descargar_bytes(const std::string&) override { return usar(), ""; }

 private:
  void usar() {
    // Counted before the failure is raised, so usos includes the calls that throw.
    ++f_->usos;
    f_->lanzar();
  }
  std::shared_ptr<Fallo> f_;
};

// Each test starts with its own media directory, settings for workshop uno_ and a cloud that
// accepts everything. Tests either call the steps directly with transporte(), or install a factory
// and run whole passes.
class Worker : public SyncDb {
 protected:
  void SetUp() override {
    SyncDb::SetUp();
    // A skip in the base SetUp only returns from that function. Stopping here keeps media_ empty,
    // which TearDown uses to tell that nothing was prepared.
    if (IsSkipped()) return;
    media_ = fs::temp_directory_path() / db::dbtest::unique_name("vel_media_");
    fs::create_directories(media_);
    // Comes after media_ is set, because the settings take MEDIA_ROOT from it.
    ajustes({});
    nube_ = std::make_shared<NubeFalsa>();
  }
  void TearDown() override {
    // The worker stops first: its thread may still be using the factory, the settings and the
    // database that the next steps take away.
    parar_worker(true);
    // Drops the test's lambda, which may refer to the fixture or to locals of the test, before the
    // next test runs.
    establecer_fabrica_transporte(nullptr);
    desconectar_captura_fotos();
    if (!media_.empty()) {
      olvidar_descargas(uno_.id.get());
      // With an error code, a directory that cannot be removed does not throw, so the rest of the
      // teardown still runs.
      std::error_code ec;
      fs::remove_all(media_, ec);
    }
    ajustes_.reset();
    SyncDb::TearDown();
  }

  void ajustes(const json& extra) {
    json s{{"SYNC_REMOTE_URL", "https://cloud.example"}, {"MEDIA_ROOT", media_.string()},
           {"VEL_TALLER_ID", uno_.id.get().str()}, {"VEL_OUTBOX_ACTIVO", true}};
    // ajustes({}) passes a null JSON, not an empty object, and merging a null would replace all
    // the settings with it. For an object, its keys override the defaults above.
    if (extra.is_object()) s.merge_patch(extra);
    // The old scope is ended before the new one begins. A plain assignment would build the new
    // scope first and destroy the old one after it.
    ajustes_.reset();
    ajustes_ = std::make_unique<core::ScopedSettings>(core::Settings(std::move(s)));
  }

  // `n` outbox entries of workshop uno, in creation order.
  std::vector<OutboxEntry> encolar(int n) {
    std::vector<OutboxEntry> out;
    for (int i = 0; i < n; ++i) {
      OutboxEntry e;
      e.taller_id = uno_.id.get();
      e.entidad = "vel_domain.Cliente";
      e.payload = json{{"i", i}};
      e.save();
      out.push_back(e);
    }
    return out;
  }
  static OutboxEntry releer(const OutboxEntry& e) { return OutboxEntry::todos().get({{"pk", e.id.get()}}); }
  LocalSyncState estado_local() const {
    return LocalSyncState::todos().filter({{"taller_id", uno_.id.get()}}).get();
  }
  void fuera_de_backoff() const {
    // Clears only the time of the next attempt, so a test can run its next pass at once while the
    // other fields of the row, such as the last error, stay as they were.
    LocalSyncState::todos().filter({{"taller_id", uno_.id.get()}}).update({{"proximo_intento_en", orm::Value{}}});
  }
  TransporteFalso transporte() { return TransporteFalso(nube_); }

  fs::path media_;
  std::unique_ptr<core::ScopedSettings> ajustes_;
  std::shared_ptr<NubeFalsa> nube_;
};

TEST_P(Worker, ABacklogOf700EntriesLeavesInThreePassesOf300300And100) {
  encolar(700);
  auto t = transporte();
  // The fourth pass finds the outbox empty and sends nothing, which is why only three batches are
  // expected: 300 + 300 + 100 = 700.
  for (int pasada = 0; pasada < 4; ++pasada) empujar(t, uno_.id.get());
  EXPECT_EQ(nube_->lotes, (std::vector<std::size_t>{300, 300, 100}));
  EXPECT_EQ(OutboxEntry::todos().filter({{"estado", std::string(EstadoOutbox::enviado)}}).count(), 700);
  EXPECT_EQ(estado_sync(uno_.id.get())["pendientes"], 0);
}

TEST_P(Worker, EachVerdictGroupClosesRetriesOrDropsItsEntry) {
  struct Caso {
    std::optional<std::string> veredicto;
    std::string_view estado;
    std::string error;
  };
  // The first three verdicts close the entry without an error. The two final refusals close it too
  // but keep a note. The rest, including an unknown verdict and a missing one, leave it in error
  // to be retried.
  const std::vector<Caso> casos{
      {"aplicado", EstadoOutbox::enviado, ""},
      {"idempotente", EstadoOutbox::enviado, ""},
      {"conflicto_lww", EstadoOutbox::enviado, ""},
      {"rechazado_inmutable", EstadoOutbox::enviado,
       "Descartado (rechazo definitivo del servidor): rechazado_inmutable"},
      {"rechazado_no_sincronizable", EstadoOutbox::enviado,
       "Descartado (rechazo definitivo del servidor): rechazado_no_sincronizable"},
      {"rechazado_error", EstadoOutbox::error, "Rechazado por el servidor: rechazado_error (motivo)"},
      {"otro_veredicto", EstadoOutbox::error, "Rechazado por el servidor: otro_veredicto (motivo)"},
      {std::nullopt, EstadoOutbox::error, "Sin veredicto del servidor para este cambio."},
  };
  const auto entradas = encolar(static_cast<int>(casos.size()));
  std::map<std::string, std::optional<std::string>> por_id;
  // The verdict is tied to the entry's id, which is what travels as client_change_id, so the test
  // does not depend on the order within the batch.
  for (std::size_t i = 0; i < casos.size(); ++i) por_id[entradas[i].id.get().str()] = casos[i].veredicto;
  nube_->veredicto = [&](const CambioPush& c) { return por_id.at(c.client_change_id); };

  auto t = transporte();
  const ResultadoPush r = empujar(t, uno_.id.get());
  // Dropped entries count as sent: three accepted and two refused for good make 5, and the
  // remaining three are in error.
  EXPECT_EQ(r.enviados, 5);
  EXPECT_EQ(r.en_error, 3);
  for (std::size_t i = 0; i < casos.size(); ++i) {
    const OutboxEntry e = releer(entradas[i]);
    SCOPED_TRACE(casos[i].veredicto.value_or("(sin veredicto)"));
    EXPECT_EQ(e.estado.get(), casos[i].estado);
    EXPECT_EQ(e.ultimo_error.get(), casos[i].error);
    EXPECT_EQ(e.intentos.get(), 1);
    // A dropped entry gets a sending time as well, because it is closed in the same state as an
    // accepted one.
    EXPECT_EQ(e.enviado_en.get().has_value(), casos[i].estado == EstadoOutbox::enviado);
  }
}

TEST_P(Worker, AnEntryRejectedFiveTimesIsQuarantinedLoggedOnceAndNeverSentAgain) {
  const auto e = encolar(1).front();
  nube_->veredicto = [](const CambioPush&) { return std::optional<std::string>("rechazado_error"); };
  auto t = transporte();
  // Only errors are captured, so the single line expected below also shows that the four earlier
  // rejections are not logged at that level.
  core::log::Capture log(core::log::Level::error);
  // The fifth rejection moves the entry to quarantine. Passes six and seven then have nothing to
  // send, so seven calls give five pushes.
  for (int i = 0; i < 7; ++i) empujar(t, uno_.id.get());
  EXPECT_EQ(nube_->lotes.size(), 5u);
  EXPECT_EQ(releer(e).estado.get(), EstadoOutbox::muerto);
  EXPECT_EQ(releer(e).intentos.get(), 5);
  const auto lineas = log.lines();
  ASSERT_EQ(lineas.size(), 1u) << log.text();
  EXPECT_NE(lineas[0].find("Outbox " + e.id.get().str() + " (vel_domain.Cliente) en CUARENTENA tras 5 intentos"),
            std::string::npos);
  const json st = estado_sync(uno_.id.get());
  EXPECT_EQ(st["muertos"], 1);
  // A quarantined entry is reported under "muertos" and no longer counts as waiting.
  EXPECT_EQ(st["pendientes"], 0);
}

TEST_P(Worker, APushThatFailsLeavesTheOutboxUntouched) {
  const auto e = encolar(1).front();
  nube_->antes_de_push = [] { throw ErrorTransporte("Fallo de red en POST /sync/push: caído"); };
  auto t = transporte();
  EXPECT_THROW(sincronizar_una_vez(t, uno_.id.get()), ErrorTransporte);
  EXPECT_EQ(releer(e).estado.get(), EstadoOutbox::pendiente);
  // No verdict arrived, so the failure is not charged to the entry and does not bring it closer to
  // quarantine.
  EXPECT_EQ(releer(e).intentos.get(), 0);
  // The push comes first and its exception ends the pass before the pull.
  EXPECT_EQ(nube_->pulls, 0);
}

// A pulled row whose customer has not arrived: the apply rejects it.
json cambio_huerfano(const domain::Taller& t, std::int64_t seq, const Uuid& cliente_id) {
  // Built only to get a payload with the fields of a real row; it is not saved, so the pull would
  // be what creates it.
  Muestra m;
  m.taller = t.id.get();
  m.cliente = cliente_id;
  return {{"change_seq", seq},
          {"client_change_id", Uuid::v7().str()},
          {"entidad", "vel_api_pruebas.Muestra"},
          {"op", "upsert"},
          {"payload", serializar_fila(m)}};
}

TEST_P(Worker, APoisonedPullHoldsTheCursorForFivePassesThenIsSkipped) {
  LocalSyncState st;
  st.taller_id = uno_.id.get();
  // Starting from 10 makes change 11 the next one, and the held cursor is easy to tell from a
  // fresh one at 0.
  st.ultimo_pull_seq = 10;
  st.save();
  const json cambio = cambio_huerfano(uno_, 11, Uuid::v7());
  std::vector<std::int64_t> desdes;
  nube_->pagina = [&](std::int64_t desde) {
    desdes.push_back(desde);
    // The bad change is served again as long as the cursor is below 11, like a cloud that repeats
    // what was not confirmed.
    return desde < 11 ? RespuestaPull{.cambios = json::array({cambio}), .cursor = 11} : RespuestaPull{.cursor = desde};
  };
  auto t = transporte();
  core::log::Capture log(core::log::Level::error);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(tirar(t, uno_.id.get()).cursor, 10);
    EXPECT_EQ(estado_local().pull_seq_problematico.get(), 11);
    // Each failed pass adds one to the count for the same change, so it reads 1, 2, 3 and 4 while
    // the cursor waits at 10.
    EXPECT_EQ(estado_local().pull_intentos.get(), i + 1);
  }
  EXPECT_EQ(estado_sync(uno_.id.get())["pull_atascado_seq"], 11);
  // The fifth failure reaches the limit: the change is given up, the cursor moves to 11 and the
  // failure record is cleared for the next one.
  EXPECT_EQ(tirar(t, uno_.id.get()).cursor, 11);
  EXPECT_EQ(estado_local().pull_seq_problematico.get(), std::nullopt);
  EXPECT_EQ(estado_local().pull_intentos.get(), 0);
  tirar(t, uno_.id.get());
  // Five requests from 10 are the failed attempts; the sixth starts from 11, past the skipped
  // change.
  EXPECT_EQ(desdes, (std::vector<std::int64_t>{10, 10, 10, 10, 10, 11}));
  EXPECT_NE(log.text().find("Pull: change_seq 11 venenoso tras 5 intentos"), std::string::npos) << log.text();
}

TEST_P(Worker, APulledChangeThatSucceedsOnTheThirdPassClearsItsFailureRecord) {
  // The customer has its id before it is saved, so the pulled row can refer to it while it is
  // still missing from the database.
  const domain::Cliente ausente = [&] {
    domain::Cliente c;
    c.taller = uno_.id.get();
    c.nombre = "Llega tarde";
    return c;
  }();
  const json cambio = cambio_huerfano(uno_, 1, ausente.id.get());
  // Offers the same change whatever cursor is asked for, so the outcome depends only on whether
  // the customer exists.
  nube_->pagina = [&](std::int64_t) { return RespuestaPull{.cambios = json::array({cambio}), .cursor = 1}; };
  auto t = transporte();
  EXPECT_EQ(tirar(t, uno_.id.get()).cursor, 0);
  EXPECT_EQ(tirar(t, uno_.id.get()).cursor, 0);
  EXPECT_EQ(estado_local().pull_intentos.get(), 2);
  // The copy keeps the id, so saving it supplies exactly the customer the pulled row was waiting
  // for. Two failures are still below the limit of five.
  domain::Cliente llega = ausente;
  llega.save();
  const ResultadoPull r = tirar(t, uno_.id.get());
  EXPECT_EQ(r.cursor, 1);
  EXPECT_EQ(r.aplicados, 1);
  EXPECT_EQ(estado_local().pull_seq_problematico.get(), std::nullopt);
  EXPECT_EQ(estado_local().pull_intentos.get(), 0);
  EXPECT_TRUE(estado_local().ultimo_sync_en.get().has_value());
}

TEST_P(Worker, TheBackoffDoublesFrom20To600SecondsAndASuccessResetsIt) {
  auto fallo = std::make_shared<Fallo>();
  // Each transport the factory builds shares the same Fallo, so the count and the scripted failure
  // carry over from pass to pass.
  establecer_fabrica_transporte([fallo](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<TransporteQueFalla>(fallo);
  });
  const auto espera = [&] {
    const LocalSyncState st = estado_local();
    EXPECT_FALSE(st.ultimo_intento_ok.get());
    EXPECT_TRUE(st.proximo_intento_en.get().has_value());
    // The cast drops fractions, so half a second is added to round to the nearest second: a stored
    // gap of 19.9 s becomes 20.4 and then 20, not 19.
    return std::chrono::duration_cast<std::chrono::seconds>(*st.proximo_intento_en.get() -
                                                            *st.ultimo_intento_en.get() + 500ms)
        .count();
  };
  // A first success starts the count from zero.
  fallo->lanzar = [] {};
  ejecutar_una_pasada();
  fallo->lanzar = [] { throw ErrorTransporte("Fallo de red en GET /sync/pull: caído"); };
  std::vector<std::int64_t> esperas;
  for (int i = 0; i < 7; ++i) {
    ejecutar_una_pasada();
    esperas.push_back(espera());
    if (i == 0) {
      // Inside the backoff period the pass makes no request.
      const int usos = fallo->usos;
      ejecutar_una_pasada();
      EXPECT_EQ(fallo->usos, usos);
    }
    // Without this the next pass would fall inside the wait and make no attempt. The waits keep
    // doubling afterwards, so the run of failures is not counted from this field.
    fuera_de_backoff();
  }
  // The wait is 20 s doubled after each failure in a row. The sixth would be 640 and is capped at
  // 600, where the seventh stays.
  EXPECT_EQ(esperas, (std::vector<std::int64_t>{20, 40, 80, 160, 320, 600, 600}));
  EXPECT_EQ(estado_local().ultimo_error.get(), "Fallo de red en GET /sync/pull: caído");

  fallo->lanzar = [] {};
  ejecutar_una_pasada();
  EXPECT_TRUE(estado_local().ultimo_intento_ok.get());
  EXPECT_EQ(estado_local().proximo_intento_en.get(), std::nullopt);
  EXPECT_TRUE(estado_sync(uno_.id.get())["conectado"].get<bool>());

  fallo->lanzar = [] { throw ErrorTransporte("El cloud respondió 502 a POST /sync/push"); };
  ejecutar_una_pasada();
  // The success in between ended the run of failures, so this one waits 20 s again instead of 600.
  EXPECT_EQ(espera(), 20);
}

TEST_P(Worker, ARefusedTokenShowsTokenRequeridoWithoutBackoff) {
  auto fallo = std::make_shared<Fallo>();
  fallo->lanzar = [] { throw ErrorTokenRequerido(std::string(MENSAJE_TOKEN_REQUERIDO)); };
  establecer_fabrica_transporte([fallo](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<TransporteQueFalla>(fallo);
  });
  ejecutar_una_pasada();
  ejecutar_una_pasada();
  // One use per pass: the refusal ends the pass at its first call, and the second pass is not held
  // back because no wait was set.
  EXPECT_EQ(fallo->usos, 2);
  const json st = estado_sync(uno_.id.get());
  EXPECT_TRUE(st["token_requerido"].get<bool>());
  EXPECT_FALSE(st["conectado"].get<bool>());
  EXPECT_EQ(st["ultimo_error"], MENSAJE_TOKEN_REQUERIDO);
  EXPECT_EQ(estado_local().proximo_intento_en.get(), std::nullopt);
}

TEST_P(Worker, APassWithoutWorkshopOrAddressMakesNoRequest) {
  auto fallo = std::make_shared<Fallo>();
  std::vector<std::string> urls;
  establecer_fabrica_transporte([&](const std::string& url, const std::string&, const std::string&) {
    // Recorded as soon as a transport is requested, so an empty list shows that the pass stopped
    // before building one.
    urls.push_back(url);
    return std::make_unique<TransporteQueFalla>(fallo);
  });
  ajustes({{"SYNC_REMOTE_URL", "  "}});
  ejecutar_una_pasada();
  // This starts from the defaults again, so the address is back and only the workshop is missing.
  // The update below marks all workshops as deleted, leaving none in the database to fall back on.
  ajustes({{"VEL_TALLER_ID", ""}});
  domain::Taller::todos().update({{"borrado_en", Instant::now()}});
  ejecutar_una_pasada();
  EXPECT_TRUE(urls.empty());
  // A pass that stops this early does not create a state row either.
  EXPECT_FALSE(LocalSyncState::todos().exists());
}

TEST_P(Worker, APlainHttpCloudAddressIsRefusedUnlessLoopbackAndNothingIsSent) {
  // Plain http is accepted only for the local machine: localhost, ::1 and the whole 127 range,
  // hence 127.10.0.3. The scheme is compared without regard to case.
  for (const char* ok : {"https://cloud.example", "HTTPS://cloud.example/", "http://127.0.0.1:8000",
                         "http://localhost:9/x", "http://[::1]:80", "http://127.10.0.3"})
    EXPECT_TRUE(url_cloud_segura(ok)) << ok;
  for (const char* mal : {"http://cloud.example", "http://127.0.0.1.example.com", "http://localhost.evil",
                          "http://127.0.0.1@cloud.example", "cloud.example", "ftp://cloud.example", "https://", ""})
    EXPECT_FALSE(url_cloud_segura(mal)) << mal;

  try {
    vincular_token("http://cloud.example", "tok");
    ADD_FAILURE() << "se esperaba ErrorURLInsegura";
  } catch (const ErrorURLInsegura& e) {
    EXPECT_EQ(e.what(), MENSAJE_URL_INSEGURA);
  }

  // The real transport refuses before any connection; no backoff is set.
  ajustes({{"SYNC_REMOTE_URL", "http://cloud.example"}});
  // Gives the pass something to send, so the entry still pending at the end shows that the refusal
  // came first.
  encolar(1);
  ejecutar_una_pasada();
  EXPECT_EQ(estado_local().ultimo_error.get(), MENSAJE_URL_INSEGURA);
  EXPECT_EQ(estado_local().proximo_intento_en.get(), std::nullopt);
  EXPECT_EQ(estado_sync(uno_.id.get())["pendientes"], 1);
}

domain::MarcaVehiculo marca(const domain::Taller& t, std::optional<std::string> logo) {
  domain::MarcaVehiculo m;
  m.taller = t.id.get();
  // Shared by all calls, so each brand gets a new name even within the same workshop.
  static int n = 0;
  m.nombre = "Marca " + std::to_string(++n);
  m.logo = std::move(logo);
  m.save();
  return m;
}

TEST_P(Worker, AFileSavedOnTheDesktopIsQueuedOnceAndUploadedWithItsContentType) {
  conectar_captura_fotos();
  const auto st = core::storage::default_storage();
  // The key returned by save is the one that goes into the row and is later looked up in the
  // cloud.
  const std::string key = st->save("marcas/logos/seat.png", "PNG-BYTES");
  domain::MarcaVehiculo m = marca(uno_, key);
  m.save();  // saved again: still one entry
  marca(uno_, "marcas/logos/borrado.png");    // its file never existed locally
  ASSERT_EQ(FileOutboxEntry::todos().count(), 2);

  auto t = transporte();
  const ResultadoSync r = sincronizar_una_vez(t, uno_.id.get());
  // Both entries count as done although only one file was sent: the missing file is closed with a
  // note, since trying again could not produce it.
  EXPECT_EQ(r.archivos_subidos, 2);
  EXPECT_EQ(nube_->objetos.at(key), "PNG-BYTES");
  EXPECT_EQ(nube_->tipos.at(key), "image/png");
  const auto ausente = FileOutboxEntry::todos().get({{"key", "marcas/logos/borrado.png"}});
  EXPECT_EQ(ausente.estado.get(), EstadoOutbox::enviado);
  EXPECT_EQ(ausente.ultimo_error.get(), NOTA_FICHERO_AUSENTE);

  // Rows written by an applied pull never queue their files.
  {
    SuprimirOutbox suprimir;
    // Suppression is in force while the row is saved, so the count below stays at 2.
    marca(uno_, "marcas/logos/de-la-nube.png");
  }
  EXPECT_EQ(FileOutboxEntry::todos().count(), 2);
}

TEST_P(Worker, AFailedUploadStaysInErrorAndIsTriedAtEveryPass) {
  conectar_captura_fotos();
  const std::string key = core::storage::default_storage()->save("marcas/logos/x.png", "X");
  marca(uno_, key);
  nube_->claves_denegadas = {key};
  auto t = transporte();
  // Six passes go beyond the five after which a row change is quarantined, showing that file
  // entries have no such limit here.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(subir_archivos(t, uno_.id.get()).fallidos, 1);
  const auto e = FileOutboxEntry::todos().get({{"key", key}});
  EXPECT_EQ(e.estado.get(), EstadoOutbox::error);
  EXPECT_EQ(e.intentos.get(), 6);
  EXPECT_NE(e.ultimo_error.get().find("404"), std::string::npos);
}

TEST_P(Worker, MissingFilesOfPulledRowsAreDownloadedUnderTheirKeyAndUnsafeKeysRefused) {
  conectar_captura_fotos();
  {
    // Keeps these rows out of the upload queue, so the test deals with downloads alone.
    SuprimirOutbox suprimir;  // as an applied pull writes them
    marca(uno_, "marcas/logos/a.png");
    marca(uno_, "marcas/logos/b.png");
    marca(uno_, "../fuera.png");
    marca(uno_, "marcas\\logos\\c.png");
    marca(dos_, "marcas/logos/ajena.png");
  }
  // The escaping key and the other workshop's key do have bytes in the cloud. If they stay away
  // from the disk, it is because they were refused or not asked for, not because they were
  // missing.
  nube_->objetos = {{"marcas/logos/a.png", "A"}, {"../fuera.png", "MAL"}, {"marcas/logos/ajena.png", "AJENA"}};
  EXPECT_EQ(claves_por_descargar(uno_.id.get()),
            (std::vector<std::string>{"marcas/logos/a.png", "marcas/logos/b.png"}));

  auto t = transporte();
  ResultadoFicheros r = descargar_archivos(t, uno_.id.get());
  EXPECT_EQ(r.hechos, 1);
  // One failed key does not end the step or lose its place: b stays on the list for the next call.
  EXPECT_EQ(r.fallidos, 1);  // b is not in the object storage yet
  const auto st = core::storage::default_storage();
  EXPECT_EQ(st->open("marcas/logos/a.png"), "A");
  // This is where ../fuera.png would land if the key were joined to the media directory as it
  // stands.
  EXPECT_FALSE(fs::exists(media_.parent_path() / "fuera.png"));
  EXPECT_FALSE(st->exists("marcas/logos/ajena.png"));
  EXPECT_EQ(claves_por_descargar(uno_.id.get()), std::vector<std::string>{"marcas/logos/b.png"});

  // The failed key is tried again from the cached list; then nothing is left.
  nube_->objetos["marcas/logos/b.png"] = "B";
  r = descargar_archivos(t, uno_.id.get());
  EXPECT_EQ(r.hechos, 1);
  EXPECT_EQ(st->open("marcas/logos/b.png"), "B");
  EXPECT_TRUE(claves_por_descargar(uno_.id.get()).empty());
  EXPECT_EQ(descargar_archivos(t, uno_.id.get()).hechos, 0);
  EXPECT_FALSE(clave_local_segura("/etc/passwd"));
  EXPECT_FALSE(clave_local_segura("C:/x.png"));
  EXPECT_FALSE(clave_local_segura("a/../../b"));
  EXPECT_FALSE(clave_local_segura("a//b.png"));
  EXPECT_FALSE(clave_local_segura("./a.png"));
  // Only a whole segment of two dots is refused; a name that merely begins with them, like ..b, is
  // an ordinary one.
  EXPECT_TRUE(clave_local_segura("a/..b/c.png"));
}

TEST_P(Worker, StartingTwiceGivesOneWorkerAndStoppingMidPassEndsAtTheNextStep) {
  std::mutex m;
  std::condition_variable cv;
  bool dentro = false;
  // Tells the test that the push has begun and then keeps it open, so the stop arrives in the
  // middle of a pass.
  nube_->antes_de_push = [&] {
    {
      std::lock_guard lock(m);
      dentro = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(300ms);  // the request still in flight while the stop comes
  };
  establecer_fabrica_transporte([this](const std::string&, const std::string&, const std::string&) {
    return std::make_unique<TransporteFalso>(nube_);
  });
  const auto e = encolar(1).front();

  EXPECT_TRUE(arrancar_worker(3600, 0ms));
  // The second start is refused while the first worker is running, so two never drain the same
  // outbox.
  EXPECT_FALSE(arrancar_worker(3600, 0ms));
  EXPECT_TRUE(worker_activo());
  {
    std::unique_lock lock(m);
    // The predicate covers a push that began before the wait did, and the limit turns a worker
    // that does not start into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return dentro; }));
  }
  const auto inicio = std::chrono::steady_clock::now();
  // The stop waits for the push in flight, about 300 ms, and the worker then ends before its next
  // step.
  EXPECT_TRUE(parar_worker());
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, ESPERA_PARADA);
  EXPECT_FALSE(worker_activo());
  EXPECT_TRUE(parar_worker());  // stopping a stopped worker does nothing

  // The push that was in flight was recorded; the pull step never ran.
  EXPECT_EQ(releer(e).estado.get(), EstadoOutbox::enviado);
  EXPECT_EQ(nube_->pulls, 0);
  // The next pass simply goes on.
  nube_->antes_de_push = [] {};
  // Called directly on the test's thread: the earlier stop does not prevent a later pass, which
  // now reaches the pull.
  ejecutar_una_pasada();
  EXPECT_EQ(nube_->pulls, 1);
}

// Tests written with TEST_P need an instantiation; without this line none of the cases above would
// run.
VEL_DB_INSTANTIATE(Worker);

}  // namespace
}  // namespace vel::api::pruebas
