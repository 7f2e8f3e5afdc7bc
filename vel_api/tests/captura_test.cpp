// Change capture on each engine: the desktop's outbox entries and the cloud's
// ledger rows written with the business write, the suppression flag, the
// annotator's selection and the start-up connection.
#include "vel_api/captura.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "vel_api/cambios.h"
#include "vel_api/supresion.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_core/auth/user.h"
#include "vel_core/settings.h"

namespace vel::api::pruebas {
namespace {

using nlohmann::json;

// Holds just the two settings these tests vary. The first is a JSON array of labels: at the call
// sites, the braces in {"*"} build an array with one element, not a string.
core::Settings ajustes(json anotar, bool outbox = false) {
  return core::Settings(json{{"VEL_ANOTAR_CAMBIOS_LOCALES", std::move(anotar)}, {"VEL_OUTBOX_ACTIVO", outbox}});
}

class Captura : public SyncDb {
 protected:
  // Receivers stay connected until they are removed, so a test that left one behind would have its
  // successor's writes captured too. Both are disconnected whichever the test used, and before the
  // database is torn down.
  void TearDown() override {
    desconectar_outbox();
    desconectar_anotador();
    SyncDb::TearDown();
  }
  // Finds the entries of a record by the id inside the payload. It does not work for the workshop,
  // whose payload carries no id; those tests read entradas() directly.
  static std::vector<OutboxEntry> de(const orm::Record& r) {
    std::vector<OutboxEntry> out;
    for (auto& e : entradas())
      if (e.payload.get().value("id", "") == r.pk_value().as<Uuid>().str()) out.push_back(e);
    return out;
  }
};

class Outbox : public Captura {
 protected:
  void SetUp() override {
    Captura::SetUp();
    // A skip in the base SetUp only returns from that function, so it must be checked here before
    // going on to connect a receiver.
    if (IsSkipped()) return;
    conectar_outbox();
    conectar_outbox();  // again: no second receiver
  }
};

TEST_P(Outbox, ACreatedRowQueuesOnePendingUpsertInItsTransaction) {
  const auto c = cliente(uno_);
  const auto e = entradas();
  // Exactly one entry also proves that connecting twice in SetUp did not register the receiver
  // twice.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].taller_id.get(), uno_.id.get());
  EXPECT_EQ(e[0].entidad.get(), "vel_domain.Cliente");
  EXPECT_EQ(e[0].op.get(), "upsert");
  EXPECT_EQ(e[0].estado.get(), "pendiente");
  EXPECT_EQ(e[0].payload.get(), serializar_fila(domain::Cliente::todos().get({{"id", c.id.get()}})));

  // A failure later in the same transaction undoes the row and its entry.
  Uuid id;
  // Within the transaction the second entry is already visible, which makes the count 2. After the
  // exception both the row and the entry are gone and the count is back to 1.
  EXPECT_THROW(db::atomic(alias(),
                          [&] {
                            id = cliente(uno_, "Luis").id.get();
                            EXPECT_EQ(OutboxEntry::todos().count(), 2);
                            throw std::runtime_error("fallo posterior");
                          }),
               std::runtime_error);
  EXPECT_FALSE(domain::Cliente::todos().filter({{"id", id}}).exists());
  EXPECT_EQ(OutboxEntry::todos().count(), 1);
}

TEST_P(Outbox, EveryTombstoneSaveQueuesADeleteWithTheTombstonedSnapshot) {
  auto m = muestra(uno_);
  m.soft_delete();
  m.texto = "otra vez";
  // Names three columns only, yet the row is still a tombstone, so the save queues a second
  // delete. The three entries carry versions 1, 2 and 3.
  m.save(orm::SaveOptions{.update_fields = {"texto", "actualizado_en", "version_fila"}});
  const auto e = de(m);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].op.get(), "upsert");
  for (int i : {1, 2}) {
    EXPECT_EQ(e[i].op.get(), "delete");
    EXPECT_NE(e[i].payload.get()["borrado_en"], nullptr);
  }
  // The payload is always the whole row, also for a partial save.
  EXPECT_EQ(e[2].payload.get(), serializar_fila(m));
  EXPECT_EQ(e[2].payload.get()["version_fila"], "3");
}

