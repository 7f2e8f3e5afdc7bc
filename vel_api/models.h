#pragma once
// The bookkeeping records of synchronisation, application label "vel_api".
//
// They are not business records: no BaseModel, no row version, update stamp
// or tombstone, they never travel by synchronisation and have no
// current-workshop accessor (objects() sees every row). Every query names its
// workshop through the plain `taller_id` column; only the device record
// references the workshop. Tables with their own identity get a UUIDv7 key
// when the record is constructed.
//
//   desktop: OutboxEntry, FileOutboxEntry (queues), LocalSyncState (cursor,
//            last attempt, backoff, device token)
//   cloud:   AppliedChange (change ledger), TenantCursor (sequence counter),
//            DispositivoSync (authorised desktops)
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vel_core/datetime.h"
#include "vel_core/orm/orm.h"
#include "vel_core/uuid.h"
#include "vel_domain/models/taller.h"

namespace vel::api {

namespace orm = core::orm;

// Operation of a change.
struct OpSync {
  static constexpr std::string_view upsert = "upsert";
  static constexpr std::string_view delete_ = "delete";
  static const orm::Choices& choices();
};

// State of an entry of either desktop queue.
struct EstadoOutbox {
  static constexpr std::string_view pendiente = "pendiente";
  static constexpr std::string_view enviado = "enviado";
  static constexpr std::string_view error = "error";
  // Quarantined after repeated rejection (row changes only, never files).
  static constexpr std::string_view muerto = "muerto";
  static const orm::Choices& choices();
};

// The verdicts the change ledger stores. Two more verdicts exist only in
// replies and are never stored.
struct ResultadoCambio {
  static constexpr std::string_view aplicado = "aplicado";
  static constexpr std::string_view idempotente = "idempotente";
  static constexpr std::string_view conflicto_lww = "conflicto_lww";
  static constexpr std::string_view rechazado_inmutable = "rechazado_inmutable";
  static constexpr std::string_view rechazado_no_sincronizable = "rechazado_no_sincronizable";
  static constexpr std::string_view rechazado_error = "rechazado_error";
  static const orm::Choices& choices();
};

// Width of a verdict column.
inline constexpr int kAnchoVeredicto = 20;

namespace detail {
inline core::Uuid nuevo_id() { return orm::loading() ? core::Uuid{} : core::Uuid::v7(); }
inline core::Instant ahora() { return orm::loading() ? core::Instant{} : core::Instant::now(); }
}  // namespace detail

// A captured row change waiting to be pushed; its id is the change's
// client_change_id on the wire.
class OutboxEntry : public orm::Model<OutboxEntry> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_api",
            .name = "OutboxEntry",
            .verbose = "Entrada de outbox",
            .verbose_plural = "Entradas de outbox",
            .ordering = {"creado_en"},
            .indexes = {{.fields = {"taller_id", "estado", "creado_en"}}}};
  }

  orm::Field<core::Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default().editable(false),
                            detail::nuevo_id()};
  orm::Field<core::Uuid> taller_id{this, "taller_id", orm::uuid().index()};
  // Canonical label of the changed model ("vel_domain.OrdenReparacion").
  orm::Field<std::string> entidad{this, "entidad", orm::text(80)};
  orm::Field<std::string> op{this, "op", orm::text(8).choices(OpSync::choices()), std::string(OpSync::upsert)};
  // The row snapshot or the workshop payload as captured.
  orm::Field<nlohmann::json> payload{this, "payload", orm::json_object().blank(), nlohmann::json::object()};
  orm::Field<std::string> estado{this, "estado", orm::text(10).choices(EstadoOutbox::choices()),
                                 std::string(EstadoOutbox::pendiente)};
  // Push attempts that reached the cloud.
  orm::Field<std::int64_t> intentos{this, "intentos", orm::uint32(), 0};
  orm::Field<std::string> ultimo_error{this, "ultimo_error", orm::long_text().blank()};
  // Set when the entry is inserted.
  orm::Field<core::Instant> creado_en{this, "creado_en", orm::instant().dynamic_default().editable(false),
                                      detail::ahora()};
  // Time of the verdict that closed the entry.
  orm::Field<std::optional<core::Instant>> enviado_en{this, "enviado_en", orm::instant().null().blank()};

  // "{op} {entidad} [{estado}]".
  std::string str() const override;

 protected:
  void before_save(const orm::SaveOptions& options) override;
};

