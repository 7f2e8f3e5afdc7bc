// The synchronisation records on each engine: defaults, text forms and
// orderings, the unique rules at the database, the device token's digest and
// lookup with its last-use refresh, and the protection of the desktop's token
// at rest.
#include "vel_api/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "vel_api/models.h"
#include "vel_api/token_protegido.h"
#include "vel_core/db/db.h"
#include "vel_core/errors.h"
#include "vel_core/log.h"
#include "vel_core/settings.h"
#include "vel_core/tests/db_test_support.h"
#include "vel_domain/records.h"

namespace vel::api {
namespace {

namespace db = core::db;
using core::Instant;
using core::Uuid;

// Each test runs once per engine, with fresh tables and two saved workshops. Tests put their rows
// under uno_ and turn to dos_ to show that a rule holds per workshop and not across the whole
// table.
class SyncRecords : public db::dbtest::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by
    // itself. Otherwise it would go on to create tables and save workshops for an engine that is
    // not being tested.
    if (IsSkipped()) return;
    domain::register_records();
    register_records();
    // Records are saved and queried here without naming a database, so this router decides where
    // they go. It must be in place before the first save, which is the one in taller() below.
    db::set_router([a = alias()](std::string_view, db::Operation) { return a; });
    // Every registered record: a test record another suite of this binary
    // registered may point at the workshop, and deleting one reaches it.
    std::vector<const orm::Meta*> metas = domain::domain_metas();
    for (const auto* m : api_metas()) metas.push_back(m);
    for (const auto* m : orm::Registry::all()) {
      // The search keeps a record already gathered from the domain or the api from being listed
      // twice. The app name leaves out whatever else is in the registry.
      if (std::find(metas.begin(), metas.end(), m) == metas.end() && m->app == "vel_api_pruebas") metas.push_back(m);
    }
    orm::create_tables(metas, alias());
    uno_ = taller("B00000001");
    dos_ = taller("B00000002");
  }
  void TearDown() override {
    // The router would otherwise outlive the test and send later queries to this test's alias.
    db::set_router(nullptr);
    DbTest::TearDown();
  }

  static Uuid taller(const char* nif) {
    domain::Taller t;
    t.nombre_comercial = "Taller";
    t.razon_social = "Taller SL";
    t.nif = nif;
    t.save();
    return t.id.get();
  }

  // The stored form of the state's token, as the database holds it.
  std::string stored_token(const Uuid& taller) {
    // Plain SQL goes round the record, so the column's text comes back as stored and not as
    // sync_token() reveals it. The workshop must already have a saved state, since the row is
    // dereferenced without a check.
    return conn()
        .query_one("SELECT sync_token FROM vel_api_localsyncstate WHERE taller_id = ?", {taller.str()})
        ->at(0)
        .as_text();
  }

  Uuid uno_, dos_;
};