TEST_P(Outbox, APhysicalDeletionQueuesADeleteWithTheLastRowVersion) {
  auto m = muestra(uno_);
  // The second save raises the row to version 2. The physical deletion does not raise it further
  // and does not set borrado_en, so the third entry shows the row as it last stood.
  m.save();
  Muestra::todos().filter({{"id", m.id.get()}}).delete_();
  const auto e = de(m);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[2].op.get(), "delete");
  EXPECT_EQ(e[2].payload.get()["version_fila"], "2");
  EXPECT_EQ(e[2].payload.get()["borrado_en"], nullptr);
}

TEST_P(Outbox, TheWorkshopQueuesItsPayloadAndAPhysicalDeletionOfItQueuesNothing) {
  domain::Taller t = uno_;
  t.telefono = "600000000";
  t.save();
  auto e = entradas();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].entidad.get(), "vel_domain.Taller");
  EXPECT_EQ(e[0].taller_id.get(), t.id.get());
  EXPECT_EQ(e[0].op.get(), "upsert");
  EXPECT_EQ(e[0].payload.get(), serializar_taller(t));

  t.soft_delete();
  e = entradas();
  ASSERT_EQ(e.size(), 2u);
  // On the workshop a tombstone does not change the operation to delete, unlike on the ordinary
  // rows tested above.
  EXPECT_EQ(e[1].op.get(), "upsert");  // the workshop record is always an upsert

  domain::Taller::todos().filter({{"id", dos_.id.get()}}).delete_();
  EXPECT_EQ(entradas().size(), 2u);
}

TEST_P(Outbox, RecordsOutsideTheSynchronisedSetAreNotQueued) {
  // Neither a device nor the local pull state is business data, so both writes must leave the
  // outbox empty.
  auto d = DispositivoSync::crear(uno_, "PC").dispositivo;
  LocalSyncState s;
  s.taller_id = uno_.id.get();
  s.save();
  EXPECT_EQ(OutboxEntry::todos().count(), 0);
  EXPECT_TRUE(en_conjunto_sincronizado(domain::Factura::model_meta()));
  EXPECT_TRUE(en_conjunto_sincronizado(domain::Taller::model_meta()));
  EXPECT_FALSE(en_conjunto_sincronizado(OutboxEntry::model_meta()));
  EXPECT_FALSE(en_conjunto_sincronizado(core::auth::User::model_meta()));
}

TEST_P(Outbox, SuppressedWritesQueueNothingWhileAnotherThreadIsCaptured) {
  Uuid propio, ajeno;
  // The customer and the created and tombstoned sample would give three entries without the
  // suppression. The only entry found must come from the other thread, so the flag belongs to the
  // thread that set it.
  suprimir_outbox([&] {
    propio = cliente(uno_, "Aplicado").id.get();
    muestra(uno_).soft_delete();
    std::thread otro([&] {
      ajeno = cliente(uno_, "Personal").id.get();
      db::close_connection(alias());
    });
    // Joined inside the block, so that the other thread's write surely happens while this thread
    // is still suppressed.
    otro.join();
  });
  const auto e = entradas();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].payload.get()["id"], ajeno.str());
  EXPECT_NE(propio, ajeno);
}

class Anotador : public Captura {
 protected:
  void SetUp() override {
    Captura::SetUp();
    // Same check as in the outbox fixture: no receiver is connected for a skipped engine.
    if (IsSkipped()) return;
    conectar_anotador();
  }
};