// An uploaded file whose bytes still have to reach the cloud: one entry per
// (workshop, key), whatever its state.
class FileOutboxEntry : public orm::Model<FileOutboxEntry> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_api",
            .name = "FileOutboxEntry",
            .verbose = "Entrada de outbox de fichero",
            .verbose_plural = "Entradas de outbox de fichero",
            .ordering = {"creado_en"},
            .constraints = {{.name = "uniq_file_outbox_por_tenant_key",
                             .fields = {"taller_id", "key"},
                             .live_only = false}},
            .indexes = {{.fields = {"taller_id", "estado", "creado_en"}}}};
  }

  orm::Field<core::Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default().editable(false),
                            detail::nuevo_id()};
  orm::Field<core::Uuid> taller_id{this, "taller_id", orm::uuid().index()};
  // The file's storage name: its path under the upload folder of its field.
  orm::Field<std::string> key{this, "key", orm::text(300)};
  // Canonical label of the model that owns the file; empty on entries
  // written before the column existed (repair-order photos).
  orm::Field<std::string> etiqueta{this, "etiqueta", orm::text(80).blank()};
  orm::Field<std::string> estado{this, "estado", orm::text(10).choices(EstadoOutbox::choices()),
                                 std::string(EstadoOutbox::pendiente)};
  orm::Field<std::int64_t> intentos{this, "intentos", orm::uint32(), 0};
  orm::Field<std::string> ultimo_error{this, "ultimo_error", orm::long_text().blank()};
  orm::Field<core::Instant> creado_en{this, "creado_en", orm::instant().dynamic_default().editable(false),
                                      detail::ahora()};
  // Time of the successful upload.
  orm::Field<std::optional<core::Instant>> enviado_en{this, "enviado_en", orm::instant().null().blank()};

  // "subir {key} [{estado}]".
  std::string str() const override;

 protected:
  void before_save(const orm::SaveOptions& options) override;
};

// The cloud's per-workshop counter of change sequence numbers: only ever
// incremented by one, never reused or lowered.
class TenantCursor : public orm::Model<TenantCursor> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_api",
            .name = "TenantCursor",
            .verbose = "Cursor de tenant",
            .verbose_plural = "Cursores de tenant"};
  }

  orm::Field<core::Uuid> taller_id{this, "taller_id", orm::uuid().primary_key()};
  orm::Field<std::int64_t> ultimo_seq{this, "ultimo_seq", orm::int64(), 0};

  // "cursor({taller_id})={ultimo_seq}".
  std::string str() const override;
};

// The desktop's synchronisation state of one workshop. The device token is
// kept protected at rest (vel_api/token_protegido.h): sync_token() and
// set_sync_token() are the only ways to it.
class LocalSyncState : public orm::Model<LocalSyncState> {
 public:
  // Longest device token accepted; its protected form fits the column.
  static constexpr std::size_t kMaxToken = 128;

  static orm::ModelSpec spec() {
    return {.app = "vel_api",
            .name = "LocalSyncState",
            .verbose = "Estado de sync local",
            .verbose_plural = "Estados de sync local"};
  }

  // The workshop as the desktop knows it (the cloud's id on a desktop linked
  // before it had a workshop).
  orm::Field<core::Uuid> taller_id{this, "taller_id", orm::uuid().primary_key()};
  // Every ledger entry up to this sequence has been dealt with.
  orm::Field<std::int64_t> ultimo_pull_seq{this, "ultimo_pull_seq", orm::int64(), 0};
  orm::Field<std::optional<core::Instant>> ultimo_sync_en{this, "ultimo_sync_en", orm::instant().null().blank()};
  orm::Field<std::optional<core::Instant>> ultimo_intento_en{this, "ultimo_intento_en", orm::instant().null().blank()};
  orm::Field<bool> ultimo_intento_ok{this, "ultimo_intento_ok", orm::boolean(), false};
  orm::Field<std::string> ultimo_error{this, "ultimo_error", orm::text(300).blank()};

 private:
  // The protected form of the device token; empty: not linked.
  orm::Field<std::string> sync_token_protegido_{this, "sync_token", orm::text(255).blank()};

 public:
  // While it lies in the future the worker skips its passes (backoff).
  orm::Field<std::optional<core::Instant>> proximo_intento_en{this, "proximo_intento_en",
                                                              orm::instant().null().blank()};
  // Sequence number of the pulled change that keeps failing, and its
  // consecutive failures.
  orm::Field<std::optional<std::int64_t>> pull_seq_problematico{this, "pull_seq_problematico",
                                                                orm::int64().null().blank()};
  orm::Field<std::int64_t> pull_intentos{this, "pull_intentos", orm::uint32(), 0};

  // The device token in the clear; empty when the desktop is not linked or
  // the stored form cannot be opened with this installation's key.
  std::string sync_token() const;
  // Stores `token` protected (empty unlinks). A token longer than kMaxToken
  // is refused with ValidationError on "sync_token".
  void set_sync_token(std::string_view token);
  bool vinculado() const { return !sync_token_protegido_.get().empty(); }

  // "sync_local({taller_id}) pull={ultimo_pull_seq}".
  std::string str() const override;

 protected:
  // A token an earlier installation left in the clear is protected by the
  // next save that writes the column.
  void before_save(const orm::SaveOptions& options) override;
};

// One entry of the cloud's change ledger: the idempotency record of a push
// and the ordered source of pulls. Only inserted, never updated.
class AppliedChange : public orm::Model<AppliedChange> {
 public:
  static orm::ModelSpec spec() {
    return {.app = "vel_api",
            .name = "AppliedChange",
            .verbose = "Cambio aplicado",
            .verbose_plural = "Cambios aplicados",
            .ordering = {"change_seq"},
            .constraints = {{.name = "uniq_applied_change_por_tenant",
                             .fields = {"taller_id", "client_change_id"},
                             .live_only = false}},
            .indexes = {{.fields = {"taller_id", "change_seq"}}}};
  }

