// The apply engine on each engine: pushed batches in the cloud (idempotency,
// ledger, last-writer-wins, append-only invoices, renumbering, consents, the
// workshop record) and pulled pages on the desktop, without echoes.
#include "vel_api/aplicar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vel_api/cambios.h"
#include "vel_api/captura.h"
#include "vel_api/supresion.h"
#include "vel_api/tests/fixture_sync.h"
#include "vel_core/auth/user.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"

namespace vel::api::pruebas {
namespace {

using core::Decimal;
using core::Instant;
using nlohmann::json;
using V = std::vector<std::string>;

// Each call draws a new v7 id unless one is given, so two calls on the same record make two
// separate changes. A resend has to reuse the returned JSON. The payload is a snapshot taken here,
// so later edits to the record do not reach it.
json cambio(const orm::Record& r, std::string_view op = OpSync::upsert, const Uuid& id = Uuid::v7()) {
  return {{"client_change_id", id.str()},
          {"entidad", etiqueta_canonica(r)},
          {"op", std::string(op)},
          {"payload", serializar_fila(r)}};
}

V veredictos(const std::vector<ResultadoPorCambio>& rs) {
  V out;
  for (const auto& r : rs) out.push_back(r.resultado);
  return out;
}

// Adds the user table and the capture wiring to the shared database fixture. Its helpers push for
// workshop `uno_`; tests that need another workshop id, or the pull, call the engine directly.
class Aplicar : public SyncDb {
 protected:
  // A skip raised in the base SetUp only returns from that function, so it is checked again before
  // the database is touched. The user table is needed because applying a profile also writes a
  // login user.
  void SetUp() override {
    SyncDb::SetUp();
    if (IsSkipped()) return;
    orm::create_tables({&core::auth::register_user_record()}, alias());
  }
  // Both receivers are disconnected even when a test never connected them, so none can fire in the
  // next test. Receivers and settings go before the base fixture is torn down.
  void TearDown() override {
    desconectar_outbox();
    desconectar_anotador();
    ajustes_.reset();
    SyncDb::TearDown();
  }

  // Both captures on, as on a node where every local write is recorded.
  void capturar_todo() {
    // The override lasts as long as `ajustes_` holds it, which is until TearDown and not just to
    // the end of this function.
    ajustes_ = std::make_unique<core::ScopedSettings>(
        core::Settings(json{{"VEL_ANOTAR_CAMBIOS_LOCALES", {"*"}}, {"VEL_OUTBOX_ACTIVO", true}}));
    conectar_outbox();
    conectar_anotador();
  }

  // A customer of `t` as a desktop holds it: in memory, at `version`.
  static domain::Cliente copia_cliente(const domain::Taller& t, std::int64_t version, std::string nombre = "Ana") {
    // The record is never saved here: its id exists in memory only, so the first row with that id
    // has to come from a push or a pull.
    domain::Cliente c;
    c.taller = t.id.get();
    c.nombre = std::move(nombre);
    c.version_fila = version;
    return c;
  }
  // Only the id of `r` is used. The result is the stored row, so comparing it with `r` shows what
  // the engine kept and what it dropped.
  template <class T>
  static T leer(const T& r) {
    return T::todos().get({{"id", r.id.get()}});
  }
  std::vector<ResultadoPorCambio> push(json cambios) { return aplicar_lote(cambios, uno_.id.get()); }
  // `at(0)` throws if the engine returns no result, so a lost verdict fails the test instead of
  // reading past the end.
  ResultadoPorCambio push1(const json& c) { return push(json::array({c})).at(0); }

