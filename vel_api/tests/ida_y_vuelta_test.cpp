// The desktop's worker pass over real HTTP on loopback against the cloud's
// /sync/ views, each node on its own database as the test deployment runs
// them: the workshop comes down, a customer saved on the desktop goes up, and
// the next pass finds nothing new.
#include <gtest/gtest.h>

#include <memory>

#include "vel_api/cambios.h"
#include "vel_api/captura.h"
#include "vel_api/enrutado.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_api/views.h"
#include "vel_api/worker.h"
#include "vel_core/http/router.h"
#include "vel_core/http/test_client.h"
#include "vel_core/settings.h"

namespace vel::api::pruebas {
namespace {

namespace http = core::http;
using nlohmann::json;

class IdaYVuelta : public SyncDb {
 protected:
  void SetUp() override {
    SyncDb::SetUp();
    if (IsSkipped()) return;
    escritorio_ = std::make_unique<db::dbtest::TestDatabase>(GetParam());
    std::vector<const orm::Meta*> metas = domain::domain_metas();
    for (const auto* m : api_metas()) metas.push_back(m);
    orm::create_tables(metas, escritorio_->alias());
    // The workshop as the cloud's own change, so a pull delivers it.
    anotar_cambio_local_servidor(uno_, OpSync::upsert, alias());

    http::Routes raiz;
    raiz.include("sync/", urls(), "vel_api");
    auto router = std::make_shared<const http::Router>(raiz);
    // The cloud's server threads work on the separate databases.
    nube_ = std::make_unique<http::LiveServer>([router](http::Request& r) {
      UsarDbSeparada separada;
      return router->dispatch(r);
    });
    db::set_router(RutaSync(escritorio_->alias(), alias()));
    ajustes_ = std::make_unique<core::ScopedSettings>(core::Settings(json{
        {"SYNC_REMOTE_URL", nube_->url("")}, {"VEL_TALLER_ID", uno_.id.get().str()}, {"VEL_OUTBOX_ACTIVO", true}}));
    conectar_outbox();
  }
  void TearDown() override {
    desconectar_outbox();
    nube_.reset();
    ajustes_.reset();
    db::set_router(nullptr);
    escritorio_.reset();
    SyncDb::TearDown();
  }

  std::unique_ptr<db::dbtest::TestDatabase> escritorio_;
  std::unique_ptr<http::LiveServer> nube_;
  std::unique_ptr<core::ScopedSettings> ajustes_;
};

TEST_P(IdaYVuelta, AChangeSavedOnTheDesktopReachesTheCloudAndThePullComesBackQuiet) {
  ejecutar_una_pasada();
  const auto taller = domain::Taller::todos().filter({{"pk", uno_.id.get()}}).first();
  ASSERT_TRUE(taller.has_value()) << estado_sync(uno_.id.get()).dump();
  EXPECT_EQ(taller->nombre_comercial.get(), "Talleres Uno");
  EXPECT_EQ(estado_sync(uno_.id.get())["conectado"], true);

  domain::Cliente c;
  c.taller = uno_.id.get();
  c.nombre = "Ana desde el escritorio";
  c.save();
  EXPECT_EQ(estado_sync(uno_.id.get())["pendientes"], 1);
  ejecutar_una_pasada();

  const auto en_cloud = domain::Cliente::todos().using_(alias()).filter({{"pk", c.id.get()}}).first();
  ASSERT_TRUE(en_cloud.has_value());
  EXPECT_EQ(serializar_fila(*en_cloud), serializar_fila(c));
  EXPECT_EQ(AppliedChange::todos().using_(alias()).filter({{"taller_id", uno_.id.get()}}).count(), 2);
  const json st = estado_sync(uno_.id.get());
  EXPECT_EQ(st["pendientes"], 0);
  EXPECT_EQ(st["conectado"], true);
  // Its own change came back with the cloud's cursor and changed nothing.
  EXPECT_EQ(LocalSyncState::todos().filter({{"taller_id", uno_.id.get()}}).get().ultimo_pull_seq.get(), 2);
  EXPECT_FALSE(domain::Cliente::todos().using_(escritorio_->alias()).filter({{"pk", c.id.get()}}).get()
                   .borrado_en.get()
                   .has_value());
}

VEL_DB_INSTANTIATE(IdaYVuelta);

}  // namespace
}  // namespace vel::api::pruebas
