// The synchronisation commands on each engine: their report lines, the
// retention rule (watermark of the active devices, the last applied ledger
// row of every row kept), re-annotation in reference order, reviving
// quarantined entries and seeding a virgin desktop's pull cursor.
#include "vel_api/comandos.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "vel_api/cambios.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_core/command.h"

namespace vel::api::pruebas {
namespace {

using V = std::vector<std::string>;

// Each test fills a registry of its own and runs the commands by name with text arguments, so that
// the argument handling and the exact report text are tested together with the effect on the
// tables.
class Comandos : public SyncDb {
 protected:
  void SetUp() override {
    SyncDb::SetUp();
    if (IsSkipped()) return;
    register_sync_commands(registry_);
  }

  // Returns the standard output only; what a command writes to the error stream is collected and
  // dropped. A CommandError passes through to the caller.
  std::string run(const std::string& command, const V& args = {}) {
    std::ostringstream out, err;
    core::CommandOutput sink(out, err);
    core::call_command(registry_, command, args, sink);
    return out.str();
  }
  // Expects a CommandError with a non-zero status and returns its message. If the command
  // succeeds, the failure is recorded and an empty text returned, so the caller's comparison fails
  // too; another kind of exception is not caught.
  std::string fallo(const std::string& command, const V& args = {}) {
    try {
      run(command, args);
    } catch (const core::CommandError& e) {
      EXPECT_NE(e.status(), 0);
      return e.what();
    }
    ADD_FAILURE() << command << " no falló";
    return {};
  }

  // A ledger row of `fila` (for the workshop: its id) with that verdict.
  static AppliedChange anotacion(const domain::Taller& t, const Uuid& fila,
                                 std::string_view resultado = ResultadoCambio::aplicado) {
    // The number must be taken inside a transaction, as siguiente_seq throws without one. The
    // entity is fixed and the row id may belong to no real row, since the pruning test works on
    // ledger rows alone.
    return db::atomic(db_sync(), [&] {
      AppliedChange a;
      a.taller_id = t.id.get();
      a.client_change_id = Uuid::v7();
      a.entidad = "vel_domain.Cliente";
      a.fila_id = fila;
      a.op = std::string(OpSync::upsert);
      a.change_seq = siguiente_seq(t.id.get());
      a.resultado = std::string(resultado);
      a.save();
      return a;
    });
  }
  // A new device has no pull behind it, so the position is written afterwards. This is the value
  // from which purgar_applied_change derives the watermark.
  static DispositivoSync dispositivo(const domain::Taller& t, std::int64_t pull, const std::string& nombre = "PC") {
    DispositivoSync d = DispositivoSync::crear(t, nombre).dispositivo;
    d.ultimo_pull_seq = pull;
    d.save();
    return d;
  }
  static std::vector<std::int64_t> secuencias(const domain::Taller& t) {
    std::vector<std::int64_t> out;
    for (const auto& a : AppliedChange::todos().filter({{"taller_id", t.id.get()}}).order_by({"change_seq"}).all())
      out.push_back(a.change_seq.get());
    return out;
  }
  // The attempt count and the error text are filled in so that the revival test can see both being
  // reset.
  static OutboxEntry entrada(const domain::Taller& t, const std::string& entidad, std::string_view estado) {
    OutboxEntry e;
    e.taller_id = t.id.get();
    e.entidad = entidad;
    e.estado = std::string(estado);
    e.intentos = 5;
    e.ultimo_error = "rechazado";
    e.save();
    return e;
  }