  std::unique_ptr<core::ScopedSettings> ajustes_;
};

TEST_P(Aplicar, PushWritesTheSnapshotExactlyRecordsItInTheLedgerAndEchoesNothing) {
  capturar_todo();
  const auto c = cliente(uno_);  // captured: one outbox entry, one ledger row
  const std::size_t entradas_antes = entradas().size();
  ASSERT_EQ(ledger().size(), 1u);

  domain::Cliente nuevo = copia_cliente(uno_, 3, "Bea");
  nuevo.actualizado_en = Instant::parse_iso("2026-01-02T03:04:05.000006+00:00").value();
  // One value of each kind of field, picked to expose lossy conversions: non-ASCII text, a
  // negative integer, a decimal with a trailing zero, microseconds, and both JSON shapes.
  Muestra m;
  m.taller = uno_.id.get();
  m.cliente = c.id.get();
  m.texto = "Ñandú";
  m.entero = -7;
  m.importe = Decimal::from_string("12.50");
  m.activo = true;
  m.fecha = core::Date::from_ymd(2026, 3, 5).value();
  // The offset makes this 10:00:00.123456 UTC, so the round trip checks that the instant survives
  // as well as its microseconds.
  m.momento = Instant::parse_iso("2026-12-21T11:00:00.123456+01:00").value();
  m.hora = core::TimeOfDay::from_hms(9, 30);
  m.imagen = "pruebas/b.jpg";
  m.lista = json::array({1, "a"});
  m.objeto = json::object({{"k", true}});
  m.version_fila = 5;
  const json a = cambio(nuevo), b = cambio(m);

  const auto r = push(json::array({a, b}));
  // The captured local save already took sequence 1, so the two pushed changes get 2 and 3 in
  // batch order.
  EXPECT_EQ(r[0], (ResultadoPorCambio{a["client_change_id"], "vel_domain.Cliente", "aplicado", 2, ""}));
  EXPECT_EQ(r[1], (ResultadoPorCambio{b["client_change_id"], "vel_api_pruebas.Muestra", "aplicado", 3, ""}));
  EXPECT_EQ(r[1].to_json(), (json{{"client_change_id", b["client_change_id"]},
                                  {"entidad", "vel_api_pruebas.Muestra"},
                                  {"resultado", "aplicado"},
                                  {"change_seq", 3},
                                  {"detalle", ""}}));
  // Stored exactly as sent: no version bump, the sender's stamp.
  EXPECT_EQ(serializar_fila(leer(nuevo)), a["payload"]);
  EXPECT_EQ(serializar_fila(leer(m)), b["payload"]);
  EXPECT_EQ(leer(nuevo).version_fila.get(), 3);

  const auto l = ledger();
  // One row from the local save plus two from the push. If the annotator also recorded the
  // engine's own writes, there would be five.
  ASSERT_EQ(l.size(), 3u);  // nothing annotated twice
  EXPECT_EQ(l[1].client_change_id.get().str(), a["client_change_id"]);
  EXPECT_EQ(l[1].fila_id.get(), nuevo.id.get());
  EXPECT_EQ(l[1].entidad.get(), "vel_domain.Cliente");
  EXPECT_EQ(l[1].op.get(), "upsert");
  EXPECT_EQ(l[1].resultado.get(), "aplicado");
  EXPECT_EQ(entradas().size(), entradas_antes);  // nothing queued to push back
  // The suppression used while applying must end with the batch, or later local saves could go
  // unqueued.
  EXPECT_FALSE(outbox_suprimido());
}

TEST_P(Aplicar, ReSentChangesAreIdempotentWithTheirFirstSequenceAndWriteNothing) {
  // The batch is kept as JSON so that the resend below carries the same client_change_id values.
  const json lote = json::array({cambio(copia_cliente(uno_, 1, "Ana")), cambio(copia_cliente(uno_, 1, "Eva"))});
  const auto primero = push(lote);
  ASSERT_EQ(veredictos(primero), (V{"aplicado", "aplicado"}));

  json otra = lote;
  // The resend has a new name and version 9 against the stored 1, so it would win on version. It
  // must still write nothing, because the change id is looked up before versions are compared.
  otra[0]["payload"]["nombre"] = "Cambiado";
  otra[0]["payload"]["version_fila"] = "9";
  const auto segundo = push(otra);
  // The answer repeats the sequence of the first delivery, so a client that lost the first reply
  // still learns where its change stands.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(segundo[i], (ResultadoPorCambio{primero[i].client_change_id, "vel_domain.Cliente", "idempotente",
                                              primero[i].change_seq, "Reenvío; veredicto previo: aplicado"}));
  }
  EXPECT_EQ(domain::Cliente::todos()
                .get({{"id", Uuid::parse(lote[0]["payload"]["id"].get<std::string>()).value()}})
                .nombre.get(),
            "Ana");
  EXPECT_EQ(ledger().size(), 2u);

  // The same change twice in one batch: the second is the replay of the first.
  const json c = cambio(copia_cliente(uno_, 1));
  const auto r = push(json::array({c, c}));
  EXPECT_EQ(veredictos(r), (V{"aplicado", "idempotente"}));
  EXPECT_EQ(r[1].change_seq, r[0].change_seq);
  EXPECT_EQ(ledger().size(), 3u);
}

