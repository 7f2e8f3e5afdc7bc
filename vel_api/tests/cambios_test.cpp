// The row snapshot and the workshop payload, the per-workshop change
// sequence, the ledger append and the pull pages, on each engine.
#include "vel_api/cambios.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vel_api/tests/fixture_sync.h"
#include "vel_core/auth/user.h"

namespace vel::api::pruebas {
namespace {

using core::Decimal;
using core::Instant;
using nlohmann::json;

// SyncDb supplies uno_ and dos_, two workshops. Most tests write for both, so that a number, a
// ledger row or a page of one workshop that leaked into the other would show.
class Cambios : public SyncDb {
 protected:
  // Sorted, so that comparing with a literal list checks the exact key set: an extra column fails
  // as surely as a missing one.
  static std::vector<std::string> claves(const json& obj) {
    std::vector<std::string> out;
    for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Keeps the order of the page instead of sorting it, so that a comparison also checks the order
  // of delivery.
  static std::vector<std::int64_t> seqs(const PaginaPull& p) {
    std::vector<std::int64_t> out;
    for (const auto& c : p.cambios) out.push_back(c.change_seq);
    return out;
  }
  // value() fails the test with an exception when nothing was appended, so this helper is for
  // records that belong to a workshop. The record without one calls anotar_cambio_local_servidor
  // directly.
  AppliedChange anotar(const orm::Record& r, std::string_view op = OpSync::upsert) {
    return anotar_cambio_local_servidor(r, op).value();
  }
};

TEST_P(Cambios, SnapshotOfEveryFieldKindHasItsTextFormAndRoundTripsThroughJsonText) {
  const auto c = cliente(uno_);
  Muestra m;
  m.taller = uno_.id.get();
  m.cliente = c.id.get();
  m.dispositivo = DispositivoSync::crear(uno_, "PC").dispositivo.id.get();
  m.texto = "Ñandú «x»";
  m.entero = -7;
  m.importe = Decimal::from_string("12.50");
  m.activo = true;
  m.fecha = core::Date::from_ymd(2026, 3, 5).value();
  // Written with an offset of one hour: 11:00 at +01:00 is 10:00 in UTC, and the snapshot must
  // show the UTC form with its six decimals kept.
  m.momento = Instant::parse_iso("2026-12-21T11:00:00.123456+01:00").value();
  m.hora = core::TimeOfDay::from_hms(9, 30);
  // Mixed types, a nested object and a null inside it show that a JSON field keeps its structure
  // in the snapshot and is not turned into text like the scalar fields.
  m.lista = json::array({1, "a", json::object({{"b", nullptr}})});
  m.objeto = json::object({{"k", true}, {"n", 2.5}});
  // Given a value, so that its absence from the snapshot comes from the field being left out and
  // not from it being empty.
  m.local = 42;
  m.save();
  // Read again from the database, so that the expectations below hold for what the engine stored
  // and returned, not for the values still in memory.
  const Muestra leida = Muestra::todos().get({{"id", m.id.get()}});

  const json s = serializar_fila(leida);
  // In alphabetical order because claves sorts. Relations appear under their column names, such as
  // cliente_id, and the list includes the columns this test never set, such as version_fila and
  // origen.
  const std::vector<std::string> esperadas = {"activo", "actualizado_en", "borrado_en", "cliente_id", "creado_en",
                                              "entero", "entero_nulo",    "fecha",      "fichero",    "hora",
                                              "id",     "imagen",         "importe",    "lista",      "momento",
                                              "objeto", "origen",         "taller_id",  "texto",      "version_fila"};
  EXPECT_EQ(claves(s), esperadas);  // no dispositivo_id, no local
  EXPECT_EQ(s["id"], m.id.get().str());
  EXPECT_EQ(s["taller_id"], uno_.id.get().str());
  EXPECT_EQ(s["cliente_id"], c.id.get().str());
  // Numbers travel as text and booleans as "True" or "False", while an unset value stays a JSON
  // null. A reader must therefore tell null from the empty text that the two file fields give.
  EXPECT_EQ(s["version_fila"], "1");
  EXPECT_EQ(s["borrado_en"], nullptr);
  EXPECT_EQ(s["origen"], "escritorio");
  EXPECT_EQ(s["texto"], "Ñandú «x»");
  EXPECT_EQ(s["entero"], "-7");
  EXPECT_EQ(s["entero_nulo"], nullptr);
  EXPECT_EQ(s["importe"], "12.50");
  EXPECT_EQ(s["activo"], "True");
  EXPECT_EQ(s["fecha"], "2026-03-05");
  EXPECT_EQ(s["momento"], "2026-12-21 10:00:00.123456+00:00");
  EXPECT_EQ(s["hora"], "09:30:00");
  EXPECT_EQ(s["fichero"], "");
  EXPECT_EQ(s["imagen"], "");  // no file: empty text, not null
  EXPECT_EQ(s["lista"], m.lista.get());
  EXPECT_EQ(s["objeto"], m.objeto.get());

  // Through its text and back onto a fresh record, and stored again.
  Muestra copia;
  // Goes through dump and parse instead of handing over the json value, so that the accents, the
  // quotation marks and the nested null must survive as real text.
  copia.from_json(json::parse(s.dump()));
  EXPECT_EQ(serializar_fila(copia), s);
  EXPECT_EQ(copia.importe.get(), leida.importe.get());
  EXPECT_EQ(copia.momento.get(), leida.momento.get());
  EXPECT_EQ(copia.lista.get(), leida.lista.get());
  copia.fichero = "pruebas/a.pdf";
  copia.imagen = "pruebas/b.jpg";
  copia.activo = false;
  // The copy carries the id of m, so this write lands on the same row. The read by m.id that
  // follows finds the new file names and the changed flag there.
  copia.save_raw();
  const json s2 = serializar_fila(Muestra::todos().get({{"id", m.id.get()}}));
  EXPECT_EQ(s2["fichero"], "pruebas/a.pdf");
  EXPECT_EQ(s2["imagen"], "pruebas/b.jpg");
  EXPECT_EQ(s2["activo"], "False");
  EXPECT_EQ(s2["lista"], m.lista.get());
  EXPECT_TRUE(s2["lista"].is_array());
}

// The profile is never saved: the serializer works on the record in memory. The user is set to 17
// so that a leak would show under either name, the column's or the relation's.
TEST_P(Cambios, AProfileTravelsWithoutItsLocalLoginUser) {
  domain::PerfilUsuario p;
  p.taller = uno_.id.get();
  p.user = 17;
  const json s = serializar_fila(p);
  EXPECT_FALSE(s.contains("user_id"));
  EXPECT_FALSE(s.contains("user"));
  EXPECT_EQ(s["taller_id"], uno_.id.get().str());
}

TEST_P(Cambios, WorkshopPayloadHoldsOnlyTheAllowlistThenTheUpdateStamp) {
  // A copy that is changed but not saved. The payload must show these new values, which proves
  // that it is built from the record passed in and not from the stored row.
  domain::Taller t = uno_;
  t.horario_t_inicio = std::nullopt;
  t.permitir_simplificadas = true;
  t.logo = "taller/logo/l.png";
  const json p = serializar_taller(t);
  // The exact size catches a key that neither of the two loops below names, such as a column added
  // to the workshop later. Such a column needs a decision on whether it may travel.
  ASSERT_EQ(p.size(), 23u);
  for (std::string_view campo : CAMPOS_TALLER) EXPECT_TRUE(p.contains(campo)) << campo;
  // The logo was given a value above, so its absence is a real exclusion and not an empty field
  // that was dropped.
  for (const char* fuera : {"id", "logo", "creado_en", "version_fila", "modalidad_facturacion", "entorno_aeat",
                            "certificado_ref", "certificado_caducidad", "matriculaapi_usuario"})
    EXPECT_FALSE(p.contains(fuera)) << fuera;
  EXPECT_EQ(p["nombre_comercial"], "Talleres Uno");
  EXPECT_EQ(p["nif"], "B00000001");
  EXPECT_EQ(p["horario_m_inicio"], "09:00:00");
  EXPECT_EQ(p["horario_t_inicio"], nullptr);
  EXPECT_EQ(p["permitir_simplificadas"], "True");
  EXPECT_EQ(p["serie_pc"], "F");
  EXPECT_EQ(p["actualizado_en"], t.actualizado_en.get().snapshot_text());
}

TEST_P(Cambios, LabelsNameTheAppAndTheRecord) {
  // The label is the application and the model joined by a point. It can be had from the model's
  // metadata or from a record, and both must agree because ledger rows are matched by this text.
  EXPECT_EQ(etiqueta_canonica(domain::OrdenReparacion::model_meta()), "vel_domain.OrdenReparacion");
  EXPECT_EQ(etiqueta_canonica(uno_), "vel_domain.Taller");
  EXPECT_TRUE(es_taller("vel_domain.Taller"));
  EXPECT_FALSE(es_taller("vel_domain.Cliente"));
  EXPECT_EQ(db_sync(), alias());
}

TEST_P(Cambios, SequenceNumbersAreConsecutivePerWorkshopAndARolledBackNumberIsTakenAgain) {
  EXPECT_EQ(cursor_actual(uno_.id.get()), 0);
  // Outside a transaction the call throws: a number taken there could not be undone together with
  // the write it belongs to. The refused call also uses up nothing, as the first number below is
  // still 1.
  EXPECT_THROW(siguiente_seq(uno_.id.get()), std::logic_error);
  db::atomic(alias(), [&] {
    EXPECT_EQ(siguiente_seq(uno_.id.get()), 1);
    EXPECT_EQ(siguiente_seq(uno_.id.get()), 2);
    // Taken between numbers 2 and 3 of workshop uno to show that the counters are separate: dos
    // starts at 1 and uno goes on with 3.
    EXPECT_EQ(siguiente_seq_en(dos_.id.get(), alias()), 1);
    EXPECT_EQ(siguiente_seq(uno_.id.get()), 3);
  });
  // Number 4 is handed out and then lost with the rollback. The cursor stays at 3 and the next
  // transaction gets 4 again, so a failed write leaves no gap in the sequence.
  EXPECT_THROW(db::atomic(alias(),
                          [&] {
                            EXPECT_EQ(siguiente_seq(uno_.id.get()), 4);
                            throw std::runtime_error("fallo");
                          }),
               std::runtime_error);
  EXPECT_EQ(cursor_actual(uno_.id.get()), 3);
  db::atomic(alias(), [&] { EXPECT_EQ(siguiente_seq(uno_.id.get()), 4); });
  EXPECT_EQ(cursor_actual(uno_.id.get()), 4);
  EXPECT_EQ(cursor_actual(dos_.id.get()), 1);
}

TEST_P(Cambios, LedgerAppendRecordsTheChangeUnderItsWorkshop) {
  const auto c = cliente(uno_);
  const AppliedChange a = anotar(c);
  // The workshop record counts as a row of itself: both its taller_id and its fila_id are its own
  // id, and it shares the sequence with the customer before it, which makes it number 2.
  const AppliedChange b = anotar(uno_);
  const AppliedChange d = anotar(cliente(dos_), OpSync::delete_);
  EXPECT_EQ(a.taller_id.get(), uno_.id.get());
  EXPECT_EQ(a.entidad.get(), "vel_domain.Cliente");
  EXPECT_EQ(a.fila_id.get(), c.id.get());
  EXPECT_EQ(a.op.get(), "upsert");
  EXPECT_EQ(a.resultado.get(), "aplicado");
  EXPECT_EQ(a.change_seq.get(), 1);
  EXPECT_EQ(a.client_change_id.get().version(), 7);
  EXPECT_EQ(b.taller_id.get(), uno_.id.get());
  EXPECT_EQ(b.fila_id.get(), uno_.id.get());
  EXPECT_EQ(b.change_seq.get(), 2);
  EXPECT_EQ(d.taller_id.get(), dos_.id.get());
  EXPECT_EQ(d.change_seq.get(), 1);
  EXPECT_EQ(d.op.get(), "delete");
  EXPECT_EQ(AppliedChange::todos().count(), 3);
  // A record without a workshop has nothing to append.
  EXPECT_FALSE(anotar_cambio_local_servidor(core::auth::User(), OpSync::upsert).has_value());
}

TEST_P(Cambios, ConcurrentAppendsOfOneWorkshopGetDistinctConsecutiveNumbers) {
  if (!is_pg()) GTEST_SKIP() << "bloqueo de fila solo en PostgreSQL";
  const auto c = cliente(uno_);
  constexpr int kHilos = 4;
  constexpr int kPorHilo = 8;
  std::vector<std::thread> hilos;
  // Sized before the threads start, so that each thread appends to its own inner vector and the
  // outer one never moves. That is why no mutex is needed here.
  std::vector<std::vector<std::int64_t>> numeros(kHilos);
  for (int i = 0; i < kHilos; ++i) {
    hilos.emplace_back([&, i] {
      for (int k = 0; k < kPorHilo; ++k) {
        // Each append is a transaction of its own, so the threads compete for the workshop's
        // counter 32 times, four threads with eight appends each.
        db::atomic(alias(), [&] { numeros[i].push_back(anotar(c).change_seq.get()); });
      }
      // The thread closes the connection it worked with before it ends, as the main thread cannot
      // do so on its behalf.
      db::close_connection(alias());
    });
  }
  for (auto& h : hilos) h.join();
  // The set drops duplicates, so 32 distinct numbers with 1 as the lowest and 32 as the highest
  // leave no room for a gap or a repeat. Order is checked per thread, as the threads may
  // interleave freely.
  std::set<std::int64_t> todos;
  for (const auto& n : numeros) {
    EXPECT_TRUE(std::is_sorted(n.begin(), n.end()));
    todos.insert(n.begin(), n.end());
  }
  ASSERT_EQ(todos.size(), static_cast<std::size_t>(kHilos * kPorHilo));
  EXPECT_EQ(*todos.begin(), 1);
  EXPECT_EQ(*todos.rbegin(), kHilos * kPorHilo);
  EXPECT_EQ(cursor_actual(uno_.id.get()), kHilos * kPorHilo);
}

TEST_P(Cambios, EmptyLedgerOrCursorAtTheEndGivesNoChangesAndKeepsTheCursor) {
  // A cursor past the end, here 7 on an empty ledger, comes back unchanged. It is not pulled down
  // to the last number that exists.
  for (std::int64_t desde : {0, 7}) {
    const PaginaPull p = cambios_desde(uno_.id.get(), desde);
    EXPECT_TRUE(p.cambios.empty());
    EXPECT_EQ(p.cursor, desde);
  }
  anotar(cliente(uno_));
  // With one change in the ledger, 1 is exactly the end and 5 lies beyond it. The start is
  // exclusive: asking from 1 does not deliver change 1 again.
  for (std::int64_t desde : {1, 5}) {
    const PaginaPull p = cambios_desde(uno_.id.get(), desde);
    EXPECT_TRUE(p.cambios.empty());
    EXPECT_EQ(p.cursor, desde);
  }
}

TEST_P(Cambios, PagesDeliverTheCurrentRowInSequenceOrderWithinTheLimit) {
  auto m = muestra(uno_);
  // Recorded while the text still has its first value. The page must nevertheless deliver "tres"
  // for this change, because the payload is read from the row at pull time and the ledger only
  // says which row changed.
  const AppliedChange primero = anotar(m);
  m.texto = "dos";
  m.save();
  anotar(m);
  m.texto = "tres";
  m.save();
  anotar(m);
  anotar(muestra(dos_));  // other workshop

  const PaginaPull todo = cambios_desde(uno_.id.get(), 0);
  EXPECT_EQ(seqs(todo), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(todo.cursor, 3);
  const json actual = serializar_fila(Muestra::todos().get({{"id", m.id.get()}}));
  for (const auto& c : todo.cambios) {
    EXPECT_EQ(c.payload, actual);
    EXPECT_EQ(c.entidad, "vel_api_pruebas.Muestra");
    EXPECT_EQ(c.op, "upsert");
  }
  EXPECT_EQ(todo.cambios[0].client_change_id, primero.client_change_id.get());
  const json elemento = todo.cambios[0].to_json();
  EXPECT_EQ(elemento["change_seq"], 1);
  EXPECT_EQ(elemento["client_change_id"], primero.client_change_id.get().str());
  EXPECT_EQ(elemento["entidad"], "vel_api_pruebas.Muestra");
  EXPECT_EQ(elemento["payload"]["texto"], "tres");

  // A page of two out of three changes ends with cursor 2. Passing that cursor back gives change 3
  // alone, so consecutive pages neither repeat nor miss a change.
  const PaginaPull a = cambios_desde(uno_.id.get(), 0, 2);
  EXPECT_EQ(seqs(a), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(a.cursor, 2);
  const PaginaPull b = cambios_desde(uno_.id.get(), a.cursor, 2);
  EXPECT_EQ(seqs(b), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(b.cursor, 3);
  EXPECT_EQ(seqs(cambios_desde(dos_.id.get(), 0)), (std::vector<std::int64_t>{1}));
}

TEST_P(Cambios, RowsThatCannotBeSentAreSkippedButMoveTheCursor) {
  auto borrada = muestra(uno_);
  auto tumba = muestra(uno_);
  const auto ajena = muestra(dos_);
  anotar(borrada);  // 1: physically deleted below
  anotar(tumba);    // 2: tombstoned since
  // 3: a ledger row of workshop uno that names a row of workshop dos
  AppliedChange ajeno;
  ajeno.taller_id = uno_.id.get();
  ajeno.client_change_id = Uuid::v7();
  ajeno.entidad = "vel_api_pruebas.Muestra";
  ajeno.fila_id = ajena.id.get();
  ajeno.op = "upsert";
  ajeno.change_seq = 3;
  ajeno.resultado = "aplicado";
  ajeno.save();
  // 4: a lost last-writer-wins conflict never travels
  AppliedChange perdido = ajeno;
  perdido.id = Uuid::v7();
  perdido.client_change_id = Uuid::v7();
  perdido.fila_id = tumba.id.get();
  perdido.change_seq = 4;
  perdido.resultado = "conflicto_lww";
  perdido.save_raw();
  // 5: the workshop record, recorded as a delete
  AppliedChange t = ajeno;
  t.id = Uuid::v7();
  t.client_change_id = Uuid::v7();
  t.entidad = "vel_domain.Taller";
  t.fila_id = dos_.id.get();  // ignored: the pulled workshop is read
  t.op = "delete";
  t.change_seq = 5;
  t.save_raw();
  // 6: deleted physically too, last of the page
  auto ultima = muestra(uno_);
  db::atomic(alias(), [&] {
    // Changes 3 to 5 were written by hand with fixed numbers and did not move the counter, which
    // still stands at 2 after the two real appends. Raising it to 5 makes the next append number
    // 6.
    TenantCursor cur = TenantCursor::todos().get({{"taller_id", uno_.id.get()}});
    cur.ultimo_seq = 5;
    cur.save();
    anotar(ultima);
  });

  // Deleting through the query removes the row itself and leaves its ledger entry with nothing to
  // read. The soft delete below keeps the row, so change 2 still travels, with borrado_en filled
  // in.
  Muestra::todos().filter({{"id", borrada.id.get()}}).delete_();
  tumba.soft_delete();
  Muestra::todos().filter({{"id", ultima.id.get()}}).delete_();

  // Changes 1 and 6 have no row, 3 names a row of the other workshop and 4 is a lost conflict,
  // which leaves 2 and 5. The cursor is still 6, not 5, so the skipped last change is not asked
  // for again.
  const PaginaPull p = cambios_desde(uno_.id.get(), 0);
  EXPECT_EQ(seqs(p), (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(p.cursor, 6);
  EXPECT_EQ(p.cambios[0].op, "upsert");
  EXPECT_NE(p.cambios[0].payload["borrado_en"], nullptr);
  EXPECT_EQ(p.cambios[1].op, "upsert");
  EXPECT_EQ(p.cambios[1].payload, serializar_taller(domain::Taller::todos().get({{"id", uno_.id.get()}})));

  // A conflict row is not counted against the page size.
  const PaginaPull dos = cambios_desde(uno_.id.get(), 1, 3);
  EXPECT_EQ(seqs(dos), (std::vector<std::int64_t>{2, 5}));
  EXPECT_EQ(dos.cursor, 5);
}

// The TEST_P bodies run only for the engines instantiated here, so another fixture class needs a
// line of its own.
VEL_DB_INSTANTIATE(Cambios);

}  // namespace
}  // namespace vel::api::pruebas