TEST_P(SyncRecords, NewRecordsHaveTheirDefaultsAndReadBackAlike) {
  OutboxEntry o;
  o.taller_id = uno_;
  o.entidad = "vel_domain.Cliente";
  o.save();
  FileOutboxEntry f;
  f.taller_id = uno_;
  f.key = "ordenes/fotos/a.jpg";
  f.save();
  TenantCursor c;
  c.taller_id = uno_;
  c.save();
  LocalSyncState s;
  s.taller_id = uno_;
  s.save();
  auto d = DispositivoSync::crear(uno_, "PC mostrador").dispositivo;

  for (const Uuid& id : {o.id.get(), f.id.get(), d.id.get()}) EXPECT_EQ(id.version(), 7);
  const auto ro = OutboxEntry::todos().get({{"id", o.id.get()}});
  const auto rf = FileOutboxEntry::todos().get({{"id", f.id.get()}});
  const auto rc = TenantCursor::todos().get({{"taller_id", uno_}});
  const auto rs = LocalSyncState::todos().get({{"taller_id", uno_}});
  const auto rd = DispositivoSync::todos().get({{"id", d.id.get()}});
  // Comparing the whole JSON form catches a default that differs between the object in memory and
  // its row, as well as a value the engine gave back changed. The checks that follow then pin the
  // individual defaults.
  EXPECT_EQ(ro.to_json(), o.to_json());
  EXPECT_EQ(rs.to_json(), s.to_json());
  EXPECT_EQ(ro.op.get(), "upsert");
  EXPECT_EQ(ro.payload.get(), nlohmann::json::object());
  EXPECT_EQ(ro.estado.get(), "pendiente");
  EXPECT_EQ(ro.intentos.get(), 0);
  EXPECT_EQ(ro.ultimo_error.get(), "");
  EXPECT_FALSE(ro.enviado_en.get());
  EXPECT_EQ(rf.etiqueta.get(), "");
  EXPECT_EQ(rf.estado.get(), "pendiente");
  EXPECT_EQ(rf.intentos.get(), 0);
  EXPECT_FALSE(rf.enviado_en.get());
  EXPECT_EQ(rc.ultimo_seq.get(), 0);
  EXPECT_EQ(rs.ultimo_pull_seq.get(), 0);
  EXPECT_FALSE(rs.ultimo_intento_ok.get());
  EXPECT_FALSE(rs.proximo_intento_en.get());
  EXPECT_FALSE(rs.pull_seq_problematico.get());
  EXPECT_EQ(rs.pull_intentos.get(), 0);
  EXPECT_FALSE(rs.vinculado());
  EXPECT_EQ(rs.sync_token(), "");
  EXPECT_TRUE(rd.activo.get());
  EXPECT_FALSE(rd.ultimo_uso.get());
  EXPECT_EQ(rd.ultimo_pull_seq.get(), 0);
  EXPECT_EQ(rd.taller.id(), uno_);

  // The ledger's operation and verdict have no default: a change must name them.
  AppliedChange a;
  a.taller_id = uno_;
  a.client_change_id = Uuid::v7();
  a.entidad = "vel_domain.Cliente";
  a.change_seq = 1;
  // The error is caught by hand because its content matters: a single save has to report both
  // missing fields together, not stop at the first one.
  try {
    a.save();
    ADD_FAILURE() << "saved without op and resultado";
  } catch (const core::ValidationError& e) {
    EXPECT_TRUE(e.has("op"));
    EXPECT_TRUE(e.has("resultado"));
  }
}