TEST_P(Aplicar, LastWriterWinsOnTheRowVersionTiesGoingToTheLaterStamp) {
  domain::Cliente c = copia_cliente(uno_, 3, "Ana");
  ASSERT_EQ(push1(cambio(c)).resultado, "aplicado");
  const Instant borrado = Instant::parse_iso("2026-05-01T10:00:00+00:00").value();
  // One change against the row as the previous cases left it. The order of the cases matters,
  // since an applied one raises the stored version for those after it.
  struct Caso {
    std::int64_t version;
    std::string_view op;
    std::string nombre;
    std::string esperado;
    std::int64_t segundos = 0;  // the change's stamp against the stored one
  };
  // The stored version starts at 3. Version 2 loses; 3 with a stamp 60 seconds older loses the
  // tie, as an upsert and as a delete; 4 beats 3; then the delete at 5 beats 4.
  const std::vector<Caso> casos = {{2, OpSync::upsert, "Vieja", "conflicto_lww"},
                                   {3, OpSync::upsert, "Igual", "conflicto_lww", -60},
                                   {3, OpSync::delete_, "Ana", "conflicto_lww", -60},
                                   {4, OpSync::upsert, "Nueva", "aplicado"},
                                   {5, OpSync::delete_, "Ignorado", "aplicado"}};
  for (const Caso& k : casos) {
    domain::Cliente copia = c;
    copia.version_fila = k.version;
    copia.nombre = k.nombre;
    // The offset is taken from the stamp of the first push. Versions 4 and 5 carry that same
    // stamp, so their version alone makes them win.
    copia.actualizado_en = c.actualizado_en.get().plus_seconds(k.segundos);
    if (k.op == OpSync::delete_) copia.borrado_en = borrado;
    const auto r = push1(cambio(copia, k.op));
    EXPECT_EQ(r.resultado, k.esperado) << k.version << " " << k.op;
    EXPECT_TRUE(r.change_seq.has_value());  // both verdicts are recorded
  }
  const auto guardado = leer(c);
  EXPECT_EQ(guardado.version_fila.get(), 5);
  EXPECT_EQ(guardado.nombre.get(), "Nueva");  // a tombstone writes only borrado_en and the version
  EXPECT_EQ(guardado.borrado_en.get(), borrado);

  // Conflicts are in the ledger but never pulled.
  V resultados;
  for (const auto& a : ledger()) resultados.push_back(a.resultado.get());
  // The initial push and the five cases, in order. Three of the six were applied, and those three
  // are what the pull query returns.
  EXPECT_EQ(resultados, (V{"aplicado", "conflicto_lww", "conflicto_lww", "conflicto_lww", "aplicado", "aplicado"}));
  EXPECT_EQ(cambios_desde(uno_.id.get(), 0).cambios.size(), 3u);

  // Deleting a row this node never had: aplicado, nothing written.
  domain::Cliente ausente = copia_cliente(uno_, 2);
  // The delete counts as applied and takes a sequence even though there is no row to mark, so the
  // sender has no reason to retry it.
  const auto r = push1(cambio(ausente, OpSync::delete_));
  EXPECT_EQ(r.resultado, "aplicado");
  EXPECT_TRUE(r.change_seq.has_value());
  EXPECT_FALSE(domain::Cliente::todos().filter({{"id", ausente.id.get()}}).exists());
}

// Two nodes changing one invoice from the same version: the cancellation,
// else the later stamp, is taken wherever it arrives second.
TEST_P(Aplicar, InvoiceTiesGoToTheCancellationThenToTheLaterStamp) {
  domain::Serie serie;
  serie.taller = uno_.id.get();
  serie.codigo = "F";
  serie.anio_ejercicio = 2026;
  // The series is saved locally because the pushed invoice refers to it, and a reference to an
  // absent row is rejected.
  serie.save();
  domain::Factura f;
  f.taller = uno_.id.get();
  f.serie = serie.id.get();
  f.numero = 1;
  f.numero_completo = "F-2026-00001";
  f.total = Decimal::from_string("121.00");
  // Every copy below keeps version 2, so the version never decides and each verdict comes from the
  // tie rules.
  f.version_fila = 2;
  ASSERT_EQ(push1(cambio(f)).resultado, "aplicado");

  domain::Factura antes = f;  // the same version, stamped earlier
  antes.actualizado_en = f.actualizado_en.get().plus_seconds(-60);
  antes.medio_cobro = "efectivo";
  EXPECT_EQ(push1(cambio(antes)).resultado, "conflicto_lww");
  // Stamped 60 seconds after the stored copy, so it wins the tie and its later stamp is what the
  // cancellation has to beat.
  domain::Factura despues = f;
  despues.actualizado_en = f.actualizado_en.get().plus_seconds(60);
  despues.estado_cobro = "pagada";
  despues.medio_cobro = "tarjeta";
  EXPECT_EQ(push1(cambio(despues)).resultado, "aplicado");
  EXPECT_EQ(leer(f).medio_cobro.get(), "tarjeta");

  domain::Factura anulada = f;  // earlier, but a cancellation
  anulada.estado = "anulada";
  anulada.motivo_anulacion = "duplicada";
  EXPECT_EQ(push1(cambio(anulada)).resultado, "aplicado");
  EXPECT_EQ(leer(f).estado.get(), "anulada");
  // Wrapping `despues` again gives it a new change id, so it is judged afresh and not answered as
  // a replay of its earlier success.
  EXPECT_EQ(push1(cambio(despues)).resultado, "conflicto_lww");  // later, but against a cancellation
}

