// Per-workshop numbering of repair orders, estimates and purchase orders,
// and its retry when another writer takes the number first.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "vel_core/orm/signals.h"
#include "vel_domain/tests/fixture_documentos.h"

namespace numeracion {
namespace {

using namespace vel;
using namespace vel::domain;
using namespace vel::domain::testing_documentos;
using services::asignar_numero_y_guardar;

// Adds one thing to the document fixture: control over the moment between reading the highest
// number and storing the record, where a competing writer can get in.
class Numeracion : public DocumentosDb {
 protected:
  // Plays the other writer: stores an order of the same workshop with the
  // number the service is about to take.
  void robar_numeros(int veces) {
    services::detail::fijar_tras_leer_numero(
        [this, veces](const orm::Meta& meta, const core::Uuid& taller, std::int64_t numero) {
          // Counts before deciding, so lecturas_ is the number of attempts made, including those
          // that are left alone.
          ++lecturas_;
          // With veces = 1 the first read is robbed and the second goes through. The stolen order
          // is stored with save(), not through the numbering service, so it does not call this
          // hook again.
          if (&meta != &OrdenReparacion::model_meta() || lecturas_ > veces) return;
          auto otra = documento<OrdenReparacion>();
          otra.taller = taller;
          otra.numero = numero;
          otra.save();
        });
  }
  int lecturas_ = 0;
};

TEST_P(Numeracion, NextNumberPerWorkshopAndKindCountsTombstones) {
  // Number 40 stays live and 41 is deleted. The expected 42 shows that deleted rows count; looking
  // at live ones only would give 41 again, which the unique index would accept, since it ignores
  // deleted rows.
  for (int n : {40, 41}) {
    auto o = documento<OrdenReparacion>();
    o.numero = n;
    o.save();
    if (n == 41) o.soft_delete();
  }
  auto orden = documento<OrdenReparacion>();
  EXPECT_EQ(asignar_numero_y_guardar(orden).numero.get(), 42);
  EXPECT_TRUE(orden.is_stored());
  // Read again from the database: version 1 means that number and record were stored in one write,
  // not saved first and numbered afterwards.
  EXPECT_EQ(OrdenReparacion::todos().get({{"pk", orden.id.get()}}).version_fila.get(), 1);

  auto presupuesto = documento<Presupuesto>();
  EXPECT_EQ(asignar_numero_y_guardar(presupuesto).numero.get(), 1);
  auto proveedor = de<Proveedor>(taller_);
  proveedor.nombre = "Recambios Norte";
  proveedor.save();
  for (int esperado : {1, 2}) {
    auto pedido = de<PedidoProveedor>(taller_);
    pedido.proveedor = proveedor.id.get();
    EXPECT_EQ(asignar_numero_y_guardar(pedido).numero.get(), esperado);
  }

  const Taller otro = taller("Talleres Dos");
  const Cliente c = cliente(otro, "Luis");
  auto ajena = documento<OrdenReparacion>(otro, c, vehiculo(otro, c, "9999ZZZ"));
  EXPECT_EQ(asignar_numero_y_guardar(ajena).numero.get(), 1);
}

TEST_P(Numeracion, TakenNumberIsRetriedAndTheFailedAttemptLeavesNothing) {
  db::connection(alias()).execute("CREATE TABLE captura_prueba (numero INTEGER NOT NULL)");
  std::vector<std::int64_t> al_confirmar;
  auto orden = documento<OrdenReparacion>();
  // Each attempt captures itself, in the database and on commit.
  orm::signals::pre_save.connect(
      [&](const orm::SignalArgs& a) {
        auto& o = static_cast<OrdenReparacion&>(a.record);
        // The order stored by the other writer is of the same model and fires this signal as well;
        // without the check its number would be captured too.
        if (o.id.get() != orden.id.get()) return;
        const std::int64_t n = o.numero.get();
        db::connection(a.alias).execute("INSERT INTO captura_prueba (numero) VALUES (?)", {n});
        // The number is copied into the callback because the record gets another one on the retry.
        // The callback may run only if the attempt that registered it is kept.
        db::on_commit([&al_confirmar, n] { al_confirmar.push_back(n); }, a.alias);
      },
      "numeracion_test_captura", OrdenReparacion::model_meta().label);
  robar_numeros(1);
  {
    // The outer transaction is the caller's. A failed attempt must undo its own work inside it
    // without undoing the caller's, and the callbacks run when this block commits.
    db::Atomic peticion(alias());
    asignar_numero_y_guardar(orden);
  }
  // The handler holds references to local variables, so it has to be removed before they go out of
  // scope.
  orm::signals::pre_save.disconnect("numeracion_test_captura");

  // The first read yields 1, which is taken, so the save fails; the second read yields 2 and is
  // kept. The checks that follow look for leftovers of the first try in the row version, the table
  // and the callbacks.
  EXPECT_EQ(lecturas_, 2);
  EXPECT_EQ(orden.numero.get(), 2);
  const auto guardada = OrdenReparacion::todos().get({{"pk", orden.id.get()}});
  EXPECT_EQ(guardada.numero.get(), 2);
  EXPECT_EQ(guardada.version_fila.get(), 1);
  EXPECT_EQ(orden.version_fila.get(), 1);
  EXPECT_EQ(OrdenReparacion::todos().count(), 2);  // the other writer's order 1 stays
  const auto capturas = db::connection(alias()).query("SELECT numero FROM captura_prueba");
  ASSERT_EQ(capturas.size(), 1u);
  EXPECT_EQ(capturas.at(0, 0).as_int64(), 2);
  EXPECT_EQ(al_confirmar, std::vector<std::int64_t>{2});
}

TEST_P(Numeracion, GivesUpAfterTenAttemptsLeavingTheCallersTransactionUsable) {
  robar_numeros(services::MAX_REINTENTOS_NUMERO);
  // The lambda bounds the transaction: it commits on return, so the checks below see what really
  // was stored.
  const Cliente antes = [&] {
    db::Atomic peticion(alias());
    Cliente c = cliente(taller_, "Guardado antes");
    auto orden = documento<OrdenReparacion>();
    // Once the attempts are used up, the last error reaches the caller. On PostgreSQL a failed
    // statement blocks the rest of its transaction unless it is rolled back to a savepoint, so the
    // client still being there after the commit proves that this was done.
    EXPECT_THROW(asignar_numero_y_guardar(orden), db::IntegrityError);
    EXPECT_FALSE(orden.is_stored());
    return c;
  }();
  EXPECT_EQ(lecturas_, services::MAX_REINTENTOS_NUMERO);
  EXPECT_TRUE(Cliente::todos().filter({{"pk", antes.id.get()}}).exists());
  EXPECT_EQ(OrdenReparacion::todos().count(), services::MAX_REINTENTOS_NUMERO);  // the other writer's
}

// Two writers on PostgreSQL: the second reads the same highest number, waits
// on the first one's uncommitted row, fails when it commits and retries.
TEST_P(Numeracion, ConcurrentWritersGetConsecutiveNumbers) {
  if (!is_pg()) GTEST_SKIP() << "SQLite serialises writers before they read";
  std::mutex m;
  std::condition_variable cv;
  bool primero_insertado = false;
  std::int64_t numero_a = 0, numero_b = 0;
  bool espera_vista = false;

  std::thread a([&] {
    try {
      db::Atomic tx(alias());
      auto o = documento<OrdenReparacion>();
      numero_a = asignar_numero_y_guardar(o).numero.get();
      {
        std::lock_guard lock(m);
        primero_insertado = true;
      }
      cv.notify_all();
      // Hold the transaction open until the other writer waits on our row.
      const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Leaves the loop once some lock request on the server is waiting, or after twenty seconds,
      // so a missing collision ends in a failed check and not in a hang. Leaving the block then
      // commits, which makes the other insert fail and retry.
      while (!espera_vista && std::chrono::steady_clock::now() < limite) {
        auto fila = db::connection(alias()).query_one("SELECT count(*) FROM pg_locks WHERE NOT granted");
        espera_vista = fila && (*fila)[0].as_int64() > 0;
        if (!espera_vista) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    } catch (const std::exception& e) {
      // The exception must not leave the thread, which would end the program. The flag is set even
      // so, because the other thread would otherwise wait for it forever.
      ADD_FAILURE() << "A: " << e.what();
      std::lock_guard lock(m);
      primero_insertado = true;
    }
    cv.notify_all();
  });
  std::thread b([&] {
    {
      std::unique_lock lock(m);
      // The condition covers a notification sent before this thread began to wait.
      cv.wait(lock, [&] { return primero_insertado; });
    }
    try {
      auto o = documento<OrdenReparacion>();
      numero_b = asignar_numero_y_guardar(o).numero.get();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "B: " << e.what();
    }
  });
  a.join();
  b.join();
  // Without this check, numbers 1 and 2 would prove nothing: two writers running one after the
  // other get them as well. The plain variables are read only after both joins.
  EXPECT_TRUE(espera_vista);
  EXPECT_EQ(numero_a, 1);
  EXPECT_EQ(numero_b, 2);
}

// The concurrent test skips itself on the two SQLite engines; the other tests run on all three.
INSTANTIATE_TEST_SUITE_P(Engines, Numeracion,
                         ::testing::Values(TestEngine::sqlite_file, TestEngine::sqlite_memory, TestEngine::postgresql),
                         db::dbtest::param_name);

}  // namespace
}  // namespace numeracion