TEST_P(SyncRecords, TextFormsDisplayNamesAndOrderings) {
  // None of these records is saved, so the text forms must work from memory alone. The file entry
  // shows "pendiente" and the device "activo" purely from their defaults.
  OutboxEntry o;
  o.op = "delete";
  o.entidad = "vel_domain.OrdenReparacion";
  o.estado = "error";
  FileOutboxEntry f;
  f.key = "ordenes/fotos/2024/05/a.jpg";
  TenantCursor c;
  c.taller_id = uno_;
  c.ultimo_seq = 41;
  LocalSyncState s;
  s.taller_id = uno_;
  s.ultimo_pull_seq = 12;
  AppliedChange a;
  a.client_change_id = *Uuid::parse("018f0000-0000-7000-8000-0000000000aa");
  a.change_seq = 9;
  a.resultado = "conflicto_lww";
  DispositivoSync d;
  d.nombre = "PC mostrador";
  const std::string u = uno_.str();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {o.str(), "delete vel_domain.OrdenReparacion [error]"},
      {f.str(), "subir ordenes/fotos/2024/05/a.jpg [pendiente]"},
      {c.str(), "cursor(" + u + ")=41"},
      {s.str(), "sync_local(" + u + ") pull=12"},
      {a.str(), "018f0000-0000-7000-8000-0000000000aa -> seq 9 (conflicto_lww)"},
      {d.str(), "PC mostrador (activo)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  d.activo = false;
  EXPECT_EQ(d.str(), "PC mostrador (revocado)");

  struct Names {
    const orm::Meta& meta;
    const char *verbose, *plural;
  };
  for (const Names& n :
       {Names{OutboxEntry::model_meta(), "Entrada de outbox", "Entradas de outbox"},
        Names{FileOutboxEntry::model_meta(), "Entrada de outbox de fichero", "Entradas de outbox de fichero"},
        Names{TenantCursor::model_meta(), "Cursor de tenant", "Cursores de tenant"},
        Names{LocalSyncState::model_meta(), "Estado de sync local", "Estados de sync local"},
        Names{AppliedChange::model_meta(), "Cambio aplicado", "Cambios aplicados"},
        Names{DispositivoSync::model_meta(), "Dispositivo de sincronización", "Dispositivos de sincronización"}}) {
    EXPECT_EQ(n.meta.verbose, n.verbose);
    EXPECT_EQ(n.meta.verbose_plural, n.plural);
    // Addresses are compared, not contents: the registry must hand back the very object that
    // model_meta() returns.
    EXPECT_EQ(orm::Registry::find(n.meta.label), &n.meta);
    EXPECT_TRUE(n.meta.bases.empty()) << n.meta.label;  // no BaseModel
  }
  EXPECT_EQ(EstadoOutbox::choices().label("muerto"), "Muerto (rechazado de forma persistente)");
  EXPECT_EQ(OpSync::choices().label("delete"), "Borrado (tombstone)");
  // The constant exists in the class, but it is deliberately absent from the list of choices.
  EXPECT_FALSE(ResultadoCambio::choices().contains(ResultadoCambio::rechazado_error));
  EXPECT_EQ(DispositivoSync::model_meta().field("nombre").help, "Nombre del equipo (p.ej. 'PC mostrador').");

  // Queues oldest first, the ledger by sequence, devices newest first.
  std::vector<Uuid> outbox;
  for (int i = 0; i < 3; ++i) {
    // The clock steps back one second per turn, so entry 0 is the newest and entry 2 the oldest.
    // Insertion at the front builds the expected order 2, 1, 0, which a listing in order of saving
    // would not give. Devices go newest first, hence PC 0, PC 1, PC 2.
    core::ScopedClockOverride clock(Instant::from_unix_micros(1714521600000000 - i * 1000000));
    OutboxEntry e;
    e.taller_id = uno_;
    e.entidad = "vel_domain.Cliente";
    e.save();
    outbox.insert(outbox.begin(), e.id.get());
    DispositivoSync::crear(uno_, "PC " + std::to_string(i));
  }
  std::vector<Uuid> listed;
  for (const auto& e : OutboxEntry::todos().all()) listed.push_back(e.id.get());
  EXPECT_EQ(listed, outbox);
  std::vector<std::string> devices;
  for (const auto& e : DispositivoSync::todos().all()) devices.push_back(e.nombre.get());
  EXPECT_EQ(devices, (std::vector<std::string>{"PC 0", "PC 1", "PC 2"}));
  // Saved as 3, 1, 2, so that neither the order of saving nor its reverse (2, 1, 3) passes for the
  // order by sequence.
  for (std::int64_t seq : {3, 1, 2}) {
    AppliedChange e;
    e.taller_id = uno_;
    e.client_change_id = Uuid::v7();
    e.entidad = "vel_domain.Cliente";
    e.op = "upsert";
    e.change_seq = seq;
    e.resultado = "aplicado";
    e.save();
  }
  std::vector<std::int64_t> seqs;
  for (const auto& e : AppliedChange::todos().all()) seqs.push_back(e.change_seq.get());
  EXPECT_EQ(seqs, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST_P(SyncRecords, TheDatabaseRefusesASecondFileEntryOrLedgerEntryOfOneWorkshop) {
  // Every ledger row below shares this change id. Saving it again for uno_ with sequence 2 must
  // fail although that sequence is new, while dos_ may hold the same id.
  const Uuid change = Uuid::v7();
  const auto file = [&](const Uuid& taller, const char* key, const char* estado) {
    FileOutboxEntry f;
    f.taller_id = taller;
    f.key = key;
    f.estado = estado;
    // This nested block is a savepoint inside tx. When save() throws, leaving the scope rolls back
    // to it. Without it, PostgreSQL would refuse every later statement of the outer transaction
    // after the first violation.
    db::Atomic savepoint(alias());
    f.save();
  };
  const auto ledger = [&](const Uuid& taller, std::int64_t seq) {
    AppliedChange a;
    a.taller_id = taller;
    a.client_change_id = change;
    a.entidad = "vel_domain.Cliente";
    a.op = "upsert";
    a.change_seq = seq;
    a.resultado = "aplicado";
    db::Atomic savepoint(alias());
    a.save();
  };
  db::Atomic tx(alias());
  file(uno_, "ordenes/fotos/a.jpg", "enviado");
  EXPECT_THROW(file(uno_, "ordenes/fotos/a.jpg", "pendiente"), db::IntegrityError);  // whatever the state
  EXPECT_NO_THROW(file(dos_, "ordenes/fotos/a.jpg", "pendiente"));
  EXPECT_NO_THROW(file(uno_, "ordenes/fotos/b.jpg", "pendiente"));
  ledger(uno_, 1);
  EXPECT_THROW(ledger(uno_, 2), db::IntegrityError);
  EXPECT_NO_THROW(ledger(dos_, 1));
  // Three files remain: a.jpg and b.jpg of the first workshop and a.jpg of the second. The ledger
  // keeps one row per workshop, so the refused saves left nothing behind.
  EXPECT_EQ(FileOutboxEntry::todos().count(), 3);
  EXPECT_EQ(AppliedChange::todos().count(), 2);
}

// The digest is checked against the well-known SHA-256 result for "abc", not against the code's
// own output. A change of algorithm or text form would leave the devices already stored
// unreachable by their tokens.
TEST_P(SyncRecords, DevicesAreFoundByTheDigestOfTheirTokenOnly) {
  // The digest is the lowercase hexadecimal SHA-256 of the token's bytes.
  EXPECT_EQ(DispositivoSync::hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto [a, token_a] = DispositivoSync::crear(uno_, "PC mostrador");
  auto [b, token_b] = DispositivoSync::crear(uno_, "PC taller");
  for (const std::string& token : {token_a, token_b}) {
    // Unpadded base64url turns 32 bytes into 43 characters (256 bits at 6 per character, rounded
    // up), and the alphabet checked next is the one it uses.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << token;
  }
  EXPECT_NE(token_a, token_b);
  EXPECT_NE(a.token_hash.get(), b.token_hash.get());
  EXPECT_EQ(a.token_hash.get(), DispositivoSync::hash_token(token_a));
  EXPECT_EQ(a.token_hash.get().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.token_hash.get().size(), 64u);
  // The token itself is stored nowhere.
  for (const auto& row : conn().query("SELECT * FROM vel_api_dispositivosync")) {
    // All columns of the row are searched, so one added to the table later is covered as well.
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (const std::string* text = row[i].text_if()) {
        EXPECT_EQ(text->find(token_a), std::string::npos);
      }
    }
  }

  auto found = DispositivoSync::verificar_por_token(token_b);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id.get(), b.id.get());
  EXPECT_EQ(found->taller.id(), uno_);
  // The last case presents the stored digest itself as a token. It must find nothing, so reading
  // the table is not enough to pass for a device.
  for (const std::string& wrong : {std::string(), token_a.substr(1), a.token_hash.get()})
    EXPECT_FALSE(DispositivoSync::verificar_por_token(wrong)) << wrong;

  // A name the record refuses stores nothing.
  for (const std::string& nombre : {std::string(), std::string(81, 'x')})
    EXPECT_THROW(DispositivoSync::crear(uno_, nombre), core::ValidationError) << nombre.size();
  EXPECT_EQ(DispositivoSync::todos().count(), 2);

  // Revoked, then active again: the same token works again.
  a.activo = false;
  // The lookup reads the stored row, so the flag has no effect on it until it is saved. The digest
  // is left as it was, which is why the token can work again.
  a.save();
  EXPECT_FALSE(DispositivoSync::verificar_por_token(token_a));
  a.activo = true;
  a.save();
  ASSERT_TRUE(DispositivoSync::verificar_por_token(token_a));

  // Deleting the workshop deletes its devices.
  domain::Taller::todos().filter({{"id", uno_}}).delete_();
  EXPECT_EQ(DispositivoSync::todos().count(), 0);
}

TEST_P(SyncRecords, LastUseIsWrittenAtMostOnceEveryFiveMinutes) {
  auto [d, token] = DispositivoSync::crear(uno_, "PC mostrador");
  // Reads the row afresh on each call, so the steps below check what was written and not merely
  // what the lookup returned.
  const auto stored = [&, id = d.id.get()] { return DispositivoSync::todos().get({{"id", id}}).ultimo_uso.get(); };
  const Instant t0 = Instant::from_unix_micros(1714521600000000);
  struct Step {
    std::int64_t seconds;  // after t0
    std::int64_t stored;   // seconds after t0 of the stored last use
  };
  // The interval counts from the stored time, not from the latest lookup. The first use is written
  // at once; 60 and 299 are too early; 300 is exactly due. At 400 only 100 seconds have passed
  // since then, and at 601 it is 301, so that one is written.
  for (const Step& s : {Step{0, 0}, Step{60, 0}, Step{299, 0}, Step{300, 300}, Step{400, 300}, Step{601, 601}}) {
    core::ScopedClockOverride clock(t0.plus_seconds(s.seconds));
    auto found = DispositivoSync::verificar_por_token(token);
    ASSERT_TRUE(found);
    EXPECT_EQ(stored(), t0.plus_seconds(s.stored)) << s.seconds;
    EXPECT_EQ(found->ultimo_uso.get(), t0.plus_seconds(s.stored)) << s.seconds;
  }
}

TEST_P(SyncRecords, AFailedLastUseWriteIsIgnoredAndLeavesTheTransactionUsable) {
  auto [d, token] = DispositivoSync::crear(uno_, "PC mostrador");
  // The trigger makes every update of the device table fail while reads still work, so the lookup
  // succeeds and just its last-use write breaks. PostgreSQL needs a function for this; SQLite
  // raises the error within the trigger.
  if (is_pg()) {
    conn().execute(
        "CREATE FUNCTION sin_ultimo_uso() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'bloqueado'; "
        "END $$");
    conn().execute(
        "CREATE TRIGGER sin_ultimo_uso BEFORE UPDATE ON vel_api_dispositivosync FOR EACH ROW EXECUTE "
        "FUNCTION sin_ultimo_uso()");
  } else {
    conn().execute(
        "CREATE TRIGGER sin_ultimo_uso BEFORE UPDATE ON vel_api_dispositivosync BEGIN SELECT "
        "RAISE(ABORT, 'bloqueado'); END");
  }
  // The lookup runs inside an open transaction. On PostgreSQL a failed write not confined to its
  // own savepoint would make the two queries at the end fail too.
  db::Atomic request(alias());
  auto found = DispositivoSync::verificar_por_token(token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id.get(), d.id.get());
  EXPECT_TRUE(found->ultimo_uso.get());
  // The returned record carries the time of use although the row never received it, so callers
  // cannot take that field as proof of a write.
  EXPECT_FALSE(DispositivoSync::todos().get({{"id", d.id.get()}}).ultimo_uso.get());
  EXPECT_EQ(TenantCursor::todos().count(), 0);  // the transaction still works
}

TEST_P(SyncRecords, ADatabaseFailureDuringTheLookupIsAnInfrastructureError) {
  // CASCADE also drops what depends on the table in PostgreSQL; SQLite does not accept the word.
  conn().execute(is_pg() ? "DROP TABLE vel_api_dispositivosync CASCADE" : "DROP TABLE vel_api_dispositivosync");
  try {
    DispositivoSync::verificar_por_token("cualquiera");
    ADD_FAILURE() << "no error";
  } catch (const ErrorInfraestructuraSync& e) {
    EXPECT_STREQ(e.what(), "fallo de BD al verificar el token de dispositivo");
    // The original database error travels nested in the new one. Callers can tell a failed lookup
    // from an unknown token, which gives an empty result, and still reach the cause.
    EXPECT_THROW(e.rethrow_nested(), db::DatabaseError);
  }
  EXPECT_FALSE(DispositivoSync::verificar_por_token(""));  // no lookup at all
}

// The desktop's token is stored protected, under a key of the data folder.
class SyncToken : public SyncRecords {
 protected:
  void SetUp() override {
    SyncRecords::SetUp();
    if (IsSkipped()) return;
    dir_ = std::filesystem::temp_directory_path() / db::dbtest::unique_name("vel_token_");
    use_data_dir(dir_);
  }
  void TearDown() override {
    settings_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::remove_all(dir_.string() + "_otra");
    SyncRecords::TearDown();
  }
  void use_data_dir(const std::filesystem::path& dir) {
    // The old settings must end before the new ones begin. A plain assignment would build the new
    // scope first and destroy the old one afterwards, so the two would end out of order.
    settings_.reset();
    settings_ = std::make_unique<core::ScopedSettings>(core::Settings(nlohmann::json{{"DATA_DIR", dir.string()}}));
  }

  std::filesystem::path dir_;
  std::unique_ptr<core::ScopedSettings> settings_;
};

TEST_P(SyncToken, IsStoredProtectedAndReadBackInTheClear) {
  const std::string token = "Xq3v-9d_Ab0cDeFgHiJkLmNoPqRsTuVwXyZ0123456_";
  LocalSyncState s;
  s.taller_id = uno_;
  s.set_sync_token(token);
  s.save();

  const std::string stored = stored_token(uno_);
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find(token.substr(0, 8)), std::string::npos);
  EXPECT_LE(stored.size(), 255u);
  auto read = LocalSyncState::todos().get({{"taller_id", uno_}});
  EXPECT_TRUE(read.vinculado());
  EXPECT_EQ(read.sync_token(), token);

  // A fresh nonce each time; a protected form of the longest token fits.
  EXPECT_NE(proteger_token(token), proteger_token(token));
  // The limit applies to the clear token, because protecting it makes the text longer. One
  // character more is refused by the setter itself, before any save.
  const std::string longest(LocalSyncState::kMaxToken, 'x');
  EXPECT_LE(proteger_token(longest).size(), 255u);
  EXPECT_EQ(revelar_token(proteger_token(longest)), longest);
  try {
    read.set_sync_token(longest + "x");
    ADD_FAILURE() << "took a token that does not fit";
  } catch (const core::ValidationError& e) {
    EXPECT_TRUE(e.has("sync_token"));
  }
  // The refused call must leave the earlier token in place, not blank it.
  EXPECT_EQ(read.sync_token(), token);

  // The installation key: 32 bytes in the data folder, the owner's only.
  const auto key = dir_ / std::string(kClaveLocalArchivo);
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  // The word struct is needed because the function stat hides the type of the same name. The mask
  // 0777 below keeps the permission bits and drops the file type.
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> left;
  // The key must be the only file left, so writing it may not leave a temporary one beside it.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, (std::vector<std::string>{std::string(kClaveLocalArchivo)}));

  // Unlinking stores the empty text.
  read.set_sync_token("");
  read.save();
  // An empty token is stored as it is, without the "v1:" form, and that is how an unlinked state
  // is recognised.
  EXPECT_EQ(stored_token(uno_), "");
  EXPECT_FALSE(LocalSyncState::todos().get({{"taller_id", uno_}}).vinculado());
}

TEST_P(SyncToken, AnotherKeyADamagedValueOrAClearValueFromAnEarlierInstallation) {
  LocalSyncState s;
  s.taller_id = uno_;
  s.set_sync_token("token-de-esta-instalacion");
  s.save();

  // Another installation's key (a database copied elsewhere) cannot open it.
  use_data_dir(dir_.string() + "_otra");
  {
    core::log::Capture logs(core::log::Level::warning);
    // An unreadable token gives empty text and a warning instead of an exception, so the desktop
    // reads as having no usable token.
    EXPECT_EQ(LocalSyncState::todos().get({{"taller_id", uno_}}).sync_token(), "");
    EXPECT_NE(logs.text().find("vel.sync.worker: El token de dispositivo guardado no se puede leer"), std::string::npos)
        << logs.text();
  }
  // Back under the first key the token opens again: the failed read neither changed the stored
  // value nor replaced that key.
  use_data_dir(dir_);
  EXPECT_EQ(LocalSyncState::todos().get({{"taller_id", uno_}}).sync_token(), "token-de-esta-instalacion");

  std::string damaged = stored_token(uno_);
  // The replacement must differ from what was there, so an 'A' becomes 'B' and anything else
  // becomes 'A'. The middle lies past the "v1:" prefix, so the value still counts as protected and
  // fails to open, instead of being read as clear text.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  for (const std::string& bad : {damaged, std::string("v1:"), std::string("v1:%%%")}) EXPECT_EQ(revelar_token(bad), "");

  // A clear value reads as it is, and the next save of the state protects it.
  conn().execute("UPDATE vel_api_localsyncstate SET sync_token = ? WHERE taller_id = ?",
                 {"token-en-claro", uno_.str()});
  auto legacy = LocalSyncState::todos().get({{"taller_id", uno_}});
  EXPECT_EQ(legacy.sync_token(), "token-en-claro");
  // Only another field is changed and the token setter is never called, so it is the save itself
  // that must protect the clear value.
  legacy.ultimo_pull_seq = 5;
  legacy.save();
  EXPECT_TRUE(stored_token(uno_).starts_with("v1:"));
  EXPECT_EQ(LocalSyncState::todos().get({{"taller_id", uno_}}).sync_token(), "token-en-claro");
}

// Parameterised tests need an instantiation for their own suite. SyncToken derives from
// SyncRecords but does not inherit this one, so it has its own line.
VEL_DB_INSTANTIATE(SyncRecords);
VEL_DB_INSTANTIATE(SyncToken);

}  // namespace
}  // namespace vel::api