TEST_P(Aplicar, AnIssuedInvoiceOnlyTakesItsMutableFieldsAndItsLinesNeverChange) {
  domain::Serie serie;
  serie.taller = uno_.id.get();
  serie.codigo = "F";
  serie.anio_ejercicio = 2026;
  serie.save();
  domain::Factura f;
  f.taller = uno_.id.get();
  f.serie = serie.id.get();
  f.numero = 1;
  f.numero_completo = "F-2026-00001";
  f.total = Decimal::from_string("121.00");
  f.version_fila = 1;
  ASSERT_EQ(push1(cambio(f)).resultado, "aplicado");

  // A newer copy with another total and state emitida: only the payment changes.
  domain::Factura g = f;
  // The verdict is aplicado although the total and the number are dropped: 999.00 is ignored and
  // 121.00 stays, while the payment fields and the version move on. A sender cannot read aplicado
  // as "stored in full" for an invoice.
  g.version_fila = 2;
  g.total = Decimal::from_string("999.00");
  g.numero_completo = "F-2026-00099";
  g.estado_cobro = "pagada";
  g.fecha_cobro = core::Date::from_ymd(2026, 6, 1).value();
  g.medio_cobro = "tarjeta";
  EXPECT_EQ(push1(cambio(g)).resultado, "aplicado");
  auto guardada = leer(f);
  EXPECT_EQ(guardada.total.get(), Decimal::from_string("121.00"));
  EXPECT_EQ(guardada.numero_completo.get(), "F-2026-00001");
  EXPECT_EQ(guardada.estado_cobro.get(), "pagada");
  EXPECT_EQ(guardada.fecha_cobro.get(), g.fecha_cobro.get());
  EXPECT_EQ(guardada.version_fila.get(), 2);

  g.version_fila = 3;
  g.estado = "anulada";
  g.motivo_anulacion = "duplicada";
  EXPECT_EQ(push1(cambio(g)).resultado, "aplicado");
  EXPECT_EQ(leer(f).estado.get(), "anulada");
  // The newer copy is accepted and the stored version becomes 4, but the state stays anulada. That
  // is why the next push at version 4 is no longer newer and conflicts.
  g.version_fila = 4;
  g.estado = "emitida";  // a cancellation is never undone
  EXPECT_EQ(push1(cambio(g)).resultado, "aplicado");
  EXPECT_EQ(leer(f).estado.get(), "anulada");
  g.version_fila = 4;  // not newer
  EXPECT_EQ(push1(cambio(g)).resultado, "conflicto_lww");
  // Version 7 beats the stored 4, yet the payload holds no field that may change on an issued
  // invoice, so there is nothing to apply and the verdict is a conflict.
  json sin_mutables = cambio(g);
  sin_mutables["payload"] = {{"id", f.id.get().str()}, {"version_fila", "7"}, {"total", "1.00"}};
  EXPECT_EQ(push1(sin_mutables).resultado, "conflicto_lww");

  const std::size_t filas_ledger = ledger().size();
  // The label is sent in lower case to show that it is resolved before the rule is looked up: the
  // answer carries the canonical spelling and the delete is still refused.
  json borrar = cambio(g, OpSync::delete_);
  borrar["entidad"] = "vel_domain.factura";  // resolved, then judged as the invoice
  EXPECT_EQ(push1(borrar), (ResultadoPorCambio{borrar["client_change_id"], "vel_domain.Factura", "rechazado_inmutable",
                                               std::nullopt, std::string(DETALLE_INMUTABLE)}));
  // An immutable rejection has no sequence and leaves no ledger row, unlike a conflict, which is
  // recorded.
  EXPECT_EQ(ledger().size(), filas_ledger);
  EXPECT_FALSE(leer(f).esta_borrado());

  // A new line of the invoice arrives; once stored it never changes.
  domain::LineaDocumento linea;
  linea.taller = uno_.id.get();
  linea.factura = f.id.get();
  linea.descripcion = "Aceite";
  linea.version_fila = 1;
  EXPECT_EQ(push1(cambio(linea)).resultado, "aplicado");
  // For a line the version does not help: 2 is newer than 1, but an existing row is refused
  // outright, whether the change edits or deletes it.
  linea.version_fila = 2;
  linea.descripcion = "Otra cosa";
  EXPECT_EQ(push1(cambio(linea)).resultado, "rechazado_inmutable");
  linea.borrado_en = Instant::now();
  EXPECT_EQ(push1(cambio(linea, OpSync::delete_)).resultado, "rechazado_inmutable");
  EXPECT_EQ(leer(linea).descripcion.get(), "Aceite");
  EXPECT_FALSE(leer(linea).esta_borrado());
  // The same on the pull.
  EXPECT_EQ(aplicar_pull_local(json::array({cambio(g, OpSync::delete_), cambio(linea)}), uno_.id.get()),
            (V{"rechazado_inmutable", "rechazado_inmutable"}));
  // Only the first arrival of the line added a row. The refused edit, the two refused deletes and
  // the pull added none.
  EXPECT_EQ(ledger().size(), filas_ledger + 1);
}

TEST_P(Aplicar, LabelsOutsideTheSynchronisedSetAreRejectedWithoutARecord) {
  struct Caso {
    std::string entidad;
    std::string_view detalle;
  };
  // Two details are told apart: a label that names no known entity, the empty one included, and a
  // real entity that is not synchronised.
  for (const Caso& k :
       {Caso{"vel_domain.Nada", DETALLE_DESCONOCIDA}, Caso{"", DETALLE_DESCONOCIDA},
        Caso{"auth.User", DETALLE_NO_SINCRONIZABLE}, Caso{"vel_api.OutboxEntry", DETALLE_NO_SINCRONIZABLE}}) {
    // The payload is a valid customer, so the label alone can cause the rejection, and a stray
    // write would show in the customer count below.
    json c = cambio(copia_cliente(uno_, 1));
    c["entidad"] = k.entidad;
    EXPECT_EQ(push1(c), (ResultadoPorCambio{c["client_change_id"], k.entidad, "rechazado_no_sincronizable",
                                            std::nullopt, std::string(k.detalle)}));
    EXPECT_EQ(aplicar_pull_local(json::array({c}), uno_.id.get()), V{"rechazado_no_sincronizable"}) << k.entidad;
  }
  EXPECT_TRUE(ledger().empty());
  EXPECT_EQ(domain::Cliente::todos().count(), 0);
}