  core::CommandRegistry registry_;
};

TEST_P(Comandos, CreatesADeviceAndShowsItsTokenOnce) {
  // Picks the second workshop by its NIF, so that the result differs from the default used further
  // down, which takes the oldest one.
  const std::string out = run("crear_dispositivo_sync", {"--nombre", "PC mostrador", "--taller-nif", "B00000002"});
  const auto dispositivos = DispositivoSync::todos().all();
  ASSERT_EQ(dispositivos.size(), 1u);
  EXPECT_EQ(dispositivos[0].taller.id(), dos_.id.get());
  std::istringstream lineas(out);
  V l;
  for (std::string x; std::getline(lineas, x);) l.push_back(x);
  ASSERT_EQ(l.size(), 6u);
  EXPECT_EQ(l[0], "Dispositivo creado: «PC mostrador» | taller=Talleres Dos");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "TOKEN (cópialo ahora, NO se volverá a mostrar):");
  EXPECT_EQ(l[3].size(), 43u);
  // The table holds only the hash, so the printed token is checked by hashing it and comparing.
  // This is also why it cannot be shown a second time.
  EXPECT_EQ(DispositivoSync::hash_token(l[3]), dispositivos[0].token_hash.get());
  EXPECT_EQ(l[4], "");
  EXPECT_EQ(l[5], "Pégalo en el escritorio (indicador de sync → «Pegar token») para que sincronice.");

  // Without a NIF: the oldest workshop.
  run("crear_dispositivo_sync", {"--nombre", "Portátil"});
  EXPECT_EQ(DispositivoSync::todos().filter({{"nombre", "Portátil"}}).get().taller.id(), uno_.id.get());