// The sequence is customer upsert 1, customer tombstone 2, workshop 3 and physical deletion 4.
// Creating the device falls outside the synchronised set and takes no number, so the star does not
// mean every table.
TEST_P(Anotador, WithAStarEveryChangeOfTheSynchronisedSetAppendsOneAppliedRow) {
  core::ScopedSettings s(ajustes({"*"}));
  auto c = cliente(uno_);
  c.soft_delete();
  domain::Taller t = uno_;
  t.email = "taller@example.com";
  t.save();
  DispositivoSync::crear(uno_, "PC");
  domain::Cliente::todos().filter({{"id", c.id.get()}}).delete_();

  const auto l = ledger();
  ASSERT_EQ(l.size(), 4u);
  for (std::size_t i = 0; i < l.size(); ++i) {
    EXPECT_EQ(l[i].change_seq.get(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(l[i].resultado.get(), "aplicado");
    EXPECT_EQ(l[i].taller_id.get(), uno_.id.get());
  }
  EXPECT_EQ(l[0].entidad.get(), "vel_domain.Cliente");
  EXPECT_EQ(l[0].fila_id.get(), c.id.get());
  EXPECT_EQ(l[0].op.get(), "upsert");
  EXPECT_EQ(l[1].op.get(), "delete");
  EXPECT_EQ(l[2].entidad.get(), "vel_domain.Taller");
  EXPECT_EQ(l[2].fila_id.get(), uno_.id.get());
  EXPECT_EQ(l[3].op.get(), "delete");
  EXPECT_EQ(OutboxEntry::todos().count(), 0);  // the cloud has no outbox

  // The pull sends the workshop once and nothing for the deleted customer.
  const PaginaPull p = cambios_desde(uno_.id.get(), 0);
  ASSERT_EQ(p.cambios.size(), 1u);
  EXPECT_EQ(p.cambios[0].entidad, "vel_domain.Taller");
  EXPECT_EQ(p.cursor, 4);
}

TEST_P(Anotador, TheSettingSelectsTheLabelsAndIsReadOnEverySignal) {
  struct Caso {
    json lista;
    std::size_t filas;
  };
  // The last case names two models outside the synchronised set. Listing a label does not bring
  // its model in: the setting can only narrow the set.
  for (const Caso& caso : {Caso{json::array(), 0}, Caso{{"vel_domain.Vehiculo"}, 0}, Caso{{"vel_domain.Cliente"}, 1},
                           Caso{{"vel_domain.Vehiculo", "vel_domain.Cliente"}, 1},
                           Caso{{"vel_api.LocalSyncState", "vel_api.TenantCursor"}, 0}}) {
    // The ledger and its counter are both emptied, so that each case counts its own rows from
    // zero. The receiver stays connected from SetUp on, and only the setting changes between
    // cases.
    AppliedChange::todos().delete_();
    TenantCursor::todos().delete_();
    core::ScopedSettings s(ajustes(caso.lista));
    cliente(uno_);
    LocalSyncState estado;
    // A new id for each case, because the state row of the previous one is not deleted.
    estado.taller_id = Uuid::v7();
    estado.save();
    EXPECT_EQ(ledger().size(), caso.filas) << caso.lista.dump();
  }
}

TEST_P(Anotador, SuppressedWritesAreNotAnnotated) {
  core::ScopedSettings s(ajustes({"*"}));
  suprimir_outbox([&] { cliente(uno_); });
  EXPECT_EQ(AppliedChange::todos().count(), 0);
  // The same write after the block is annotated again, so the suppression ends with the function
  // it wraps.
  cliente(uno_);
  EXPECT_EQ(AppliedChange::todos().count(), 1);
}

TEST_P(Captura, StartUpConnectsTheOutboxOnlyWhenItIsOn) {
  {
    core::ScopedSettings s(ajustes({"*"}, false));
    conectar_senales();
    cliente(uno_);
    EXPECT_EQ(OutboxEntry::todos().count(), 0);
    EXPECT_EQ(AppliedChange::todos().count(), 1);
  }
  // The receiver outlives the settings scope above, so it is removed before the second start-up.
  // The ledger count of 1 at the end is the row of the first half.
  desconectar_anotador();
  core::ScopedSettings s(ajustes(json::array(), true));
  conectar_senales();
  cliente(uno_);
  EXPECT_EQ(OutboxEntry::todos().count(), 1);
  EXPECT_EQ(AppliedChange::todos().count(), 1);
}

VEL_DB_INSTANTIATE(Outbox);
VEL_DB_INSTANTIATE(Anotador);
// The base fixture is instantiated as well because the start-up test belongs to it directly and
// needs no receiver connected beforehand.
VEL_DB_INSTANTIATE(Captura);

}  // namespace
}  // namespace vel::api::pruebas