TEST_P(Aplicar, AMalformedChangeIsRejectedAndTheRestOfTheBatchApplies) {
  // Builds a valid change with one part replaced. A key such as "payload.nombre" reaches inside
  // the payload: the first 8 characters, "payload.", are cut off and "nombre" is left.
  auto con = [&](const char* clave, json valor) {
    json c = cambio(copia_cliente(uno_, 1));
    if (std::string_view(clave) == "payload") {
      c["payload"] = std::move(valor);
    } else if (std::string_view(clave).starts_with("payload.")) {
      c["payload"][std::string(clave).substr(8)] = std::move(valor);
    } else {
      c[clave] = std::move(valor);
    }
    return c;
  };
  Muestra m;
  m.taller = uno_.id.get();
  json coma = cambio(m);
  coma["payload"]["importe"] = "12,50";
  json sin_id = cambio(copia_cliente(uno_, 1));
  sin_id["payload"].erase("id");
  // Valid changes stand at both ends with eight broken ones between them, so the last one applies
  // only if no earlier failure ends the batch or spoils its transaction.
  const json lote = json::array({cambio(copia_cliente(uno_, 1, "Primera")), coma, con("payload.version_fila", "abc"),
                                 con("payload", 5), sin_id, con("client_change_id", "no-es-uuid"), con("op", "borrar"),
                                 con("payload.nombre", std::string(121, 'x')), con("payload.nombre", nullptr),
                                 cambio(copia_cliente(uno_, 1, "Última"))});
  const auto r = push(lote);
  ASSERT_EQ(r.size(), lote.size());
  EXPECT_EQ(r.front().resultado, "aplicado");
  EXPECT_EQ(r.back().resultado, "aplicado");
  // The second valid change gets sequence 2, so the eight rejections between them used up no
  // numbers.
  EXPECT_EQ(r.back().change_seq, 2);
  for (std::size_t i = 1; i + 1 < r.size(); ++i) {
    EXPECT_EQ(r[i].resultado, "rechazado_error") << i;
    EXPECT_EQ(r[i].detalle, DETALLE_INVALIDO) << i;
    EXPECT_FALSE(r[i].change_seq.has_value()) << i;
  }
  // The malformed id is returned as sent, so the client can match the rejection to its change.
  EXPECT_EQ(r[5].client_change_id, "no-es-uuid");
  EXPECT_EQ(domain::Cliente::todos().count(), 2);
  EXPECT_EQ(Muestra::todos().count(), 0);
  EXPECT_EQ(ledger().size(), 2u);
}

TEST_P(Aplicar, ReferencesMustNameRowsOfTheWorkshopAndThePayloadNeverPicksTheWorkshop) {
  const auto de_dos = cliente(dos_, "De otro taller");
  domain::Cliente padre = copia_cliente(uno_, 1);
  domain::Vehiculo v;
  v.taller = uno_.id.get();
  v.cliente = padre.id.get();
  v.matricula = "1234ABC";
  v.version_fila = 1;
  // A copy of `v` needs its own id, or both changes would aim at the same row. Its customer exists
  // but belongs to workshop `dos_`, so an existence check alone would let it through.
  domain::Vehiculo ajeno = v;
  ajeno.id = Uuid::v7();
  ajeno.cliente = de_dos.id.get();
  ajeno.matricula = "9999ZZZ";

  core::log::Capture log;
  // The child before its parent fails; parent and child in order apply in one pass.
  const auto r = push(json::array({cambio(v), cambio(ajeno), cambio(padre), cambio(v)}));
  EXPECT_EQ(veredictos(r), (V{"rechazado_error", "rechazado_error", "aplicado", "aplicado"}));
  EXPECT_NE(log.text().find("vel_domain.Vehiculo.cliente: la fila referenciada no existe todavía en '" + alias() +
                            "' (dependencia aún no sincronizada)."),
            std::string::npos)
      << log.text();
  EXPECT_EQ(leer(v).cliente.get(), padre.id.get());

  // taller_id of another workshop in the payload: stored under the change's workshop.
  domain::Cliente otro = copia_cliente(dos_, 1, "Mal dirigido");
  EXPECT_EQ(push1(cambio(otro)).resultado, "aplicado");
  EXPECT_EQ(leer(otro).taller.get(), uno_.id.get());

  // A row id of another workshop is not taken over.
  domain::Cliente robo = de_dos;
  // Version 50 would win any version comparison, so only the check on the row's workshop can stop
  // this change, on the push and on the pull.
  robo.version_fila = 50;
  robo.nombre = "Robado";
  EXPECT_EQ(push1(cambio(robo)).resultado, "rechazado_error");
  EXPECT_EQ(aplicar_pull_local(json::array({cambio(robo)}), uno_.id.get()), V{"rechazado_error"});
  const auto intacto = leer(de_dos);
  EXPECT_EQ(intacto.nombre.get(), "De otro taller");
  EXPECT_EQ(intacto.taller.get(), dos_.id.get());
}