  EXPECT_EQ(fallo("crear_dispositivo_sync", {"--nombre", "X", "--taller-nif", "B99999999"}),
            "No se encontró ningún taller con NIF 'B99999999'.");
  // Devices go first because each refers to its workshop. With both tables empty the command has
  // no workshop to fall back on and must say so.
  DispositivoSync::todos().delete_();
  domain::Taller::todos().delete_();
  EXPECT_EQ(fallo("crear_dispositivo_sync", {"--nombre", "X"}),
            "No hay ningún taller en la base de datos. Ejecuta 'seed_demo' o crea un taller antes.");
}

TEST_P(Comandos, PruningKeepsTheLastAppliedRowOfEveryRowAndWhatSomeDeviceHasNotRead) {
  const Uuid tres_veces = Uuid::v7(), una_vez = Uuid::v7(), perdedora = Uuid::v7();
  anotacion(uno_, tres_veces);                                  // 1: redundant
  anotacion(uno_, perdedora, ResultadoCambio::conflicto_lww);   // 2: redundant (a later applied row)
  anotacion(uno_, tres_veces);                                  // 3: redundant
  anotacion(uno_, una_vez);                                     // 4: its only row
  anotacion(uno_, perdedora);                                   // 5: last applied
  anotacion(uno_, tres_veces);                                  // 6: last applied
  anotacion(uno_, Uuid::v7());                                  // 7: above the watermark
  anotacion(dos_, Uuid::v7());
  const std::string t1 = uno_.id.get().str(), t2 = dos_.id.get().str();

  // The only active device has never pulled: nothing is safe to remove.
  DispositivoSync nuevo = dispositivo(uno_, 0, "nuevo");
  // The watermark is the lowest position among the active devices, here the lower of 0 and 6. One
  // device that has never pulled therefore holds back the whole workshop.
  dispositivo(uno_, 6, "al dia");
  EXPECT_EQ(run("purgar_applied_change", {"--taller-id", t1}),
            "  taller " + t1 + ": sin marca de agua (W=0) → no se poda.\n"
            "Podadas 0 anotaciones de AppliedChange en 1 taller(es).\n");
  // An inactive device no longer counts, so the watermark rises from 0 to 6 and the pruning can
  // begin.
  nuevo.activo = false;
  nuevo.save();

  // Up to 6 the last applied rows are 4, 5 and 6, which leaves 1, 2 and 3 to go. Without
  // --taller-id both workshops are visited, and the second has no device and so a watermark of 0.
  EXPECT_EQ(run("purgar_applied_change", {"--dry-run"}),
            "  taller " + t1 + ": W=6 → 3 redundantes (dry-run, no se borra).\n"
            "  taller " + t2 + ": sin marca de agua (W=0) → no se poda.\n"
            "Se podrían 3 anotaciones de AppliedChange en 2 taller(es).\n");
  // The dry run counted three rows but all seven are still there.
  EXPECT_EQ(secuencias(uno_).size(), 7u);
  EXPECT_EQ(run("purgar_applied_change", {"--taller-id", t1}),
            "  taller " + t1 + ": W=6 → 3 podadas.\n"
            "Podadas 3 anotaciones de AppliedChange en 1 taller(es).\n");
  // Row 7 stays because it lies above the watermark: the active device at 6 has not read it yet.
  EXPECT_EQ(secuencias(uno_), (std::vector<std::int64_t>{4, 5, 6, 7}));
  EXPECT_EQ(secuencias(dos_).size(), 1u);
  // What remains still delivers every row to a device starting from 0.
  EXPECT_EQ(fallo("purgar_applied_change", {"--taller-id", "no-uuid"}), "--taller-id no es un UUID válido: 'no-uuid'.");
}

TEST_P(Comandos, ReannotatesLiveRowsParentsFirstAndRecommendsTheCursor) {
  const auto ana = cliente(uno_, "Ana");
  const auto luis = cliente(uno_, "Luis");
  // The tombstoned customer is left out, which is why the report counts two customers although
  // three were saved.
  cliente(uno_, "Borrado").soft_delete();
  domain::Vehiculo v;
  v.taller = uno_.id.get();
  // The vehicle points to a customer, and the order below to a customer and that vehicle. A
  // desktop that receives them in another order would meet a reference to a row it does not have
  // yet.
  v.cliente = luis.id.get();
  v.matricula = "1234ABC";
  v.save();
  domain::OrdenReparacion o;
  o.taller = uno_.id.get();
  o.cliente = ana.id.get();
  o.vehiculo = v.id.get();
  o.numero = 1;
  o.save();
  cliente(dos_, "De otro taller");
  // A new desktop that starts at 1 reads just the rows of the pass, numbers 2 to 6, and skips the
  // older log. The cursor is recommended from the value before the pass for that reason.
  anotacion(uno_, Uuid::v7());  // the previous cursor is 1
  const std::string t1 = uno_.id.get().str();

  const std::string lineas =
      "  vel_domain.Taller: 1\n"
      "  vel_domain.Cliente: 2\n"
      "  vel_domain.Vehiculo: 1\n"
      "  vel_domain.OrdenReparacion: 1\n";
  const std::string cursor = "  Cursor recomendado para un escritorio NUEVO (aún sin vincular): desde=1 → "
                             "`velmora-manage sembrar_cursor_pull --taller-id " + t1 + " --desde 1` ANTES de pegar el token.\n";
  // The order of the lines is the reference order: only these models have rows.
  EXPECT_EQ(run("reanotar_taller", {"--taller-id", t1, "--dry-run"}),
            lineas + "Se anotarían 5 filas del taller " + t1 + " en el log del pull.\n" + cursor);
  // Only the row added by hand is there: the dry run gives the same report with other verbs but
  // appends nothing.
  EXPECT_EQ(AppliedChange::todos().count(), 1);

  EXPECT_EQ(run("reanotar_taller", {"--taller-id", t1}),
            lineas + "Anotadas 5 filas del taller " + t1 + " en el log del pull.\n" + cursor);
  // Leaves out the earlier row with number 1, so that the list holds the five rows of this pass in
  // the order they were appended.
  const auto nuevas = AppliedChange::todos().filter({{"change_seq__gt", 1}}).order_by({"change_seq"}).all();
  V etiquetas;
  for (const auto& a : nuevas) {
    etiquetas.push_back(a.entidad.get());
    EXPECT_EQ(a.resultado.get(), "aplicado");
    EXPECT_EQ(a.op.get(), "upsert");
  }
  EXPECT_EQ(etiquetas, (V{"vel_domain.Taller", "vel_domain.Cliente", "vel_domain.Cliente", "vel_domain.Vehiculo",
                          "vel_domain.OrdenReparacion"}));
  EXPECT_EQ(nuevas[0].fila_id.get(), uno_.id.get());
  EXPECT_EQ(nuevas[1].fila_id.get(), ana.id.get());  // by creation time

  // Right after a full pass nothing is missing.
  EXPECT_EQ(run("reanotar_taller", {"--taller-id", t1, "--solo-faltantes"}),
            "Anotadas 0 filas del taller " + t1 + " en el log del pull.\n"
            "  (--solo-faltantes: el cursor recomendado de abajo NO aplica; solo vale tras un pase COMPLETO, sin este "
            "flag.)\n");
  EXPECT_EQ(AppliedChange::todos().count(), 6);

  const Uuid otro = Uuid::v7();
  EXPECT_EQ(fallo("reanotar_taller", {"--taller-id", otro.str()}),
            "No existe un Taller con id " + otro.str() + " en la BD '" + db_sync() + "'.");
  EXPECT_THROW(run("reanotar_taller", {}), core::CommandError);  // --taller-id is required
}

TEST_P(Comandos, ReferenceOrderPutsParentsFirst) {
  const auto orden = modelos_en_orden_de_referencia();
  // Gives the position of a label in the list. An absent label is recorded as a failure and gets
  // the position after the last one, so the comparison that uses it still has a number to work
  // with.
  auto pos = [&](std::string_view etiqueta) {
    for (std::size_t i = 0; i < orden.size(); ++i)
      if (orden[i]->label == etiqueta) return i;
    ADD_FAILURE() << etiqueta;
    return orden.size();
  };
  // Checks relative positions and not the whole list, so a new model does not break the test as
  // long as these parents still come before their children.
  EXPECT_LT(pos("vel_domain.Cliente"), pos("vel_domain.Vehiculo"));
  EXPECT_LT(pos("vel_domain.Vehiculo"), pos("vel_domain.OrdenReparacion"));
  EXPECT_LT(pos("vel_domain.OrdenReparacion"), pos("vel_domain.LineaDocumento"));
  // The workshop is not part of the list, although reanotar_taller reports and annotates it ahead
  // of these models.
  for (const auto* m : orden) EXPECT_NE(m->label, "vel_domain.Taller");
}

TEST_P(Comandos, RevivesOnlyTheQuarantinedEntriesThatMatch) {
  const auto perfil = entrada(uno_, "vel_domain.PerfilUsuario", EstadoOutbox::muerto);
  const auto cliente_muerto = entrada(uno_, "vel_domain.Cliente", EstadoOutbox::muerto);
  // An entry in error, not dead, for the same model and workshop. It matches both filters and must
  // still be left alone.
  const auto pendiente = entrada(uno_, "vel_domain.PerfilUsuario", EstadoOutbox::error);
  entrada(dos_, "vel_domain.PerfilUsuario", EstadoOutbox::muerto);

  EXPECT_EQ(run("reintentar_outbox_muertos", {"--entidad", "vel_domain.Vehiculo"}),
            "No hay entradas MUERTAS que casen los filtros.\n");
  const V filtro{"--entidad", "vel_domain.PerfilUsuario", "--taller-id", uno_.id.get().str()};
  V seco = filtro;
  seco.push_back("--dry-run");
  EXPECT_EQ(run("reintentar_outbox_muertos", seco), "Se reactivarían 1 entrada(s) muerta(s) (dry-run).\n");
  // The dry run changed nothing: all three dead entries are still dead.
  EXPECT_EQ(OutboxEntry::todos().filter({{"estado", "muerto"}}).count(), 3);
  // The filters are combined: of the three dead entries only the profile of workshop uno satisfies
  // both.
  EXPECT_EQ(run("reintentar_outbox_muertos", filtro),
            "Reactivadas 1 entrada(s) muerta(s) → pendiente. La próxima pasada del worker las reintentará.\n");
  const auto revivida = OutboxEntry::todos().get({{"pk", perfil.id.get()}});
  // The state, the attempt count and the error text are reset together, so the entry starts again
  // as if it had never been tried, instead of returning with its five attempts.
  EXPECT_EQ(revivida.estado.get(), "pendiente");
  EXPECT_EQ(revivida.intentos.get(), 0);
  EXPECT_EQ(revivida.ultimo_error.get(), "");
  EXPECT_EQ(OutboxEntry::todos().get({{"pk", cliente_muerto.id.get()}}).estado.get(), "muerto");
  EXPECT_EQ(OutboxEntry::todos().get({{"pk", pendiente.id.get()}}).estado.get(), "error");
  // Without filters the command takes all dead entries of both workshops: the customer of uno and
  // the profile of dos, which makes two.
  EXPECT_EQ(run("reintentar_outbox_muertos"),
            "Reactivadas 2 entrada(s) muerta(s) → pendiente. La próxima pasada del worker las reintentará.\n");
}

TEST_P(Comandos, SeedsTheCursorOfAVirginDesktopOnlyUpwards) {
  // An id with no workshop row behind it, as on a desktop that is not linked yet. The fixture's
  // own uno_ exists locally and serves below as the case that must be refused.
  const Uuid cloud = Uuid::v7();
  const std::string t = cloud.str();
  const std::string sembrado = "LocalSyncState(taller_id=" + t + ").ultimo_pull_seq=";
  EXPECT_EQ(run("sembrar_cursor_pull", {"--taller-id", t, "--desde", "40", "--dry-run"}),
            "Se sembraría " + sembrado + "40 (actual: —).\n");
  // The dry run does not even create the state row; its report shows a dash where there is no
  // current value.
  EXPECT_FALSE(LocalSyncState::todos().exists());
  EXPECT_EQ(run("sembrar_cursor_pull", {"--taller-id", t, "--desde", "40"}),
            "Sembrado: " + sembrado + "40. Pega ahora el token en Configuración → Sincronización.\n");
  EXPECT_EQ(LocalSyncState::todos().get({{"pk", cloud}}).ultimo_pull_seq.get(), 40);
  // A lower value is not an error: the command ends normally, reports 40 and leaves it as it is.
  // Running it again with an old number therefore cannot move the cursor back.
  EXPECT_EQ(run("sembrar_cursor_pull", {"--taller-id", t, "--desde", "12"}),
            "Ya hay un cursor sembrado (40) >= 12: nada que hacer.\n");
  EXPECT_EQ(run("sembrar_cursor_pull", {"--taller-id", t, "--desde", "55", "--dry-run"}),
            "Se sembraría " + sembrado + "55 (actual: 40).\n");
  // Even with a higher value the dry run leaves the stored 40 in place.
  EXPECT_EQ(LocalSyncState::todos().get({{"pk", cloud}}).ultimo_pull_seq.get(), 40);

  EXPECT_EQ(fallo("sembrar_cursor_pull", {"--taller-id", t, "--desde", "-1"}), "--desde no puede ser negativo.");
  // A desktop that already holds the workshop may have rows whose tombstones lie before the seeded
  // position. It would skip those deletions without notice, so the command refuses.
  EXPECT_EQ(fallo("sembrar_cursor_pull", {"--taller-id", uno_.id.get().str(), "--desde", "5"}),
            "Ya existe un Taller local " + uno_.id.get().str() +
                ": este escritorio NO es virgen. Sembrar el cursor aquí podría perder datos (tombstones no "
                "re-anotados); abortado.");
  // The refusal comes before any write: no state row was left behind for uno_.
  EXPECT_FALSE(LocalSyncState::todos().filter({{"pk", uno_.id.get()}}).exists());
}

VEL_DB_INSTANTIATE(Comandos);

}  // namespace
}  // namespace vel::api::pruebas
