// Lock order between a push and a cloud save of the same workshop, with two
// real connections on PostgreSQL: both take the workshop's cursor row before
// any row they write, so neither waits on the other in a cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vel_api/aplicar.h"
#include "vel_api/cambios.h"
#include "vel_api/captura.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_core/orm/signals.h"
#include "vel_core/settings.h"

namespace vel::api::pruebas {
namespace {

using nlohmann::json;

class Bloqueo : public SyncDb {
 protected:
  void TearDown() override {
    orm::signals::pre_save.disconnect("prueba_bloqueo_pre");
    orm::signals::post_save.disconnect("prueba_bloqueo_post");
    desconectar_anotador();
    ajustes_.reset();
    SyncDb::TearDown();
  }
  std::unique_ptr<core::ScopedSettings> ajustes_;
};

// The push holds the cursor from an earlier change of its batch and is about
// to write a customer that a cloud request is saving at the same moment.
TEST_P(Bloqueo, APushAndACloudSaveOfTheSameRowDoNotDeadlock) {
  if (!is_pg()) GTEST_SKIP() << "SQLite serialises writers: no row locks to interleave";
  domain::Cliente r = cliente(uno_, "Compartido");
  const Muestra m = muestra(uno_);

  std::mutex mu;
  std::condition_variable cv;
  bool push_en_r = false, cloud_escribio = false;
  // Receivers of the test go first: the push pauses before writing the
  // customer until the cloud save has written it or waits on a lock.
  orm::signals::pre_save.connect(
      [&](const orm::SignalArgs& a) {
        if (!a.raw || a.record.meta().label != "vel_domain.Cliente") return;
        {
          std::lock_guard l(mu);
          push_en_r = true;
        }
        cv.notify_all();
        const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < limite) {
          {
            std::lock_guard l(mu);
            if (cloud_escribio) return;
          }
          auto fila = db::connection(a.alias).query_one("SELECT count(*) FROM pg_locks WHERE NOT granted");
          if (fila && (*fila)[0].as_int64() > 0) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      },
      "prueba_bloqueo_pre");
  orm::signals::post_save.connect(
      [&](const orm::SignalArgs& a) {
        if (a.raw || a.record.meta().label != "vel_domain.Cliente") return;
        std::lock_guard l(mu);
        cloud_escribio = true;
      },
      "prueba_bloqueo_post");
  ajustes_ = std::make_unique<core::ScopedSettings>(core::Settings(json{{"VEL_ANOTAR_CAMBIOS_LOCALES", {"*"}}}));
  conectar_anotador();

  json editado = serializar_fila(r);
  editado["nombre"] = "Desde el escritorio";
  editado["version_fila"] = r.version_fila.get() + 1;
  json primera = serializar_fila(m);
  primera["texto"] = "antes";
  primera["version_fila"] = m.version_fila.get() + 1;
  const json lote = json::array({{{"client_change_id", Uuid::v7().str()},
                                  {"entidad", "vel_api_pruebas.Muestra"},
                                  {"payload", primera}},
                                 {{"client_change_id", Uuid::v7().str()},
                                  {"entidad", "vel_domain.Cliente"},
                                  {"payload", editado}}});

  std::string error_push, error_cloud;
  std::thread push([&] {
    try {
      db::Atomic peticion(alias());
      const auto rs = aplicar_lote(lote, uno_.id.get());
      for (const auto& x : rs) EXPECT_EQ(x.resultado, "aplicado") << x.detalle;
    } catch (const std::exception& e) {
      error_push = e.what();
      std::lock_guard l(mu);
      push_en_r = true;
    }
    cv.notify_all();
  });
  std::thread cloud([&] {
    {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return push_en_r; });
    }
    try {
      db::Atomic peticion(alias());
      auto c = domain::Cliente::todos().get({{"pk", r.id.get()}});
      c.telefono = "600000000";
      c.save();
    } catch (const std::exception& e) {
      error_cloud = e.what();
    }
  });
  push.join();
  cloud.join();
  EXPECT_EQ(error_push, "");
  EXPECT_EQ(error_cloud, "");
  // Two pushed changes and the cloud's own save, one sequence each.
  EXPECT_EQ(AppliedChange::todos().filter({{"taller_id", uno_.id.get()}}).count(), 3);
  EXPECT_EQ(cursor_actual(uno_.id.get()), 3);
}

VEL_DB_INSTANTIATE(Bloqueo);

}  // namespace
}  // namespace vel::api::pruebas