TEST_P(Aplicar, ACollidingNewDocumentNumberIsRenumberedWithAHigherVersion) {
  const auto c = cliente(uno_);
  domain::Vehiculo v;
  v.taller = uno_.id.get();
  v.cliente = c.id.get();
  v.matricula = "1234ABC";
  v.save();
  // Returns an unsaved order, so the caller decides whether it is stored locally or arrives by
  // push.
  auto orden = [&](std::int64_t numero) {
    domain::OrdenReparacion o;
    o.taller = uno_.id.get();
    o.cliente = c.id.get();
    o.vehiculo = v.id.get();
    o.numero = numero;
    return o;
  };
  orden(41).save();
  auto borrada = orden(45);
  borrada.save();
  borrada.soft_delete();
  orden(60).save();  // another workshop's numbers do not count
  domain::OrdenReparacion de_dos = orden(99);
  de_dos.taller = dos_.id.get();
  de_dos.cliente = cliente(dos_).id.get();
  de_dos.vehiculo = std::nullopt;

  auto segunda = orden(41);
  segunda.version_fila = 1;
  EXPECT_EQ(push1(cambio(segunda)).resultado, "aplicado");
  // Number 41 is taken, so the order gets one more than the highest stored number, 60 + 1 = 61,
  // and not the free 42. The version goes from 1 to 2 so that the renumbered row beats the
  // sender's own copy when it is pulled back.
  EXPECT_EQ(leer(segunda).numero.get(), 61);
  EXPECT_EQ(leer(segunda).version_fila.get(), 2);

  // 70 is free, so number and version are stored as sent. Raising the version here would make the
  // row look newer than the sender's identical copy.
  auto libre = orden(70);
  libre.version_fila = 1;
  EXPECT_EQ(push1(cambio(libre)).resultado, "aplicado");
  EXPECT_EQ(leer(libre).numero.get(), 70);
  EXPECT_EQ(leer(libre).version_fila.get(), 1);
}

TEST_P(Aplicar, APushNeverOverwritesThePortalsConsentFields) {
  domain::Cliente c = copia_cliente(uno_, 1);
  c.consiente_comercial = true;
  c.politica_version = "v1";
  ASSERT_EQ(push1(cambio(c)).resultado, "aplicado");
  // The customer withdraws in the portal.
  auto en_nube = leer(c);
  // This is an ordinary save on the receiving node, standing for the portal's own write; the
  // pushed copy `c` still holds the old consent and "v1".
  en_nube.consiente_comercial = false;
  en_nube.politica_version = "v2";
  en_nube.save();

  // Version 5 makes the push win, so the new name is taken. The consent fields stay as the portal
  // left them because they are kept out of the update, not because the change lost.
  c.version_fila = 5;
  c.nombre = "Ana María";
  ASSERT_EQ(push1(cambio(c)).resultado, "aplicado");
  const auto guardado = leer(c);
  EXPECT_EQ(guardado.nombre.get(), "Ana María");
  EXPECT_FALSE(guardado.consiente_comercial.get());
  EXPECT_EQ(guardado.politica_version.get(), "v2");

  // With no stored row there is no portal choice to protect, so a new customer takes its consent
  // from the payload.
  domain::Cliente nuevo = copia_cliente(uno_, 1);
  nuevo.consiente_comercial = true;
  ASSERT_EQ(push1(cambio(nuevo)).resultado, "aplicado");
  EXPECT_TRUE(leer(nuevo).consiente_comercial.get());
  // The pull has no partition: the cloud's copy is what it brings.
  c.version_fila = 9;
  ASSERT_EQ(aplicar_pull_local(json::array({cambio(c)}), uno_.id.get()), V{"aplicado"});
  EXPECT_TRUE(leer(c).consiente_comercial.get());
}