  orm::Field<core::Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default().editable(false),
                            detail::nuevo_id()};
  orm::Field<core::Uuid> taller_id{this, "taller_id", orm::uuid().index()};
  // The pushing desktop's outbox entry id, or a fresh UUIDv7 for a change
  // made on the cloud itself.
  orm::Field<core::Uuid> client_change_id{this, "client_change_id", orm::uuid()};
  orm::Field<std::string> entidad{this, "entidad", orm::text(80)};
  // The changed row (for the workshop record: the workshop id).
  orm::Field<std::optional<core::Uuid>> fila_id{this, "fila_id", orm::uuid().null().blank()};
  orm::Field<std::string> op{this, "op", orm::text(8).choices(OpSync::choices())};
  orm::Field<std::int64_t> change_seq{this, "change_seq", orm::int64()};
  // Only aplicado and conflicto_lww are ever written.
  orm::Field<std::string> resultado{this, "resultado", orm::text(kAnchoVeredicto).choices(ResultadoCambio::choices())};
  orm::Field<core::Instant> aplicado_en{this, "aplicado_en", orm::instant().dynamic_default().editable(false),
                                        detail::ahora()};

  // "{client_change_id} -> seq {change_seq} ({resultado})".
  std::string str() const override;

 protected:
  void before_save(const orm::SaveOptions& options) override;
};

// The database failed while a device token was being verified: the
// verification itself failed, never the token (the endpoints answer 503, not
// 401). Thrown inside the handler of the database error, which it carries as
// its nested exception.
class ErrorInfraestructuraSync : public std::runtime_error, public std::nested_exception {
 public:
  ErrorInfraestructuraSync() : std::runtime_error("fallo de BD al verificar el token de dispositivo") {}
};

// A desktop allowed to synchronise with one workshop in the cloud, known by
// the SHA-256 of its token; the token itself is never stored.
class DispositivoSync : public orm::Model<DispositivoSync> {
 public:
  // Minimum time between two writes of ultimo_uso.
  static constexpr std::int64_t kIntervaloUltimoUsoSeg = 5 * 60;

  static orm::ModelSpec spec() {
    return {.app = "vel_api",
            .name = "DispositivoSync",
            .verbose = "Dispositivo de sincronización",
            .verbose_plural = "Dispositivos de sincronización",
            .ordering = {"-creado_en"},
            .indexes = {{.fields = {"taller", "activo"}}}};
  }

  orm::Field<core::Uuid> id{this, "id", orm::uuid().primary_key().dynamic_default().editable(false),
                            detail::nuevo_id()};
  orm::Ref<domain::Taller> taller{this, "taller", orm::ref(orm::OnDelete::cascade).related_name("dispositivos_sync")};
  orm::Field<std::string> nombre{this, "nombre", orm::text(80).help("Nombre del equipo (p.ej. 'PC mostrador').")};
  // Lowercase hexadecimal SHA-256 of the token.
  orm::Field<std::string> token_hash{this, "token_hash", orm::text(64).index()};
  // False: revoked, the token no longer authenticates.
  orm::Field<bool> activo{this, "activo", orm::boolean(), true};
  orm::Field<std::optional<core::Instant>> ultimo_uso{this, "ultimo_uso", orm::instant().null().blank()};
  // Highest `desde` this device has pulled from.
  orm::Field<std::int64_t> ultimo_pull_seq{this, "ultimo_pull_seq", orm::int64(), 0};
  orm::Field<core::Instant> creado_en{this, "creado_en", orm::instant().dynamic_default().editable(false),
                                      detail::ahora()};

  struct Creado;

  // A new device of the workshop with a fresh token: 32 random bytes in
  // URL-safe Base64 without padding (43 characters). Only the digest is
  // stored; the clear token exists only in the result, to be shown once.
  // ValidationError for an unacceptable name.
  static Creado crear(const core::Uuid& taller, std::string nombre);
  static Creado crear(const domain::Taller& taller, std::string nombre);

  // The first active device, of any workshop, whose token_hash is the
  // digest of `token`; none for an empty or unknown token. A database
  // failure during the lookup raises ErrorInfraestructuraSync. On a match
  // the device's ultimo_uso is refreshed.
  static std::optional<DispositivoSync> verificar_por_token(std::string_view token);

  // Lowercase hexadecimal SHA-256 of the token's bytes (64 characters).
  static std::string hash_token(std::string_view token);

  // Sets ultimo_uso to now and writes that one column, unless it was set
  // less than five minutes ago. A failed write is logged and ignored (in a
  // savepoint, so the caller's transaction goes on).
  void refrescar_ultimo_uso();

  // "{nombre} (activo)" or "{nombre} (revocado)".
  std::string str() const override;

 protected:
  void before_save(const orm::SaveOptions& options) override;
};

struct DispositivoSync::Creado {
  DispositivoSync dispositivo;
  std::string token;
};

}  // namespace vel::api