TEST_P(Aplicar, TheWorkshopRecordIsComparedByItsStampAndTakesOnlyItsAllowlist) {
  const domain::Taller antes = leer(uno_);
  // The change is built by hand because these cases need partial, null and malformed payloads that
  // a serialised record cannot give.
  auto enviar = [&](json payload, std::string_view op = OpSync::upsert) {
    return push1({{"client_change_id", Uuid::v7().str()},
                  {"entidad", "vel_domain.Taller"},
                  {"op", std::string(op)},
                  {"payload", std::move(payload)}});
  };
  json p = serializar_taller(antes);
  p["nombre_comercial"] = "Viejo";
  // The stamp equals the stored one, and equal is not newer here, so the edited name is refused.
  const auto igual = enviar(p);
  EXPECT_EQ(igual.resultado, "conflicto_lww");
  p["actualizado_en"] = antes.actualizado_en.get().plus_seconds(-60).snapshot_text();
  EXPECT_EQ(enviar(p).resultado, "conflicto_lww");

  // With no stamp in the payload the change is applied and the stored stamp moves forward. A null
  // trade name is ignored, while a null opening time clears it. The logo, the id and the tax
  // environment are outside the allowlist, so the id cannot redirect the write to `dos_`.
  const auto r = enviar({{"nombre_comercial", nullptr},
                         {"razon_social", "Nueva Razón S.L."},
                         {"horario_t_inicio", nullptr},
                         {"logo", "taller/logo/x.png"},
                         {"id", dos_.id.get().str()},
                         {"entorno_aeat", "produccion"}});
  EXPECT_EQ(r.resultado, "aplicado");
  auto t = leer(uno_);
  EXPECT_EQ(t.nombre_comercial.get(), "Talleres Uno");
  EXPECT_EQ(t.razon_social.get(), "Nueva Razón S.L.");
  EXPECT_FALSE(t.horario_t_inicio.get().has_value());
  EXPECT_TRUE(t.horario_m_inicio.get().has_value());
  EXPECT_FALSE(t.logo.get().has_value());
  EXPECT_EQ(t.entorno_aeat.get(), "sandbox");
  EXPECT_GT(t.actualizado_en.get(), antes.actualizado_en.get());
  // The version stays put because this record is compared by stamp; only actualizado_en shows that
  // it changed.
  EXPECT_EQ(t.version_fila.get(), antes.version_fila.get());
  EXPECT_EQ(leer(dos_).razon_social.get(), "Talleres Dos S.L.");

  const Instant nuevo = t.actualizado_en.get().plus_seconds(60);
  EXPECT_EQ(enviar({{"nif", "B99999999"}, {"actualizado_en", nuevo.snapshot_text()}}).resultado, "aplicado");
  EXPECT_EQ(leer(uno_).actualizado_en.get(), nuevo);
  // A delete is answered as applied but writes nothing: the workshop remains and the nif sent with
  // it is ignored.
  EXPECT_EQ(enviar({{"nif", "B11111111"}}, OpSync::delete_).resultado, "aplicado");
  EXPECT_EQ(leer(uno_).nif.get(), "B99999999");
  EXPECT_EQ(enviar({{"horario_m_inicio", "25:99"}}).resultado, "rechazado_error");
  EXPECT_EQ(enviar({{"horario_m_inicio", "25:99"}}).detalle, DETALLE_TALLER_INVALIDO);
  EXPECT_EQ(enviar(json::array({1})).detalle, DETALLE_TALLER_INVALIDO);

  for (const auto& a : ledger()) {
    EXPECT_EQ(a.fila_id.get(), uno_.id.get());
    EXPECT_EQ(a.entidad.get(), "vel_domain.Taller");
  }
  // Two conflicts, two applied updates and the delete. The three malformed payloads left no row.
  EXPECT_EQ(ledger().size(), 5u);
  // The cloud never creates a workshop from a push.
  const Uuid otro = Uuid::v7();
  // The change has no "op" and is taken as an upsert. It is answered as applied although no
  // workshop has this id and none is created.
  EXPECT_EQ(aplicar_lote(json::array({{{"client_change_id", Uuid::v7().str()},
                                       {"entidad", "vel_domain.Taller"},
                                       {"payload", {{"nombre_comercial", "X"}}}}}),
                         otro)
                .at(0)
                .resultado,
            "aplicado");
  EXPECT_FALSE(domain::Taller::todos().filter({{"id", otro}}).exists());
}

TEST_P(Aplicar, APulledPageAppliesEveryChangeWithoutQueueingThemAgain) {
  capturar_todo();
  const std::size_t entradas_antes = entradas().size();
  const std::size_t ledger_antes = ledger().size();
  domain::Cliente huerfano_padre = copia_cliente(uno_, 1);
  domain::Vehiculo huerfano;
  huerfano.taller = uno_.id.get();
  huerfano.cliente = huerfano_padre.id.get();
  huerfano.matricula = "0000BBB";
  huerfano.version_fila = 1;
  // The page holds this row three times at version 2. The first copy inserts it; the others tie on
  // version and stamp, so they come back as conflicts. The pull writes no ledger rows, so repeats
  // are settled by comparing rows.
  domain::Cliente repetido = copia_cliente(uno_, 2, "Repetido");
  const json pagina = json::array({cambio(copia_cliente(uno_, 1)), cambio(copia_cliente(uno_, 1)), cambio(huerfano),
                                   cambio(repetido), cambio(repetido), cambio(repetido)});
  // The vehicle whose customer is not in the page fails by itself, and the changes after it still
  // apply.
  EXPECT_EQ(aplicar_pull_local(pagina, uno_.id.get()),
            (V{"aplicado", "aplicado", "rechazado_error", "aplicado", "conflicto_lww", "conflicto_lww"}));
  EXPECT_EQ(domain::Cliente::todos().count(), 3);
  EXPECT_EQ(entradas().size(), entradas_antes);
  EXPECT_EQ(ledger().size(), ledger_antes);

  // A tombstone from the cloud; then a missing workshop record is created with the cloud's id.
  repetido.version_fila = 3;
  repetido.borrado_en = Instant::now();
  const Uuid nube = Uuid::v7();
  // The content is copied from `uno_`, but the new row takes its id from the workshop argument,
  // `nube`.
  json taller = serializar_taller(uno_);
  taller["nombre_comercial"] = "Taller de la nube";
  taller["horario_t_fin"] = nullptr;
  EXPECT_EQ(aplicar_pull_local(json::array({cambio(repetido, OpSync::delete_)}), uno_.id.get()), V{"aplicado"});
  EXPECT_TRUE(leer(repetido).esta_borrado());
  // The second change is a delete without a payload. It is answered as applied and the workshop
  // just created is still there afterwards.
  EXPECT_EQ(aplicar_pull_local(json::array({{{"entidad", "vel_domain.Taller"}, {"payload", taller}},
                                            {{"entidad", "vel_domain.Taller"}, {"op", "delete"}}}),
                               nube),
            (V{"aplicado", "aplicado"}));
  const auto creado = domain::Taller::todos().get({{"id", nube}});
  EXPECT_EQ(creado.nombre_comercial.get(), "Taller de la nube");
  EXPECT_EQ(creado.nif.get(), "B00000001");
  EXPECT_FALSE(creado.horario_t_fin.get().has_value());
  // The sender's stamp is kept. A local one would make this copy look newer than the cloud's and
  // turn away its next changes.
  EXPECT_EQ(creado.actualizado_en.get(), uno_.actualizado_en.get());
  EXPECT_EQ(entradas().size(), entradas_antes);
}

TEST_P(Aplicar, AnAppliedProfileGetsItsOwnLoginUserOnThisNode) {
  domain::PerfilUsuario p;
  p.taller = uno_.id.get();
  p.telefono_login = "+34600111222";
  p.password_hash = "pbkdf2_sha256$1$sal$hash";
  p.nombre = "Marta";
  p.version_fila = 1;
  ASSERT_EQ(push1(cambio(p)).resultado, "aplicado");
  // The user is found by the profile's id, used as its username, and takes over the profile's
  // password hash unchanged.
  const auto u = core::auth::User::todos().get({{"username", p.id.get().str()}});
  EXPECT_EQ(u.password.get(), "pbkdf2_sha256$1$sal$hash");
  EXPECT_TRUE(u.is_active.get());
  EXPECT_EQ(leer(p).user.get(), u.id.get());

  // The node-local link survives a later change; a pulled tombstone deactivates the user.
  p.version_fila = 2;
  // `p` was built in memory and never got the user id, so this change would clear the link if the
  // field were taken from the payload.
  p.nombre = "Marta G.";
  ASSERT_EQ(aplicar_pull_local(json::array({cambio(p)}), uno_.id.get()), V{"aplicado"});
  EXPECT_EQ(leer(p).user.get(), u.id.get());
  p.version_fila = 3;
  p.borrado_en = Instant::now();
  ASSERT_EQ(aplicar_pull_local(json::array({cambio(p, OpSync::delete_)}), uno_.id.get()), V{"aplicado"});
  EXPECT_FALSE(core::auth::User::todos().get({{"username", p.id.get().str()}}).is_active.get());
  // The three changes worked on one user: later versions reuse it, and the tombstone switches it
  // off without removing it.
  EXPECT_EQ(core::auth::User::todos().count(), 1);
}

TEST_P(Aplicar, AConcurrentDeliveryOfTheSameChangeAnswersIdempotente) {
  if (!is_pg()) GTEST_SKIP() << "dos transacciones a la vez solo en PostgreSQL";
  const json c = cambio(copia_cliente(uno_, 1));
  const Uuid id = Uuid::parse(c["client_change_id"].get<std::string>()).value();
  // A second connection for watching. The main one is inside the open transaction, where
  // PostgreSQL would keep showing the same activity snapshot on each poll.
  const std::string vigia = db_->add_alias();

  std::optional<ResultadoPorCambio> segunda;
  // Declared outside the block because the join has to come after the commit. Joined inside, the
  // main thread would wait for a delivery that is itself waiting for this transaction to end.
  std::thread hilo;
  {
    // The first delivery has recorded the change but not committed yet.
    db::Atomic primera(alias());
    AppliedChange previa;
    previa.taller_id = uno_.id.get();
    previa.client_change_id = id;
    previa.entidad = "vel_domain.Cliente";
    previa.op = "upsert";
    // 77 is not a number the empty ledger would hand out, so finding it in the answer proves that
    // it was read from the first delivery's row.
    previa.change_seq = 77;
    previa.resultado = "aplicado";
    previa.save();
    hilo = std::thread([&] {
      segunda = aplicar_lote(json::array({c}), uno_.id.get()).at(0);
      db::close_connection(alias());
    });
    // Until the second delivery waits on the ledger's unique index.
    for (int i = 0; i < 2000; ++i) {
      const auto fila = db::connection(vigia).query_one(
          "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
      if (fila && (*fila)[0].as_int64() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  hilo.join();
  ASSERT_TRUE(segunda.has_value());
  EXPECT_EQ(*segunda, (ResultadoPorCambio{id.str(), "vel_domain.Cliente", "idempotente", 77,
                                          std::string(DETALLE_REENVIO_CONCURRENTE)}));
  // The first delivery wrote only its ledger row, so a customer here would mean that the losing
  // delivery had kept its write.
  EXPECT_EQ(domain::Cliente::todos().count(), 0);
}

VEL_DB_INSTANTIATE(Aplicar);

}  // namespace
}  // namespace vel::api::pruebas
